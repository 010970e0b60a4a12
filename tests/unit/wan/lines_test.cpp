/*
 * Follows WAN lines from selection to verdict: BuildLineSet derives the lines from configuration
 * and interface state, ChooseLines picks among them by name, RunLines walks the chosen ones and
 * reports through hooks, and Compare turns the outcomes into table rows and warnings. Interfaces
 * and outcomes are made up by hand, and RunLines is given down lines or an ended context, so no
 * speed test runs. The expected warnings are the exact Chinese texts shown to the user.
 */
#include "wan/lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnvale::wan {
namespace {

// Stands in for the rule that tells WAN-side interfaces apart. It matters only for the default
// set; eth0 fails it and can still be configured by name.
bool wanSide(std::string_view name) { return name.starts_with("wan"); }

// wan (up), wan2 (up, no address), wan3 (down), eth0 (up), lo (loopback).
const std::vector<InterfaceState> kIfaces = {
    {"lo", "127.0.0.1", true, true},
    {"wan", "100.64.1.2", true, false, "2001:db8:a::2"},
    {"wan2", "", true, false},
    {"wan3", "10.0.3.2", false, false},
    {"eth0", "192.168.1.1", true, false},
    {"wan4", "10.0.4.2", true, false},
};

// Flattens each line to "name address state mark budget" so that a whole set compares as strings.
// A missing address leaves two spaces in a row, as in "wan2  down 1 0".
std::vector<std::string> describe(const LineSet& set) {
  std::vector<std::string> out;
  for (const auto& l : set.Lines) {
    out.push_back(l.Name + " " + l.IPv4 + " " + (l.Up ? "up" : "down") + " " +
                  std::to_string(l.Mark) + " " + std::to_string(l.BudgetBytes));
  }
  return out;
}

// An empty configuration selects interfaces by filter: lo is loopback, wan2 has no address, wan3
// is down and eth0 is not WAN-side, which leaves wan and wan4. A configured list bypasses the
// filter and keeps its own order, and a line that is unusable or has no interface stays in the
// set, marked down.
TEST(BuildLineSet, ConfiguredLinesOrTheUpWanSideInterfaces) {
  struct Case {
    const char* Name;
    std::vector<cfg::WanLine> Configured;
    bool IsConfigured;
    std::vector<std::string> Lines;
  };
  const Case cases[] = {
      {"default set: up, addressed, WAN-side, not loopback; with WAN_MARK and WAN_BUDGET",
       {},
       false,
       {"wan 100.64.1.2 up 9 100", "wan4 10.0.4.2 up 9 100"}},
      {"configured, in their order, with their own marks and budgets",
       {{"wan4", 0x200, 0}, {"wan", 0x100, 500}},
       true,
       {"wan4 10.0.4.2 up 512 0", "wan 100.64.1.2 up 256 500"}},
      {"configured lines that cannot carry traffic are down",
       {{"wan2", 1, 0}, {"wan3", 2, 0}, {"ppp0", 3, 0}},
       true,
       {"wan2  down 1 0", "wan3 10.0.3.2 down 2 0", "ppp0  down 3 0"}},
      {"any interface may be configured", {{"eth0", 0, 0}}, true, {"eth0 192.168.1.1 up 0 0"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // Mark 9 and budget 100 are the defaults for unconfigured lines. A configured zero is kept as
    // zero and not replaced by them, as the eth0 case shows.
    const LineSet set = BuildLineSet(tc.Configured, kIfaces, 9, 100, wanSide);
    EXPECT_EQ(set.Configured, tc.IsConfigured);
    EXPECT_EQ(describe(set), tc.Lines);
  }
}

TEST(LineSet, JSONFormAndFind) {
  // wan9 has no interface behind it, so it appears with empty addresses and up set to false
  // instead of being dropped.
  const LineSet set = BuildLineSet(std::vector<cfg::WanLine>{{"wan", 256, 0}, {"wan9", 0, 5}},
                                   kIfaces, 0, 0, wanSide);
  EXPECT_EQ(
      json::Encode(set),
      R"({"lines":[{"name":"wan","ipv4":"100.64.1.2","up":true,"mark":256,"budget_bytes":0,)"
      R"("ipv6":"2001:db8:a::2"},{"name":"wan9","ipv4":"","up":false,"mark":0,"budget_bytes":5,)"
      R"("ipv6":""}],"configured":true})");
  ASSERT_NE(set.Find("wan9"), nullptr);
  // Find matches the exact name, case included, and gives nullptr for an unknown or empty one, so
  // callers have to check before using the result.
  EXPECT_EQ(set.Find("wan9")->BudgetBytes, 5);
  EXPECT_EQ(set.Find("WAN"), nullptr);
  EXPECT_EQ(set.Find(""), nullptr);
}

TEST(ChooseLines, TheNamedLinesInOrderOrEveryLine) {
  // wan1 and wan2 up, wan3 down (a down line is still a line: the run skips it).
  LineSet set;
  set.Lines = {{"wan1", "10.0.1.2", true, 1, 0},
               {"wan2", "10.0.2.2", true, 2, 0},
               {"wan3", "", false, 3, 0}};
  struct Case {
    const char* Name;
    std::vector<std::string> Wanted;
    std::vector<std::string> Names;
    std::vector<std::string> Unknown;
  };
  const Case cases[] = {
      {"none named: every line in the set's order", {}, {"wan1", "wan2", "wan3"}, {}},
      {"only empty items: every line", {"", ""}, {"wan1", "wan2", "wan3"}, {}},
      {"the named ones in the order named, down ones too", {"wan3", "wan1"}, {"wan3", "wan1"}, {}},
      {"each once", {"wan2", "wan1", "wan2"}, {"wan2", "wan1"}, {}},
      {"unknown names apart, each once; names are exact",
       {"wan2", "ppp0", "WAN1", "ppp0", "wan1"},
       {"wan2", "wan1"},
       {"ppp0", "WAN1"}},
      {"none known: no line", {"ppp0"}, {}, {"ppp0"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // Duplicates are dropped at their second appearance, so wan2, wan1, wan2 yields wan2, wan1.
    // Empty items count as not given, but an unknown name does not: asking for ppp0 alone selects
    // no line instead of falling back to every line.
    const LineChoice c = ChooseLines(set, tc.Wanted);
    EXPECT_EQ(c.Names, tc.Names);
    EXPECT_EQ(c.Unknown, tc.Unknown);
  }
  // Without a line set there is nothing to take, and every name is unknown.
  EXPECT_EQ(ChooseLines(LineSet{}, {}).Names, std::vector<std::string>{});
  const std::vector<std::string> wanted = {"wan1"};
  EXPECT_EQ(ChooseLines(LineSet{}, wanted).Unknown, wanted);
}

// A finished test of a line: download and upload rate, the idle median (nullopt: no latency
// phase), the loaded medians and grades, whether a round was CPU-bound or failed.
WanTestResult tested(double down, double up, std::optional<double> idle, double loaded_down,
                     const char* grade_down, double loaded_up, const char* grade_up,
                     bool cpu_bound = false, bool fault = false) {
  WanTestResult r;
  r.Download.emplace().Mbps = down;
  r.Upload.emplace().Mbps = up;
  // The fault is put on the upload alone, so a row that reports one shows that a single failed
  // direction is enough.
  r.Upload->Fault = fault;
  // Without an idle median Latency stays unset, and the row then carries latency_ms as null
  // instead of 0.
  if (idle) {
    r.Latency.emplace().Median = *idle;
    r.Latency->N = 20;
  }
  r.LoadedDownload.emplace().LoadedMs = loaded_down;
  // A null grade leaves the field unset; assigning the null pointer to a string would be undefined
  // behaviour.
  if (grade_down) r.LoadedDownload->Grade = grade_down;
  r.LoadedUpload.emplace().LoadedMs = loaded_up;
  if (grade_up) r.LoadedUpload->Grade = grade_up;
  // Just the download insight can be CPU-bound here; the upload one keeps its defaults, and the
  // row still has to read true.
  r.InsightDownload.emplace().CPUBound = cpu_bound;
  r.InsightUpload.emplace();
  return r;
}

LineOutcome outcome(std::string line, std::string public_ip, std::optional<WanTestResult> r) {
  LineOutcome o;
  o.Line = std::move(line);
  o.Exit.PublicIP = std::move(public_ip);
  // ISP and status follow from the address: an empty one means that the lookup failed, which gives
  // an empty ISP and the status "unavailable".
  o.Exit.ISP = o.Exit.PublicIP.empty() ? "" : "ISP of " + o.Exit.PublicIP;
  o.Exit.Status = o.Exit.PublicIP.empty() ? "unavailable" : "ok";
  o.Result = std::move(r);
  return o;
}

LineOutcome skipped(std::string line) {
  // Exit keeps its default empty status, unlike the "unavailable" of a failed lookup, because a
  // skipped line was never looked up.
  LineOutcome o;
  o.Line = std::move(line);
  o.Skipped = true;
  return o;
}

// Down lines are told and left out without a lookup or a test; an ended context takes no line.
TEST(RunLines, DownLinesAreSkippedInOrderAndAnEndedRunTakesNone) {
  const LineSet set{{{"wan", "", false, 1, 0}, {"wan2", "", false, 2, 0}}, true};
  // The names run opposite to the set, so the results show that the run follows the chosen order.
  // The index passed to the hooks is the position in this list: wan2 is 0 although it stands
  // second in the set.
  const std::vector<std::string> names{"wan2", "wan"};
  const cfg::Config cfg;
  std::vector<std::string> told;
  LineRunHooks hooks;
  hooks.Start = [&](const Line& line, std::int64_t index, bool skipped, int) {
    told.push_back(line.Name + "#" + std::to_string(index) + (skipped ? " skipped" : " start"));
  };
  // Done would add a "done" entry. The expected list has none, so a skipped line is announced
  // through Start alone.
  hooks.Done = [&](const LineOutcome& out, std::int64_t) { told.push_back(out.Line + " done"); };
  // Acts as a tripwire: asking for the test parameters of a down line fails the test.
  const auto params = [](const Line&) -> WanTestParams {
    ADD_FAILURE() << "a down line's test was run";
    return {};
  };

  const auto outcomes = RunLines(platform::Context::Background(), cfg, set, names, params, hooks);
  EXPECT_EQ(told, (std::vector<std::string>{"wan2#0 skipped", "wan#1 skipped"}));
  // Stops the test on a wrong count, since the checks below index both outcomes.
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].Line, "wan2");
  EXPECT_TRUE(outcomes[0].Skipped);
  EXPECT_FALSE(outcomes[0].Result);
  EXPECT_EQ(outcomes[0].Exit.Status, "");

  auto ended = platform::Context::WithCancel(platform::Context::Background());
  ended->Cancel();
  told.clear();
  // An ended context is checked before the down state: the same lines that were reported as
  // skipped above now yield neither an outcome nor a hook call.
  EXPECT_TRUE(RunLines(ended, cfg, set, names, params, hooks).empty());
  EXPECT_TRUE(told.empty());
}

TEST(Compare, RowsAndWarnings) {
  const std::string same = "线路 wan 与 wan2 的公网出口相同（203.0.113.9），策略路由可能未生效";
  struct Case {
    const char* Name;
    std::vector<LineOutcome> Outcomes;
    std::vector<std::string> Rows;  // JSON of each row
    std::vector<std::string> Warnings;
  };
  // The row's grade is the worse of the two loaded grades: B and C give C, A and A+ give A. An
  // outcome with an empty result has null figures but no fault, while a skipped line has null
  // figures and a fault. For a shared exit, later lines are paired with the first that had it, so
  // three lines give two warnings, not three.
  const Case cases[] = {
      {"two healthy lines with their own exits",
       {outcome("wan", "203.0.113.9", tested(91.5, 40.2, 8.5, 38.25, "B", 95.1, "C")),
        outcome("wan2", "198.51.100.7", tested(29.8, 10.0, 12, 14, "A", 15, "A+", true))},
       {R"({"line":"wan","public_ip":"203.0.113.9","isp":"ISP of 203.0.113.9","download_mbps":91.5,"upload_mbps":40.2,"latency_ms":8.5,"loaded_down_ms":38.25,"loaded_up_ms":95.1,"grade":"C","cpu_bound":false,"fault":false})",
        R"({"line":"wan2","public_ip":"198.51.100.7","isp":"ISP of 198.51.100.7","download_mbps":29.8,"upload_mbps":10,"latency_ms":12,"loaded_down_ms":14,"loaded_up_ms":15,"grade":"A","cpu_bound":true,"fault":false})"},
       {}},
      {"the same exit twice: policy routing did not take",
       {outcome("wan", "203.0.113.9", tested(90, 40, 8, 9, "A", 9, "A")),
        outcome("wan2", "203.0.113.9", tested(90, 40, 8, 9, "A", 9, "A"))},
       {},
       {same}},
      {"a third line on the same exit is named with the first",
       {outcome("wan", "203.0.113.9", WanTestResult{}),
        outcome("wan2", "203.0.113.9", WanTestResult{}),
        outcome("wan3", "203.0.113.9", WanTestResult{})},
       {},
       {same, "线路 wan 与 wan3 的公网出口相同（203.0.113.9），策略路由可能未生效"}},
      {"a down line is skipped with a fault and nothing known",
       {skipped("wan3"), outcome("wan", "203.0.113.9", WanTestResult{})},
       {R"({"line":"wan3","public_ip":"","isp":"","download_mbps":null,"upload_mbps":null,"latency_ms":null,"loaded_down_ms":null,"loaded_up_ms":null,"grade":null,"cpu_bound":null,"fault":true})",
        R"({"line":"wan","public_ip":"203.0.113.9","isp":"ISP of 203.0.113.9","download_mbps":null,"upload_mbps":null,"latency_ms":null,"loaded_down_ms":null,"loaded_up_ms":null,"grade":null,"cpu_bound":null,"fault":false})"},
       {"线路 wan3 未接通（接口不存在、未启用或没有 IPv4 地址），已跳过"}},
      {"unknown exits are warned about and never count as the same",
       {outcome("wan", "", tested(50, 20, std::nullopt, 9, "A", 9, nullptr)),
        outcome("wan2", "", tested(50, 20, 8, 9, "A", 9, "A", false, true))},
       {R"({"line":"wan","public_ip":"","isp":"","download_mbps":50,"upload_mbps":20,"latency_ms":null,"loaded_down_ms":9,"loaded_up_ms":9,"grade":"A","cpu_bound":false,"fault":false})",
        R"({"line":"wan2","public_ip":"","isp":"","download_mbps":50,"upload_mbps":20,"latency_ms":8,"loaded_down_ms":9,"loaded_up_ms":9,"grade":"A","cpu_bound":false,"fault":true})"},
       {"线路 wan 的公网出口查询失败，无法确认流量从哪条线路离开",
        "线路 wan2 的公网出口查询失败，无法确认流量从哪条线路离开"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    const Comparison c = Compare(tc.Outcomes);
    ASSERT_EQ(c.Lines.size(), tc.Outcomes.size());
    // Runs over the expected rows, so a case that leaves Rows empty checks the row count and the
    // warnings but not the JSON.
    for (std::size_t i = 0; i < tc.Rows.size(); ++i)
      EXPECT_EQ(json::Encode(c.Lines[i]), tc.Rows[i]);
    EXPECT_EQ(c.Warnings, tc.Warnings);
  }
}

// A comparison over both families: rows name their family, exits are compared within a family
// only, and an IPv6 exit outside the line's own prefix is warned about.
TEST(Compare, PerFamily) {
  // Builds an outcome for one address family. In-prefix is the default, so a run has to opt in to
  // the warning about a foreign IPv6 exit.
  auto run = [](std::string line, int family, std::string ip, bool in_prefix = true) {
    LineOutcome o = outcome(std::move(line), std::move(ip), WanTestResult{});
    o.Family = family;
    o.Exit.InOwnPrefix = in_prefix;
    return o;
  };
  // wan2 carries wan's IPv6 address in its IPv4 run as well, which must not pair up across
  // families; its IPv6 run does pair, and is also outside its own prefix. That makes one warning
  // for the prefix, one for wan3's failed lookup and one for the shared exit, with the warnings
  // about single runs ahead of the one about the pair.
  const std::vector<LineOutcome> runs = {
      run("wan", 4, "203.0.113.9"), run("wan", 6, "2001:db8:a::1234"),
      run("wan2", 4, "2001:db8:a::1234"),  // never the same exit as an IPv6 run
      run("wan2", 6, "2001:db8:a::1234", false), run("wan3", 6, "")};
  const Comparison c = Compare(runs);
  ASSERT_EQ(c.Lines.size(), runs.size());
  EXPECT_TRUE(json::Encode(c.Lines[0]).ends_with(R"("fault":false,"family":4})"));
  EXPECT_TRUE(json::Encode(c.Lines[1]).ends_with(R"("fault":false,"family":6})"));
  EXPECT_EQ(
      c.Warnings,
      (std::vector<std::string>{
          "线路 wan2 的 IPv6 公网出口（2001:db8:a::1234）不在本线路的前缀内，策略路由可能未生效",
          "线路 wan3（IPv6） 的公网出口查询失败，无法确认流量从哪条线路离开",
          "线路 wan 与 wan2 的 IPv6 公网出口相同（2001:db8:a::1234），策略路由可能未生效"}));
  // The specified comparison names no family.
  EXPECT_TRUE(json::Encode(Compare(std::vector<LineOutcome>{outcome("wan", "", {})}).Lines[0])
                  .ends_with(R"("fault":false})"));
}

TEST(Compare, EventPayloadKeys) {
  // A skipped line is the smallest outcome that yields a row. With no outcomes at all both keys
  // are still present, as empty arrays and not null.
  const LineOutcome one[] = {skipped("wan")};
  EXPECT_TRUE(json::Encode(Compare(one)).starts_with(R"({"lines":[{"line":"wan",)"));
  EXPECT_TRUE(json::Encode(Compare({})) == R"({"lines":[],"warnings":[]})");
}

}  // namespace
}  // namespace tarnvale::wan
