// /api/connection: the connection information, served from a 60-second cache.
#include <chrono>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"
#include "server/connection.hpp"
#include "server/connection_internal.hpp"
#include "server/server.hpp"
#include "wan/discovery.hpp"
#include "wan/ipinfo.hpp"

namespace tarnvale::server {
namespace {

using namespace std::chrono_literals;
using platform::text::SplitHostPort;
using platform::text::TrimSpace;

constexpr auto kRequestLimit = 12s;
constexpr auto kCacheTTL = 60s;

// Where the client reached the router from, as a front proxy reports it. Header values are
// shown back as they are, not checked as addresses.
std::string clientAccessIP(const http::Request& r) {
  const std::string real = r.Header().Get("X-Real-IP");
  if (auto v = TrimSpace(real); !v.empty()) return std::string(v);
  const std::string forwarded = r.Header().Get("X-Forwarded-For");
  if (auto v = TrimSpace(forwarded); !v.empty()) {
    // A list that begins with a comma gives nothing, with no further fallback.
    return std::string(TrimSpace(v.substr(0, v.find(','))));
  }
  const std::string& remote = r.RemoteAddr();
  if (auto split = SplitHostPort(remote)) return std::string(split->Host);
  return std::string(TrimSpace(remote));
}

// The router address the client reached.
std::string serverLocalIP(const http::Request& r) {
  const std::string addr = r.Header().Get("X-Server-Addr");
  if (auto v = TrimSpace(addr); !v.empty()) return std::string(v);
  const std::string& local = r.LocalAddr();
  if (local.empty()) return "";
  if (auto split = SplitHostPort(local)) return std::string(split->Host);
  return local;
}

}  // namespace

void Server::handleConnection(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  platform::ScopedCancel ctx(platform::Context::WithTimeout(r.Context(), kRequestLimit));
  ConnectionInfo info = connectionInfo(ctx);
  info.AccessIP = clientAccessIP(r);
  info.RouterIP = serverLocalIP(r);
  http::WriteJSON(w, 200, platform::json::Encode(info));
}

ConnectionInfo Server::connectionInfo(const platform::Ctx& ctx) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(conn_.Mu);
    // A degraded record is fresh too: a failed refresh is served its full minute.
    if (conn_.ExpiresAt && now < *conn_.ExpiresAt && !conn_.Data.Status.empty()) {
      return conn_.Data;
    }
  }
  // Requests that find the cache stale at once each rebuild it; the last store wins.
  const wan::Dialer dialer = wan::NewDialer(wanRoute());
  const auto found =
      wan::DiscoverEndpoint(ctx, cfg_.WanDownloadURL, cfg_.WanUploadURL, cfg_.WanLatencyURL, dialer,
                            /*describe=*/true);
  return refreshConnectionCache(ctx, found.Selected, dialer);
}

ConnectionInfo Server::refreshConnectionCache(const platform::Ctx& ctx,
                                              const wan::SelectedEndpoint& selected,
                                              const wan::Dialer& dialer) {
  wan::PeerInfo client = wan::FetchPeerInfo(ctx, "", dialer);

  wan::PeerInfo server;
  if (selected.IP.empty()) {
    server.Status = "unavailable";
  } else {
    server = wan::FetchPeerInfo(ctx, selected.IP, dialer);
    if (server.IP.empty()) server.IP = selected.IP;
    if (server.Location.empty()) server.Location = selected.Description;
    server.Status = "ok";
  }

  ConnectionInfo info;
  info.Status = client.Status == "ok" ? "ok" : "degraded";
  info.UpdatedAt = platform::timefmt::NowRfc3339();
  info.CacheTTLSeconds = std::chrono::seconds(kCacheTTL).count();
  info.Router = internal::ReadRouterInfo();
  info.Client = std::move(client);
  info.Server = std::move(server);
  info.Selected = selected;
  info.Route =
      RouteInfo{cfg_.WanInterface, cfg_.WanBindIP, cfg_.WanMark, cfg_.WanStrict, info.Client.IP};

  std::lock_guard lock(conn_.Mu);
  conn_.Data = info;
  // Taken after the lookups, so a record lives a full minute from its store.
  conn_.ExpiresAt = std::chrono::steady_clock::now() + kCacheTTL;
  return info;
}

}  // namespace tarnvale::server
