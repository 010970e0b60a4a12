#pragma once
// Internals of the echo services, declared for their tests and the fuzz targets: the
// services, one request each, and the reading of their answers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "wan/dialer.hpp"

namespace tarnvale::wan::internal {

// The services. The four Tencent tries share one host.
inline constexpr std::array<std::string_view, 4> kTencentChecktimeURLs{
    "https://vv.video.qq.com/checktime?otype=ojson",
    "http://vv.video.qq.com/checktime?otype=ojson",
    "https://vv.video.qq.com/checktime?otype=json",
    "https://vv.video.qq.com/checktime",
};
inline constexpr std::string_view kLeTVURL = "https://g3.letv.com/r?format=1";
inline constexpr std::string_view kQQIP2CityURL = "https://r.inews.qq.com/api/ip2city";

// Echo bodies are cut here, so a misbehaving service cannot make the router read much.
inline constexpr std::size_t kSmallBodyLimit = 8192;

// The router's public address of the dialer's family as each echo service reports it, or "".
std::string FetchTencentChecktimeIP(const platform::Ctx& ctx, const Dialer& dialer);
std::string FetchLeTVIPv4(const platform::Ctx& ctx, const Dialer& dialer);
std::string FetchQQIP2CityIPv4(const platform::Ctx& ctx, const Dialer& dialer);

// The first 8192 bytes of a 200 answer to a GET of `url`; "" on any failure.
std::string FetchSmallBody(const platform::Ctx& ctx, const Dialer& dialer, std::string_view url);

// Dotted-decimal IPv4 or "": trims, cuts at the first blank, accepts IPv4 and IPv4-mapped
// IPv6 only.
std::string NormalizeIPv4(std::string_view text);
// NormalizeIPv4 for family 4; for family 6 the RFC 5952 text of an IPv6 address that is not
// IPv4-mapped, or "".
std::string NormalizeIP(std::string_view text, int family);
// The first run of digits and points that NormalizeIPv4 accepts, or "".
std::string ExtractFirstIPv4(std::string_view text);
// For family 6: the first run of hex digits, colons and points that is an IPv6 address.
std::string ExtractFirstIP(std::string_view text, int family);
// Whole body as JSON {"ip"}, then the text between the first "{" and the last "}", then the
// markers "ip":" and <ip>; "" when none gives an address of `family`.
std::string ExtractIPFromTencentBody(std::string_view body, int family = 4);
// JSON {"host","remote"} (host first), else the scan of the whole body.
std::string IPFromLeTVBody(std::string_view body, int family = 4);
// JSON {"ip"}, else the scan of the whole body.
std::string IPFromQQBody(std::string_view body, int family = 4);

}  // namespace tarnvale::wan::internal
