// The network half of the echo services.
#include "platform/fetch/fetch.hpp"
#include "wan/echo.hpp"
#include "wan/echo_internal.hpp"
#include "wan/lookup_internal.hpp"

namespace tarnvale::wan {
namespace internal {

std::string fetchSmallBody(const platform::Ctx& ctx, const Route& route, std::string_view url) {
  auto client = newLookupClient(route);
  auto a = lookupGet(ctx, *client, url, kSmallBodyLimit, false);
  if (!a || a->status != 200 || !a->read_ok) return "";
  return std::move(a->body);
}

std::string fetchTencentChecktimeIP(const platform::Ctx& ctx, const Route& route) {
  auto client = newLookupClient(route);  // one client for the four tries
  for (auto url : kTencentChecktimeURLs) {
    auto a = lookupGet(ctx, *client, url, kSmallBodyLimit, true);
    if (!a || !a->read_ok || a->status != 200) continue;
    if (auto ip = extractIPFromTencentBody(a->body); !ip.empty()) return ip;
  }
  return "";
}

std::string fetchLeTVIPv4(const platform::Ctx& ctx, const Route& route) {
  const auto body = fetchSmallBody(ctx, route, kLeTVURL);
  return body.empty() ? "" : ipFromLeTVBody(body);
}

std::string fetchQQIP2CityIPv4(const platform::Ctx& ctx, const Route& route) {
  const auto body = fetchSmallBody(ctx, route, kQQIP2CityURL);
  return body.empty() ? "" : ipFromQQBody(body);
}

}  // namespace internal

std::string FetchPublicIP(const platform::Ctx& ctx, const Route& route) {
  std::string ip = internal::fetchTencentChecktimeIP(ctx, route);
  if (ip.empty()) ip = internal::fetchLeTVIPv4(ctx, route);
  if (ip.empty()) ip = internal::fetchQQIP2CityIPv4(ctx, route);
  return ip;
}

}  // namespace tarnvale::wan
