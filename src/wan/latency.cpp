/*
 * Times small GET requests one at a time and reduces the times to a few statistics. TimeProbe is
 * the one place a request is timed; both the single probe and the measuring run build on it. The
 * run keeps the times of answered probes only, and rounding waits until the statistics are
 * complete. No state outlives a call.
 */
#include "wan/latency.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "wan/client.hpp"

namespace tarnvale::wan {

namespace {

using namespace std::chrono_literals;
using platform::Clock;

constexpr auto kProbeLimit = 3s;
// Keeps an answered probe above zero even after rounding to two decimals, so it never looks like a
// missing sample.
constexpr double kSmallestSample = 0.01;

}  // namespace

double RoundHundredths(double v) { return std::round(v * 100) / 100; }

TimedProbe TimeProbe(const platform::Ctx& ctx, platform::fetch::Client& client,
                     std::string_view url) {
  platform::ScopedCancel probe(platform::Context::WithTimeout(ctx, kProbeLimit));
  auto req = NewMeasurementRequest("GET", url);
  if (!req) return {.Err = req.error()};
  const Clock::time_point start = Clock::now();
  auto res = client.Do(probe, *req);
  // An error here means no answer came; a body that breaks off is told in BodyError instead and
  // still yields a time.
  if (!res) return {.Err = res.error()};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return {true, res->BodyError.has_value(),
          std::max(static_cast<double>(ns) / 1e6, kSmallestSample), res->Status, res->BodyError};
}

namespace internal {

double ProbeOnce(const platform::Ctx& ctx, platform::fetch::Client& client, std::string_view url) {
  // The body is read to its end or its failure; either way the time so far is the sample.
  const TimedProbe t = TimeProbe(ctx, client, url);
  return t.Answered ? t.Ms : -1;
}

}  // namespace internal

Stats MeasureLatency(const platform::Ctx& ctx, platform::fetch::Client& client,
                     std::string_view url, int probes, ProbeTally* tally) {
  std::vector<double> samples;
  // A negative count cast to size_t would ask for a huge reservation; the loop then makes no
  // probe.
  samples.reserve(probes > 0 ? static_cast<std::size_t>(probes) : 0);
  for (int i = 0; i < probes; ++i) {
    if (ctx->Done()) break;
    // The body is read to its end or its failure; either way the time so far is the sample.
    const TimedProbe t = TimeProbe(ctx, client, url);
    if (t.Answered) samples.push_back(t.Ms);
    if (!tally) continue;
    ++tally->Probes;
    if (!t.Answered) {
      tally->Failures.push_back(TransportFailure(
          t.Err.value_or(platform::Error{platform::Errc::kOther, "no answer"}), kProbeLimit));
    } else if (t.Status >= 400) {
      // An error status is still an answer, so this probe counts both as a sample and as a
      // failure.
      tally->Failures.push_back(StatusFailure(t.Status));
    }
  }
  return ComputeStats(samples);
}

Stats ComputeStats(std::span<const double> samples) {
  Stats st;
  const std::size_t n = samples.size();
  if (n == 0) return st;
  std::vector<double> s(samples.begin(), samples.end());
  std::sort(s.begin(), s.end());
  double sum = 0;
  for (double v : s) sum += v;
  const double mean = sum / static_cast<double>(n);
  const double median = n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) * 0.5;
  double jitter = 0;
  // Sorted gaps add up to the maximum minus the minimum: 10, 30, 14 sort to 10, 14, 30, so jitter
  // is (4 + 16) / 2 = 10.
  if (n >= 2) {
    double gaps = 0;
    for (std::size_t i = 1; i < n; ++i) gaps += std::abs(s[i] - s[i - 1]);
    jitter = gaps / static_cast<double>(n - 1);
  }
  st.Min = RoundHundredths(s.front());
  st.Avg = RoundHundredths(mean);
  st.Median = RoundHundredths(median);
  st.Max = RoundHundredths(s.back());
  st.Jitter = RoundHundredths(jitter);
  st.N = static_cast<int>(n);
  return st;
}

}  // namespace tarnvale::wan
