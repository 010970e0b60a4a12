// The network half of the echo services.
#include "platform/fetch/fetch.hpp"
#include "wan/echo.hpp"
#include "wan/echo_internal.hpp"
#include "wan/lookup_internal.hpp"

namespace tarnvale::wan {
namespace internal {

// Makes its own client for the single request. A missing answer, a status other than 200 and a
// body not read to the end all come back as the same "", so callers cannot tell them apart.
std::string FetchSmallBody(const platform::Ctx& ctx, const Dialer& dialer, std::string_view url) {
  auto client = NewLookupClient(dialer);
  auto a = LookupGet(ctx, *client, url, kSmallBodyLimit, false);
  if (!a || a->Status != 200 || !a->ReadOk) return "";
  // The body is a member of a local, which a plain return would copy.
  return std::move(a->Body);
}

std::string FetchTencentChecktimeIP(const platform::Ctx& ctx, const Dialer& dialer) {
  auto client = NewLookupClient(dialer);  // one client for the four tries
  for (auto url : kTencentChecktimeURLs) {
    auto a = LookupGet(ctx, *client, url, kSmallBodyLimit, true);
    // A failed try costs only itself: the next URL is asked with the same client.
    if (!a || !a->ReadOk || a->Status != 200) continue;
    // A 200 answer without an address of the dialer's family also moves on to the next URL.
    if (auto ip = ExtractIPFromTencentBody(a->Body, dialer.Family); !ip.empty()) return ip;
  }
  return "";
}

std::string FetchLeTVIPv4(const platform::Ctx& ctx, const Dialer& dialer) {
  const auto body = FetchSmallBody(ctx, dialer, kLeTVURL);
  return body.empty() ? "" : IPFromLeTVBody(body, dialer.Family);
}

std::string FetchQQIP2CityIPv4(const platform::Ctx& ctx, const Dialer& dialer) {
  const auto body = FetchSmallBody(ctx, dialer, kQQIP2CityURL);
  return body.empty() ? "" : IPFromQQBody(body, dialer.Family);
}

}  // namespace internal

std::string FetchPublicIP(const platform::Ctx& ctx, const Dialer& dialer) {
  std::string ip = internal::FetchTencentChecktimeIP(ctx, dialer);
  // A later service is asked only while no address is known, so the worst case is six requests:
  // four, one and one.
  if (ip.empty()) ip = internal::FetchLeTVIPv4(ctx, dialer);
  if (ip.empty()) ip = internal::FetchQQIP2CityIPv4(ctx, dialer);
  return ip;
}

}  // namespace tarnvale::wan
