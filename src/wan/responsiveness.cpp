/*
 * Probes latency in the background of a transfer round and turns the samples into a median, a 90th
 * percentile, a rate and a grade. A ticker thread only raises due_; pool threads take from it, run
 * the probe unlocked and record the outcome under mu_. Snapshot copies the samples while the round
 * runs, and Stop sets its length and joins the threads. SecondHalf needs that length, so it trims
 * only what Stop returned, and Summarize grades the result.
 */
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
// Fewer second-half samples than this make a summary of noise: all samples are taken then.
constexpr std::size_t kMinSecondHalf = 5;

double median(std::span<const double> samples) {
  // ComputeStats rounds its median as these figures want.
  return ComputeStats(samples).Median;
}

struct Band {
  double Below;
  const char* Grade;
};
// Must stay ascending: GradeOf takes the first bound above the increase, and rankOf uses the index
// as the order.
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
  // For n = 10, k = 99 / 10 = 9; for n = 1, k = 1. k stays within 1 and n, so the index is in
  // range.
  return s[k - 1];
}

std::optional<std::string> GradeOf(std::optional<double> increase_ms, std::int64_t samples,
                                   std::int64_t lost, bool idle_known) {
  if (!idle_known) return std::nullopt;
  // Tested before the increase, which is missing when no probe was answered: 0 samples and 3 lost
  // give 6 > 3, "F". Exactly half lost does not count.
  if (lost > 0 && lost * 2 > samples + lost) return "F";
  if (!increase_ms) return std::nullopt;
  for (const auto& b : kBands) {
    // The bound itself belongs to the next band: 5.00 ms is "A".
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

std::optional<LoadedReport> ReportLoaded(Direction direction, const LoadedSamples& s) {
  if (s.Ms.empty()) return std::nullopt;
  return LoadedReport{std::string(DirectionName(direction)), median(s.Ms),
                      static_cast<std::int64_t>(s.Ms.size()), s.Lost};
}

Responsiveness Summarize(Direction direction, std::optional<double> idle_ms, const LoadedSamples& s,
                         bool faulted) {
  Responsiveness r;
  r.Phase = std::string(DirectionName(direction));
  if (idle_ms) r.IdleMs = RoundHundredths(*idle_ms);
  r.Samples = static_cast<std::int64_t>(s.Ms.size());
  r.Lost = s.Lost;
  if (!s.Ms.empty()) {
    r.LoadedMs = median(s.Ms);
    r.LoadedP90Ms = RoundHundredths(*P90(s.Ms));
    // The smallest sample is 0.01 ms, so the median is never 0.
    r.Rpm = std::llround(60000 / *r.LoadedMs);
    // Idle 12.50 and loaded 43.75 give 31.25, a "B". A loaded median below idle gives 0. Rounding
    // again removes the residue of the subtraction.
    if (r.IdleMs) r.IncreaseMs = RoundHundredths(std::max(0.0, *r.LoadedMs - *r.IdleMs));
  }
  if (!faulted) r.Grade = GradeOf(r.IncreaseMs, r.Samples, r.Lost, r.IdleMs.has_value());
  return r;
}

ProbeOutcome ProbeLoaded(const platform::Ctx& stop, platform::fetch::Client& client,
                         std::string_view url) {
  const TimedProbe t = TimeProbe(stop, client, url);
  // Comes first because a probe cut by the stop can look unanswered and would be counted as lost.
  if (stop->Done()) return {ProbeOutcome::kCut, 0};
  if (!t.Answered || t.Cut) return {ProbeOutcome::kLost, 0};
  return {ProbeOutcome::kSample, t.Ms};
}

LoadedSamples SecondHalf(const LoadedSamples& s) {
  // Without a start time for every probe, or before Stop has set RoundSecs, there is no half to
  // cut at.
  if (s.MsAt.size() != s.Ms.size() || s.LostAt.size() != static_cast<std::size_t>(s.Lost) ||
      !(s.RoundSecs > 0)) {
    return s;
  }
  const double half = s.RoundSecs / 2;
  LoadedSamples out;
  out.RoundSecs = s.RoundSecs;
  for (std::size_t i = 0; i < s.Ms.size(); ++i) {
    // Goes by when the probe started: in a 10 s round one begun at 4.9 s is dropped, however late
    // it ended.
    if (s.MsAt[i] < half) continue;
    out.Ms.push_back(s.Ms[i]);
    out.MsAt.push_back(s.MsAt[i]);
  }
  // Only answered probes count here. Returning before the losses are filtered keeps samples and
  // losses over the same span.
  if (out.Ms.size() < kMinSecondHalf) return s;
  for (double at : s.LostAt) {
    if (at < half) continue;
    ++out.Lost;
    out.LostAt.push_back(at);
  }
  return out;
}

LoadedProber::LoadedProber(const platform::Ctx& ctx, ProbeFn probe,
                           const platform::TimeSource& time)
    : stop_(platform::Context::WithCancel(ctx)),
      probe_(std::move(probe)),
      time_(time),
      start_(time.Now()) {
  // Out of threads, the round runs with fewer probes in flight, or unprobed, and its figures
  // show as unknown.
  for (int i = 0; i < kMaxProbesInFlight; ++i) {
    auto t = platform::StartThread("tv-probe", [this] { serve(); });
    if (!t) break;
    pool_.push_back(std::move(*t));
  }
  {
    // Set before the ticker starts, so its first tick already sees the final pool size.
    std::lock_guard lock(mu_);
    pool_size_ = static_cast<int>(pool_.size());
  }
  if (pool_.empty()) return;
  if (auto t = platform::StartThread("tv-prober", [this] { tick(); })) ticker_ = std::move(*t);
}

LoadedProber::~LoadedProber() { Stop(); }

double LoadedProber::secondsSinceStart() const {
  return std::chrono::duration<double>(time_.Now() - start_).count();
}

void LoadedProber::tick() {
  Clock::time_point tick = start_;
  while (!stop_->Done()) {
    {
      std::lock_guard lock(mu_);
      // Counting due_ too keeps a slot for a probe no thread has picked up yet, so requests never
      // outnumber the pool.
      if (busy_ + due_ < pool_size_) {
        ++due_;
        wake_.notify_one();
      }
    }
    // The next tick after now: ticks that passed while this thread was held up are not made up.
    const Clock::time_point now = time_.Now();
    tick += kProbePeriod;
    // With ticks at 0 and now at 600 ms, tick is 250, 350 behind; 350 / 250 + 1 = 2 periods bring
    // it to 750.
    if (tick <= now) tick += ((now - tick) / kProbePeriod + 1) * kProbePeriod;
    time_.WaitUntil(stop_, tick);
  }
}

void LoadedProber::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return due_ > 0 || stopping_; });
    // Probes still due are dropped at the stop.
    if (stopping_) return;
    --due_;
    ++busy_;
    // Taken before the probe runs. Samples are stored as probes finish, so MsAt need not ascend,
    // but each entry matches its Ms.
    const double started = secondsSinceStart();
    // Holding mu_ through a probe would block the ticker, Snapshot and the other pool threads.
    lock.unlock();
    const ProbeOutcome o = probe_(stop_);
    lock.lock();
    --busy_;
    if (o.Kind == ProbeOutcome::kSample) {
      samples_.Ms.push_back(o.Ms);
      samples_.MsAt.push_back(started);
    } else if (o.Kind == ProbeOutcome::kLost) {
      ++samples_.Lost;
      samples_.LostAt.push_back(started);
    }
  }
}

LoadedSamples LoadedProber::Snapshot() const {
  std::lock_guard lock(mu_);
  return samples_;
}

LoadedSamples LoadedProber::Stop() {
  // Cancelled before the joins, so they need not wait for running probes or the next tick.
  stop_->Cancel();
  {
    std::lock_guard lock(mu_);
    // Only the first call sets the length, before the joins can add to it; the destructor's later
    // call leaves it alone.
    if (!stopping_) {
      stopping_ = true;
      samples_.RoundSecs = secondsSinceStart();
    }
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
  // Every writer has been joined, so this copy is final.
  return Snapshot();
}

}  // namespace tarnvale::wan
