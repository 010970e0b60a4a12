#pragma once
// One whole WAN test, independent of HTTP: discovery, latency, download and upload rounds,
// told as a sequence of named events with compact JSON payloads. The /api/wan/test handler
// writes them as a server-sent event stream; other callers give sinks of their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cfg/cfg.hpp"
#include "platform/context.hpp"
#include "platform/json/json.hpp"
#include "wan/discovery.hpp"
#include "wan/fault.hpp"
#include "wan/insight.hpp"
#include "wan/latency.hpp"
#include "wan/responsiveness.hpp"
#include "wan/transfer.hpp"

namespace tarnvale::wan {

// What one test measures and how; already checked and defaulted by whoever read them.
struct WanTestParams {
  std::int64_t Threads = 8;  // workers per transfer round
  bool Download = true;
  bool Upload = true;
  bool Latency = true;
  // How discovery and every client leave the router.
  platform::netif::Route Route;
  // 4, as specified, or 6: discovery asks for AAAA records only and every connection is IPv6,
  // from the route's interface's IPv6 source; nothing falls back to the other family.
  int Family = 4;
  std::string Endpoint;  // when set, every transfer connection goes to this address
  // The bytes the transfer rounds may move together (0: no budget); nullopt: WAN_BUDGET's.
  std::optional<std::int64_t> BudgetBytes;
  // Makes the CPU source of one round (see CPUSource); empty: the insight has no CPU figures.
  std::function<CPUSource()> NewCPUSource;
};

// The summary sent in the last event of a test.
struct WanTestResult {
  std::optional<RoundResult> Download;
  std::optional<RoundResult> Upload;
  std::optional<Stats> Latency;
  SelectedEndpoint Selected;
  std::vector<Candidate> Candidates;
  std::vector<std::string> Warnings;
  // The rounds' responsiveness, as their "responsiveness" events told it; not part of the JSON
  // form, which is specified.
  std::optional<Responsiveness> LoadedDownload;
  std::optional<Responsiveness> LoadedUpload;
  // The rounds' "insight" events, likewise.
  std::optional<Insight> InsightDownload;
  std::optional<Insight> InsightUpload;
  // The "fault" events of the phases that failed, in phase order; likewise.
  std::vector<FaultReport> Faults;
  // The address family the test ran over (4 or 6); likewise.
  int Family = 4;

  // The failed phases comma-joined in phase order ("latency,upload"); "" when none failed.
  std::string FailedPhases() const;

  static constexpr auto kJSONFields = std::tuple{
      json::F("download", &WanTestResult::Download, json::kOmitEmpty),
      json::F("upload", &WanTestResult::Upload, json::kOmitEmpty),
      json::F("latency", &WanTestResult::Latency, json::kOmitEmpty),
      json::F("selected_endpoint", &WanTestResult::Selected),
      json::F("candidates", &WanTestResult::Candidates, json::kOmitEmpty),
      json::F("warnings", &WanTestResult::Warnings, json::kOmitEmpty),
  };
};

// Receives each event of a test: its name and its payload as compact JSON. Called from the
// caller's thread and, while a round runs, from that round's progress task; never two calls at
// once, none after RunWanTest has returned.
using EventSink = std::function<void(std::string_view name, std::string_view payload)>;

// Told the endpoint a test selected, right after its "endpoint" event, on the caller's thread.
using EndpointFn = std::function<void(const SelectedEndpoint&)>;

// Runs one test under `ctx` and its own 120-second deadline, measuring against the URLs of
// `cfg` with its per-request time limit and byte cap (each worker's, lowered to its share of
// the budget when the test has one: see RoundBudget and WorkerByteCap). Events, in order, each
// phase only when it is on: "phase" (discovery), "endpoint", "phase"/"result" of the latency; for
// the download and then the upload "phase", "progress" each followed by "loaded" once the round has
// a loaded sample, "result", "responsiveness", "insight"; "complete" last (always, status "ok").
// A phase that failed (a round with its fault set; a latency phase none of whose probes got an
// answer below 400) adds "fault" after its last event.
// While a round runs, the latency client probes the latency URL every 250 ms (see LoadedProber);
// the prober is stopped and joined before the round's "result". Returns the Result that "complete"
// carries. When `ctx` ends (or the deadline passes) the running phase ends at once and the later
// ones end as soon as they start, but every event is still told. Never fails. `on_endpoint` may be
// empty.
WanTestResult RunWanTest(const platform::Ctx& ctx, const cfg::Config& cfg,
                         const WanTestParams& params, const EventSink& sink,
                         const EndpointFn& on_endpoint = {});

}  // namespace tarnvale::wan
