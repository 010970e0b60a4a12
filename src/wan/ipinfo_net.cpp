// The network half of the information services.
#include <optional>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "wan/echo.hpp"
#include "wan/ipinfo.hpp"
#include "wan/ipinfo_internal.hpp"
#include "wan/lookup_internal.hpp"

namespace tarnvale::wan {
namespace {

using platform::text::TrimSpace;

// The information services answer a few hundred bytes of JSON; the first value is read from
// at most this much, so a misbehaving service cannot fill the router's memory.
constexpr std::size_t kJSONBodyLimit = 1 << 20;

// Reads the first JSON value of a 200 answer into `out`; whatever follows it is ignored.
template <class T>
bool getJSON(const platform::Ctx& ctx, std::string_view url, const Dialer& dialer, T& out) {
  auto client = internal::NewLookupClient(dialer);
  auto a = internal::LookupGet(ctx, *client, url, kJSONBodyLimit, false);
  if (!a || a->Status != 200) return false;
  // A transfer that broke off after the value was complete still gave the value.
  auto v = platform::json::ParseFirst(a->Body);
  return v && platform::json::Decode(*v, out);
}

}  // namespace

namespace internal {

BaiduIPResponse FetchBaiduIPInfo(const platform::Ctx& ctx, std::string_view ip,
                                 const Dialer& dialer) {
  BaiduIPResponse r;
  if (!getJSON(ctx, BaiduURL(ip), dialer, r)) return BaiduIPResponse{"-1", {}};
  return r;
}

std::optional<IPApiResponse> FetchIPApiInfo(const platform::Ctx& ctx, std::string_view ip,
                                            const Dialer& dialer) {
  IPApiResponse r;
  if (!getJSON(ctx, IPApiURL(ip), dialer, r) || r.Status != "success") return std::nullopt;
  return r;
}

std::string FetchIPDesc(const platform::Ctx& ctx, std::string_view ip, const Dialer& dialer) {
  const auto baidu = FetchBaiduIPInfo(ctx, ip, dialer);
  if (baidu.Status == "0" && !baidu.Data.empty()) {
    if (auto loc = TrimSpace(baidu.Data.front().Location); !loc.empty()) return std::string(loc);
  }
  if (auto api = FetchIPApiInfo(ctx, ip, dialer)) {
    return CompactNodeDesc(api->ISP, api->AS, api->City, api->RegionName, api->Country);
  }
  return "";
}

}  // namespace internal

PeerInfo FetchPeerInfo(const platform::Ctx& ctx, std::string_view ip, const Dialer& dialer) {
  std::string known(TrimSpace(ip));
  if (known.empty()) known = FetchPublicIP(ctx, dialer);

  const auto baidu = internal::FetchBaiduIPInfo(ctx, known, dialer);
  if (baidu.Status == "0" && !baidu.Data.empty()) {
    const auto& d = baidu.Data.front();
    PeerInfo p;
    p.Status = "ok";
    for (std::string_view candidate :
         {TrimSpace(d.OrigIP), TrimSpace(d.OriginQuery), std::string_view(known)}) {
      if (!candidate.empty()) {
        p.IP = candidate;
        break;
      }
    }
    p.Location = TrimSpace(d.Location);
    return p;
  }

  if (auto api = internal::FetchIPApiInfo(ctx, known, dialer))
    return internal::PeerInfoFromIPApi(known, *api);
  if (!known.empty()) return PeerInfo{"ok", known, "", "", ""};
  return PeerInfo{"unavailable", "", "", "", ""};
}

}  // namespace tarnvale::wan
