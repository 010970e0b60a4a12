/*
 * Decides when each WAN run starts and whether the month's byte budget allows it, and keeps the
 * month's count in memory and in a JSON file. The constructor loads that count. Run then loops on
 * one thread: it sleeps a jittered interval and calls step, which rolls the month over, checks the
 * budget, calls the caller's run function and saves the result. Snapshot and MonthBytes may be
 * called from other threads meanwhile, since mu_ guards the state they share with the loop.
 */
#include "schedule/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>

#include "platform/file/file.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace tarnvale::schedule {
namespace {

constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int64_t>::max();

// Meant for counts that are not negative: a sum past int64 stays at the maximum instead of
// wrapping to a negative number, which would slip under the budget.
std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  return __builtin_add_overflow(a, b, &out) ? kMaxBytes : out;
}

class SystemClock : public Clock {
 public:
  SysTime Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const platform::Ctx& ctx, std::chrono::nanoseconds d) override {
    // WaitFor is true when the context ended, the opposite of what Sleep returns.
    return !ctx->WaitFor(std::chrono::duration_cast<platform::Clock::duration>(d));
  }
};

}  // namespace

std::chrono::nanoseconds Jittered(std::chrono::nanoseconds every, double u) {
  if (!(u >= 0)) u = 0;  // NaN too
  // Keeps u below 1. With a 6h interval, u = 0 gives 5h24m, 0.5 gives 6h and 0.75 gives 6h18m.
  u = std::min(u, std::nextafter(1.0, 0.0));
  const double factor = 1 - kJitter + 2 * kJitter * u;
  return std::chrono::nanoseconds(std::llround(static_cast<double>(every.count()) * factor));
}

std::string MonthOf(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return "";
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m", &tm);
  return std::string(buf, n);
}

std::int64_t CapsBytes(std::int64_t threads, std::int64_t max_bytes, std::size_t lines) {
  if (threads <= 0 || max_bytes <= 0 || lines == 0) return 0;
  std::int64_t out = 0;
  // 4 threads of 1000 bytes over 3 lines give 4 * 1000 * 2 * 3 = 24000.
  if (__builtin_mul_overflow(threads, max_bytes, &out) || __builtin_mul_overflow(out, 2, &out) ||
      __builtin_mul_overflow(out, static_cast<std::int64_t>(lines), &out)) {
    return kMaxBytes;
  }
  return out;
}

std::int64_t Estimate(std::optional<std::int64_t> last_run_bytes, std::int64_t caps) {
  return last_run_bytes ? *last_run_bytes : caps;
}

bool OverBudget(std::int64_t used, std::int64_t estimate, std::optional<std::int64_t> budget) {
  // Reaching the budget exactly is allowed: with 600 used of 1000, an estimate of 400 runs and 401
  // is skipped.
  return budget && addSaturating(used, estimate) > *budget;
}

// Only the byte count restarts. LastRun and LastRunBytes carry over, so the first run of a new
// month is still estimated from the one before.
State InMonth(State s, std::string_view month) {
  if (s.Month != month) {
    s.Month = std::string(month);
    s.Bytes = 0;
  }
  return s;
}

std::unique_ptr<Clock> RealClock() { return std::make_unique<SystemClock>(); }

Scheduler::Scheduler(Options opts, RunFn run, LogFn log, std::unique_ptr<Clock> clock,
                     std::function<double()> uniform)
    : opts_(std::move(opts)),
      run_(std::move(run)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : RealClock()),
      uniform_(std::move(uniform)) {
  if (!uniform_) {
    uniform_ = [gen = std::mt19937_64(std::random_device{}())]() mutable {
      return std::uniform_real_distribution<double>(0, 1)(gen);
    };
  }
  path_ = (std::filesystem::path(opts_.DataDir) / "schedule.json").lexically_normal().string();
  // Set before the file is read, so that the early returns below leave a valid, empty month.
  state_.Month = MonthOf(clock_->Now());
  auto content = platform::file::ReadRegular(path_);
  if (!content) {
    log_("[tarnvale] schedule: cannot read " + path_ + ": " + std::strerror(content.error()) +
         "; this month's count starts at 0");
    return;
  }
  if (!*content) return;
  // Decoded apart from state_, so a file that fails partway leaves nothing in it. The month may be
  // a past one; InMonth drops its bytes at the next use.
  State loaded;
  auto parsed = json::ParseWhole(**content);
  if (parsed && parsed->is_object() && json::Decode(*parsed, loaded) && !loaded.Month.empty() &&
      loaded.Bytes >= 0) {
    state_ = std::move(loaded);
    return;
  }
  // The count is lost, but not the bytes that held it.
  auto copy = platform::file::CreateUnused(path_ + ".bad", **content);
  log_("[tarnvale] schedule: " + path_ + " is damaged" +
       (copy ? ", kept as " + *copy : std::string()) + "; this month's count starts at 0");
}

std::chrono::nanoseconds Scheduler::scaled(std::chrono::nanoseconds d) const {
  // The floor of 1 keeps a zero Speedup from dividing by zero and a negative one from giving a
  // negative wait.
  return d / std::max<std::int64_t>(opts_.Speedup, 1);
}

void Scheduler::Run(const platform::Ctx& ctx) {
  if (!opts_.Every) return;
  std::chrono::nanoseconds wait = Jittered(*opts_.Every, uniform_());
  for (;;) {
    const auto d = scaled(wait);
    {
      std::lock_guard lock(mu_);
      next_run_ = clock_->Now() + std::chrono::duration_cast<SysTime::duration>(d);
    }
    if (!clock_->Sleep(ctx, d)) return;
    wait = step(ctx);
  }
}

std::chrono::nanoseconds Scheduler::step(const platform::Ctx& ctx) {
  const auto next = Jittered(*opts_.Every, uniform_());
  const SysTime start = clock_->Now();
  {
    std::lock_guard lock(mu_);
    state_ = InMonth(state_, MonthOf(start));
    const std::int64_t estimate = Estimate(state_.LastRunBytes, opts_.Caps);
    if (OverBudget(state_.Bytes, estimate, opts_.Budget)) {
      phase_ = "skipped";
      reason_ = "monthly budget: the run may move " + std::to_string(estimate) + " bytes, " +
                std::to_string(state_.Bytes) + " of " + std::to_string(*opts_.Budget) +
                " used in " + state_.Month;
      // Called with mu_ held, so the log function must not call Snapshot or MonthBytes: the mutex
      // is not recursive.
      log_("[tarnvale] schedule: run skipped, " + *reason_);
      return next;
    }
    phase_ = "running";
    reason_.reset();
    next_run_.reset();
  }
  // Runs without mu_, so that Snapshot can answer "running" during a long test.
  const std::optional<std::int64_t> moved = run_(ctx);
  State snapshot;
  {
    std::lock_guard lock(mu_);
    if (!moved) {
      phase_ = "waiting";
      reason_ = "a test was in progress; trying again in 5 minutes";
      return kRetryBusy;
    }
    // The month of the start, not the end: a run begun on 31 December at 23:59 counts wholly for
    // December.
    state_ = InMonth(state_, MonthOf(start));
    state_.Bytes = addSaturating(state_.Bytes, std::max<std::int64_t>(*moved, 0));
    state_.LastRun = platform::timefmt::Rfc3339Local(start);
    state_.LastRunBytes = std::max<std::int64_t>(*moved, 0);
    phase_ = "scheduled";
    snapshot = state_;
  }
  // Only this thread writes the file, so the write needs no lock (a halfway pause in tests
  // must not hold up /api/schedule).
  std::function<void()> pause;
  if (opts_.WritePause.count() > 0) {
    pause = [this] { std::this_thread::sleep_for(opts_.WritePause); };
  }
  // A failed save is only logged. The count in memory stands, and the next save writes it in full.
  if (int err = platform::file::ReplaceSynced(path_, json::Encode(snapshot), pause); err != 0) {
    log_("[tarnvale] schedule: " + path_ + " not saved: " + std::strerror(err));
  }
  return next;
}

Status Scheduler::Snapshot() {
  std::lock_guard lock(mu_);
  // Rolls over a copy, so a status request in a new month shows 0 bytes without changing state_.
  const State s = InMonth(state_, MonthOf(clock_->Now()));
  Status st;
  st.Enabled = opts_.Every.has_value();
  if (st.Enabled) {
    st.Every = platform::timefmt::Duration(*opts_.Every);
    st.Lines = opts_.Lines;
    st.State = phase_;
    st.Reason = reason_;
  } else {
    st.State = "off";
  }
  if (next_run_) st.NextRun = platform::timefmt::Rfc3339Local(*next_run_);
  if (!s.LastRun.empty()) st.LastRun = s.LastRun;
  st.Month = s.Month;
  st.MonthBytes = s.Bytes;
  st.MonthlyBudgetBytes = opts_.Budget;
  return st;
}

std::int64_t Scheduler::MonthBytes() {
  std::lock_guard lock(mu_);
  return InMonth(state_, MonthOf(clock_->Now())).Bytes;
}

}  // namespace tarnvale::schedule
