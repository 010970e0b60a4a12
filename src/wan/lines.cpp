/*
 * Settles which interfaces count as WAN lines, tests the chosen ones in turn and sets their
 * results side by side. The system's interfaces are first copied into plain states, from which the
 * line set is built without further system calls. Each run looks up the line's public exit before
 * its speed test, so traffic leaving by the wrong line can be told from the outcomes. The
 * comparison works on finished outcomes alone and makes no requests.
 */
#include "wan/lines.hpp"

#include <net/if.h>

#include <algorithm>
#include <chrono>

#include "platform/netif/netif.hpp"
#include "wan/echo.hpp"
#include "wan/ipinfo.hpp"

namespace tarnvale::wan {
namespace {

// The pointer leads into `ifaces` and is good only as long as that storage is.
const InterfaceState* findInterface(std::span<const InterfaceState> ifaces, std::string_view name) {
  auto it = std::find_if(ifaces.begin(), ifaces.end(),
                         [&](const InterfaceState& i) { return i.Name == name; });
  return it == ifaces.end() ? nullptr : &*it;
}

// " (IPv4)" or " (IPv6)" after a line's name when the comparison named families.
std::string familyWord(int family) {
  if (family == 0) return "";
  return family == 6 ? "（IPv6）" : "（IPv4）";
}

// Figures stay null unless their part of the test ran, so a missing value is never shown as 0.
// Fault starts from Skipped and is only ever raised afterwards.
ComparisonRow rowOf(const LineOutcome& o) {
  ComparisonRow row;
  row.Line = o.Line;
  row.Family = o.Family;
  row.Fault = o.Skipped;
  if (o.Skipped) return row;
  row.PublicIP = o.Exit.PublicIP;
  row.ISP = o.Exit.ISP;
  if (!o.Result) return row;
  const WanTestResult& r = *o.Result;
  if (r.Download) row.DownloadMbps = r.Download->Mbps;
  if (r.Upload) row.UploadMbps = r.Upload->Mbps;
  // A run without samples has a median of 0, which would read as a perfect latency.
  if (r.Latency && r.Latency->N > 0) row.LatencyMs = r.Latency->Median;
  if (r.LoadedDownload) row.LoadedDownMs = r.LoadedDownload->LoadedMs;
  if (r.LoadedUpload) row.LoadedUpMs = r.LoadedUpload->LoadedMs;
  auto grade = [](const std::optional<Responsiveness>& x) { return x ? x->Grade : std::nullopt; };
  row.Grade = WorseGrade(grade(r.LoadedDownload), grade(r.LoadedUpload));
  for (const auto* insight : {&r.InsightDownload, &r.InsightUpload}) {
    // Stays null until one direction has an insight, then is true if either is CPU-bound: false
    // for download and none for upload gives false.
    if (*insight) row.CPUBound = row.CPUBound.value_or(false) || (*insight)->CPUBound;
  }
  for (const auto* round : {&r.Download, &r.Upload}) {
    if (*round && (*round)->Fault) row.Fault = true;
  }
  // A line that could not run at all (no address of the family) measured nothing either.
  for (const auto& f : r.Faults) {
    if (f.Phase == "discovery") row.Fault = true;
  }
  return row;
}

}  // namespace

// The pointer leads into Lines, so changing the vector or destroying the set invalidates it.
const Line* LineSet::Find(std::string_view name) const {
  auto it = std::find_if(Lines.begin(), Lines.end(), [&](const Line& l) { return l.Name == name; });
  return it == Lines.end() ? nullptr : &*it;
}

LineChoice ChooseLines(const LineSet& set, std::span<const std::string> wanted) {
  LineChoice c;
  bool named = false;
  for (const auto& name : wanted) {
    if (name.empty()) continue;
    // Set for unknown names too: asking only for lines that do not exist must choose none, not
    // fall back to every line.
    named = true;
    auto& into = set.Find(name) ? c.Names : c.Unknown;
    // With lines a and b, asking for b, x, b gives Names {b} and Unknown {x}.
    if (std::find(into.begin(), into.end(), name) == into.end()) into.push_back(name);
  }
  if (!named) {
    for (const auto& l : set.Lines) c.Names.push_back(l.Name);
  }
  return c;
}

LineSet BuildLineSet(std::span<const cfg::WanLine> configured,
                     std::span<const InterfaceState> ifaces, std::uint32_t mark,
                     std::int64_t budget, const WanSideFn& wan_side) {
  LineSet set;
  if (!configured.empty()) {
    set.Configured = true;
    for (const auto& c : configured) {
      // A configured line brings its own mark and budget; the `mark` and `budget` arguments serve
      // only the default set.
      Line line{c.Iface, "", false, c.Mark, c.BudgetBytes, ""};
      if (const InterfaceState* i = findInterface(ifaces, c.Iface)) {
        line.IPv4 = i->IPv4;
        line.IPv6 = i->IPv6;
        // IPv4 is required even if IPv6 is present, so a line with IPv6 alone counts as down and
        // is skipped for both families.
        line.Up = i->Up && !i->IPv4.empty();
      }
      set.Lines.push_back(std::move(line));
    }
    return set;
  }
  for (const auto& i : ifaces) {
    // `wan_side` is asked last and must not be empty here, since calling an empty std::function
    // throws.
    if (!i.Up || i.IPv4.empty() || i.Loopback || !wan_side(i.Name)) continue;
    set.Lines.push_back(Line{i.Name, i.IPv4, true, mark, budget, i.IPv6});
  }
  return set;
}

LineSet CurrentLines(const cfg::Config& cfg, const WanSideFn& wan_side) {
  std::vector<InterfaceState> ifaces;
  // Unlisted interfaces are missing ones: configured lines show down, the default set is empty.
  if (auto list = platform::netif::List()) {
    for (const auto& i : *list) {
      InterfaceState s;
      s.Name = i.Name;
      if (auto a = platform::netif::FirstIPv4(i)) s.IPv4 = a->String();
      // IFF_UP says the interface is enabled, IFF_RUNNING that it is operational; an unplugged
      // port can have the first without the second.
      s.Up = (i.Flags & IFF_UP) && (i.Flags & IFF_RUNNING);
      s.Loopback = i.Flags & IFF_LOOPBACK;
      if (!s.Loopback) {
        if (auto p = InterfaceIPv6(i.Name)) s.IPv6 = p->Addr.String();
      }
      ifaces.push_back(std::move(s));
    }
  }
  return BuildLineSet(cfg.WanLines, ifaces, cfg.WanMark, cfg.WanBudgetBytes, wan_side);
}

Egress LookupEgress(const platform::Ctx& parent, const Line& line, int family) {
  // One limit covers the echo and information requests together. If it runs out once the public
  // address is known, ISP and location may stay empty but the status is still "ok".
  platform::ScopedCancel ctx(platform::Context::WithTimeout(parent, kEgressLimit));
  Egress e;
  e.Iface = line.Name;
  e.LocalIP = family == 6 ? line.IPv6 : line.IPv4;
  const Dialer dialer = NewDialer(Route{line.Name, line.Mark}, family);
  if (!dialer.Unusable.empty()) {
    e.Status = "unavailable";
    return e;
  }
  e.PublicIP = FetchPublicIP(ctx, dialer);
  if (e.PublicIP.empty()) {
    e.Status = "unavailable";
    return e;
  }
  // NAT66 and privacy addresses change the host part, never the prefix: an echoed address
  // outside the line's own prefix left by another line.
  if (dialer.LocalPrefix) {
    const auto pub = platform::netif::ParseAddr(e.PublicIP);
    // Remains false if the address does not parse or the dialer has no prefix; Compare reads it
    // for family 6 only.
    e.InOwnPrefix = pub && dialer.LocalPrefix->Contains(*pub);
  }
  // The information services are asked through the same line, as the echo services were.
  const PeerInfo info = FetchPeerInfo(ctx, e.PublicIP, dialer);
  // info.IP is not taken over: PublicIP stays the echoed address, the one checked against the
  // prefix.
  e.ISP = info.ISP;
  e.Location = info.Location;
  e.Status = "ok";
  return e;
}

std::vector<LineOutcome> RunLines(const platform::Ctx& ctx, const cfg::Config& cfg,
                                  const LineSet& set, std::span<const std::string> names,
                                  const LineParamsFn& params, const LineRunHooks& hooks,
                                  std::span<const int> families) {
  static constexpr int kUnnamed[] = {0};
  // The array is static because the span only points at it. Its single 0 makes the inner loop run
  // once per line.
  if (families.empty()) families = kUnnamed;
  std::vector<LineOutcome> outcomes;
  std::int64_t index = 0;
  for (const auto& name : names) {
    const Line* line = set.Find(name);
    if (!line) continue;  // not a line of this set: ChooseLines leaves none such
    for (const int family : families) {
      if (ctx->Done()) return outcomes;
      // The reference holds only until the next emplace_back, which may move the outcomes, so
      // hooks must not keep it.
      LineOutcome& out = outcomes.emplace_back();
      out.Line = line->Name;
      out.Family = family;
      out.Skipped = !line->Up;
      if (hooks.Start) hooks.Start(*line, index, out.Skipped, family);
      if (!out.Skipped) {
        // Family 0 is run as IPv4, while the outcome keeps the 0 so that reports name no family.
        const int over = family == 6 ? 6 : 4;
        out.Exit = LookupEgress(ctx, *line, over);
        if (hooks.Exit) hooks.Exit(out.Exit);
        WanTestParams p = params(*line);
        // Overrides whatever family `params` chose, so the test uses the same one as the egress
        // lookup.
        p.Family = over;
        out.Result = RunWanTest(ctx, cfg, p, hooks.Test);
        if (hooks.Done) hooks.Done(out, index);
      }
      // Skipped runs count too, keeping the index equal to the position in `outcomes`: two lines
      // over families 4 and 6 take 0 to 3.
      ++index;
    }
  }
  return outcomes;
}

Comparison Compare(std::span<const LineOutcome> outcomes) {
  Comparison c;
  for (const auto& o : outcomes) {
    c.Lines.push_back(rowOf(o));
    // The order of these cases matters: a skipped line also has no public address, and a failed
    // lookup also leaves InOwnPrefix false, so each would otherwise get the wrong warning.
    if (o.Skipped) {
      c.Warnings.push_back("线路 " + o.Line +
                           " 未接通（接口不存在、未启用或没有 IPv4 地址），已跳过");
    } else if (o.Exit.PublicIP.empty()) {
      c.Warnings.push_back("线路 " + o.Line + familyWord(o.Family) +
                           " 的公网出口查询失败，无法确认流量从哪条线路离开");
    } else if (o.Family == 6 && !o.Exit.InOwnPrefix) {
      c.Warnings.push_back("线路 " + o.Line + " 的 IPv6 公网出口（" + o.Exit.PublicIP +
                           "）不在本线路的前缀内，策略路由可能未生效");
    }
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // Row i belongs to outcome i, because the loop above adds one row for each outcome.
    const std::string& ip = c.Lines[i].PublicIP;
    if (ip.empty()) continue;
    for (std::size_t j = 0; j < i; ++j) {
      // Only runs of one family can share an exit.
      if (c.Lines[j].PublicIP != ip || outcomes[j].Family != outcomes[i].Family) continue;
      c.Warnings.push_back("线路 " + outcomes[j].Line + " 与 " + outcomes[i].Line + " 的" +
                           (outcomes[i].Family == 6 ? " IPv6 " : "") + "公网出口相同（" + ip +
                           "），策略路由可能未生效");
      break;
    }
  }
  return c;
}

}  // namespace tarnvale::wan
