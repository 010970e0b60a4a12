#include "wan/insight.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wan/transfer.hpp"

namespace tarnvale::wan {
namespace {

using platform::fetch::TCPCounters;

TEST(InsightTest, CPUBoundWhenTheBusiestCoreIsPinnedOnSixtyPercentOfSamples) {
  struct Case {
    const char* Name;
    std::vector<double> Busiest;  // each sample's busiest core; the total is half of it
    std::optional<double> BusiestMean;
    bool Bound;
  };
  const Case cases[] = {
      {"no samples", {}, std::nullopt, false},
      {"6 of 10 at 90 or more", {90, 95, 99, 100, 90, 91, 10, 20, 30, 40}, 66.5, true},
      {"5 of 10", {90, 95, 99, 100, 90, 89.9, 10, 20, 30, 40}, 66.4, false},
      {"3 of 5", {100, 100, 100, 0, 0}, 60, true},
      {"2 of 4", {100, 100, 0, 0}, 50, false},
      {"one sample pinned", {90}, 90, true},
      {"just below everywhere", {89.9, 89.9, 89.9}, 89.9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<CPUSample> samples;
    for (double b : c.Busiest) samples.push_back({b / 2, b});
    CPUSummary s = SummarizeCPU(samples);
    EXPECT_EQ(s.BusiestCorePct, c.BusiestMean);
    EXPECT_EQ(s.CPUPct.has_value(), c.BusiestMean.has_value());
    EXPECT_EQ(s.CPUBound, c.Bound);
  }
  // Means are rounded to one decimal, halves away from zero.
  CPUSummary s = SummarizeCPU(std::vector<CPUSample>{{10, 50.5}, {10.5, 50}});
  EXPECT_EQ(s.CPUPct, 10.3);          // 10.25
  EXPECT_EQ(s.BusiestCorePct, 50.3);  // 50.25
}

TEST(InsightTest, CounterRateAndTheOtherTraffic) {
  struct Case {
    const char* Name;
    std::vector<CounterRead> Reads;
    std::optional<double> Mbps;
  };
  const Case cases[] = {
      {"no reads", {}, std::nullopt},
      {"one read", {{0, 1000}}, std::nullopt},
      {"no time between", {{1, 1000}, {1, 2000}}, std::nullopt},
      {"steady 10 Mbit/s", {{0, 0}, {0.5, 625000}, {1, 1250000}, {2, 2500000}}, 10},
      {"counter past 2^32", {{0, 4294000000}, {1, 4296500000}}, 20},
      // The interface came back with fresh counters: that step adds nothing.
      {"reset", {{0, 5000000}, {1, 6250000}, {2, 1000}, {3, 1251000}}, 6.7},
      {"nothing moved", {{0, 7}, {4, 7}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CounterMbps(c.Reads), c.Mbps);
  }

  struct Other {
    std::optional<double> Iface;
    double Round;
    std::optional<double> Other;
  };
  const Other others[] = {
      {std::nullopt, 50, std::nullopt},
      {100, 90, 5.5},  // 100 - 94.5
      {52.5, 50, 0},   // headers only
      {40, 50, 0},     // never below 0
      {25.3, 0, 25.3},
      {10, 3.33, 6.5},  // 6.5035
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.Round);
    EXPECT_EQ(OtherMbps(o.Iface, o.Round), o.Other);
  }
}

TEST(InsightTest, RetransmissionsOverAllSockets) {
  struct Case {
    const char* Name;
    std::vector<TCPCounters> Sockets;
    std::optional<double> Pct;
  };
  const Case cases[] = {
      {"no sockets", {}, std::nullopt},
      {"nothing sent", {{0, 0}, {0, 0}}, std::nullopt},
      {"clean", {{1000, 0}, {3000, 0}}, 0},
      {"summed before dividing", {{100, 3}, {300, 0}}, 0.75},
      {"two decimals", {{3, 1}}, 33.33},
      {"a worker that never started", {{0, 0}, {800, 2}}, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RetransPct(c.Sockets), c.Pct);
  }
}

TEST(InsightTest, BudgetSplitOverRoundsAndWorkers) {
  constexpr std::int64_t kMax = 4000000000;
  struct Case {
    const char* Name;
    std::int64_t Budget;
    bool Download, Upload;
    std::int64_t Threads;
    std::int64_t MaxBytes;
    std::int64_t RoundBudget;
    std::int64_t Cap;
  };
  const Case cases[] = {
      {"no budget", 0, true, true, 8, kMax, 0, kMax},
      {"both rounds, 8 threads", 64000000, true, true, 8, kMax, 32000000, 4000000},
      {"download only", 64000000, true, false, 8, kMax, 64000000, 8000000},
      {"upload only", 64000000, false, true, 8, kMax, 64000000, 8000000},
      {"no rounds", 64000000, false, false, 8, kMax, 0, kMax},
      {"one thread", 64000000, true, true, 1, kMax, 32000000, 32000000},
      {"64 threads", 64000000, true, true, 64, kMax, 32000000, 500000},
      {"WAN_MAX smaller than the share", 64000000, true, true, 8, 1000000, 32000000, 1000000},
      // Smaller than one read piece: every worker stops after its first.
      {"100 kB over 8", 100000, true, true, 8, kMax, 50000, 6250},
      {"fewer bytes than workers", 100, true, true, 64, kMax, 50, 0},
      {"threads beyond the workers that run", 64000000, true, true, 1000, kMax, 32000000,
       32000000 / kMaxRoundWorkers},
      {"no threads asked", 64000000, true, true, 0, kMax, 32000000, 32000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::int64_t rb =
        RoundBudget(c.Budget, std::int64_t{c.Download} + std::int64_t{c.Upload});
    EXPECT_EQ(rb, c.RoundBudget);
    EXPECT_EQ(WorkerByteCap(c.MaxBytes, rb, c.Threads), c.Cap);
  }
}

// A round watched over recorded CPU readings: the first sets the reference; the busiest core
// is pinned on two ticks of three.
TEST(InsightTest, RoundWatchSummarizesRecordedReadings) {
  const std::vector<std::optional<CPUReading>> readings{
      CPUReading{0, {0, 0}},       // the reference, never a sample
      CPUReading{52.5, {10, 95}},  //
      std::nullopt,                // unreadable: no sample
      CPUReading{20, {10, 30}},    //
      CPUReading{55, {100, 10}},   //
      CPUReading{7, {}},           // no core lines: the total stands for the busiest
  };
  std::size_t next = 0;
  CPUSource cpu = [&]() { return readings.at(next++); };
  RoundWatch watch(Direction::kUpload, "", 32000000, cpu);
  for (int i = 0; i < 4; ++i) watch.Tick();
  const std::vector<TCPCounters> tcp{{500, 5}, {500, 0}};
  Insight in = watch.Finish(12.5, tcp);
  EXPECT_EQ(next, 5u);
  EXPECT_EQ(platform::json::Encode(in),
            R"({"phase":"upload","cpu_pct":42.5,"busiest_core_pct":75,"cpu_bound":true,)"
            R"("iface":"","iface_mbps":null,"other_mbps":null,"retrans_pct":0.5,)"
            R"("budget_bytes":32000000})");
  EXPECT_EQ(SampleOf(*readings[5]).BusiestCorePct, 7);

  // Without a CPU source, and for a download, whatever its sockets: no such figures.
  RoundWatch down(Direction::kDownload, "", 0, CPUSource{});
  down.Tick();
  EXPECT_EQ(platform::json::Encode(down.Finish(12.5, tcp)),
            R"({"phase":"download","cpu_pct":null,"busiest_core_pct":null,"cpu_bound":false,)"
            R"("iface":"","iface_mbps":null,"other_mbps":null,"retrans_pct":null,)"
            R"("budget_bytes":0})");
}

// The interface's counters are read at the start, on every tick and at the end.
TEST(InsightTest, RoundWatchReadsTheInterfaceCounters) {
  RoundWatch watch(Direction::kDownload, "lo", 0, CPUSource{});
  watch.Tick();
  Insight in = watch.Finish(0, {});
  EXPECT_EQ(in.Iface, "lo");
  ASSERT_TRUE(in.IfaceMbps.has_value());
  EXPECT_GE(*in.IfaceMbps, 0);
  EXPECT_EQ(in.OtherMbps, in.IfaceMbps);
  // A round that faulted or moved nothing: the interface's traffic may all be its own.
  RoundWatch failed(Direction::kDownload, "lo", 0, CPUSource{});
  Insight f = failed.Finish(0, {}, false);
  EXPECT_TRUE(f.IfaceMbps.has_value());
  EXPECT_EQ(f.OtherMbps, std::nullopt);
  RoundWatch gone(Direction::kUpload, "no-such-if0", 0, CPUSource{});
  EXPECT_EQ(gone.Finish(0, {}).IfaceMbps, std::nullopt);
}

TEST(InsightTest, EgressInterfaceOrder) {
  // Not bound (no such interface, or the automatic line): the route to the pin decides.
  auto via = [](Route r, std::string_view pin) { return EgressInterface(NewDialer(r), pin); };
  EXPECT_EQ(via({"auto"}, "127.0.0.2"), "lo");
  EXPECT_EQ(via({"no-such-if0"}, "127.0.0.2"), "lo");
  EXPECT_EQ(via({"", 0x10}, "127.0.0.2"), "lo");
  // Not pinned, or pinned to something that is no address: unknown.
  EXPECT_EQ(via({"auto"}, ""), "");
  EXPECT_EQ(via({"auto"}, "example.test"), "");
  // Bound to an interface's address: that interface, whatever the pin.
  Dialer bound;
  bound.Interface = "wan";
  bound.LocalAddress = platform::netif::ParseAddr("100.64.1.2");
  EXPECT_EQ(EgressInterface(bound, "127.0.0.2"), "wan");
}

}  // namespace
}  // namespace tarnvale::wan
