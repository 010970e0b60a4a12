#pragma once
// The router's WAN lines (configured or found), the proof of where a line's traffic leaves, and
// the side-by-side summary of a comparison of lines.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cfg/cfg.hpp"
#include "platform/context.hpp"
#include "platform/json/json.hpp"
#include "wan/runner.hpp"

namespace tarnvale::wan {

// One line as /api/wan/lines tells it.
struct Line {
  std::string Name;
  std::string IPv4;  // the interface's first IPv4 address; "" when it has none or is missing
  // Traffic can leave through it: the interface exists, is up with a carrier and has an IPv4
  // address.
  bool Up = false;
  std::uint32_t Mark = 0;
  std::int64_t BudgetBytes = 0;
  // The interface's IPv6 source (see InterfaceIPv6); "" when it has none or is missing.
  std::string IPv6{};

  static constexpr auto kJSONFields = std::tuple{
      json::F("name", &Line::Name),
      json::F("ipv4", &Line::IPv4),
      json::F("up", &Line::Up),
      json::F("mark", &Line::Mark),
      json::F("budget_bytes", &Line::BudgetBytes),
      json::F("ipv6", &Line::IPv6),
  };
};

struct LineSet {
  std::vector<Line> Lines;
  bool Configured = false;  // from WAN_LINES, not the default set

  static constexpr auto kJSONFields = std::tuple{
      json::F("lines", &LineSet::Lines),
      json::F("configured", &LineSet::Configured),
  };

  // The line named exactly `name`, or null.
  const Line* Find(std::string_view name) const;
};

// The lines a test of several takes.
struct LineChoice {
  std::vector<std::string> Names;    // lines of the set, in the order asked, each once
  std::vector<std::string> Unknown;  // names asked that are not lines of the set, each once
};

// The lines `wanted` names (empty items ignored), or every line of `set` in its order when it
// names none.
LineChoice ChooseLines(const LineSet& set, std::span<const std::string> wanted);

// What the system says of one interface.
struct InterfaceState {
  std::string Name;
  std::string IPv4;  // first IPv4 address, "" when none
  bool Up = false;   // up and running
  bool Loopback = false;
  std::string IPv6{};  // the IPv6 source a test of family 6 leaves from, "" when none
};

// Whether an interface's name makes it a WAN-side one.
using WanSideFn = std::function<bool(std::string_view name)>;

// The configured lines with what `ifaces` says of them (a missing interface is down), or, when
// none is configured, every interface that is up, has an IPv4 address, is not a loopback and is
// WAN-side by `wan_side`, each with `mark` and `budget`; in the system's order.
LineSet BuildLineSet(std::span<const cfg::WanLine> configured,
                     std::span<const InterfaceState> ifaces, std::uint32_t mark,
                     std::int64_t budget, const WanSideFn& wan_side);

// BuildLineSet over the interfaces as they are now and the lines of `cfg`.
LineSet CurrentLines(const cfg::Config& cfg, const WanSideFn& wan_side);

// Where a line's traffic really leaves: what the Internet sees as its source address.
struct Egress {
  std::string Iface;
  std::string LocalIP;
  std::string PublicIP;  // "" when no echo service answered
  std::string ISP;
  std::string Location;
  std::string Status;  // "ok" or "unavailable"
  // Over IPv6: whether the echoed address lies in the line's own prefix, the proof that the
  // traffic left by this line. Not part of the JSON form.
  bool InOwnPrefix = false;

  static constexpr auto kJSONFields = std::tuple{
      json::F("iface", &Egress::Iface),        json::F("local_ip", &Egress::LocalIP),
      json::F("public_ip", &Egress::PublicIP), json::F("isp", &Egress::ISP),
      json::F("location", &Egress::Location),  json::F("status", &Egress::Status),
  };
};

// How long a line's egress lookup may take.
inline constexpr auto kEgressLimit = std::chrono::seconds(12);

// Asks the echo services for the public address through clients bound to `line` with its mark,
// then the information services about it, all within kEgressLimit and `ctx`, over `family`
// (6: from the line's IPv6 source; none: "unavailable" without a request). Never fails.
Egress LookupEgress(const platform::Ctx& ctx, const Line& line, int family = 4);

// --- Comparison -------------------------------------------------------------------------------

// What became of one line of a comparison.
struct LineOutcome {
  std::string Line;
  // The family this run of the line took when the comparison named families (4 or 6); 0 for
  // the specified comparison, which is IPv4 and names none.
  int Family = 0;
  bool Skipped = false;  // down: neither looked up nor tested
  Egress Exit;
  std::optional<WanTestResult> Result;
};

// What a run of several lines tells of each line as it goes; any hook may be empty.
struct LineRunHooks {
  // Before anything is done on the line at `index`; `skipped` when it is down and left out.
  std::function<void(const Line&, std::int64_t index, bool skipped, int family)> Start;
  std::function<void(const Egress&)> Exit;  // its egress, looked up before its test
  EventSink Test;                           // its test's events, "complete" included
  std::function<void(const LineOutcome&, std::int64_t index)> Done;  // its test has ended
};

// The parameters of a line's test.
using LineParamsFn = std::function<WanTestParams(const Line&)>;

// Tests the lines of `set` that `names` gives (see ChooseLines), one after another, each once per
// family of `families` in that order (empty: once, IPv4, the family unnamed): a line that is
// down is skipped; any other has its egress looked up over the family, then its WAN test run
// over it. A done `ctx` starts no further run. The outcomes of the runs taken, in their order;
// hooks get the outcome's index among them.
std::vector<LineOutcome> RunLines(const platform::Ctx& ctx, const cfg::Config& cfg,
                                  const LineSet& set, std::span<const std::string> names,
                                  const LineParamsFn& params, const LineRunHooks& hooks,
                                  std::span<const int> families = {});

// One row of the "comparison" event. Unknown figures are null.
struct ComparisonRow {
  std::string Line;
  std::string PublicIP;
  std::string ISP;
  std::optional<double> DownloadMbps;
  std::optional<double> UploadMbps;
  std::optional<double> LatencyMs;
  std::optional<double> LoadedDownMs;
  std::optional<double> LoadedUpMs;
  std::optional<std::string> Grade;  // the worse of the two directions
  std::optional<bool> CPUBound;      // either round; null when no round ran
  bool Fault = false;       // skipped, a round that failed, or a line that could not run at all
  std::int64_t Family = 0;  // as LineOutcome's; left out when 0

  static constexpr auto kJSONFields = std::tuple{
      json::F("line", &ComparisonRow::Line),
      json::F("public_ip", &ComparisonRow::PublicIP),
      json::F("isp", &ComparisonRow::ISP),
      json::F("download_mbps", &ComparisonRow::DownloadMbps),
      json::F("upload_mbps", &ComparisonRow::UploadMbps),
      json::F("latency_ms", &ComparisonRow::LatencyMs),
      json::F("loaded_down_ms", &ComparisonRow::LoadedDownMs),
      json::F("loaded_up_ms", &ComparisonRow::LoadedUpMs),
      json::F("grade", &ComparisonRow::Grade),
      json::F("cpu_bound", &ComparisonRow::CPUBound),
      json::F("fault", &ComparisonRow::Fault),
      json::F("family", &ComparisonRow::Family, json::kOmitEmpty),
  };
};

struct Comparison {
  std::vector<ComparisonRow> Lines;
  std::vector<std::string> Warnings;

  static constexpr auto kJSONFields = std::tuple{
      json::F("lines", &Comparison::Lines),
      json::F("warnings", &Comparison::Warnings),
  };
};

// The rows in the lines' order, then the warnings: for each line in order, one when it was
// skipped or its egress is unknown; then one for each line whose public address an earlier line
// already showed (named with the first such line).
Comparison Compare(std::span<const LineOutcome> outcomes);

}  // namespace tarnvale::wan
