#pragma once
// Latency: a run of small timed requests, one after another, summed up as statistics.

#include <span>
#include <string_view>
#include <tuple>

#include "platform/context.hpp"
#include "platform/fetch/fetch.hpp"
#include "platform/json/json.hpp"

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

// Runs up to `probes` probes of `url` back to back through `client`, stopping early when `ctx`
// ends; failed probes are dropped. Never fails: no sample gives all zeros.
Stats MeasureLatency(const platform::Ctx& ctx, platform::fetch::Client& client,
                     std::string_view url, int probes);

// Statistics of `samples` (not changed).
Stats ComputeStats(std::span<const double> samples);

// `v` rounded to two decimals, as the reports give milliseconds and percentages.
double RoundHundredths(double v);

// One timed GET as ProbeOnce makes it: whether an answer head arrived, whether its body was cut
// short (by the 3-second limit, `ctx` or the connection), and the milliseconds to the end or
// the cut (at least 0.01; 0 without an answer).
struct TimedProbe {
  bool Answered = false;
  bool Cut = false;
  double Ms = 0;
};
TimedProbe TimeProbe(const platform::Ctx& ctx, platform::fetch::Client& client,
                     std::string_view url);

}  // namespace tarnvale::wan
