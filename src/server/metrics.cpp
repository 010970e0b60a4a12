#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/metrics.hpp"
#include "server/server.hpp"

namespace tarnvale::server {
namespace {

constexpr std::string_view kPhases[] = {"latency", "download", "upload"};

}  // namespace

void Server::handleMetrics(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    return http::WriteError(w, 405, "{\"error\":\"method not allowed\"}");
  }
  // A history that cannot be read fails the scrape rather than dropping its series unnoticed.
  // The records are the readers' shared copy, not a list of the scrape's own.
  auto snapshot = hist_->Read();
  if (!snapshot) return http::WriteError(w, 500, "{\"error\":\"history unavailable\"}");
  const history::RecordList& list = (*snapshot)->Records();

  metrics::Snapshot snap;
  snap.Version = build_.Version;
  snap.Commit = build_.Commit;
  snap.WanTestRunning = wan_test_.Running();
  snap.WanTestsBySource = hist_->AddedBySource("wan");
  if (cfg_.ScheduleEvery) snap.ScheduleMonthBytes = schedule_->MonthBytes();
  if (monitor_) {
    for (const monitor::Gauge& g : monitor_->Book().Gauges()) {
      snap.Lines.push_back({g.Key.Line, g.Key.Family, g.Up, g.RttMs, g.Probes, g.Lost});
    }
  }
  if (list) {
    // The list is newest first; a record is read only while its line (or the LAN) still lacks
    // the figure of a phase it did not fail. A line's newest record is read whatever failed:
    // its time is the line's last test.
    std::map<std::pair<std::string, std::string>, std::set<std::string_view>> found;
    for (const auto& rec : *list) {
      if (rec.Type != "wan" && rec.Type != "lan") continue;
      auto& have = found[{rec.Type, rec.Type == "lan" ? std::string() : metrics::LineOf(rec)}];
      if (have.size() == std::size(kPhases)) continue;
      const bool first = have.empty();
      bool adds = false;
      for (std::string_view phase : kPhases) {
        if (!metrics::PhaseFailed(rec, phase) && have.insert(phase).second) adds = true;
      }
      if (adds || first) snap.Records.push_back(rec);
    }
  }
  w.Header().Set("Content-Type", std::string(metrics::kContentType));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(metrics::Render(snap));
}

}  // namespace tarnvale::server
