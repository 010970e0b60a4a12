#include <set>
#include <string>
#include <utility>

#include "metrics/metrics.hpp"
#include "server/server.hpp"

namespace tarnvale::server {

void Server::handleMetrics(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    return http::WriteError(w, 405, "{\"error\":\"method not allowed\"}");
  }
  // A history that cannot be read fails the scrape rather than dropping its series unnoticed.
  auto list = hist_->List();
  if (!list) return http::WriteError(w, 500, "{\"error\":\"history unavailable\"}");

  metrics::Snapshot snap;
  snap.Version = build_.Version;
  snap.Commit = build_.Commit;
  snap.WanTestRunning = wan_test_.Running();
  snap.WanTestsBySource = hist_->AddedBySource("wan");
  if (cfg_.ScheduleEvery) snap.ScheduleMonthBytes = schedule_->MonthBytes();
  if (*list) {
    // Only the newest record of each line and the newest LAN record are read; the list is
    // newest first.
    std::set<std::string> wan_lines;
    bool lan = false;
    for (const auto& rec : **list) {
      const bool take = rec.Type == "wan"   ? wan_lines.insert(rec.Line).second
                        : rec.Type == "lan" ? !std::exchange(lan, true)
                                            : false;
      if (!take) continue;
      snap.Records.push_back(rec);
    }
  }
  w.Header().Set("Content-Type", std::string(metrics::kContentType));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(metrics::Render(snap));
}

}  // namespace tarnvale::server
