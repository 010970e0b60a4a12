#include "wan/runner.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "wan/client.hpp"

namespace tarnvale::wan {
namespace {

using platform::Context;
using platform::Ctx;
using platform::fetch::ClientPtr;

// Covers all stages together, so a slow discovery leaves less time for the rounds.
constexpr auto kTestDeadline = std::chrono::seconds(120);
constexpr int kLatencyProbes = 20;

// A round's start also tells its thread count.
std::string phaseStart(std::string_view phase, std::optional<std::int64_t> threads = {}) {
  json::Object o;
  o.Put("phase", std::string(phase));
  o.Put("status", std::string("start"));
  // Without a count the key is left out, not sent as null.
  if (threads) o.Put("threads", *threads);
  return o.Encode();
}

template <class V>
std::string phaseDone(std::string_view phase, const V& data) {
  json::Object o;
  o.Put("data", data);
  o.Put("phase", std::string(phase));
  o.Put("status", std::string("done"));
  return o.Encode();
}

// Where the clients of a test's transfer rounds connect, never empty: all to `endpoint` when
// given, else one per "ok" candidate in order, else the selected address, else one unpinned
// client ("").
std::vector<std::string> transferPins(std::string_view endpoint, const DiscoveryResult& disc) {
  std::vector<std::string> pins;
  // The endpoint is an address to use for the discovered host, so without a host it is ignored.
  if (!endpoint.empty() && !disc.Host.empty()) return {std::string(endpoint)};
  if (!disc.Host.empty() && !disc.DefaultDNS) {
    if (disc.Candidates) {
      for (const auto& c : *disc.Candidates) {
        // Candidates with the statuses "ok", something else and "ok" give two pins, and so two
        // transfer clients.
        if (c.Status == "ok" && !c.IP.empty()) pins.push_back(c.IP);
      }
    }
    if (!pins.empty()) return pins;
    if (!disc.Selected.IP.empty()) return {disc.Selected.IP};
  }
  // One empty string rather than an empty list: buildTransferClients still makes a client, and
  // RunWanTest can take pins.front().
  return {""};
}

std::vector<ClientPtr> buildTransferClients(std::span<const std::string> pins,
                                            std::chrono::milliseconds timeout,
                                            const DiscoveryResult& disc, const Dialer& dialer) {
  std::vector<ClientPtr> clients;
  for (const auto& pin : pins) {
    clients.push_back(NewPinnedClient(dialer, pin.empty() ? "" : disc.Host, pin, timeout));
  }
  return clients;
}

// Consecutive upload requests stay on their worker's connection only with a pool of their own:
// one client per worker, worker i on the pin it would have had among `pins`.
std::vector<std::string> perWorkerPins(std::span<const std::string> pins, std::int64_t threads) {
  std::vector<std::string> out;
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(threads, 0, kMaxRoundWorkers));
  for (std::size_t i = 0; i < n; ++i) out.push_back(pins[i % pins.size()]);
  return out;
}

}  // namespace

std::string WanTestResult::FailedPhases() const {
  std::string out;
  for (const auto& f : Faults) {
    if (!out.empty()) out += ',';
    out += f.Phase;
  }
  return out;
}

WanTestResult RunWanTest(const Ctx& parent, const cfg::Config& cfg, const WanTestParams& params,
                         const EventSink& sink, const EndpointFn& on_endpoint) {
  platform::ScopedCancel test(Context::WithTimeout(parent, kTestDeadline));
  const Ctx& ctx = test.Get();
  auto emit = [&sink](std::string_view name, std::string_view payload) {
    if (sink) sink(name, payload);
  };

  // The route is resolved once: every client of the test leaves by this dialer and runs on its
  // one fetch driver.
  const Dialer dialer = NewDialer(params.Route, params.Family);
  emit("phase", phaseStart("discovery"));
  if (!dialer.Unusable.empty()) {
    // A line without an address of the family sends nothing: no discovery, no rounds.
    WanTestResult none;
    none.Family = dialer.Family;
    none.Selected = kDefaultEndpoint;
    none.Faults.push_back(FaultReport{"discovery", 0, dialer.Unusable, 0, 0});
    emit("fault", json::Encode(none.Faults.back()));
    json::Object done;
    done.Put("result", none);
    done.Put("status", std::string("ok"));
    emit("complete", done.Encode());
    return none;
  }
  DiscoveryResult disc =
      DiscoverEndpoint(ctx, cfg.WanDownloadURL, cfg.WanUploadURL, cfg.WanLatencyURL, dialer, true);
  WanTestResult result;
  result.Family = dialer.Family;
  result.Selected = disc.Selected;
  result.Candidates = disc.Candidates.value_or(std::vector<Candidate>{});
  result.Warnings = disc.Warnings;
  emit("endpoint", json::Encode(disc));
  if (on_endpoint) on_endpoint(disc.Selected);

  // Clamped only so the arithmetic cannot overflow; a non-positive time-out means none.
  const std::int64_t per_request_sec =
      std::clamp<std::int64_t>(cfg.WanTimeoutSec, -1'000'000, 1'000'000);
  const auto timeout =
      std::chrono::milliseconds(std::max<std::int64_t>(0, (per_request_sec + 5) * 1000));
  const bool pin_latency = !disc.Selected.IP.empty() && disc.Selected.Source != "default_dns";
  auto latency_client = pin_latency ? NewPinnedClient(dialer, disc.Host, disc.Selected.IP, timeout)
                                    : NewPinnedClient(dialer, "", "", timeout);
  const std::vector<std::string> pins = transferPins(params.Endpoint, disc);
  auto transfer_clients = buildTransferClients(pins, timeout, disc, dialer);
  const std::string egress = EgressInterface(dialer, pins.front());
  // The budget is shared by the rounds that run, and within a round by its workers.
  const std::int64_t round_budget = RoundBudget(params.BudgetBytes.value_or(cfg.WanBudgetBytes),
                                                std::int64_t{params.Download} + params.Upload);
  const std::int64_t worker_cap = WorkerByteCap(cfg.WanMaxBytes, round_budget, params.Threads);

  if (params.Latency) {
    emit("phase", phaseStart("latency"));
    ProbeTally tally;
    result.Latency =
        MeasureLatency(ctx, *latency_client, cfg.WanLatencyURL, kLatencyProbes, &tally);
    emit("result", phaseDone("latency", *result.Latency));
    // An answer of 400 or more still gives a time, but not the node's: failed when none was
    // better.
    if (!parent->Done() && tally.Probes > 0 &&
        tally.Failures.size() == static_cast<std::size_t>(tally.Probes)) {
      result.Faults.push_back(ReportFault("latency", tally.Probes, tally.Failures));
      emit("fault", json::Encode(result.Faults.back()));
    }
  }

  // Rounds are graded against the idle median; without a latency phase, or without one answered
  // idle probe, it is unknown.
  std::optional<double> idle_ms;
  if (result.Latency && result.Latency->N > 0) idle_ms = result.Latency->Median;

  auto round = [&](Direction direction, const std::string& url, RoundResult& rr,
                   Responsiveness& resp, Insight& insight) {
    const bool chunked = direction == Direction::kUpload && cfg.WanUploadChunkBytes > 0;
    // A worker's consecutive chunks keep to its one connection only in a pool of its own: one
    // curl pool cannot be split per client, so here each worker's client gets a driver of its
    // own (and a thread), as in no other mode.
    Dialer apart = dialer;
    apart.Driver = nullptr;
    const std::vector<ClientPtr> own_clients =
        chunked ? buildTransferClients(perWorkerPins(pins, params.Threads), timeout, disc, apart)
                : std::vector<ClientPtr>{};
    const std::string_view phase = DirectionName(direction);
    emit("phase", phaseStart(phase, params.Threads));
    LoadedProber prober(ctx, [&](const Ctx& stop) {
      return ProbeLoaded(stop, *latency_client, cfg.WanLatencyURL);
    });
    RoundWatch watch(direction, egress, round_budget,
                     params.NewCPUSource ? params.NewCPUSource() : CPUSource{});
    auto progress = [&](Direction dir, double mbps, std::int64_t bytes, double secs) {
      watch.Tick();
      json::Object o;
      o.Put("bytes", bytes);
      o.Put("elapsed", secs);
      o.Put("mbps", mbps);
      o.Put("phase", std::string(DirectionName(dir)));
      emit("progress", o.Encode());
      if (auto loaded = ReportLoaded(dir, prober.Snapshot())) {
        emit("loaded", json::Encode(*loaded));
      }
    };
    rr = RunTransfer(ctx, chunked ? own_clients : transfer_clients, url, direction, worker_cap,
                     std::chrono::seconds(per_request_sec), params.Threads, progress,
                     chunked ? cfg.WanUploadChunkBytes : 0);
    const LoadedSamples samples = prober.Stop();
    insight = watch.Finish(rr.Mbps, rr.TCP, !rr.Fault && rr.TotalBytes > 0);
    emit("result", phaseDone(phase, rr));
    resp = Summarize(direction, idle_ms, SecondHalf(samples), rr.Fault);
    emit("responsiveness", json::Encode(resp));
    emit("insight", json::Encode(insight));
    // A test its caller gave up on has not failed; its own deadline counts as a failure.
    if (rr.Fault && !parent->Done()) {
      result.Faults.push_back(ReportFault(phase, rr.Workers, rr.Failures));
      emit("fault", json::Encode(result.Faults.back()));
    }
  };
  if (params.Download) {
    round(Direction::kDownload, cfg.WanDownloadURL, result.Download.emplace(),
          result.LoadedDownload.emplace(), result.InsightDownload.emplace());
  }
  if (params.Upload) {
    round(Direction::kUpload, cfg.WanUploadURL, result.Upload.emplace(),
          result.LoadedUpload.emplace(), result.InsightUpload.emplace());
  }

  json::Object done;
  done.Put("result", result);
  done.Put("status", std::string("ok"));
  emit("complete", done.Encode());
  return result;
}

}  // namespace tarnvale::wan
