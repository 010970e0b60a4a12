#include "server/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "lan/lan.hpp"
#include "platform/http/static_files.hpp"
#include "platform/net/net.hpp"
#include "platform/text/text.hpp"
#include "server/lan.hpp"
#include "server/local_host.hpp"
#include "web/files.hpp"

namespace tarnvale::server {

namespace {
constexpr std::string_view kCrossSiteRefused = "{\"error\":\"cross-site request refused\"}";
}  // namespace

std::unique_ptr<Server> Server::New(const cfg::Config& cfg, BuildInfo build) {
  return std::make_unique<Server>(
      cfg, std::make_unique<history::Store>(cfg.DataDir, static_cast<std::size_t>(cfg.HistoryMax)),
      std::move(build));
}

Server::Server(const cfg::Config& cfg, std::unique_ptr<history::Store> hist, BuildInfo build)
    : cfg_(cfg), hist_(std::move(hist)), build_(std::move(build)) {
  routes();
  handler_ = http::WithAccessLog([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); },
                                 stdout);
  // The schedule's thread last: a run reads the link and the monitor.
  startMQTT();
  startMonitor();
  startSchedule();
}

void Server::routes() {
  auto bind = [this](void (Server::*m)(http::ResponseWriter&, http::Request&)) {
    return [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); };
  };
  // A route whose GET starts outbound traffic.
  auto traffic = [this](std::string path, http::Handler h) {
    starts_traffic_.push_back(path);
    mux_.Handle(std::move(path), std::move(h));
  };
  // Handlers that only read local state never block: they may answer on the event loop.
  constexpr auto kNever = http::Blocking::kNever;
  constexpr auto kMay = http::Blocking::kMay;
  // Request bodies are read by the event loop before the handler runs, so a slow one holds no
  // thread: JSON bodies whole (1 MiB at most, the default rule), the upload counted and dropped.
  constexpr http::BodyRule kUploadBody{http::BodyRule::Mode::kCount,
                                       static_cast<std::uint64_t>(lan::kUploadLimit)};
  mux_.Handle("/api/lan/ping", LanPing, kNever);
  mux_.Handle("/api/lan/download", LanDownload);
  mux_.Handle("/api/lan/upload", LanUpload, kMay, kUploadBody);
  traffic("/api/wan/test", bind(&Server::handleWanTest));
  mux_.Handle("/api/wan/nodes", bind(&Server::handleWanNodes));
  mux_.Handle("/api/wan/budget", bind(&Server::handleWanBudget));
  mux_.Handle("/api/wan/lines", bind(&Server::handleWanLines), kNever);
  traffic("/api/wan/egress", bind(&Server::handleWanEgress));
  traffic("/api/wan/compare", bind(&Server::handleWanCompare));
  mux_.Handle("/api/interfaces", bind(&Server::handleInterfaces), kNever);
  mux_.Handle("/api/connection", bind(&Server::handleConnection));
  mux_.Handle("/api/status", bind(&Server::handleStatus), kNever);
  mux_.Handle("/api/system", bind(&Server::handleSystem), kNever);
  mux_.Handle("/api/history", bind(&Server::handleHistory));
  mux_.Handle("/api/history/export", bind(&Server::handleHistoryExport));
  mux_.Handle("/api/schedule", bind(&Server::handleSchedule));
  mux_.Handle("/api/monitor", bind(&Server::handleMonitor));
  mux_.Handle("/api/monitor/outages", bind(&Server::handleMonitorOutages), kNever);
  mux_.Handle("/metrics", bind(&Server::handleMetrics));
  // The page is never shown inside another site's frame.
  mux_.HandleFallback(
      [files = http::StaticHandler(web::Files())](http::ResponseWriter& w, http::Request& r) {
        w.Header().Set("X-Frame-Options", "DENY");
        w.Header().Set("Content-Security-Policy", "frame-ancestors 'none'");
        files(w, r);
      },
      kNever);
}

void Server::serve(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (crossSite(r)) return http::WriteError(w, 403, kCrossSiteRefused);
  mux_.Serve(w, r);
}

bool Server::crossSite(const http::Request& r) const {
  const http::Headers& h = r.Header();
  auto local = [this](const std::optional<platform::net::HostName>& host) {
    return host && IsLocalHost(*host, cfg_.PanelHosts);
  };
  // Browsers always send a Host; a request without one comes from no web page.
  if (std::string host = h.Get("Host");
      !host.empty() && !local(platform::net::HostOfAuthority(host))) {
    return true;
  }
  const std::string& path = r.Path();
  if (!path.starts_with("/api/")) return false;
  const std::string& method = r.Method();
  const bool reads = method == "GET" || method == "HEAD";
  if (reads &&
      std::find(starts_traffic_.begin(), starts_traffic_.end(), path) == starts_traffic_.end()) {
    return false;
  }
  // Set by the browser, beyond a page's reach; sent to secure and loopback origins only, so
  // Origin and Referer must serve on plain HTTP.
  std::string site = platform::text::AsciiLower(platform::text::TrimSpace(h.Get("Sec-Fetch-Site")));
  if (site == "cross-site" || site == "same-site") return true;
  for (std::string_view name : {"Origin", "Referer"}) {
    if (std::string v = h.Get(name); !v.empty() && !local(platform::net::HostOfURL(v))) return true;
  }
  return false;
}

void LogLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

platform::Result<void> Server::ListenAndServe() {
  std::string addr = cfg_.Listen + ":" + cfg_.Port;
  // One write, before the socket opens, so the line appears even when listening fails.
  std::string line = "[tarnvale] listening on " + addr + "\n";
  std::fflush(stdout);
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  http::ServerOptions options;
  options.NeverBlocks = [this](const http::Request& r) { return mux_.NeverBlocks(r.Path()); };
  options.Body = [this](const http::Request& r) { return mux_.BodyOf(r.Path()); };
  http::Server srv(addr, handler_, options);
  return srv.ListenAndServe();
}

}  // namespace tarnvale::server
