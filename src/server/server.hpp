#pragma once
// The Server object: configuration, route table, the one-WAN-test gate, the connection cache
// with its background refresh, the system sampler, the history store and the schedule.
// Created once by New and shared by every request thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cfg/cfg.hpp"
#include "history/store.hpp"
#include "monitor/runner.hpp"
#include "mqtt/mqtt.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/fetch/fetch.hpp"
#include "platform/http/http.hpp"
#include "platform/thread.hpp"
#include "schedule/schedule.hpp"
#include "server/connection.hpp"
#include "sysres/sysres.hpp"
#include "wan/discovery.hpp"
#include "wan/lines.hpp"
#include "wan/runner.hpp"

namespace tarnvale::server {

namespace http = platform::http;

// Writes one line of the service's log (a line feed is added) to standard output, flushed at
// once so it cannot be overtaken by the access log's direct writes.
void LogLine(std::string_view line);

// Admits one WAN test in the whole process: whoever measures holds a claim for as long as it
// does. Thread-safe.
class TestGate {
 public:
  // Clears the gate's flag when destroyed.
  class Claim {
   public:
    Claim(Claim&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim();

   private:
    friend class TestGate;
    explicit Claim(TestGate* gate) : gate_(gate) {}
    TestGate* gate_;
  };

  // A claim, or nullopt while another one is held.
  std::optional<Claim> TryClaim();
  // Whether a claim is held now.
  bool Running() const;

 private:
  // Read by every /api/status: a load leaves its cache line shared between the cores that
  // answer, where a lock would move it to each in turn.
  std::atomic<bool> running_{false};
};

// What the build says about itself, for the metrics.
struct BuildInfo {
  std::string Version = "unknown";
  std::string Commit = "unknown";
};

class Server {
 public:
  // Builds the server and its route table on `cfg` (which must outlive it). Creates the data
  // directory through the history store, which keeps cfg.HistoryMax records. Does not listen.
  static std::unique_ptr<Server> New(const cfg::Config& cfg, BuildInfo build = {});

  // Prints the start line, listens and serves until the listener fails; returns that failure.
  platform::Result<void> ListenAndServe();

  // The clean stop before the process ends: the monitor closes its open minutes and saves.
  // Safe from any thread; requests may still be served afterwards.
  void Stop();

  // The whole handler chain (access log around the route table), for tests.
  const http::Handler& Handler() const { return handler_; }

  Server(const cfg::Config& cfg, std::unique_ptr<history::Store> hist, BuildInfo build = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  void routes();
  // Every request passes here before the route table: the reply headers every answer carries,
  // then the cross-site refusal.
  void serve(http::ResponseWriter& w, http::Request& r);
  // Whether `r` must be refused as coming from another site: its Host could be a name that a
  // page from the Internet rebinds to us, or it asks for a change or for outbound traffic and a
  // browser says another site sent it.
  bool crossSite(const http::Request& r) const;
  void handleStatus(http::ResponseWriter& w, http::Request& r);
  void handleSystem(http::ResponseWriter& w, http::Request& r);
  void handleHistory(http::ResponseWriter& w, http::Request& r);
  void handleHistoryExport(http::ResponseWriter& w, http::Request& r);
  void handleMetrics(http::ResponseWriter& w, http::Request& r);
  void handleInterfaces(http::ResponseWriter& w, http::Request& r);
  void handleWanNodes(http::ResponseWriter& w, http::Request& r);
  void handleConnection(http::ResponseWriter& w, http::Request& r);
  void handleWanTest(http::ResponseWriter& w, http::Request& r);
  void handleWanBudget(http::ResponseWriter& w, http::Request& r);
  void handleWanLines(http::ResponseWriter& w, http::Request& r);
  void handleWanEgress(http::ResponseWriter& w, http::Request& r);
  void handleWanCompare(http::ResponseWriter& w, http::Request& r);
  void handleSchedule(http::ResponseWriter& w, http::Request& r);
  void handleMonitor(http::ResponseWriter& w, http::Request& r);
  void handleMonitorOutages(http::ResponseWriter& w, http::Request& r);

  // Makes the monitor and starts its loop when MONITOR_EVERY is set.
  void startMonitor();
  // Holds the monitor's probes of the line a WAN test through `iface` uses (every line when
  // it names none) while the returned value lives; nullopt when the monitor is off.
  std::optional<monitor::Monitor::Pause> pauseMonitor(std::string_view iface);
  // Each minute the monitor closes, for the state it publishes.
  void minuteClosed(const monitor::SeriesKey& key, const monitor::Bucket& b);
  // Makes the MQTT link and starts its thread when MQTT_URL is set.
  void startMQTT();
  // A WAN test through `line` ended: its state goes to the broker.
  void testFinished(std::string_view line, const wan::WanTestResult& res);

  // One scheduled run under the one-test claim, held throughout: the WAN test of each line of
  // SCHEDULE_LINES in turn (a line that is down is skipped), or of the default line when the
  // run takes no line, each followed by its history record (source "schedule"). The bytes all
  // its rounds moved, or nullopt when a test was in progress and nothing ran.
  std::optional<std::int64_t> scheduledRun(const platform::Ctx& ctx);
  // Adds a scheduled run's record of one line.
  void addScheduledRecord(std::string line, std::string isp, const wan::WanTestResult& res);
  // Makes the scheduler and starts its thread when a schedule is configured.
  void startSchedule();

  // The options of a full WAN test through `iface` (latency, download, upload) with the
  // configured thread count, and the mark and budget of the line `iface` names (else the
  // configured ones).
  wan::WanTestParams lineTestParams(std::string iface, const wan::LineSet& lines) const;
  // lineTestParams with what the query gives (threads, dl, ul, latency, endpoint).
  wan::WanTestParams parseWanTestParams(const http::Request& r, std::string iface,
                                        const wan::LineSet& lines) const;
  // The WAN lines as they are now (see wan::CurrentLines).
  wan::LineSet lines() const;
  // The configured way out: WAN_INTERFACE with WAN_MARK.
  wan::Route wanRoute() const { return {cfg_.WanInterface, cfg_.WanMark}; }

  // The cached connection information if it is fresh, else a new discovery and refresh, all
  // bounded by `ctx`. Never holds the cache lock during network work.
  ConnectionInfo connectionInfo(const platform::Ctx& ctx);
  // Looks up both sides for `selected`, stores the record with an expiry 60 s after the
  // lookups ended, and returns it. Every lookup leaves by `dialer` (the configured way out).
  // Safe from any thread; the WAN test calls it in the background (refresh_) with a context
  // that ends only with the server.
  ConnectionInfo refreshConnectionCache(const platform::Ctx& ctx,
                                        const wan::SelectedEndpoint& selected,
                                        const wan::Dialer& dialer);

  struct ConnectionCache {
    std::mutex Mu;
    // Guarded by mu; nullopt until the first store.
    std::optional<std::chrono::steady_clock::time_point> ExpiresAt;
    ConnectionInfo Data;  // Guarded by mu; never holds AccessIP or RouterIP.
  };

  const cfg::Config& cfg_;
  http::Router mux_;
  // Paths whose GET already starts outbound traffic; they need the same origin as a change.
  std::vector<std::string> starts_traffic_;
  TestGate wan_test_;
  ConnectionCache conn_;
  // /api/system's sampler: the CPU counters of its previous read.
  sysres::Sampler system_sampler_;
  std::unique_ptr<history::Store> hist_;
  BuildInfo build_;
  http::Handler handler_;
  // The WAN test's cache refresh, one at a time. Last, so it is stopped and joined before the
  // members that its job uses are destroyed.
  platform::BackgroundSlot refresh_{"tv-refresh"};
  // The MQTT link (null when off) and its loop; then the line monitor (null when off), which
  // tells the link each minute, and its loop. Stop ends both loops early. After what they use,
  // so each loop is stopped and joined before anything it uses goes.
  std::unique_ptr<mqtt::Link> mqtt_;
  std::unique_ptr<platform::BackgroundSlot> mqtt_loop_;
  std::unique_ptr<monitor::Monitor> monitor_;
  std::unique_ptr<platform::BackgroundSlot> monitor_loop_;
  std::unique_ptr<schedule::Scheduler> schedule_;
  // The schedule's loop for the life of the server. Declared after everything a run uses (a
  // run pauses the monitor and tells the MQTT link), so that it is stopped and joined first.
  platform::BackgroundSlot schedule_loop_{"tarnvale-sched"};
};

}  // namespace tarnvale::server
