#include "schedule/schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/timefmt/timefmt.hpp"

namespace tarnvale::schedule {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// TZ for the length of a test.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

SysTime at(const char* rfc3339) {
  auto secs = platform::timefmt::ParseRfc3339(rfc3339);
  EXPECT_TRUE(secs.has_value()) << rfc3339;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::duration<double>(secs.value_or(0))));
}

TEST(Arithmetic, JitterStaysWithinTenPercent) {
  const auto every = std::chrono::nanoseconds(6h);
  struct Case {
    double U;
    std::chrono::nanoseconds Want;
  };
  const Case cases[] = {
      {0, std::chrono::nanoseconds(324min)},     // 5 h 24 min
      {0.5, std::chrono::nanoseconds(6h)},       //
      {0.25, std::chrono::nanoseconds(342min)},  //
      {-1, std::chrono::nanoseconds(324min)},    // clamped
      {std::nan(""), std::chrono::nanoseconds(324min)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.U);
    EXPECT_EQ(Jittered(every, c.U), c.Want);
  }
  // The top of the range, at most (u below 1, then rounded to whole nanoseconds).
  for (double u : {std::nextafter(1.0, 0.0), 1.0, 7.0}) {
    auto d = Jittered(every, u);
    EXPECT_LE(d, std::chrono::nanoseconds(396min)) << u;
    EXPECT_GT(d, std::chrono::nanoseconds(395min)) << u;
  }
  // The floor interval keeps its bounds too: 9 to 11 minutes.
  EXPECT_EQ(Jittered(10min, 0), std::chrono::nanoseconds(9min));
  EXPECT_LE(Jittered(10min, 1), std::chrono::nanoseconds(11min));
}

TEST(Arithmetic, MonthIsTheLocalCalendarMonth) {
  struct Case {
    const char* Tz;
    const char* Time;
    const char* Want;
  };
  const Case cases[] = {
      {"CST-8", "2026-11-30T15:59:59Z", "2026-11"},
      {"CST-8", "2026-11-30T16:00:00Z", "2026-12"},  // midnight of Dec 1 in UTC+8
      {"CST-8", "2026-12-31T16:00:00Z", "2027-01"},  // and a new year
      {"EST5", "2027-01-01T04:59:59Z", "2026-12"},   // still New Year's Eve at UTC-5
      {"EST5", "2027-01-01T05:00:00Z", "2027-01"},
      {"UTC0", "2028-02-29T23:59:59Z", "2028-02"},
      {"UTC0", "2028-03-01T00:00:00Z", "2028-03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Tz) + " " + c.Time);
    LocalZone zone(c.Tz);
    EXPECT_EQ(MonthOf(at(c.Time)), c.Want);
  }
}

TEST(Arithmetic, MonthRollOverStartsTheCountAgain) {
  State s{"2026-11", 700, "2026-11-30T23:00:00+08:00", 300};
  State same = InMonth(s, "2026-11");
  EXPECT_EQ(same.Bytes, 700);
  State next = InMonth(s, "2026-12");
  EXPECT_EQ(next.Month, "2026-12");
  EXPECT_EQ(next.Bytes, 0);
  // The last run stays known: its time for the page, its bytes for the estimate.
  EXPECT_EQ(next.LastRun, s.LastRun);
  EXPECT_EQ(next.LastRunBytes, 300);
}

TEST(Arithmetic, CapsEstimateAndBudget) {
  EXPECT_EQ(CapsBytes(8, 4'000'000'000, 1), 64'000'000'000);
  EXPECT_EQ(CapsBytes(3, 100, 2), 1200);
  EXPECT_EQ(CapsBytes(0, 100, 1), 0);
  EXPECT_EQ(CapsBytes(-4, 100, 1), 0);
  EXPECT_EQ(CapsBytes(64, kMax / 10, 1), kMax);  // saturates

  EXPECT_EQ(Estimate(std::nullopt, 1200), 1200);
  EXPECT_EQ(Estimate(250, 1200), 250);
  EXPECT_EQ(Estimate(0, 1200), 0);  // a run that moved nothing is known too

  struct Case {
    std::int64_t Used, Estimate;
    std::optional<std::int64_t> Budget;
    bool Over;
  };
  const Case cases[] = {
      {0, kMax, std::nullopt, false},  // no budget, no limit
      {0, 1000, 1000, false},          // reaching the budget is allowed
      {1, 1000, 1000, true},           // passing it is not
      {900, 99, 1000, false},          //
      {1000, 0, 1000, false},          //
      {kMax, kMax, kMax - 1, true},    // saturating sum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Used) + " + " + std::to_string(c.Estimate));
    EXPECT_EQ(OverBudget(c.Used, c.Estimate, c.Budget), c.Over);
  }
}

// A clock whose time moves only when the scheduler sleeps; it ends the loop after `limit`
// sleeps.
class FakeClock : public Clock {
 public:
  FakeClock(SysTime start, std::vector<std::chrono::nanoseconds>* sleeps, std::size_t limit)
      : now_(start), sleeps_(sleeps), limit_(limit) {}
  SysTime Now() override { return now_; }
  bool Sleep(const platform::Ctx&, std::chrono::nanoseconds d) override {
    if (sleeps_->size() == limit_) return false;
    sleeps_->push_back(d);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
    return true;
  }

 private:
  SysTime now_;
  std::vector<std::chrono::nanoseconds>* sleeps_;
  std::size_t limit_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnvale-sched-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file() const { return (dir_ / "schedule.json").string(); }
  std::string read(const std::string& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& data) const { std::ofstream(file(), std::ios::binary) << data; }

  // A scheduler with the midpoint jitter (each wait exactly the interval), whose runs answer
  // from `runs` in turn (each: the bytes moved, or nullopt for "a test was in progress").
  std::unique_ptr<Scheduler> make(Options opts, SysTime start, std::size_t sleeps_limit) {
    opts.DataDir = dir_.string();
    return std::make_unique<Scheduler>(
        std::move(opts),
        [this](const platform::Ctx&) {
          ++run_count_;
          std::optional<std::int64_t> r =
              runs_.empty() ? std::optional<std::int64_t>(0) : runs_.front();
          if (!runs_.empty()) runs_.pop_front();
          return r;
        },
        [this](std::string_view line) { log_.emplace_back(line); },
        std::make_unique<FakeClock>(start, &sleeps_, sleeps_limit), [] { return 0.5; });
  }

  fs::path dir_;
  std::deque<std::optional<std::int64_t>> runs_;
  int run_count_ = 0;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::vector<std::string> log_;
  platform::Ctx ctx_ = platform::Context::Background();
};

TEST_F(SchedulerTest, FirstRunAfterOneIntervalThenFiveMinutesWhileBusyThenTheInterval) {
  LocalZone zone("UTC0");
  runs_ = {std::nullopt, std::nullopt, 1000, 500};
  Options opts;
  opts.Every = std::chrono::nanoseconds(6h);
  opts.Lines = {"wan"};
  auto s = make(opts, at("2026-12-15T00:00:00Z"), 4);
  EXPECT_EQ(s->Snapshot().State, "scheduled");
  s->Run(ctx_);
  EXPECT_EQ(run_count_, 4);
  const std::vector<std::chrono::nanoseconds> want = {6h, 5min, 5min, 6h};
  EXPECT_EQ(sleeps_, want);
  Status st = s->Snapshot();
  EXPECT_TRUE(st.Enabled);
  EXPECT_EQ(st.Every, "6h0m0s");
  EXPECT_EQ(st.Lines, std::vector<std::string>{"wan"});
  EXPECT_EQ(st.State, "scheduled");
  EXPECT_EQ(st.Month, "2026-12");
  EXPECT_EQ(st.MonthBytes, 1500);
  // The last run started at 6 h + 10 min + 6 h.
  EXPECT_EQ(st.LastRun, "2026-12-15T12:10:00Z");
  EXPECT_EQ(st.NextRun, "2026-12-15T18:10:00Z");
  EXPECT_EQ(st.MonthlyBudgetBytes, std::nullopt);
  EXPECT_EQ(
      read(file()),
      R"({"month":"2026-12","bytes":1500,"last_run":"2026-12-15T12:10:00Z","last_run_bytes":500})");
  EXPECT_TRUE(log_.empty());
}

TEST_F(SchedulerTest, WaitingForABusyTestShowsWhy) {
  runs_ = {std::nullopt};
  Options opts;
  opts.Every = std::chrono::nanoseconds(1h);
  auto s = make(opts, at("2026-12-15T00:00:00Z"), 1);
  s->Run(ctx_);
  Status st = s->Snapshot();
  EXPECT_EQ(st.State, "waiting");
  EXPECT_EQ(st.Reason, "a test was in progress; trying again in 5 minutes");
  EXPECT_FALSE(fs::exists(file()));  // nothing ran, nothing to count
}

// The estimate is the caps until a run is known, then the last run's bytes; a run that would
// pass the budget is skipped with one log line and /api/schedule's reason.
TEST_F(SchedulerTest, TheBudgetSkipsRunsThatWouldPassIt) {
  LocalZone zone("UTC0");
  runs_ = {400, 400};
  Options opts;
  opts.Every = std::chrono::nanoseconds(1h);
  opts.Budget = 1000;
  opts.Caps = 1000;
  auto s = make(opts, at("2026-12-15T00:00:00Z"), 3);
  s->Run(ctx_);
  // Runs 1 (caps 1000 fit in 0 used) and 2 (400 + 400 fit), then 800 + 400 passes 1000.
  EXPECT_EQ(run_count_, 2);
  Status st = s->Snapshot();
  EXPECT_EQ(st.MonthBytes, 800);
  EXPECT_EQ(st.MonthlyBudgetBytes, 1000);
  EXPECT_EQ(st.State, "skipped");
  const std::string why = "monthly budget: the run may move 400 bytes, 800 of 1000 used in 2026-12";
  EXPECT_EQ(st.Reason, why);
  const std::vector<std::string> want_log = {"[tarnvale] schedule: run skipped, " + why};
  EXPECT_EQ(log_, want_log);
}

TEST_F(SchedulerTest, CapsAboveTheBudgetSkipUntilARunIsKnown) {
  LocalZone zone("UTC0");
  Options opts;
  opts.Every = std::chrono::nanoseconds(1h);
  opts.Budget = 1000;
  opts.Caps = 64'000'000'000;
  auto s = make(opts, at("2026-12-15T00:00:00Z"), 1);
  s->Run(ctx_);
  EXPECT_EQ(run_count_, 0);
  EXPECT_EQ(log_.size(), 1u);

  // A count saved by an earlier process, with its last run's bytes: those are the estimate.
  log_.clear();
  sleeps_.clear();
  write(
      R"({"month":"2026-12","bytes":100,"last_run":"2026-12-14T00:00:00Z","last_run_bytes":300})");
  runs_ = {300};
  auto again = make(opts, at("2026-12-15T00:00:00Z"), 1);
  again->Run(ctx_);
  EXPECT_EQ(run_count_, 1);
  EXPECT_EQ(again->Snapshot().MonthBytes, 400);
  EXPECT_TRUE(log_.empty());
}

TEST_F(SchedulerTest, ANewLocalMonthStartsFromZero) {
  LocalZone zone("CST-8");
  write(R"({"month":"2026-11","bytes":900,"last_run":"2026-11-30T20:00:00+08:00"})");
  runs_ = {50};
  Options opts;
  opts.Every = std::chrono::nanoseconds(1h);
  opts.Budget = 1000;
  opts.Caps = 500;
  // 15:30 UTC on Nov 30 is 23:30 in UTC+8: still November, 900 used, the caps do not fit.
  auto s = make(opts, at("2026-11-30T15:30:00Z"), 1);
  EXPECT_EQ(s->Snapshot().MonthBytes, 900);
  EXPECT_EQ(s->Snapshot().Month, "2026-11");
  // The run comes at 00:30 local on Dec 1: a new month, the count starts again.
  s->Run(ctx_);
  EXPECT_EQ(run_count_, 1);
  Status st = s->Snapshot();
  EXPECT_EQ(st.Month, "2026-12");
  EXPECT_EQ(st.MonthBytes, 50);
  EXPECT_EQ(st.LastRun, "2026-12-01T00:30:00+08:00");
}

TEST_F(SchedulerTest, ADamagedFileIsKeptAsBadAndCountedAfresh) {
  LocalZone zone("UTC0");
  for (const char* damaged : {"{\"month\":\"2026-12\",\"bytes\":12", "[]", "{\"bytes\":5}",
                              "{\"month\":\"2026-12\",\"bytes\":-5}"}) {
    SCOPED_TRACE(damaged);
    fs::remove(file() + ".bad");
    log_.clear();
    write(damaged);
    Options opts;
    auto s = make(opts, at("2026-12-15T00:00:00Z"), 0);
    EXPECT_EQ(s->MonthBytes(), 0);
    EXPECT_EQ(read(file() + ".bad"), damaged);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], "[tarnvale] schedule: " + file() + " is damaged, kept as " + file() +
                           ".bad; this month's count starts at 0");
  }
}

TEST_F(SchedulerTest, OffRunsNothingAndSaysSo) {
  LocalZone zone("UTC0");
  write(R"({"month":"2026-12","bytes":77,"last_run":"2026-12-01T00:00:00Z"})");
  Options opts;
  auto s = make(opts, at("2026-12-15T00:00:00Z"), 3);
  s->Run(ctx_);
  EXPECT_TRUE(sleeps_.empty());
  Status st = s->Snapshot();
  EXPECT_FALSE(st.Enabled);
  EXPECT_EQ(st.Every, std::nullopt);
  EXPECT_TRUE(st.Lines.empty());
  EXPECT_EQ(st.NextRun, std::nullopt);
  EXPECT_EQ(st.LastRun, "2026-12-01T00:00:00Z");
  EXPECT_EQ(st.MonthBytes, 77);
  EXPECT_EQ(st.State, "off");
  EXPECT_EQ(
      platform::json::Encode(st),
      R"({"enabled":false,"every":null,"lines":[],"next_run":null,"last_run":"2026-12-01T00:00:00Z","month":"2026-12","month_bytes":77,"monthly_budget_bytes":null,"state":"off","reason":null})");
}

TEST_F(SchedulerTest, TestSpeedupShortensTheWaitsOnly) {
  LocalZone zone("UTC0");
  Options opts;
  opts.Every = std::chrono::nanoseconds(10min);
  opts.Speedup = 600;
  auto s = make(opts, at("2026-12-15T00:00:00Z"), 2);
  s->Run(ctx_);
  const std::vector<std::chrono::nanoseconds> want = {1s, 1s};
  EXPECT_EQ(sleeps_, want);
  EXPECT_EQ(s->Snapshot().Every, "10m0s");
}

}  // namespace
}  // namespace tarnvale::schedule
