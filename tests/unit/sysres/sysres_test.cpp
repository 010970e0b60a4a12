/*
 * Checks the sampler that turns the kernel's stat and meminfo text into CPU and memory
 * percentages. Most tests write fake files into a temporary directory and read them through a
 * Sampler, while the parsing, percentage and ordering helpers are also called directly with edge
 * values. CPU figures come from the difference between two reads, so a Sampler keeps the last good
 * counters as its reference and the order of writes and reads within a test matters. Memory
 * figures need a single read.
 */
#include "sysres/sysres.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sysres/sysres_internal.hpp"

namespace tarnvale::sysres {
namespace {

using namespace internal;

namespace fs = std::filesystem;

// Holds the paths of the two fake files but creates neither, so a file counts as missing until
// writeStat or writeMem is called.
class SysresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sysres-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    paths_ = {(dir_ / "stat").string(), (dir_ / "meminfo").string()};
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeStat(const std::string& text) { write(paths_.Stat, text); }
  void writeMem(const std::string& text) { write(paths_.Meminfo, text); }
  // Truncates, so a second call replaces the earlier counters instead of adding lines to them. The
  // stream is closed before the function returns, so a following Read sees the full text.
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  fs::path dir_;
  Paths paths_;
};

std::vector<std::string> names(const std::vector<CPUCorePercent>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.Name);
  return out;
}

TEST_F(SysresTest, FirstReadIsBaselineThenTwoSamplePercentages) {
  // One sampler serves the whole test, as each step is measured against the reference left by the
  // one before.
  Sampler s(paths_);
  // user nice system idle iowait irq softirq steal guest guest_nice
  writeStat(
      "cpu  100 0 100 700 100 0 0 0 0 0\n"
      "cpu1 10 0 0 80 0 0 0 0 0 0\n"
      "cpu0 10 0 0 80 0 0 0 0 0 0\n"
      "intr 1 2 3\n");
  auto first = s.Read();
  EXPECT_EQ(first.CPUPercent, 0);
  ASSERT_TRUE(first.CPUCorePercent.has_value());
  // The file lists cpu1 first; the result is ordered by core number.
  EXPECT_EQ(names(*first.CPUCorePercent), (std::vector<std::string>{"cpu0", "cpu1"}));
  for (const auto& c : *first.CPUCorePercent) EXPECT_EQ(c.Percent, 0);

  // Aggregate: total +400, idle+iowait +300 -> 25. cpu0: +16 / +15 -> 6.25 -> 6.3.
  // cpu1: no change -> 0. cpu2 is new -> 0.
  writeStat(
      "cpu  150 0 150 950 150 0 0 0 0 0\n"
      "cpu0 11 0 0 95 0 0 0 0 0 0\n"
      "cpu1 10 0 0 80 0 0 0 0 0 0\n"
      "cpu2 50 0 0 50 0 0 0 0 0 0\n");
  auto second = s.Read();
  EXPECT_EQ(second.CPUPercent, 25);
  ASSERT_TRUE(second.CPUCorePercent.has_value());
  ASSERT_EQ(second.CPUCorePercent->size(), 3u);
  EXPECT_EQ((*second.CPUCorePercent)[0].Percent, 6.3);
  EXPECT_EQ((*second.CPUCorePercent)[1].Percent, 0);
  EXPECT_EQ((*second.CPUCorePercent)[2].Name, "cpu2");
  EXPECT_EQ((*second.CPUCorePercent)[2].Percent, 0);

  // The same counters again: nothing moved.
  auto third = s.Read();
  EXPECT_EQ(third.CPUPercent, 0);

  // A failed read reports null and keeps the reference; the next good read measures against
  // the last good one. cpu2 vanished from the listing but keeps its counters.
  writeStat("cpu 1 2 3\n");
  // Three values are fewer than the four an aggregate line needs, so the whole CPU part of this
  // read fails.
  auto failed = s.Read();
  EXPECT_FALSE(failed.CPUCorePercent.has_value());
  EXPECT_EQ(failed.CPUPercent, 0);
  writeStat(
      "cpu  250 0 150 1050 150 0 0 0 0 0\n"
      "cpu0 11 0 0 95 0 0 0 0 0 0\n"
      "cpu1 10 0 0 80 0 0 0 0 0 0\n");
  auto fourth = s.Read();
  // Measured against the second read's counters: total 1400 to 1600 and idle plus iowait 1100 to
  // 1200, so 100 of 200 ticks were busy.
  EXPECT_EQ(fourth.CPUPercent, 50);
  EXPECT_EQ(fourth.CPUCorePercent->size(), 2u);
  writeStat(
      "cpu  250 0 150 1050 150 0 0 0 0 0\n"
      "cpu2 60 0 0 90 0 0 0 0 0 0\n");
  auto fifth = s.Read();
  ASSERT_EQ(fifth.CPUCorePercent->size(), 1u);
  EXPECT_EQ((*fifth.CPUCorePercent)[0].Percent, 20);  // +50 total, +40 idle since cpu2 was seen
}

TEST_F(SysresTest, AggregateWithoutCoresGivesEmptyListNotNull) {
  Sampler s(paths_);
  // cpuX has no core number and is skipped. The good aggregate still makes the read succeed, which
  // an empty list reports, whereas null stands for a failed read.
  writeStat("cpu 1 2 3 4\ncpuX 1 2 3 4\n");
  auto snap = s.Read();
  ASSERT_TRUE(snap.CPUCorePercent.has_value());
  EXPECT_TRUE(snap.CPUCorePercent->empty());
  // Now there is a reference to compare with, and the list must still be empty and not null.
  snap = s.Read();
  ASSERT_TRUE(snap.CPUCorePercent.has_value());
  EXPECT_TRUE(snap.CPUCorePercent->empty());
}

TEST_F(SysresTest, ReadCPUStatOddContent) {
  // Longer than the 64 KiB a line may take with its newline. 65535 characters plus the newline
  // just fit; one more ends the reading, and only what came before counts.
  const std::string long_line(70 * 1024, 'x');
  const std::string agg = "cpu 10 0 10 70 10\n";
  struct Case {
    std::string Name;
    std::string Text;
    bool Ok;
    std::uint64_t Total;
    std::vector<std::string> Cores;
  };
  // The shared aggregate adds up to 10 + 0 + 10 + 70 + 10 = 100. A later valid aggregate replaces
  // it, but a malformed one, as in "odd names skipped", leaves it in place. A sum that wraps to 0
  // is refused like an all-zero line.
  const Case cases[] = {
      {"plain", agg + "cpu0 1 1 1 1\n", true, 100, {"cpu0"}},
      {"crlf", "cpu 10 0 10 70 10\r\ncpu0 1 1 1 1\r\n", true, 100, {"cpu0"}},
      {"no final newline", "cpu0 1 1 1 1\ncpu 10 0 10 70 10", true, 100, {"cpu0"}},
      {"aggregate with three values", "cpu 1 2 3\ncpu0 1 1 1 1\n", false, 0, {}},
      {"no aggregate", "cpu0 1 1 1 1\n", false, 0, {}},
      {"all-zero aggregate", "cpu 0 0 0 0 0\ncpu0 1 1 1 1\n", false, 0, {}},
      {"non-number in aggregate", "cpu 1 2 x 4\n", false, 0, {}},
      {"negative value", "cpu 1 2 -3 4\n", false, 0, {}},
      {"signed value", "cpu 1 2 +3 4\n", false, 0, {}},
      {"empty file", "", false, 0, {}},
      {"odd names skipped",
       agg + "cpuX 1 1 1 1\ncpu1a 1 1 1 1\ncpu 1 1 1 1 x\ncpu2 1 1 1 1\n",
       true,
       100,
       {"cpu2"}},
      {"short core line skipped", agg + "cpu0 1 1 1\n", true, 100, {}},
      {"non-number core skipped", agg + "cpu0 1 1 1 z\ncpu1 1 1 1 1\n", true, 100, {"cpu1"}},
      {"leading blank is not a cpu line", " cpu 1 1 1 1\n" + agg, true, 100, {}},
      {"later aggregate wins", agg + "cpu 1 1 1 1\n", true, 4, {}},
      {"tabs and runs of blanks", "cpu\t10  0 10\t\t70 10\n", true, 100, {}},
      {"70 KiB line ends the reading", agg + long_line + "\ncpu0 1 1 1 1\n", true, 100, {}},
      {"70 KiB line before aggregate", long_line + "\n" + agg, false, 0, {}},
      {"line of exactly 64 KiB with its newline",
       agg + std::string(65535, 'y') + "\ncpu0 1 1 1 1\n",
       true,
       100,
       {"cpu0"}},
      {"one byte more", agg + std::string(65536, 'y') + "\ncpu0 1 1 1 1\n", true, 100, {}},
      {"total wraps to zero", "cpu 18446744073709551615 1 0 0\n", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    writeStat(c.Text);
    auto st = ReadCPUStat(paths_.Stat);
    ASSERT_EQ(st.has_value(), c.Ok);
    // A refused text leaves no value to look into.
    if (!c.Ok) continue;
    EXPECT_EQ(st->Aggregate.Total, c.Total);
    std::vector<std::string> got;
    for (const auto& [n, t] : st->Cores) got.push_back(n);
    // No case expects more than one core, so the order of the container plays no part.
    EXPECT_EQ(got, c.Cores);
  }
  EXPECT_FALSE(ReadCPUStat((dir_ / "missing").string()).has_value());
}

TEST(SysresFuncTest, ParseCPUTimes) {
  using V = std::vector<std::string_view>;
  auto t = ParseCPUTimes(V{"1", "2", "3", "4"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Total, 10u);
  EXPECT_EQ(t->Idle, 4u);  // no iowait column
  t = ParseCPUTimes(V{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Total, 66u);  // every column, however many
  // Idle is the fourth column plus the fifth, iowait: 4 + 5 = 9.
  EXPECT_EQ(t->Idle, 9u);
  t = ParseCPUTimes(V{"18446744073709551615", "2", "0", "0"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Total, 1u);  // wraps at 2^64
  // A single value beyond 64 bits is rejected, unlike a sum, which may wrap.
  EXPECT_FALSE(ParseCPUTimes(V{"18446744073709551616", "0", "0", "0"}));
  EXPECT_FALSE(ParseCPUTimes(V{"1", "2", "3", "4.0"}));
  EXPECT_FALSE(ParseCPUTimes(V{"1", "2", "3", "0x4"}));
}

TEST(SysresFuncTest, BusyPercent) {
  struct Case {
    // Each pair is total, then idle. The result is the share of the total's growth that was not
    // idle: 1000 to 1400 with idle 500 to 800 gives 100 / 400 = 25.
    CPUTimes Before, Now;
    double Want;
  };
  // Differences are unsigned, so a counter that wraps still works: from 2^64 - 10 to 10 is 20
  // ticks, 10 of them idle, which gives 50. When idle grows more than the total, the result is 0
  // and never negative.
  const Case cases[] = {
      {{1000, 500}, {1400, 800}, 25},
      {{1000, 500}, {1016, 515}, 6.3},  // 6.25 rounds half up
      {{1000, 500}, {1000, 500}, 0},    // same clock tick
      {{1000, 500}, {1010, 520}, 0},    // idle grew more than total
      {{1000, 500}, {1003, 500}, 100},
      {{1000, 500}, {1003, 501}, 66.7},
      // A total that went back by one wraps to dT = 2^64 - 1 with dI = 0: all busy.
      {{1000, 500}, {999, 500}, 100},
      {{~std::uint64_t{0} - 9, 0}, {10, 10}, 50},  // the total wrapped around 2^64
      {{1000, 500}, {1100, 499}, 0},               // idle went back: dI wraps above dT
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(BusyPercent(cases[i].Before, cases[i].Now), cases[i].Want);
  }
}

TEST(SysresFuncTest, CoreOrder) {
  CoreTimes cores;
  // Inserted from high to low. Sorting by text would put cpu10 before cpu2, so the names must be
  // compared by number.
  for (int i = 11; i >= 0; --i) cores["cpu" + std::to_string(i)] = {};
  auto got = SortedCoreNames(cores);
  std::vector<std::string> want;
  for (int i = 0; i <= 11; ++i) want.push_back("cpu" + std::to_string(i));
  EXPECT_EQ(got, want);

  // The "cpu" prefix is optional, and a missing, unreadable or too large number falls back to 0.
  EXPECT_EQ(CoreIndex("cpu10"), 10);
  EXPECT_EQ(CoreIndex("cpu0"), 0);
  EXPECT_EQ(CoreIndex("cpu"), 0);
  EXPECT_EQ(CoreIndex("cpuX"), 0);
  EXPECT_EQ(CoreIndex("cpu99999999999999999999"), 0);
  EXPECT_EQ(CoreIndex("7"), 7);
  EXPECT_EQ(CoreIndex("cpu+5"), 5);
  EXPECT_EQ(CoreIndex("cpu-5"), -5);
  EXPECT_EQ(CoreIndex("cpu+-5"), 0);  // one sign only
}

TEST_F(SysresTest, MemInfo) {
  struct Case {
    std::string Name;
    std::string Text;
    std::uint64_t Total, Available, Used;
    double Pct;
  };
  // When MemAvailable is missing or 0, MemFree, Buffers and Cached are added instead: 100 + 50 +
  // 50 = 200, with SwapCached left out. If that exceeds the total, as 160 does 100, used memory is
  // 0, because an unsigned subtraction would wrap to a huge number. A missing total gives 0
  // percent and no division by zero.
  const Case cases[] = {
      {"available", "MemTotal: 8000000 kB\nMemFree: 1 kB\nMemAvailable: 6000000 kB\n", 8000000,
       6000000, 2000000, 25},
      {"no MemAvailable",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 50 kB\nSwapCached: 9 kB\n",
       1000, 200, 800, 80},
      {"MemAvailable 0", "MemTotal: 1000 kB\nMemAvailable: 0 kB\nMemFree: 300 kB\n", 1000, 300, 700,
       70},
      {"fallback above total", "MemTotal: 100 kB\nMemFree: 80 kB\nCached: 80 kB\n", 100, 160, 0, 0},
      {"equal", "MemTotal: 100 kB\nMemAvailable: 100 kB\n", 100, 100, 0, 0},
      {"no total", "MemAvailable: 100 kB\n", 0, 100, 0, 0},
      {"non-number counts as 0", "MemTotal: lots\nMemAvailable: 5 kB\n", 0, 5, 0, 0},
      {"keys are case-sensitive", "memtotal: 100 kB\nMemTotal: 3 kB\nMemAvailable: 1 kB\n", 3, 1, 2,
       66.7},
      {"later line wins, colon optional", "MemTotal: 1 kB\nMemTotal 300\nMemAvailable: 200\n", 300,
       200, 100, 33.3},
      {"short lines skipped", "MemTotal:\nMemTotal: 9\n\nMemAvailable: 3\n", 9, 3, 6, 66.7},
      {"empty", "", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    writeMem(c.Text);
    // A valid stat file in each case leaves meminfo as the only thing that varies.
    writeStat("cpu 1 1 1 1\n");
    Sampler s(paths_);
    auto snap = s.Read();
    EXPECT_EQ(snap.MemTotalKB, c.Total);
    EXPECT_EQ(snap.MemAvailableKB, c.Available);
    EXPECT_EQ(snap.MemUsedKB, c.Used);
    EXPECT_EQ(snap.MemUsedPercent, c.Pct);
  }
}

TEST_F(SysresTest, MissingFilesGiveZerosAndNull) {
  // A missing file is no error to the caller: numbers stay 0, and only the null core list tells
  // that the CPU read failed.
  Sampler s({(dir_ / "none1").string(), (dir_ / "none2").string()});
  auto snap = s.Read();
  EXPECT_EQ(snap.CPUPercent, 0);
  EXPECT_FALSE(snap.CPUCorePercent.has_value());
  EXPECT_EQ(snap.MemTotalKB, 0u);
  EXPECT_EQ(snap.MemAvailableKB, 0u);
  EXPECT_EQ(snap.MemUsedKB, 0u);
  EXPECT_EQ(snap.MemUsedPercent, 0);
}

// Concurrent reads share the reference under the sampler's lock (run under tsan).
TEST_F(SysresTest, ConcurrentReads) {
  writeStat("cpu 10 0 10 70 10\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n");
  writeMem("MemTotal: 10 kB\nMemAvailable: 5 kB\n");
  Sampler s(paths_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto snap = s.Read();
        // A fatal assertion returns from the lambda only, so it ends this thread's loop and not
        // the test.
        ASSERT_TRUE(snap.CPUCorePercent.has_value());
        EXPECT_EQ(snap.CPUCorePercent->size(), 2u);
        // The file never changes, so whichever thread set the reference last, the difference is
        // zero.
        EXPECT_EQ(snap.CPUPercent, 0);
      }
    });
  }
  // Each thread uses s by reference and must be joined before s and the vector are destroyed.
  for (auto& t : threads) t.join();
}

TEST_F(SysresTest, Encoding) {
  Snapshot s;
  EXPECT_EQ(platform::json::Encode(s),
            R"({"cpu_percent":0,"cpu_core_percent":null,"mem_total_kb":0,)"
            R"("mem_available_kb":0,"mem_used_kb":0,"mem_used_percent":0})");
  // An engaged but empty list is written as [], a disengaged one as null.
  s.CPUCorePercent.emplace();
  EXPECT_NE(platform::json::Encode(s).find(R"("cpu_core_percent":[],)"), std::string::npos);
  s.CPUPercent = 6.3;
  s.CPUCorePercent->push_back({"cpu0", 12.5});
  // The largest 64-bit value must come out digit for digit, which a detour through double would
  // not preserve.
  s.MemTotalKB = 18446744073709551615u;
  EXPECT_EQ(platform::json::Encode(s),
            R"({"cpu_percent":6.3,"cpu_core_percent":[{"name":"cpu0","percent":12.5}],)"
            R"("mem_total_kb":18446744073709551615,"mem_available_kb":0,"mem_used_kb":0,)"
            R"("mem_used_percent":0})");
}

// Reads the running system, so only facts that hold on a working machine are checked. CPU
// percentages are left out, since a first read is just the baseline.
TEST(SysresFuncTest, RealProcFiles) {
  Sampler sampler;
  auto snap = sampler.Read();
  ASSERT_TRUE(snap.CPUCorePercent.has_value());
  EXPECT_FALSE(snap.CPUCorePercent->empty());
  EXPECT_GT(snap.MemTotalKB, 0u);
  EXPECT_GT(snap.MemAvailableKB, 0u);
}

}  // namespace
}  // namespace tarnvale::sysres
