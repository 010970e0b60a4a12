#include "wan/responsiveness.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/thread.hpp"
#include "wan/latency.hpp"

namespace tarnvale::wan {
namespace {

using namespace std::chrono_literals;
using platform::Clock;

constexpr auto kProbePeriod = 250ms;

double median(std::span<const double> samples) {
  // ComputeStats rounds its median as these figures want.
  return ComputeStats(samples).Median;
}

struct Band {
  double Below;
  const char* Grade;
};
constexpr Band kBands[] = {{5, "A+"}, {30, "A"}, {60, "B"}, {200, "C"}, {400, "D"}};

// The place of a grade from best to worst: "F" after every band.
std::size_t rankOf(std::string_view grade) {
  for (std::size_t i = 0; i < std::size(kBands); ++i) {
    if (grade == kBands[i].Grade) return i;
  }
  return std::size(kBands);
}

}  // namespace

std::optional<double> P90(std::span<const double> samples) {
  if (samples.empty()) return std::nullopt;
  std::vector<double> s(samples.begin(), samples.end());
  std::sort(s.begin(), s.end());
  // The k-th smallest with k = ceil(0.9 n), in integers so no rounding can move it.
  const std::size_t k = (9 * s.size() + 9) / 10;
  return s[k - 1];
}

std::optional<std::string> GradeOf(std::optional<double> increase_ms, std::int64_t samples,
                                   std::int64_t lost, bool idle_known) {
  if (!idle_known) return std::nullopt;
  if (lost > 0 && lost * 2 > samples + lost) return "F";
  if (!increase_ms) return std::nullopt;
  for (const auto& b : kBands) {
    if (*increase_ms < b.Below) return b.Grade;
  }
  return "F";
}

std::optional<std::string> WorseGrade(const std::optional<std::string>& a,
                                      const std::optional<std::string>& b) {
  if (!a) return b;
  if (!b) return a;
  return rankOf(*a) >= rankOf(*b) ? a : b;
}

std::optional<LoadedReport> ReportLoaded(std::string_view phase, const LoadedSamples& s) {
  if (s.Ms.empty()) return std::nullopt;
  return LoadedReport{std::string(phase), median(s.Ms), static_cast<std::int64_t>(s.Ms.size()),
                      s.Lost};
}

Responsiveness Summarize(std::string_view phase, std::optional<double> idle_ms,
                         const LoadedSamples& s, bool faulted) {
  Responsiveness r;
  r.Phase = std::string(phase);
  if (idle_ms) r.IdleMs = RoundHundredths(*idle_ms);
  r.Samples = static_cast<std::int64_t>(s.Ms.size());
  r.Lost = s.Lost;
  if (!s.Ms.empty()) {
    r.LoadedMs = median(s.Ms);
    r.LoadedP90Ms = RoundHundredths(*P90(s.Ms));
    // The smallest sample is 0.01 ms, so the median is never 0.
    r.Rpm = std::llround(60000 / *r.LoadedMs);
    if (r.IdleMs) r.IncreaseMs = RoundHundredths(std::max(0.0, *r.LoadedMs - *r.IdleMs));
  }
  if (!faulted) r.Grade = GradeOf(r.IncreaseMs, r.Samples, r.Lost, r.IdleMs.has_value());
  return r;
}

ProbeOutcome ProbeLoaded(const platform::Ctx& stop, platform::fetch::Client& client,
                         std::string_view url) {
  const TimedProbe t = TimeProbe(stop, client, url);
  if (stop->Done()) return {ProbeOutcome::kCut, 0};
  if (!t.Answered || t.Cut) return {ProbeOutcome::kLost, 0};
  return {ProbeOutcome::kSample, t.Ms};
}

LoadedProber::LoadedProber(const platform::Ctx& ctx, ProbeFn probe)
    : stop_(platform::Context::WithCancel(ctx)), probe_(std::move(probe)) {
  // Out of threads, the round runs unprobed and its figures show as unknown.
  if (auto t = platform::StartThread("tv-prober", [this] { run(); })) thread_ = std::move(*t);
}

LoadedProber::~LoadedProber() { Stop(); }

void LoadedProber::run() {
  Clock::time_point tick = Clock::now();
  while (!stop_->Done()) {
    const ProbeOutcome o = probe_(stop_);
    if (o.Kind != ProbeOutcome::kCut) {
      std::lock_guard lock(mu_);
      if (o.Kind == ProbeOutcome::kSample) {
        samples_.Ms.push_back(o.Ms);
      } else {
        ++samples_.Lost;
      }
    }
    // The next tick after now: ticks that passed while the probe ran are not made up.
    const Clock::time_point now = Clock::now();
    tick += kProbePeriod;
    if (tick <= now) tick += ((now - tick) / kProbePeriod + 1) * kProbePeriod;
    stop_->WaitFor(tick - now);
  }
}

LoadedSamples LoadedProber::Snapshot() const {
  std::lock_guard lock(mu_);
  return samples_;
}

LoadedSamples LoadedProber::Stop() {
  stop_->Cancel();
  if (thread_.joinable()) thread_.join();
  return Snapshot();
}

}  // namespace tarnvale::wan
