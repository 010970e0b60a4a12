/*
 * Covers latency under load, from grading to live probing. LoadedProber starts probes on a fixed
 * beat and collects samples and losses, SecondHalf narrows them to the settled part of a round,
 * and Summarize turns them into medians, a 90th percentile, round trips per minute and a grade.
 * The prober tests run on a ManualTime clock, so they must let its threads settle before each step
 * of the clock; the ProbeLoaded test uses a local server and real time.
 */
#include "wan/responsiveness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/testing/http_server.hpp"
#include "platform/testing/manual_time.hpp"
#include "wan/client.hpp"

namespace tarnvale::wan {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Context;
using tarnvale::testing::Exchange;
using tarnvale::testing::ManualTime;
using tarnvale::testing::TestServer;

// Each band includes its lower bound and excludes its upper one: an increase of 4.99 ms is still
// A+ and exactly 5 is A.
TEST(GradeTest, BandsAtEveryBoundary) {
  struct Case {
    double Increase;
    const char* Grade;
  } cases[] = {
      {0, "A+"}, {4.99, "A+"},  {5, "A"},   {29.99, "A"},  {30, "B"},  {59.99, "B"},
      {60, "C"}, {199.99, "C"}, {200, "D"}, {399.99, "D"}, {400, "F"}, {100000, "F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Increase);
    EXPECT_EQ(GradeOf(c.Increase, 10, 0, true), std::optional<std::string>(c.Grade));
  }
}

// The loss rule compares lost probes with all probes: 5 of 10 is exactly half and keeps the grade,
// 5 of 9 is more than half and gives F. A missing idle median comes first and leaves no grade,
// even with 9 of 10 lost.
TEST(GradeTest, LostRuleAndNulls) {
  struct Case {
    const char* Name;
    std::optional<double> Increase;
    std::int64_t Samples, Lost;
    bool IdleKnown;
    std::optional<std::string> Want;
  } cases[] = {
      {"half lost is not more than half", 1, 5, 5, true, "A+"},
      {"more than half lost", 1, 4, 5, true, "F"},
      {"every probe lost", std::nullopt, 0, 3, true, "F"},
      {"no probe at all", std::nullopt, 0, 0, true, std::nullopt},
      {"no idle median", std::nullopt, 10, 0, false, std::nullopt},
      {"no idle median, most lost", std::nullopt, 1, 9, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(GradeOf(c.Increase, c.Samples, c.Lost, c.IdleKnown), c.Want);
  }
}

// The grades need an order of their own. Compared as plain strings, "A+" sorts after "A" and would
// wrongly pass for the worse of the two.
TEST(GradeTest, WorseOfTwoIgnoresAMissingOne) {
  struct Case {
    std::optional<std::string> A, B, Want;
  } cases[] = {
      {"A+", "A", "A"},         {"B", "A", "B"},
      {"D", "F", "F"},          {"F", "A+", "F"},
      {"C", "C", "C"},          {std::nullopt, "D", "D"},
      {"A", std::nullopt, "A"}, {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.A.value_or("null") + " " + c.B.value_or("null"));
    EXPECT_EQ(WorseGrade(c.A, c.B), c.Want);
    // Swapping the arguments must not change the result, a missing grade included.
    EXPECT_EQ(WorseGrade(c.B, c.A), c.Want);
  }
}

// The rank is 0.9 times the count, rounded up: 11 samples give 9.9, so the 10th smallest, and 20
// give 18. Ten samples give exactly 9 and must not slip to the 10th. The result is one of the
// samples, never a value between two, and the input need not be sorted.
TEST(P90Test, SmallestSampleWithNinetyPercentAtOrBelow) {
  struct Case {
    std::vector<double> Samples;
    std::optional<double> Want;
  } cases[] = {
      {{}, std::nullopt},
      {{7}, 7},
      {{3, 1, 2}, 3},                             // 2 of 3 is 67 %: the largest
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 9},       // exactly 90 %
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 11}, 10},  // 10 of 11 is 90.9 %
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 18},
      {{5, 5, 5, 1}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Samples));
    EXPECT_EQ(P90(c.Samples), c.Want);
  }
}

// Medians are rounded to two decimals first, and the other figures build on the rounded values.
// For a loaded median of 35.015 the rate is 60000 / 35.02 = 1713.3, hence 1713; the unrounded
// value would give 1714. An increase below zero is raised to 0, and figures that cannot be known
// are null, not 0.
TEST(SummarizeTest, FiguresRoundingAndNulls) {
  struct Case {
    const char* Name;
    std::optional<double> Idle;
    LoadedSamples S;
    const char* JSON;
  } cases[] = {
      {"graded against the idle median",
       20.004,
       {{30, 90.125, 50, 70}, 0},
       R"({"phase":"download","idle_ms":20,"loaded_ms":60,"loaded_p90_ms":90.13,)"
       R"("increase_ms":40,"samples":4,"lost":0,"rpm":1000,"grade":"B"})"},
      // 35.015 rounds to 35.02 (its double lies just above the half); the increase is then
      // 33.51, not the 33.510000000000005 of the subtraction.
      {"increase from the rounded medians",
       1.51,
       {{35.015}, 1},
       R"({"phase":"download","idle_ms":1.51,"loaded_ms":35.02,"loaded_p90_ms":35.02,)"
       R"("increase_ms":33.51,"samples":1,"lost":1,"rpm":1713,"grade":"B"})"},
      {"loaded below idle: no increase",
       12,
       {{10, 11}, 0},
       R"({"phase":"download","idle_ms":12,"loaded_ms":10.5,"loaded_p90_ms":11,)"
       R"("increase_ms":0,"samples":2,"lost":0,"rpm":5714,"grade":"A+"})"},
      {"latency phase off",
       std::nullopt,
       {{400, 500}, 0},
       R"({"phase":"download","idle_ms":null,"loaded_ms":450,"loaded_p90_ms":500,)"
       R"("increase_ms":null,"samples":2,"lost":0,"rpm":133,"grade":null})"},
      {"no sample",
       10,
       {{}, 0},
       R"({"phase":"download","idle_ms":10,"loaded_ms":null,"loaded_p90_ms":null,)"
       R"("increase_ms":null,"samples":0,"lost":0,"rpm":null,"grade":null})"},
      {"every probe lost",
       10,
       {{}, 4},
       R"({"phase":"download","idle_ms":10,"loaded_ms":null,"loaded_p90_ms":null,)"
       R"("increase_ms":null,"samples":0,"lost":4,"rpm":null,"grade":"F"})"},
      {"more than half lost outweighs a small increase",
       10,
       {{11}, 2},
       R"({"phase":"download","idle_ms":10,"loaded_ms":11,"loaded_p90_ms":11,)"
       R"("increase_ms":1,"samples":1,"lost":2,"rpm":5455,"grade":"F"})"},
      {"rpm rounds half away from zero",
       std::nullopt,
       {{480}, 0},  // 60000 / 480 = 125 exactly; 60000 / 96000 = 0.625 below
       R"({"phase":"download","idle_ms":null,"loaded_ms":480,"loaded_p90_ms":480,)"
       R"("increase_ms":null,"samples":1,"lost":0,"rpm":125,"grade":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(platform::json::Encode(Summarize(Direction::kDownload, c.Idle, c.S)), c.JSON);
  }
  // A round that faulted keeps its figures but has no grade.
  EXPECT_EQ(platform::json::Encode(Summarize(Direction::kUpload, 10, {{11}, 0}, true)),
            R"({"phase":"upload","idle_ms":10,"loaded_ms":11,"loaded_p90_ms":11,)"
            R"("increase_ms":1,"samples":1,"lost":0,"rpm":5455,"grade":null})");
  // A very slow answer rounds down to a rate of 0, which is a value and differs from the null
  // given when there is no sample.
  EXPECT_EQ(Summarize(Direction::kUpload, 1, {{160000}, 0}).Rpm, 0);  // 0.375
  EXPECT_EQ(Summarize(Direction::kUpload, 1, {{48000}, 0}).Rpm, 1);   // 1.25
  EXPECT_EQ(Summarize(Direction::kUpload, 1, {{24000}, 0}).Rpm, 3);   // 2.5: half away from zero
}

TEST(ReportLoadedTest, MedianSoFarOnlyOnceThereIsASample) {
  // Three lost probes without a sample produce no report, as there is no median to show yet.
  EXPECT_FALSE(ReportLoaded(Direction::kUpload, {{}, 3}));
  // The sorted middle pair is 20 and 30, so the median so far is 25; the lost count goes along
  // without affecting it.
  auto r = ReportLoaded(Direction::kUpload, {{10, 40.005, 20, 30}, 2});
  ASSERT_TRUE(r);
  EXPECT_EQ(platform::json::Encode(*r),
            R"({"phase":"upload","latency_ms":25,"samples":4,"lost":2})");
  EXPECT_EQ(platform::json::Encode(*ReportLoaded(Direction::kUpload, {{12.125}, 0})),
            R"({"phase":"upload","latency_ms":12.13,"samples":1,"lost":0})");
}

// A probe function that records when each call starts and ends.
struct FakeProbes {
  // Counters are atomic because overlapping probes update them from different threads.
  std::atomic<int> InFlight{0};
  std::atomic<int> MostInFlight{0};
  // Guards Starts and Ends, which the probe threads append to while the test thread counts.
  std::mutex Mu;
  std::vector<Clock::time_point> Starts;
  std::vector<Clock::time_point> Ends;
  Clock::duration Takes;
  // The outcome of a probe that runs its full time; one stopped early reports kCut whatever is set
  // here.
  ProbeOutcome::ProbeKind Kind = ProbeOutcome::kSample;

  // Held by reference, so the clock has to outlive the probes.
  const platform::TimeSource& Time;

  FakeProbes(Clock::duration t, const platform::TimeSource& time) : Takes(t), Time(time) {}
  // The returned function captures this, so the object must outlive the prober that calls it. The
  // tests declare the probes before the prober, which destroys them in the right order.
  ProbeFn Fn() {
    return [this](const platform::Ctx& stop) {
      const int now = ++InFlight;
      MostInFlight = std::max(MostInFlight.load(), now);
      const Clock::time_point start = Time.Now();
      {
        std::lock_guard lock(Mu);
        Starts.push_back(start);
      }
      // Waits without holding the mutex; otherwise a second probe could not record its start while
      // the first is running. The result is true when the stop came before the time was up.
      const bool cut = Time.WaitUntil(stop, start + Takes);
      {
        std::lock_guard lock(Mu);
        Ends.push_back(Time.Now());
      }
      --InFlight;
      if (cut) return ProbeOutcome{ProbeOutcome::kCut, 0};
      return ProbeOutcome{Kind, 1.5};
    };
  }
  std::size_t Count() {
    std::lock_guard lock(Mu);
    return Starts.size();
  }
};

// The prober runs on a clock the test moves: it has settled when `waiting` threads wait on it
// (the ticker and the probes in flight), `started` probes have begun and `answered` have been
// counted (as samples or lost).
void settle(const ManualTime& time, FakeProbes& probes, const LoadedProber& prober, int waiting,
            std::size_t started, std::size_t answered) {
  // Samples and losses together are the answered probes. Cut ones appear in neither, so they never
  // raise this count.
  auto counted = [&] {
    const LoadedSamples s = prober.Snapshot();
    return s.Ms.size() + static_cast<std::size_t>(s.Lost);
  };
  // Every Advance needs this first: moving the clock before the ticker and the probes have begun
  // to wait on it would shift their start times. A failed assertion here leaves this helper only,
  // and the calling test carries on.
  ASSERT_TRUE(
      time.Settle(waiting, [&] { return probes.Count() == started && counted() == answered; }))
      << "waiting " << waiting << ", started " << started << " (got " << probes.Count()
      << "), answered " << answered << " (got " << counted() << ")";
}

// Turns absolute start times into offsets from the prober's creation, so the expected beat can be
// written in plain milliseconds.
std::vector<Clock::duration> since(Clock::time_point t0, const std::vector<Clock::time_point>& ts) {
  std::vector<Clock::duration> out;
  for (auto t : ts) out.push_back(t - t0);
  return out;
}

TEST(LoadedProberTest, ProbesAtOnceThenEveryQuarterSecond) {
  ManualTime time;
  FakeProbes probes(10ms, time);
  const auto t0 = time.Now();
  LoadedProber prober(Context::Background(), probes.Fn(), time);
  settle(time, probes, prober, 2, 1, 0);  // the first probe at once
  // Each turn covers one 250 ms period: after 10 ms the probe has answered and just the ticker
  // waits, and 240 ms later the tick starts the next probe, making two waiters again.
  for (std::size_t n = 2; n <= 4; ++n) {
    time.Advance(10ms);  // the probe answers
    settle(time, probes, prober, 1, n - 1, n - 1);
    time.Advance(240ms);  // the next tick
    settle(time, probes, prober, 2, n, n - 1);
  }
  time.Advance(10ms);
  settle(time, probes, prober, 1, 4, 4);
  LoadedSamples s = prober.Stop();
  // Starts is read here without its mutex, which relies on Stop having ended the probe threads.
  EXPECT_EQ(since(t0, probes.Starts), (std::vector<Clock::duration>{0ms, 250ms, 500ms, 750ms}));
  EXPECT_EQ(s.Ms.size(), 4u);
  // Start times are in seconds from the beginning of the round, while the samples themselves are
  // in milliseconds.
  EXPECT_EQ(s.MsAt, (std::vector<double>{0, 0.25, 0.5, 0.75}));
  EXPECT_EQ(s.Lost, 0);
  // Three periods of 250 ms and the last 10 ms make 760 ms: the round lasts until the stop, not
  // until the last start.
  EXPECT_DOUBLE_EQ(s.RoundSecs, 0.76);
}

TEST(LoadedProberTest, SlowProbesOverlapUpToFourAndFullTicksPass) {
  ManualTime time;
  FakeProbes probes(1100ms, time);  // longer than four periods: the tick at 1 s finds four
  const auto t0 = time.Now();
  LoadedProber prober(Context::Background(), probes.Fn(), time);
  settle(time, probes, prober, 2, 1, 0);
  // One on each tick while there is room: at 0, 250, 500 and 750 ms...
  for (std::size_t n = 2; n <= 4; ++n) {
    time.Advance(250ms);
    settle(time, probes, prober, static_cast<int>(n) + 1, n, 0);
  }
  // ...then none at 1000 (four running)...
  time.Advance(250ms);
  // Five waiters are the ticker and four probes. The started count stays at 4, so the tick at 1000
  // ms was passed over and not queued for later.
  settle(time, probes, prober, 5, 4, 0);
  time.Advance(100ms);  // the first ends at 1100
  settle(time, probes, prober, 4, 4, 1);
  // ...and the fifth on the tick after the first ended.
  time.Advance(150ms);
  // The probes begun at 250, 500 and 750 ms still run, the one from 1250 ms joins them, and the
  // ticker makes five waiters.
  settle(time, probes, prober, 5, 5, 1);
  LoadedSamples s = prober.Stop();
  EXPECT_EQ(probes.MostInFlight.load(), kMaxProbesInFlight);
  EXPECT_EQ(since(t0, probes.Starts),
            (std::vector<Clock::duration>{0ms, 250ms, 500ms, 750ms, 1250ms}));
  // The samples carry their start times and the round its length; the four cut by the stop
  // count for nothing.
  EXPECT_EQ(s.MsAt, (std::vector<double>{0}));
  EXPECT_EQ(s.Lost, 0);
  EXPECT_DOUBLE_EQ(s.RoundSecs, 1.25);
}

// Times are in seconds of a 10 s round, so the second half begins at 5. In the first case the
// sample started at exactly 5 is the one that brings that half to the required five, and of the
// losses at 1.5 and 9.5 the later one counts. Where only the samples at 6, 7, 8 and 9 fall in the
// half, that is four, so all samples and all losses are kept.
TEST(SecondHalfTest, SummaryTakesTheSecondHalfWhenItHasFiveSamples) {
  struct Case {
    const char* Name;
    LoadedSamples In;
    std::vector<double> Ms;
    std::int64_t Lost;
  } const cases[] = {
      {"second half only",
       {{1, 2, 3, 50, 60, 70, 80, 90}, 2, {0.5, 1, 4, 5, 6, 7, 8, 9}, {1.5, 9.5}, 10},
       {50, 60, 70, 80, 90},
       1},
      {"a sample that starts at the half counts in it",
       {{1, 50, 60, 70, 80}, 0, {1, 5, 6, 7, 8}, {}, 10},
       {1, 50, 60, 70, 80},
       0},
      {"fewer than five in the second half: all",
       {{1, 2, 50, 60, 70, 80}, 1, {1, 2, 6, 7, 8, 9}, {8}, 10},
       {1, 2, 50, 60, 70, 80},
       1},
      {"without start times: all", {{1, 2}, 3}, {1, 2}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const LoadedSamples got = SecondHalf(c.In);
    EXPECT_EQ(got.Ms, c.Ms);
    EXPECT_EQ(got.Lost, c.Lost);
  }
}

TEST(LoadedProberTest, StopCutsTheRunningProbeAndNoneStartsAfter) {
  ManualTime time;
  FakeProbes probes(10s, time);
  LoadedProber prober(Context::Background(), probes.Fn(), time);
  settle(time, probes, prober, 2, 1, 0);
  // The probe would take 10 s of a clock that does not move: Stop returns only by cutting it.
  LoadedSamples s = prober.Stop();
  // Stop returns after the running probe has left, not merely after asking it to end.
  EXPECT_EQ(probes.InFlight.load(), 0);
  EXPECT_TRUE(s.Ms.empty());  // a cut probe is neither a sample nor lost
  EXPECT_EQ(s.Lost, 0);
  time.Advance(10s);
  // Nobody waits on the clock any more, so the 10 s step wakes no ticker and the count below stays
  // at one probe.
  EXPECT_TRUE(time.Settle(0));
  EXPECT_EQ(probes.Count(), 1u);
  // Stopping again changes nothing.
  EXPECT_TRUE(prober.Stop().Ms.empty());
}

TEST(LoadedProberTest, EndedContextStopsTheProbing) {
  ManualTime time;
  FakeProbes probes(1ms, time);
  // Makes each finished probe count as lost, so the tally can be followed without any sample.
  probes.Kind = ProbeOutcome::kLost;
  auto ctx = Context::WithCancel(Context::Background());
  LoadedProber prober(ctx, probes.Fn(), time);
  settle(time, probes, prober, 2, 1, 0);
  time.Advance(1ms);
  settle(time, probes, prober, 1, 1, 1);
  // With the 1 ms before it this completes the 250 ms period, so the second probe starts here.
  time.Advance(249ms);
  settle(time, probes, prober, 2, 2, 1);
  time.Advance(1ms);
  settle(time, probes, prober, 1, 2, 2);
  ctx->Cancel();
  // The ticker leaves the clock and asks for no more probes, however far the time moves.
  EXPECT_TRUE(time.Settle(0));
  time.Advance(10s);
  EXPECT_TRUE(time.Settle(0));
  EXPECT_EQ(probes.Count(), 2u);
  // Stop still hands over what was gathered before the context ended: two losses, and no further
  // probe.
  LoadedSamples s = prober.Stop();
  EXPECT_EQ(s.Lost, 2);
  EXPECT_EQ(probes.Count(), 2u);
}

std::string hostURL(const TestServer& s, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + std::string(path);
}

TEST(ProbeLoadedTest, SampleLostAndCut) {
  TestServer s([](Exchange& ex) {
    const auto& t = ex.Request().Target;
    // The cast to void discards what Reply returns, since every return in this lambda must have
    // the same type and the others give back nothing.
    if (t == "/small") return void(ex.Reply(200, "x"));
    if (t == "/404") return void(ex.Reply(404, "missing"));
    if (t == "/trickle") {
      ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
      return ex.Stall();
    }
    // Any other path, /reset among them, drops the connection without an answer.
    ex.Reset();
  });
  // The client's 20 s limit lies well above the 3 s of a loaded probe, so the timeout seen below
  // is the probe's own.
  auto c = NewPinnedClientForInterface("", "", {}, 20s);
  auto live = Context::Background();
  auto ok = ProbeLoaded(live, *c, hostURL(s, "/small"));
  EXPECT_EQ(ok.Kind, ProbeOutcome::kSample);
  EXPECT_GE(ok.Ms, 0.01);
  // Any answer is timed, as the idle probes time it.
  EXPECT_EQ(ProbeLoaded(live, *c, hostURL(s, "/404")).Kind, ProbeOutcome::kSample);
  EXPECT_EQ(ProbeLoaded(live, *c, hostURL(s, "/reset")).Kind, ProbeOutcome::kLost);

  // A body still arriving at the 3-second limit is lost, not a 3000 ms sample.
  auto t0 = Clock::now();
  EXPECT_EQ(ProbeLoaded(live, *c, hostURL(s, "/trickle")).Kind, ProbeOutcome::kLost);
  // The lower bound leaves 100 ms of slack for timers while still showing that the full wait took
  // place.
  EXPECT_GE(Clock::now() - t0, 2900ms);

  // Stopped under it: neither.
  auto stop = Context::WithTimeout(live, 200ms);
  t0 = Clock::now();
  // The same stalled body now ends with the caller's context after 200 ms. That is a cut and not a
  // loss, so stopping a round does not worsen its loss count.
  EXPECT_EQ(ProbeLoaded(stop, *c, hostURL(s, "/trickle")).Kind, ProbeOutcome::kCut);
  EXPECT_LT(Clock::now() - t0, 1s);
}

}  // namespace
}  // namespace tarnvale::wan
