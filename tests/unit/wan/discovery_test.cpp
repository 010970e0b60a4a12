/*
 * Covers the search for a measurement node, from its pure steps up to real sockets: taking the
 * host from a URL, pulling addresses out of resolver answers, rounding and ordering probe times,
 * and encoding the result. The later tests start local HTTP servers, point resolvers or probes at
 * them, and then read back the requests those servers recorded. Addresses pass from the DoH
 * answers through the filter to a probe, whose outcome becomes a candidate. Where the expected
 * list depends on which answer comes first, a delay in one server fixes the order.
 */
#include "wan/discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/http_server.hpp"
#include "platform/testing/thread_starts.hpp"
#include "wan/discovery_internal.hpp"

namespace tarnvale::wan {
namespace {

using namespace internal;

using Strings = std::vector<std::string>;

// The host keeps its letter case and loses user info, port and IPv6 brackets; percent escapes are
// decoded, so h%41st.test gives hAst.test. Without "//" there is no authority, which is why a bare
// host with a path gives an empty text. An empty port is accepted, but a malformed one such as 80x
// voids the whole URL; it is not merely cut off.
TEST(HostFromURL, TakesTheAuthorityHost) {
  struct Case {
    const char* URL;
    const char* Want;
  } const cases[] = {
      {"https://mensura.cdn-apple.com/api/v1/gm/large", "mensura.cdn-apple.com"},
      {"https://Speed.Example.COM:8443/x", "Speed.Example.COM"},
      {"https://host.test:/x", "host.test"},
      {"http://user:pw@host.test:80", "host.test"},
      {"https://[2001:DB8::1]:443/x", "2001:DB8::1"},
      {"https://192.0.2.7/x", "192.0.2.7"},
      {"https://h%41st.test/x", "hAst.test"},
      {"//host.test/x", "host.test"},
      {"mensura.cdn-apple.com/api/v1/gm/large", ""},
      {"", ""},
      {"https://host.test:80x/", ""},
      {"https://a:b:c/", ""},
      {"https://bad host/", ""},
      {"mailto:someone@example.test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    EXPECT_EQ(HostFromURL(c.URL), c.Want);
  }
}

TEST(ExtractIPs, ReadsBothAnswerForms) {
  struct Case {
    const char* Name;
    std::string Body;
    Strings Want;
  } const cases[] = {
      {"A records",
       R"({"Status":0,"Answer":[{"name":"h","type":1,"data":"192.0.2.1"},)"
       R"({"type":1,"data":"192.0.2.2"}]})",
       {"192.0.2.1", "192.0.2.2"}},
      {"CNAME then two A",
       R"({"Answer":[{"type":5,"data":"edge.example.net."},{"data":"192.0.2.1"},)"
       R"({"data":" 192.0.2.2 "}]})",
       {"192.0.2.1", "192.0.2.2"}},
      {"names only", R"({"Answer":[{"data":"a.example."},{"data":"b.example."}]})", {}},
      {"IPv6 skipped, mapped kept",
       R"({"Answer":[{"data":"2001:db8::1"},{"data":"::ffff:192.0.2.9"}]})",
       {"192.0.2.9"}},
      {"repeats dropped",
       R"({"Answer":[{"data":"192.0.2.1"},{"data":"192.0.2.1"}]})",
       {"192.0.2.1"}},
      {"keys in other case", R"({"answer":[{"DATA":"192.0.2.3"}]})", {"192.0.2.3"}},
      {"list of texts", R"(["192.0.2.1","192.0.2.2","192.0.2.1"])", {"192.0.2.1", "192.0.2.2"}},
      {"list with a name", R"(["cname.example.","192.0.2.4"])", {"192.0.2.4"}},
      {"empty answer, object", R"({"Status":3,"Answer":[]})", {}},
      {"no answer key", R"({"Status":0})", {}},
      {"data of wrong type", R"({"Answer":[{"data":1}]})", {}},
      {"list with a number", R"(["192.0.2.1",7])", {}},
      {"leading zeros", R"(["010.0.0.1"])", {}},
      {"trailing garbage", R"(["192.0.2.1"] x)", {}},
      {"not JSON", "<html>502</html>", {}},
      {"empty", "", {}},
      {"null", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ExtractIPs(c.Body), c.Want);
  }
}

TEST(UniqueIPs, TrimsFiltersAndKeepsFirstPlace) {
  EXPECT_EQ(UniqueIPs({" 192.0.2.2\t", "192.0.2.1", "::ffff:192.0.2.2", "2001:db8::2", "x", "",
                       "192.0.2.1", "256.1.1.1", "1.2.3.4:80"}),
            (Strings{"192.0.2.2", "192.0.2.1"}));
  EXPECT_EQ(UniqueIPs({std::string("192.0.2.1\0junk", 14)}), Strings{});
}

// Family 6 keeps IPv6 only, in RFC 5952 text, and never an IPv4-mapped address; an AAAA answer
// (type 28) reads like an A answer.
TEST(UniqueIPs, FamilySixKeepsIPv6Only) {
  // SIZE_MAX lifts the count limit, leaving only the filter at work. 2001:db8:0:0::2 shortens to
  // 2001:db8::2 and is dropped as a repeat of the first entry, so comparison has to follow
  // normalization. A zone suffix or brackets disqualify an entry.
  EXPECT_EQ(UniqueIPs({" 2001:DB8::2 ", "192.0.2.1", "::ffff:192.0.2.2", "2001:db8:0:0::2",
                       "2001:db8::3", "fe80::1%eth0", "[2001:db8::4]"},
                      SIZE_MAX, 6),
            (Strings{"2001:db8::2", "2001:db8::3"}));
  // One body holds a name, an IPv6 and an IPv4 address, so the family argument alone decides which
  // of the two comes out.
  const std::string aaaa =
      R"({"Status":0,"Answer":[{"name":"m.","type":5,"data":"n.example."},)"
      R"({"name":"n.","type":28,"data":"2001:db8:ff::2"},{"name":"n.","type":1,"data":"192.0.2.9"}]})";
  EXPECT_EQ(ExtractIPs(aaaa, 6), Strings{"2001:db8:ff::2"});
  EXPECT_EQ(ExtractIPs(aaaa, 4), Strings{"192.0.2.9"});
  EXPECT_EQ(ExtractIPs(R"(["2001:db8:ff::3","192.0.2.9"])", 6), Strings{"2001:db8:ff::3"});
}

// Elapsed time is first cut to whole microseconds, then turned into milliseconds and rounded to
// two decimals. 1,999,999 ns becomes 1999 µs, or 1.999 ms, and rounds to 2; 999 ns is cut to 0 µs
// and gives 0. Multiplying by 100 in binary floating point decides the halves: 1.015 lands just
// below 101.5 and gives 1.01, while 1.235 gives 1.24. Another order of steps would change such
// results.
TEST(ProbeMillis, RoundsInTheFixedOrder) {
  using namespace std::chrono;
  struct Case {
    nanoseconds Elapsed;
    double Want;
  } const cases[] = {
      {microseconds(12345), 12.35}, {microseconds(1005), 1},  // 1.005 * 100 is just below 100.5
      {microseconds(1015), 1.01},   {microseconds(1235), 1.24},
      {nanoseconds(1'999'999), 2},  // whole microseconds first: 1999 µs
      {nanoseconds(999), 0},        {microseconds(20'500), 20.5},
      {seconds(3), 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Elapsed.count());
    EXPECT_EQ(ProbeMillis(c.Elapsed), c.Want);
  }
}

// The time is optional even for status ok, since the ordering has to cope with a reachable node
// that has none.
Candidate ok(std::string ip, std::optional<double> rtt) {
  return Candidate{std::move(ip), "", rtt, "doh", "ok", ""};
}
// Has no time and a filler error text, so only the status and the place in the input can decide
// where it goes.
Candidate bad(std::string ip) { return Candidate{std::move(ip), "", {}, "doh", "degraded", "x"}; }

Strings ips(const std::vector<Candidate>& list) {
  Strings out;
  for (const auto& c : list) out.push_back(c.IP);
  return out;
}

// Entries with status ok go before degraded ones, and timed ones are sorted by rising time; equal
// times and degraded entries keep their input order. With a at 30, b degraded, c at 10 and d at 20
// the result is c, d, a, b. In the case with an untimed ok entry in the middle nothing moves,
// although c at 10 is faster than a at 30.
TEST(OrderCandidates, ReachableFirstFastestFirstStable) {
  struct Case {
    const char* Name;
    std::vector<Candidate> In;
    Strings Want;
  } const cases[] = {
      {"equal times keep order", {ok("a", 20.5), ok("b", 20.5)}, {"a", "b"}},
      {"ok moves ahead of degraded", {bad("a"), bad("b"), ok("c", 9)}, {"c", "a", "b"}},
      {"by time", {ok("a", 30), bad("b"), ok("c", 10), ok("d", 20)}, {"c", "d", "a", "b"}},
      {"all degraded keep order", {bad("a"), bad("b"), bad("c")}, {"a", "b", "c"}},
      {"ok without time stays put among ok",
       {ok("a", 30), ok("b", std::nullopt), ok("c", 10)},
       {"a", "b", "c"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Taken before the call, so that a sort done in place would show up as a difference.
    const auto copy = c.In;
    EXPECT_EQ(ips(OrderCandidates(c.In)), c.Want);
    EXPECT_EQ(ips(c.In), ips(copy));  // the input is left alone
  }
}

TEST(DiscoveryJSON, RecordsInDeclaredOrder) {
  EXPECT_EQ(json::Encode(kDefaultEndpoint), R"({"source":"default_dns","status":"degraded"})");

  DiscoveryResult none{
      "h.test", std::nullopt, kDefaultEndpoint, true, {std::string(kWarnNothingResolved)}};
  EXPECT_EQ(json::Encode(none),
            R"({"host":"h.test","candidates":null,"selected_endpoint":)"
            R"({"source":"default_dns","status":"degraded"},"default_dns":true,"warnings":)"
            R"(["DoH 与系统 DNS 均未解析到可用节点，使用默认 DNS"]})");

  Candidate good{"192.0.2.1", "Example (AS1) \u00b7 Here", 12.35, "doh", "ok", ""};
  // A failed probe has neither description nor time, and both keys vanish from the JSON, just as
  // the empty error does for the good one. An empty warnings list is left out as well, while
  // default_dns is written even when false.
  Candidate failed{"192.0.2.2", "", std::nullopt, "system_dns", "degraded", "HTTP 503"};
  DiscoveryResult some{
      "h.test", std::vector{good, failed}, SelectedEndpoint::From(good), false, {}};
  EXPECT_EQ(json::Encode(some),
            R"({"host":"h.test","candidates":[{"ip":"192.0.2.1","description":)"
            R"("Example (AS1) · Here","rtt_ms":12.35,"source":"doh","status":"ok"},)"
            R"({"ip":"192.0.2.2","source":"system_dns","status":"degraded","error":"HTTP 503"}],)"
            R"("selected_endpoint":{"ip":"192.0.2.1","description":"Example (AS1) · Here",)"
            R"("rtt_ms":12.35,"source":"doh","status":"ok"},"default_dns":false})");
}

TEST(DiscoveryWarnings, ExactTexts) {
  EXPECT_EQ(kWarnHostMismatch, "测速 URL host 不一致或不可解析\uff0c使用系统默认 DNS");
  EXPECT_EQ(kWarnProbesFailed, "候选节点探测不可用\uff0c仍固定到首个候选 IP");
  EXPECT_EQ(kWarnNothingResolved, "DoH 与系统 DNS 均未解析到可用节点\uff0c使用默认 DNS");
}

namespace ts = tarnvale::testing;
using platform::Context;

// A resolver whose URL names the fake server (plain HTTP) and keeps the "%s".
struct TestResolver {
  // The "%s" stays in the URL because ResolveDoH puts the host name there; the request targets
  // checked below show it filled in.
  explicit TestResolver(ts::TestServer& s, std::string path_query, std::string accept_type = "")
      : URL(s.URL(path_query)), Accept(std::move(accept_type)) {}
  std::string URL;
  std::string Accept;
  DoHQuery Query() const { return {URL, Accept}; }
};

// Both queries run at once, and the first answer's addresses keep their places.
TEST(ResolveDoH, MergesAnswersInArrivalOrder) {
  std::atomic<int> arrived{0};
  std::atomic<bool> together{false};
  // Holds each answer until both queries are out (or 1 s passed).
  auto wait_for_both = [&] {
    ++arrived;
    for (int i = 0; i < 200 && arrived < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (arrived == 2) together = true;
  };
  ts::TestServer first([&](ts::Exchange& ex) {
    wait_for_both();
    ex.Reply(200,
             R"({"Answer":[{"data":"x.example."},{"data":"192.0.2.1"},{"data":"192.0.2.2"}]})");
  });
  ts::TestServer second([&](ts::Exchange& ex) {
    wait_for_both();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ex.Reply(200, R"(["192.0.2.2","192.0.2.3","192.0.2.1"])");
  });
  TestResolver a(first, "/dns-query?name=%s&type=A", "application/dns-json");
  TestResolver b(second, "/resolve?name=%s&type=A&short=1");
  const DoHQuery qs[] = {a.Query(), b.Query()};
  EXPECT_EQ(ResolveDoH(Context::Background(), "m.example", {}, qs),
            (Strings{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  EXPECT_TRUE(together);  // the second query was out before the first was answered

  const auto ra = first.Requests();
  ASSERT_EQ(ra.size(), 1u);
  EXPECT_EQ(ra[0].Target, "/dns-query?name=m.example&type=A");
  EXPECT_EQ(ra[0].Header("Accept"), "application/dns-json");
  EXPECT_EQ(ra[0].Header("User-Agent"), "Tarnvale");
  const auto rb = second.Requests();
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(rb[0].Target, "/resolve?name=m.example&type=A&short=1");
  // This resolver was given an empty accept type, so it must not inherit the one set for its
  // neighbour.
  EXPECT_NE(rb[0].Header("Accept"), "application/dns-json");
  EXPECT_EQ(rb[0].Header("User-Agent"), "Tarnvale");
}

TEST(ResolveDoH, AFailingResolverAddsNothing) {
  const std::string huge = "[\"192.0.2.9\"" + std::string(2 << 20, ' ') + "]";
  struct Case {
    const char* Name;
    std::function<void(ts::Exchange&)> Bad;
  } const cases[] = {
      {"status 500 with a valid body", [](ts::Exchange& ex) { ex.Reply(500, R"(["192.0.2.9"])"); }},
      {"garbage", [](ts::Exchange& ex) { ex.Reply(200, "<html>oops</html>"); }},
      {"a body over the limit", [&](ts::Exchange& ex) { ex.Reply(200, huge); }},
      {"reset", [](ts::Exchange& ex) { ex.Reset(); }},
      {"stall past the 1.2 s limit", [](ts::Exchange& ex) { ex.Stall(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ts::TestServer bad(c.Bad);
    ts::TestServer good([](ts::Exchange& ex) { ex.Reply(200, R"(["192.0.2.1"])"); });
    TestResolver a(bad, "/q?name=%s"), b(good, "/q?name=%s");
    const DoHQuery qs[] = {a.Query(), b.Query()};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ResolveDoH(Context::Background(), "m.example", {}, qs), Strings{"192.0.2.1"});
    // Bounds the stalled case: the query has to be given up at its own limit, because the
    // background context passed in has no deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    bad.Stop();
  }
}

// "192.0.<i/250>.<i%250+1>" for i in [from, from + n), in both answer forms.
std::string manyAddresses(int from, int n, bool object_form) {
  std::string body = object_form ? R"({"Answer":[)" : "[";
  for (int i = from; i < from + n; ++i) {
    const std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    if (i > from) body += ',';
    body += object_form ? R"({"data":")" + ip + R"("})" : '"' + ip + '"';
  }
  return body + (object_form ? "]}" : "]");
}

// A hostile answer with thousands of addresses gives no more than 16, from each resolver and
// from both together: every address kept becomes a probe.
TEST(ResolveDoH, KeepsAtMostSixteenDistinctAddresses) {
  for (bool object_form : {true, false}) {
    SCOPED_TRACE(object_form);
    const auto one = ExtractIPs(manyAddresses(0, 5000, object_form));
    ASSERT_EQ(one.size(), kMaxResolvedAddresses);
    EXPECT_EQ(one.front(), "10.0.0.1");
    EXPECT_EQ(one.back(), "10.0.0.16");
  }
  // Repeats do not count towards the limit.
  EXPECT_EQ(ExtractIPs(R"(["10.0.0.1","10.0.0.1","10.0.0.1","10.0.0.2"])"),
            (Strings{"10.0.0.1", "10.0.0.2"}));

  // Each resolver has 10 addresses the other lacks: the first answer's 10, then 6 more.
  ts::TestServer first([](ts::Exchange& ex) { ex.Reply(200, manyAddresses(0, 10, true)); });
  ts::TestServer second([](ts::Exchange& ex) {
    // Lets the short answer arrive first. In the other order the 3000 addresses would fill all
    // sixteen places and the first server's ten would be lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ex.Reply(200, manyAddresses(100, 3000, false));
  });
  TestResolver a(first, "/q?name=%s"), b(second, "/q?name=%s");
  const DoHQuery qs[] = {a.Query(), b.Query()};
  const auto got = ResolveDoH(Context::Background(), "m.example", {}, qs);
  ASSERT_EQ(got.size(), kMaxResolvedAddresses);
  EXPECT_EQ(got[9], "10.0.0.10");
  EXPECT_EQ(got[10], "10.0.0.101");
  EXPECT_EQ(got[15], "10.0.0.106");
}

TEST(ResolveDoH, AResolverWhoseTaskCannotStartAddsNothing) {
  ts::TestServer server([](ts::Exchange& ex) { ex.Reply(200, R"(["192.0.2.1"])"); });
  ts::TestServer other([](ts::Exchange& ex) { ex.Reply(200, R"(["192.0.2.2"])"); });
  TestResolver a(server, "/q?name=%s"), b(other, "/q?name=%s");
  const DoHQuery qs[] = {a.Query(), b.Query()};
  // Makes the start of the first thread named tv-doh fail, which is the one for resolver a; the
  // next start, for b, goes through.
  ts::ThreadStarts starts([](std::string_view name, int n) { return name == "tv-doh" && n == 0; });
  EXPECT_EQ(ResolveDoH(Context::Background(), "m.example", {}, qs), Strings{"192.0.2.2"});
  // The lost query is not made up for on the calling thread either, as its server saw no request.
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(ResolveDoH, AnEndedContextAsksNobody) {
  ts::TestServer server([](ts::Exchange& ex) { ex.Reply(200, R"(["192.0.2.1"])"); });
  TestResolver a(server, "/q?name=%s");
  // Both queries name the same server, so its one request count covers them both.
  const DoHQuery qs[] = {a.Query(), a.Query()};
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  // The context ended before the call, so the result has to be empty without a connection being
  // tried.
  EXPECT_EQ(ResolveDoH(ctx, "m.example", {}, qs), Strings{});
  EXPECT_EQ(server.Requests().size(), 0u);
}

// The probe goes to the pinned address under the URL's host name and fails from status 400.
TEST(ProbeEndpoint, StatusRulesAndPinning) {
  struct Case {
    int Status;
    bool Ok;
  } const cases[] = {{200, true},  {204, true},  {399, true},
                     {400, false}, {404, false}, {503, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Status);
    ts::TestServer node([&](ts::Exchange& ex) { ex.Reply(c.Status, std::string(32, 'x')); });
    // Names under .example do not resolve in public DNS, so a request that reaches the local
    // server got there through the pinned 127.0.0.1. The Host header must still carry the name and
    // port from the URL.
    const std::string url = "http://node.example:" + std::to_string(node.Port()) + "/small";
    auto rtt = ProbeEndpoint(Context::Background(), "node.example", url, "127.0.0.1", {});
    // Stops the test on a mismatch, because the branches below read the value or the error without
    // another check.
    ASSERT_EQ(rtt.has_value(), c.Ok);
    if (c.Ok) {
      EXPECT_GE(*rtt, 0);
      // Rounding a second time must change nothing, which shows that the time already has at most
      // two decimals.
      EXPECT_EQ(std::round(*rtt * 100) / 100, *rtt);
    } else {
      EXPECT_EQ(rtt.error().Message, "HTTP " + std::to_string(c.Status));
    }
    const auto seen = node.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Host"), "node.example:" + std::to_string(node.Port()));
    EXPECT_EQ(seen[0].Header("User-Agent"), "Tarnvale/1.1.0");
    EXPECT_EQ(seen[0].Header("Accept"), "*/*");
    EXPECT_EQ(seen[0].Header("Accept-Encoding"), "identity");
  }
}

TEST(BuildCandidate, CarriesTheProbeOutcome) {
  // One server gives both outcomes, chosen by the request path, so the two candidates differ only
  // in path and source label.
  ts::TestServer node([](ts::Exchange& ex) {
    if (ex.Request().Target == "/bad") {
      ex.Reply(503, "");
    } else {
      ex.Reply(200, "x");
    }
  });
  const std::string base = "http://node.example:" + std::to_string(node.Port());
  auto good = BuildCandidate(Context::Background(), "node.example", base + "/small", "127.0.0.1",
                             {}, "doh", false);
  EXPECT_EQ(good.Status, "ok");
  EXPECT_TRUE(good.RTTMs.has_value());
  EXPECT_EQ(good.Error, "");
  EXPECT_EQ(good.Source, "doh");
  auto bad = BuildCandidate(Context::Background(), "node.example", base + "/bad", "127.0.0.1", {},
                            "system_dns", false);
  EXPECT_EQ(json::Encode(bad),
            R"({"ip":"127.0.0.1","source":"system_dns","status":"degraded","error":"HTTP 503"})");
  // Nothing listens on port 1: the client's own words, never an "HTTP" text.
  auto refused = BuildCandidate(Context::Background(), "node.example",
                                "http://node.example:1/small", "127.0.0.1", {}, "doh", false);
  EXPECT_EQ(refused.Status, "degraded");
  EXPECT_FALSE(refused.Error.empty());
  EXPECT_FALSE(refused.Error.starts_with("HTTP "));
}

}  // namespace
}  // namespace tarnvale::wan
