#pragma once
// Scheduled WAN tests: when the next run comes, whether the month's data budget still allows
// it, and the month's byte count kept in DATA_DIR/schedule.json. What a run does is the
// caller's (a function given to the Scheduler), so that this folder knows nothing of HTTP,
// the history or the test gate.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/context.hpp"
#include "platform/json/json.hpp"

namespace tarnvale::schedule {

namespace json = platform::json;
using SysTime = std::chrono::system_clock::time_point;

// A run that finds another test in progress tries again this much later.
inline constexpr std::chrono::minutes kRetryBusy{5};
// Each wait is the interval times a factor drawn from [1 - kJitter, 1 + kJitter).
inline constexpr double kJitter = 0.10;

// `every` scaled by 1 - kJitter + 2 * kJitter * u, for u in [0, 1) (clamped there).
std::chrono::nanoseconds Jittered(std::chrono::nanoseconds every, double u);
// "2026-12": the calendar month of `t` in local time.
std::string MonthOf(SysTime t);
// What a run of `lines` lines may move at most: two rounds (download and upload) per line,
// each of `threads` workers capped at `max_bytes` (saturating; 0 for no workers).
std::int64_t CapsBytes(std::int64_t threads, std::int64_t max_bytes, std::size_t lines);
// The bytes the next run is expected to move: the last run's when one is known, else the caps.
std::int64_t Estimate(std::optional<std::int64_t> last_run_bytes, std::int64_t caps);
// Whether a run of `estimate` bytes after `used` bytes this month would pass `budget`.
bool OverBudget(std::int64_t used, std::int64_t estimate, std::optional<std::int64_t> budget);

// The file's content. last_run_bytes is kept beside the month's count so that the estimate
// after a restart is the last run's, not the caps.
struct State {
  std::string Month;
  std::int64_t Bytes = 0;
  std::string LastRun;
  std::optional<std::int64_t> LastRunBytes;

  static constexpr auto kJSONFields = std::tuple{
      json::F("month", &State::Month),
      json::F("bytes", &State::Bytes),
      json::F("last_run", &State::LastRun, json::kOmitEmpty),
      json::F("last_run_bytes", &State::LastRunBytes, json::kOmitEmpty),
  };
};

// `s` in `month`: a month other than its own starts again at 0 bytes.
State InMonth(State s, std::string_view month);

// The state as /api/schedule shows it.
struct Status {
  bool Enabled = false;
  std::optional<std::string> Every;  // "6h0m0s"
  std::vector<std::string> Lines;
  std::optional<std::string> NextRun;
  std::optional<std::string> LastRun;
  std::string Month;
  std::int64_t MonthBytes = 0;
  std::optional<std::int64_t> MonthlyBudgetBytes;
  // "off", "scheduled", "running", "waiting" (a test was in progress), "skipped" (the budget).
  std::string State;
  std::optional<std::string> Reason;  // why the last run waited or was skipped

  static constexpr auto kJSONFields = std::tuple{
      json::F("enabled", &Status::Enabled),
      json::F("every", &Status::Every),
      json::F("lines", &Status::Lines),
      json::F("next_run", &Status::NextRun),
      json::F("last_run", &Status::LastRun),
      json::F("month", &Status::Month),
      json::F("month_bytes", &Status::MonthBytes),
      json::F("monthly_budget_bytes", &Status::MonthlyBudgetBytes),
      json::F("state", &Status::State),
      json::F("reason", &Status::Reason),
  };
};

// Wall time and waiting, replaceable in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() = 0;
  // Waits `d` or until `ctx` ends; false when it ended.
  virtual bool Sleep(const platform::Ctx& ctx, std::chrono::nanoseconds d) = 0;
};

// The system clock; waits on the context.
std::unique_ptr<Clock> RealClock();

struct Options {
  std::optional<std::chrono::nanoseconds> Every;  // nullopt: the schedule is off
  std::vector<std::string> Lines;
  std::optional<std::int64_t> Budget;
  std::int64_t Caps = 0;  // CapsBytes of a run
  std::string DataDir;
  // Test builds only: waits this many times shorter, and a pause halfway through each write.
  std::int64_t Speedup = 1;
  std::chrono::milliseconds WritePause{0};
};

// Does one run: the bytes it moved, or nullopt when another test was in progress and nothing
// ran.
using RunFn = std::function<std::optional<std::int64_t>(const platform::Ctx&)>;
// Gets each log line, without its line feed.
using LogFn = std::function<void(std::string_view)>;

class Scheduler {
 public:
  // Reads DATA_DIR/schedule.json (a missing file is a fresh month; a damaged one is kept as
  // schedule.json.bad and counted afresh, with a log line). `clock` and `uniform` (a number
  // in [0, 1)) default to the real ones.
  Scheduler(Options opts, RunFn run, LogFn log, std::unique_ptr<Clock> clock = nullptr,
            std::function<double()> uniform = {});

  // Runs the schedule until `ctx` ends: the first run one jittered interval from now, then
  // one jittered interval after each run or skip, kRetryBusy after a run that found a test in
  // progress. Returns at once when the schedule is off.
  void Run(const platform::Ctx& ctx);

  Status Snapshot();
  // The bytes counted this month (0 in a month without runs).
  std::int64_t MonthBytes();
  const std::string& Path() const { return path_; }

 private:
  // One due run: rolls the month over, skips or runs, saves. Returns the wait until the next.
  std::chrono::nanoseconds step(const platform::Ctx& ctx);
  std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) const;

  const Options opts_;
  const RunFn run_;
  const LogFn log_;
  std::unique_ptr<Clock> clock_;
  std::function<double()> uniform_;
  std::string path_;
  std::mutex mu_;
  State state_;                        // Guarded by mu_.
  std::string phase_ = "scheduled";    // Guarded by mu_.
  std::optional<std::string> reason_;  // Guarded by mu_.
  std::optional<SysTime> next_run_;    // Guarded by mu_.
};

}  // namespace tarnvale::schedule
