#include "wan/discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnvale::wan {
namespace {

using Strings = std::vector<std::string>;

TEST(HostFromURL, TakesTheAuthorityHost) {
  struct Case {
    const char* url;
    const char* want;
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
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HostFromURL(c.url), c.want);
  }
}

TEST(ExtractIPs, ReadsBothAnswerForms) {
  struct Case {
    const char* name;
    std::string body;
    Strings want;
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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractIPs(c.body), c.want);
  }
}

TEST(UniqueIPs, TrimsFiltersAndKeepsFirstPlace) {
  EXPECT_EQ(uniqueIPs({" 192.0.2.2\t", "192.0.2.1", "::ffff:192.0.2.2", "2001:db8::2", "x", "",
                       "192.0.2.1", "256.1.1.1", "1.2.3.4:80"}),
            (Strings{"192.0.2.2", "192.0.2.1"}));
  EXPECT_EQ(uniqueIPs({std::string("192.0.2.1\0junk", 14)}), Strings{});
}

TEST(ProbeMillis, RoundsInTheFixedOrder) {
  using namespace std::chrono;
  struct Case {
    nanoseconds elapsed;
    double want;
  } const cases[] = {
      {microseconds(12345), 12.35}, {microseconds(1005), 1},  // 1.005 * 100 is just below 100.5
      {microseconds(1015), 1.01},   {microseconds(1235), 1.24},
      {nanoseconds(1'999'999), 2},  // whole microseconds first: 1999 µs
      {nanoseconds(999), 0},        {microseconds(20'500), 20.5},
      {seconds(3), 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(probeMillis(c.elapsed), c.want);
  }
}

Candidate ok(std::string ip, std::optional<double> rtt) {
  return Candidate{std::move(ip), "", rtt, "doh", "ok", ""};
}
Candidate bad(std::string ip) { return Candidate{std::move(ip), "", {}, "doh", "degraded", "x"}; }

Strings ips(const std::vector<Candidate>& list) {
  Strings out;
  for (const auto& c : list) out.push_back(c.IP);
  return out;
}

TEST(OrderCandidates, ReachableFirstFastestFirstStable) {
  struct Case {
    const char* name;
    std::vector<Candidate> in;
    Strings want;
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
    SCOPED_TRACE(c.name);
    const auto copy = c.in;
    EXPECT_EQ(ips(orderCandidates(c.in)), c.want);
    EXPECT_EQ(ips(c.in), ips(copy));  // the input is left alone
  }
}

TEST(DiscoveryJson, RecordsInDeclaredOrder) {
  EXPECT_EQ(json::Encode(kDefaultEndpoint), R"({"source":"default_dns","status":"degraded"})");

  DiscoveryResult none{
      "h.test", std::nullopt, kDefaultEndpoint, true, {std::string(kWarnNothingResolved)}};
  EXPECT_EQ(json::Encode(none),
            R"({"host":"h.test","candidates":null,"selected_endpoint":)"
            R"({"source":"default_dns","status":"degraded"},"default_dns":true,"warnings":)"
            R"(["DoH 与系统 DNS 均未解析到可用节点，使用默认 DNS"]})");

  Candidate good{"192.0.2.1", "Example (AS1) \u00b7 Here", 12.35, "doh", "ok", ""};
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

}  // namespace
}  // namespace tarnvale::wan
