#pragma once
// Responsiveness under load: latency probes taken while a transfer round fills the line,
// compared with the idle latency of the same test and graded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/context.hpp"
#include "platform/fetch/fetch.hpp"
#include "platform/json/json.hpp"
#include "wan/direction.hpp"

namespace tarnvale::wan {

// The samples of one round so far: milliseconds of the probes that were answered, and the
// number of probes that failed or ran out of time; with the prober's, when each of them started
// (seconds since the round's start, in the same order) and how long the round ran (set by Stop).
struct LoadedSamples {
  std::vector<double> Ms;
  std::int64_t Lost = 0;
  std::vector<double> MsAt = {};
  std::vector<double> LostAt = {};
  double RoundSecs = 0;
};

// The probes a round's summary is over: those that started in the second half of the round (the
// queue has filled by then; the ramp-up is left out), or all of them when fewer than 5 answered
// ones did or the start times are unknown.
LoadedSamples SecondHalf(const LoadedSamples& s);

// Payload of the "loaded" event, told after each progress report of a round.
struct LoadedReport {
  std::string Phase;
  double LatencyMs = 0;  // median of the samples so far, two decimals
  std::int64_t Samples = 0;
  std::int64_t Lost = 0;

  static constexpr auto kJSONFields = std::tuple{
      platform::json::F("phase", &LoadedReport::Phase),
      platform::json::F("latency_ms", &LoadedReport::LatencyMs),
      platform::json::F("samples", &LoadedReport::Samples),
      platform::json::F("lost", &LoadedReport::Lost),
  };
};

// Payload of the "responsiveness" event, told after each round's result. Unknown figures are
// null.
struct Responsiveness {
  std::string Phase;
  std::optional<double> IdleMs;
  std::optional<double> LoadedMs;
  std::optional<double> LoadedP90Ms;
  std::optional<double> IncreaseMs;
  std::int64_t Samples = 0;
  std::int64_t Lost = 0;
  std::optional<std::int64_t> Rpm;
  std::optional<std::string> Grade;

  static constexpr auto kJSONFields = std::tuple{
      platform::json::F("phase", &Responsiveness::Phase),
      platform::json::F("idle_ms", &Responsiveness::IdleMs),
      platform::json::F("loaded_ms", &Responsiveness::LoadedMs),
      platform::json::F("loaded_p90_ms", &Responsiveness::LoadedP90Ms),
      platform::json::F("increase_ms", &Responsiveness::IncreaseMs),
      platform::json::F("samples", &Responsiveness::Samples),
      platform::json::F("lost", &Responsiveness::Lost),
      platform::json::F("rpm", &Responsiveness::Rpm),
      platform::json::F("grade", &Responsiveness::Grade),
  };
};

// The "loaded" report of the round, or nullopt while there is no sample.
std::optional<LoadedReport> ReportLoaded(Direction direction, const LoadedSamples& s);

// The round's summary against `idle_ms` (the idle median, nullopt when unknown). Every figure
// in milliseconds is rounded half away from zero to two decimals; the increase (never below 0),
// the rate per minute and the grade come from the rounded idle and loaded medians. A round that
// `faulted` has no grade: its load was not the line's.
Responsiveness Summarize(Direction direction, std::optional<double> idle_ms, const LoadedSamples& s,
                         bool faulted = false);

// "A+" below 5 ms of increase, "A" below 30, "B" below 60, "C" below 200, "D" below 400, else
// "F"; "F" too when more than half of the probes were lost. Null without an idle median, and
// without loaded samples unless the lost probes already make it "F".
std::optional<std::string> GradeOf(std::optional<double> increase_ms, std::int64_t samples,
                                   std::int64_t lost, bool idle_known);

// The worse of two grades; a missing one does not count.
std::optional<std::string> WorseGrade(const std::optional<std::string>& a,
                                      const std::optional<std::string>& b);

// The smallest sample with at least 90 % of the samples at or below it; nullopt when empty.
std::optional<double> P90(std::span<const double> samples);

// What became of one probe of the prober.
struct ProbeOutcome {
  enum ProbeKind { kSample, kLost, kCut } Kind = kLost;  // kCut: ended by the prober's stop
  double Ms = 0;
};

// Times one request: `stop` ends when the prober is stopped.
using ProbeFn = std::function<ProbeOutcome(const platform::Ctx& stop)>;

// The probe of the loaded prober: one GET of `url` through `client` under the idle probes'
// 3-second limit and read size. No answer, or a body still arriving at the limit, is lost; a
// probe cut short because `stop` ended is neither a sample nor lost.
ProbeOutcome ProbeLoaded(const platform::Ctx& stop, platform::fetch::Client& client,
                         std::string_view url);

// The most probes a loaded prober has in flight at once.
inline constexpr int kMaxProbesInFlight = 4;

// Probes while a round runs: one probe at the start, then one on each 250 ms tick while fewer
// than kMaxProbesInFlight are in flight (a tick that finds them all busy passes; none is queued),
// so a deep queue that slows each probe does not thin the samples. Each probe runs on a thread of
// the prober's small pool. Stop (or the destructor) ends the prober's context, which cuts the
// running probes, and joins every thread: no probe starts after it returns. Snapshot may be
// called from any thread; Stop and the destructor from the owner's.
class LoadedProber {
 public:
  // Starts probing at once, until Stop or until `ctx` ends. The ticks and the samples' start
  // times are on `time` (which must outlive the prober).
  LoadedProber(const platform::Ctx& ctx, ProbeFn probe,
               const platform::TimeSource& time = platform::SteadyTime());
  ~LoadedProber();
  LoadedProber(const LoadedProber&) = delete;
  LoadedProber& operator=(const LoadedProber&) = delete;

  // The samples so far.
  LoadedSamples Snapshot() const;
  // Stops and joins the probing; returns the samples, with the round's length. Later calls
  // return the same.
  LoadedSamples Stop();

 private:
  void tick();
  void serve();
  double secondsSinceStart() const;

  const platform::Ctx stop_;
  const ProbeFn probe_;
  const platform::TimeSource& time_;
  const platform::Clock::time_point start_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  LoadedSamples samples_;  // Guarded by mu_.
  int due_ = 0;            // Guarded by mu_: probes asked for and not yet taken by the pool.
  int busy_ = 0;           // Guarded by mu_: probes running.
  int pool_size_ = 0;      // Guarded by mu_.
  bool stopping_ = false;  // Guarded by mu_.
  std::vector<std::jthread> pool_;  // Joined by Stop.
  std::jthread ticker_;             // Joined by Stop.
};

}  // namespace tarnvale::wan
