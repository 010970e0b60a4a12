#include "wan/runner.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/http_server.hpp"

namespace tarnvale::wan {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using tarnvale::testing::Exchange;
using tarnvale::testing::TestServer;

// The measurement service: an endless download, an upload sink, a small object.
void measureService(Exchange& ex) {
  const std::string& t = ex.Request().Target;
  if (t == "/large") {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n");
    std::string chunk(64 * 1024, '\0');
    while (ex.Write(chunk)) {
    }
    return ex.Close();
  }
  if (t == "/slurp") {
    std::size_t n = ex.DrainBody(SIZE_MAX);
    ex.Reply(200, std::to_string(n));
    return;
  }
  ex.Reply(200, "x");
}

struct Event {
  std::string Name;
  std::string Payload;
  std::thread::id Thread;
};

// Keeps every event it is told, checking that no two calls overlap.
class RecordingSink {
 public:
  EventSink Sink() {
    return [this](std::string_view name, std::string_view payload) {
      std::unique_lock lock(mu_, std::try_to_lock);
      EXPECT_TRUE(lock.owns_lock()) << "overlapping sink calls";
      events_.push_back({std::string(name), std::string(payload), std::this_thread::get_id()});
    };
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The names in order, a run of "progress" events (each with the "loaded" right after it)
  // written once.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    std::string prev;
    for (const auto& e : Events()) {
      const bool follows = (e.Name == "loaded" && prev == "progress") ||
                           (e.Name == "progress" && !out.empty() && out.back() == "progress");
      if (!follows) out.push_back(e.Name);
      prev = e.Name;
    }
    return out;
  }
  std::vector<Event> Named(std::string_view name) {
    std::vector<Event> out;
    for (auto& e : Events())
      if (e.Name == name) out.push_back(e);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// Different hosts in the three URLs: discovery falls back to the default resolution at once,
// without asking any resolver, and every client goes where its URL points.
cfg::Config serviceConfig(const TestServer& s) {
  cfg::Config c;
  const std::string port = std::to_string(s.Port());
  c.WanDownloadURL = "http://127.0.0.1:" + port + "/large";
  c.WanUploadURL = "http://127.0.0.1:" + port + "/slurp";
  c.WanLatencyURL = "http://localhost:" + port + "/small";
  c.WanTimeoutSec = 1;  // one-second rounds
  return c;
}

WanTestParams allPhases() {
  WanTestParams p;
  p.Threads = 2;
  p.Route.Interface = "auto";
  return p;
}

TEST(RunWanTestTest, WholeTestTellsEveryEventInOrderAndReturnsTheSummary) {
  TestServer s(measureService);
  const cfg::Config cfg = serviceConfig(s);
  RecordingSink rec;
  std::vector<SelectedEndpoint> told;
  std::size_t events_before_told = 0;
  WanTestParams params = allPhases();
  // Every round's CPU source reads one core pinned and one idle.
  int sources = 0;
  params.NewCPUSource = [&sources] {
    ++sources;
    return [] { return std::optional<CPUReading>(CPUReading{50, {100, 0}}); };
  };
  WanTestResult r =
      RunWanTest(Context::Background(), cfg, params, rec.Sink(), [&](const SelectedEndpoint& e) {
        told.push_back(e);
        events_before_told = rec.Events().size();
      });

  EXPECT_EQ(rec.Names(),
            (std::vector<std::string>{"phase", "endpoint", "phase", "result", "phase", "progress",
                                      "result", "responsiveness", "insight", "phase", "progress",
                                      "result", "responsiveness", "insight", "complete"}));
  const auto ev = rec.Events();
  const std::size_t probes_at_end = s.Requests().size();
  EXPECT_EQ(ev.front().Payload, R"({"phase":"discovery","status":"start"})");
  EXPECT_EQ(ev[1].Payload,
            R"({"host":"127.0.0.1","candidates":null,"selected_endpoint":{"source":"default_dns",)"
            R"("status":"degraded"},"default_dns":true,"warnings":[")" +
                std::string(kWarnHostMismatch) + R"("]})");
  EXPECT_EQ(ev[2].Payload, R"({"phase":"latency","status":"start"})");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(json::Encode(told[0]), R"({"source":"default_dns","status":"degraded"})");
  EXPECT_EQ(events_before_told, 2u);  // right after "endpoint"

  ASSERT_TRUE(r.Latency && r.Download && r.Upload);
  EXPECT_EQ(r.Latency->N, 20);
  EXPECT_GT(r.Download->TotalBytes, 0);
  EXPECT_GT(r.Upload->TotalBytes, 0);
  EXPECT_EQ(r.Download->Threads, 2);
  for (const auto& e : ev) {
    if (e.Name == "phase" && e.Payload.find("download") != std::string::npos) {
      EXPECT_EQ(e.Payload, R"({"phase":"download","status":"start","threads":2})");
    }
    // Progress comes from the round's own task, everything else from the caller's thread.
    const bool from_round = e.Name == "progress" || e.Name == "loaded";
    EXPECT_EQ(e.Thread == std::this_thread::get_id(), !from_round) << e.Name;
  }
  EXPECT_EQ(ev[3].Payload,
            R"({"data":)" + json::Encode(*r.Latency) + R"(,"phase":"latency","status":"done"})");
  EXPECT_EQ(ev.back().Payload, R"({"result":)" + json::Encode(r) + R"(,"status":"ok"})");

  // Loaded probes went to the latency URL while the rounds ran; each progress report of a
  // round with a sample is followed by its "loaded" report.
  EXPECT_GE(rec.Named("loaded").size(), 2u);
  for (const auto& l : rec.Named("loaded")) {
    EXPECT_TRUE(l.Payload.starts_with(R"({"phase":"download","latency_ms":)") ||
                l.Payload.starts_with(R"({"phase":"upload","latency_ms":)"))
        << l.Payload;
  }
  ASSERT_TRUE(r.LoadedDownload && r.LoadedUpload);
  const auto resp = rec.Named("responsiveness");
  ASSERT_EQ(resp.size(), 2u);
  EXPECT_EQ(resp[0].Payload, json::Encode(*r.LoadedDownload));
  EXPECT_EQ(resp[1].Payload, json::Encode(*r.LoadedUpload));
  for (const Responsiveness* x : {&*r.LoadedDownload, &*r.LoadedUpload}) {
    SCOPED_TRACE(x->Phase);
    EXPECT_EQ(x->IdleMs, r.Latency->Median);
    EXPECT_GE(x->Samples, 1);
    EXPECT_LE(x->Samples, 6);  // a probe at the start, then at most one per 250 ms of ~1 s
    EXPECT_EQ(x->Lost, 0);
    EXPECT_TRUE(x->LoadedMs && x->Rpm && x->IncreaseMs && x->Grade);
  }
  EXPECT_EQ(resp[0].Payload.find(R"({"phase":"download","idle_ms":)"), 0u);
  // Unpinned clients leave through no interface this side can name.
  ASSERT_TRUE(r.InsightDownload && r.InsightUpload);
  const auto insight = rec.Named("insight");
  ASSERT_EQ(insight.size(), 2u);
  EXPECT_EQ(insight[0].Payload, json::Encode(*r.InsightDownload));
  EXPECT_EQ(insight[1].Payload, json::Encode(*r.InsightUpload));
  EXPECT_EQ(r.InsightDownload->Iface, "");
  EXPECT_FALSE(r.InsightDownload->IfaceMbps || r.InsightDownload->OtherMbps);
  EXPECT_FALSE(r.InsightDownload->RetransPct);
  ASSERT_TRUE(r.InsightUpload->RetransPct);
  // The loopback loses nothing; a tail probe or two per connection count as sent again.
  EXPECT_LT(*r.InsightUpload->RetransPct, 10);
  EXPECT_EQ(sources, 2);
  for (const Insight* x : {&*r.InsightDownload, &*r.InsightUpload}) {
    EXPECT_EQ(x->CPUPct, 50);
    EXPECT_EQ(x->BusiestCorePct, 100);
    EXPECT_TRUE(x->CPUBound);
  }
  EXPECT_EQ(r.InsightUpload->BudgetBytes, 0);
  std::size_t small = 0;
  for (const auto& q : s.Requests()) small += q.Target == "/small";
  // Each round's stop may cut one probe, which counts neither as a sample nor as lost.
  const std::size_t probes_told =
      20 + static_cast<std::size_t>(r.LoadedDownload->Samples + r.LoadedUpload->Samples);
  EXPECT_GE(small, probes_told);
  EXPECT_LE(small, probes_told + 2);
  // Nothing is probed once the test has returned.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(s.Requests().size(), probes_at_end);
}

TEST(RunWanTestTest, PhasesOffLeaveDiscoveryEndpointAndComplete) {
  TestServer s(measureService);
  WanTestParams p = allPhases();
  p.Download = p.Upload = p.Latency = false;
  RecordingSink rec;
  WanTestResult r = RunWanTest(Context::Background(), serviceConfig(s), p, rec.Sink());
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"phase", "endpoint", "complete"}));
  EXPECT_FALSE(r.Latency || r.Download || r.Upload);
  EXPECT_EQ(rec.Events().back().Payload,
            R"({"result":{"selected_endpoint":{"source":"default_dns","status":"degraded"},)"
            R"("warnings":[")" +
                std::string(kWarnHostMismatch) + R"("]},"status":"ok"})");
  EXPECT_EQ(s.Requests().size(), 0u);
}

TEST(RunWanTestTest, WithoutTheLatencyPhaseLoadedFiguresHaveNoGrade) {
  TestServer s(measureService);
  WanTestParams p = allPhases();
  p.Latency = p.Upload = false;
  RecordingSink rec;
  WanTestResult r = RunWanTest(Context::Background(), serviceConfig(s), p, rec.Sink());
  ASSERT_TRUE(r.LoadedDownload);
  EXPECT_FALSE(r.LoadedUpload);
  EXPECT_FALSE(r.LoadedDownload->IdleMs);
  EXPECT_FALSE(r.LoadedDownload->IncreaseMs);
  EXPECT_FALSE(r.LoadedDownload->Grade);
  EXPECT_GE(r.LoadedDownload->Samples, 1);
  EXPECT_TRUE(r.LoadedDownload->LoadedMs && r.LoadedDownload->Rpm);
}

TEST(RunWanTestTest, EndedContextStillTellsEveryEventAtOnce) {
  TestServer s(measureService);
  auto ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  RecordingSink rec;
  const auto start = std::chrono::steady_clock::now();
  WanTestResult r = RunWanTest(ended, serviceConfig(s), allPhases(), rec.Sink());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(rec.Names(),
            (std::vector<std::string>{"phase", "endpoint", "phase", "result", "phase", "result",
                                      "responsiveness", "insight", "phase", "result",
                                      "responsiveness", "insight", "complete"}));
  ASSERT_TRUE(r.Latency && r.Download && r.Upload);
  // No idle sample, no loaded sample: every figure unknown.
  EXPECT_EQ(rec.Named("responsiveness")[1].Payload,
            R"({"phase":"upload","idle_ms":null,"loaded_ms":null,"loaded_p90_ms":null,)"
            R"("increase_ms":null,"samples":0,"lost":0,"rpm":null,"grade":null})");
  // No tick, no socket: only what is known without them.
  EXPECT_EQ(rec.Named("insight")[1].Payload,
            R"({"phase":"upload","cpu_pct":null,"busiest_core_pct":null,"cpu_bound":false,)"
            R"("iface":"","iface_mbps":null,"other_mbps":null,"retrans_pct":null,)"
            R"("budget_bytes":0})");
  EXPECT_EQ(r.Latency->N, 0);
  EXPECT_TRUE(r.Download->Fault);
  EXPECT_TRUE(r.Upload->Fault);
  EXPECT_EQ(s.Requests().size(), 0u);
}

TEST(RunWanTestTest, EndpointOptionPinsEveryTransfer) {
  // The option needs only the download URL's host, which the default resolution keeps.
  TestServer s(measureService, "127.0.0.3");
  cfg::Config cfg = serviceConfig(s);
  cfg.WanDownloadURL = "http://measure.invalid:" + std::to_string(s.Port()) + "/large";
  WanTestParams p = allPhases();
  p.Upload = p.Latency = false;
  p.Endpoint = "127.0.0.3";
  RecordingSink rec;
  WanTestResult r = RunWanTest(Context::Background(), cfg, p, rec.Sink());
  ASSERT_TRUE(r.Download);
  EXPECT_GT(r.Download->TotalBytes, 0);
  for (const auto& q : s.Requests()) EXPECT_EQ(q.Target, "/large");
  EXPECT_EQ(s.Requests().size(), 2u);
  // The kernel routes the pinned address through the loopback, whose counters saw the round.
  ASSERT_TRUE(r.InsightDownload);
  EXPECT_EQ(r.InsightDownload->Iface, "lo");
  ASSERT_TRUE(r.InsightDownload->IfaceMbps);
  // Over a slightly longer window than the round's own.
  EXPECT_GE(*r.InsightDownload->IfaceMbps, r.Download->Mbps / 2);
}

// The budget is split over the two rounds and each round's share over its workers: no round
// moves more than its share and one read piece per worker, and the stream tells the share.
TEST(RunWanTestTest, BudgetCapsEachRoundsWorkers) {
  TestServer s(measureService);
  cfg::Config cfg = serviceConfig(s);
  cfg.WanBudgetBytes = 4000000;
  WanTestParams p = allPhases();
  p.Latency = false;
  RecordingSink rec;
  WanTestResult r = RunWanTest(Context::Background(), cfg, p, rec.Sink());
  ASSERT_TRUE(r.Download && r.Upload && r.InsightDownload && r.InsightUpload);
  constexpr std::int64_t kReadPiece = 262144;
  EXPECT_GT(r.Download->TotalBytes, 0);
  EXPECT_LE(r.Download->TotalBytes, 2000000 + 2 * kReadPiece);
  EXPECT_EQ(r.Upload->TotalBytes, 2000000);  // two workers of 1000000 each, sent in full
  EXPECT_FALSE(r.Download->Fault || r.Upload->Fault);
  EXPECT_EQ(r.InsightDownload->BudgetBytes, 2000000);
  EXPECT_EQ(r.InsightUpload->BudgetBytes, 2000000);
  for (const auto& e : rec.Named("insight")) {
    EXPECT_NE(e.Payload.find(R"(,"budget_bytes":2000000})"), std::string::npos) << e.Payload;
  }
}

}  // namespace
}  // namespace tarnvale::wan
