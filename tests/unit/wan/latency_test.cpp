/*
 * Covers idle latency from the arithmetic up: ComputeStats condenses samples, ProbeOnce times one
 * HTTP request, and MeasureLatency runs a number of probes and summarises those that succeeded.
 * The network tests use a local server whose handler picks an answer, a stall or a reset, so each
 * outcome can be provoked at will.
 */
#include "wan/latency.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/testing/http_server.hpp"
#include "wan/client.hpp"
#include "wan/latency_internal.hpp"

namespace tarnvale::wan {
namespace {

using namespace std::chrono_literals;
using namespace internal;
using platform::Context;
using tarnvale::testing::Exchange;
using tarnvale::testing::TestServer;

// Jitter is the mean gap between neighbours in sorted order, not in order of arrival: 10, 30, 20
// gives gaps of 10 and 10, hence 10, where arrival order would give 15. An even count takes the
// mean of the middle two as median, so 10, 20, 30, 40 gives 25. A single sample has no gap and a
// jitter of 0.
TEST(ComputeStatsTest, SummarisesAndRoundsHalfAwayFromZero) {
  struct Case {
    std::vector<double> Samples;
    Stats Want;
  } cases[] = {
      {{}, {0, 0, 0, 0, 0, 0}},
      {{10, 30, 20}, {10, 20, 20, 30, 10, 3}},
      {{40, 10, 30, 20}, {10, 25, 25, 40, 10, 4}},
      {{12.125}, {12.13, 12.13, 12.13, 12.13, 0, 1}},
      {{0.01, 0.01}, {0.01, 0.01, 0.01, 0.01, 0, 2}},
      // Mean 4.335 and median 4.005 both reach x.5 after the multiplication by 100.
      {{3, 4.005, 6.0}, {3, 4.34, 4.01, 6, 1.5, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Samples));
    std::vector<double> copy = c.Samples;
    Stats s = ComputeStats(copy);
    EXPECT_EQ(copy, c.Samples);  // the input is left alone
    EXPECT_DOUBLE_EQ(s.Min, c.Want.Min);
    EXPECT_DOUBLE_EQ(s.Avg, c.Want.Avg);
    EXPECT_DOUBLE_EQ(s.Median, c.Want.Median);
    EXPECT_DOUBLE_EQ(s.Max, c.Want.Max);
    EXPECT_DOUBLE_EQ(s.Jitter, c.Want.Jitter);
    EXPECT_EQ(s.N, c.Want.N);
  }
}

TEST(ComputeStatsTest, JSONKeepsEveryKeyInOrder) {
  EXPECT_EQ(platform::json::Encode(ComputeStats(std::vector<double>{12.125})),
            R"({"min":12.13,"avg":12.13,"median":12.13,"max":12.13,"jitter":0,"n":1})");
  EXPECT_EQ(platform::json::Encode(Stats{}),
            R"({"min":0,"avg":0,"median":0,"max":0,"jitter":0,"n":0})");
}

std::string hostURL(const TestServer& s, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + std::string(path);
}

TEST(ProbeTest, TimesTheWholeAnswerWhateverItsStatus) {
  TestServer s([](Exchange& ex) {
    const auto& t = ex.Request().Target;
    if (t == "/404") {
      ex.Reply(404, "missing");
    } else if (t == "/trickle") {
      // The header promises 1000 bytes and three are sent, so the client has its status but keeps
      // waiting for the body.
      ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
      ex.Stall();
    } else {
      ex.Reply(200, "x");
    }
  });
  auto c = NewPinnedClientForInterface("", "", {}, 20s);
  double ok = ProbeOnce(Context::Background(), *c, hostURL(s, "/small"));
  EXPECT_GE(ok, 0.01);
  EXPECT_LT(ok, 1000);
  EXPECT_GE(ProbeOnce(Context::Background(), *c, hostURL(s, "/404")), 0.01);

  // A body still arriving when the time is up: the time so far is the sample.
  auto ctx = Context::WithTimeout(Context::Background(), 300ms);
  double cut = ProbeOnce(ctx, *c, hostURL(s, "/trickle"));
  // The client's own limit is 20 s, so a result under 1000 shows that the context's 300 ms ended
  // the wait.
  EXPECT_GE(cut, 300);
  EXPECT_LT(cut, 1000);

  auto req = s.Requests().at(0);
  EXPECT_EQ(req.Header("User-Agent"), "Tarnvale/1.1.0");
  EXPECT_EQ(req.Header("Accept"), "*/*");
  EXPECT_EQ(req.Header("Accept-Encoding"), "identity");
}

TEST(ProbeTest, NoAnswerIsMinusOne) {
  TestServer s([](Exchange& ex) { ex.Reset(); });
  auto c = NewPinnedClientForInterface("", "", {}, 20s);
  // A reset connection and an unusable URL both give -1, which no timed answer can be mistaken
  // for.
  EXPECT_EQ(ProbeOnce(Context::Background(), *c, hostURL(s, "/small")), -1);
  EXPECT_EQ(ProbeOnce(Context::Background(), *c, "not a url"), -1);
}

TEST(MeasureLatencyTest, DropsFailedProbesAndStopsWithTheContext) {
  std::atomic<int> n{0};
  TestServer s([&](Exchange& ex) {
    // Every second probe gets no answer. Each answer closes its connection: a request that
    // fails on a reused connection is retried once on a new one, as HTTP clients do.
    if (++n % 2 == 0) return ex.Reset();
    ex.Reply(200, "x", "Connection: close\r\n");
    ex.Close();
  });
  auto c = NewPinnedClientForInterface("", "", {}, 20s);
  Stats st = MeasureLatency(Context::Background(), *c, hostURL(s, "/small"), 5);
  // Requests 1, 3 and 5 are answered while 2 and 4 are reset, which leaves three samples out of
  // five probes.
  EXPECT_EQ(st.N, 3);
  EXPECT_GT(st.Max, 0);
  EXPECT_EQ(n.load(), 5);

  auto ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  Stats none = MeasureLatency(ended, *c, hostURL(s, "/small"), 20);
  EXPECT_EQ(none.N, 0);
  EXPECT_EQ(none.Max, 0);
  // The counter still stands at 5: with the context already ended, not one of the 20 probes
  // reached the server.
  EXPECT_EQ(n.load(), 5);
}

}  // namespace
}  // namespace tarnvale::wan
