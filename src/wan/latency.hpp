#pragma once
// Latency: a run of small timed requests, one after another, summed up as statistics.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/context.hpp"
#include "platform/fetch/fetch.hpp"
#include "platform/json/json.hpp"
#include "wan/fault.hpp"

namespace tarnvale::wan {

// Milliseconds, each rounded half away from zero to two decimals; N samples.
struct Stats {
  double Min = 0;
  double Avg = 0;
  double Median = 0;
  double Max = 0;
  double Jitter = 0;  // mean gap between neighbours in sorted order
  int N = 0;

  static constexpr auto kJSONFields =
      std::tuple{platform::json::F("min", &Stats::Min),       platform::json::F("avg", &Stats::Avg),
                 platform::json::F("median", &Stats::Median), platform::json::F("max", &Stats::Max),
                 platform::json::F("jitter", &Stats::Jitter), platform::json::F("n", &Stats::N)};
};

// The probes a latency run made and those that failed (no answer, or a status of 400 or more),
// in order.
struct ProbeTally {
  std::int64_t Probes = 0;
  std::vector<Failure> Failures;
};

// Runs up to `probes` probes of `url` back to back through `client`, stopping early when `ctx`
// ends; probes without an answer are dropped. Never fails: no sample gives all zeros. With
// `tally` set, the probes and their failures are told there.
Stats MeasureLatency(const platform::Ctx& ctx, platform::fetch::Client& client,
                     std::string_view url, int probes, ProbeTally* tally = nullptr);

// Statistics of `samples` (not changed).
Stats ComputeStats(std::span<const double> samples);

// `v` rounded to two decimals, as the reports give milliseconds and percentages.
double RoundHundredths(double v);

// One timed GET as ProbeOnce makes it: whether an answer head arrived, whether its body was cut
// short (by the 3-second limit, `ctx` or the connection), and the milliseconds to the end or
// the cut (at least 0.01; 0 without an answer); the answer's status, or why none came.
struct TimedProbe {
  bool Answered = false;
  bool Cut = false;
  double Ms = 0;
  int Status = 0;
  std::optional<platform::Error> Err;
};
TimedProbe TimeProbe(const platform::Ctx& ctx, platform::fetch::Client& client,
                     std::string_view url);

}  // namespace tarnvale::wan
