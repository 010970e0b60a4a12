// The network half of the IP information lookups. Every request goes through a client bound to
// the caller's interface and mark, one after another, each under its own 4-second limit.
#include "platform/fetch/fetch.hpp"
#include "platform/text/text.hpp"
#include "wan/client.hpp"
#include "wan/ipinfo.hpp"

namespace tarnvale::wan {
namespace {

namespace fetch = platform::fetch;
using namespace std::chrono_literals;
using platform::Context;
using platform::ScopedCancel;
using platform::text::TrimSpace;

constexpr auto kRequestLimit = 4s;
constexpr auto kClientTimeout = 5s;
// The information services answer a few hundred bytes of JSON; the first value is read from
// at most this much, so a misbehaving service cannot fill the router's memory.
constexpr std::size_t kJsonBodyLimit = 1 << 20;

fetch::ClientPtr lookupClient(std::string_view iface, std::int64_t mark) {
  return NewPinnedClientForInterface("", "", iface, mark, kClientTimeout);
}

struct Answer {
  int status = 0;
  std::string body;  // at most the limit asked for
  bool read_ok = false;
};

// One GET of `url` under its own 4-second limit. The body is read up to `limit` bytes (cut
// there without an error), and only for a 200 answer unless `any_status`. Fails when no
// answer head arrived.
platform::Result<Answer> get(const platform::Ctx& ctx, fetch::Client& client, std::string_view url,
                             std::size_t limit, bool any_status) {
  ScopedCancel request(Context::WithTimeout(ctx, kRequestLimit));
  auto req = fetch::NewRequest("GET", url);
  if (!req) return std::unexpected(req.error());
  req->SetHeader("User-Agent", kUserAgent);
  Answer a;
  auto res =
      client.Do(request, *req, [&](const fetch::ResponseHead& head, std::span<const char> b) {
        if (!any_status && head.status != 200) return fetch::Flow::kStop;  // closed unread
        const std::size_t room = limit - a.body.size();
        a.body.append(b.data(), std::min(room, b.size()));
        return a.body.size() < limit ? fetch::Flow::kContinue : fetch::Flow::kStop;
      });
  if (!res) return std::unexpected(res.error());
  a.status = res->status;
  a.read_ok = !res->body_error.has_value();
  return a;
}

// Reads the first JSON value of a 200 answer into `out`; whatever follows it is ignored.
template <class T>
bool getJson(const platform::Ctx& ctx, std::string_view url, std::string_view iface,
             std::int64_t mark, T& out) {
  auto client = lookupClient(iface, mark);
  auto a = get(ctx, *client, url, kJsonBodyLimit, false);
  if (!a || a->status != 200) return false;
  // A transfer that broke off after the value was complete still gave the value.
  auto v = platform::json::ParseFirst(a->body);
  return v && platform::json::Decode(*v, out);
}

}  // namespace

std::string fetchSmallBody(const platform::Ctx& ctx, std::string_view iface, std::int64_t mark,
                           std::string_view url) {
  auto client = lookupClient(iface, mark);
  auto a = get(ctx, *client, url, kSmallBodyLimit, false);
  if (!a || a->status != 200 || !a->read_ok) return "";
  return std::move(a->body);
}

std::string fetchTencentChecktimeIP(const platform::Ctx& ctx, std::string_view iface,
                                    std::int64_t mark) {
  auto client = lookupClient(iface, mark);  // one client for the four tries
  for (auto url : kTencentChecktimeURLs) {
    auto a = get(ctx, *client, url, kSmallBodyLimit, true);
    if (!a || !a->read_ok || a->status != 200) continue;
    if (auto ip = extractIPFromTencentBody(a->body); !ip.empty()) return ip;
  }
  return "";
}

std::string fetchLeTVIPv4(const platform::Ctx& ctx, std::string_view iface, std::int64_t mark) {
  const auto body = fetchSmallBody(ctx, iface, mark, kLeTVURL);
  return body.empty() ? "" : ipFromLeTVBody(body);
}

std::string fetchQQIP2CityIPv4(const platform::Ctx& ctx, std::string_view iface,
                               std::int64_t mark) {
  const auto body = fetchSmallBody(ctx, iface, mark, kQQIP2CityURL);
  return body.empty() ? "" : ipFromQQBody(body);
}

BaiduIPResponse fetchBaiduIPInfo(const platform::Ctx& ctx, std::string_view ip,
                                 std::string_view iface, std::int64_t mark) {
  BaiduIPResponse r;
  if (!getJson(ctx, baiduURL(ip), iface, mark, r)) return BaiduIPResponse{"-1", {}};
  return r;
}

std::optional<IPApiResponse> fetchIPApiInfo(const platform::Ctx& ctx, std::string_view ip,
                                            std::string_view iface, std::int64_t mark) {
  IPApiResponse r;
  if (!getJson(ctx, ipApiURL(ip), iface, mark, r) || r.Status != "success") return std::nullopt;
  return r;
}

std::string FetchPublicIP(const platform::Ctx& ctx, std::string_view iface, std::int64_t mark) {
  std::string ip = fetchTencentChecktimeIP(ctx, iface, mark);
  if (ip.empty()) ip = fetchLeTVIPv4(ctx, iface, mark);
  if (ip.empty()) ip = fetchQQIP2CityIPv4(ctx, iface, mark);
  return ip;
}

PeerInfo FetchPeerInfo(const platform::Ctx& ctx, std::string_view ip, std::string_view iface,
                       std::int64_t mark) {
  std::string known(TrimSpace(ip));
  if (known.empty()) known = FetchPublicIP(ctx, iface, mark);

  const auto baidu = fetchBaiduIPInfo(ctx, known, iface, mark);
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

  if (auto api = fetchIPApiInfo(ctx, known, iface, mark)) return peerInfoFromIPApi(known, *api);
  if (!known.empty()) return PeerInfo{"ok", known, "", "", ""};
  return PeerInfo{"unavailable", "", "", "", ""};
}

std::string fetchIPDesc(const platform::Ctx& ctx, std::string_view ip, std::string_view iface,
                        std::int64_t mark) {
  const auto baidu = fetchBaiduIPInfo(ctx, ip, iface, mark);
  if (baidu.Status == "0" && !baidu.Data.empty()) {
    if (auto loc = TrimSpace(baidu.Data.front().Location); !loc.empty()) return std::string(loc);
  }
  if (auto api = fetchIPApiInfo(ctx, ip, iface, mark)) {
    return compactNodeDesc(api->ISP, api->AS, api->City, api->RegionName, api->Country);
  }
  return "";
}

}  // namespace tarnvale::wan
