#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "server/server.hpp"
#include "server/wanrecord.hpp"
#include "sysres/sysres.hpp"
#include "wan/runner.hpp"

namespace tarnvale::server {
namespace {

constexpr std::int64_t kMaxThreads = 64;

void sseEvent(http::ResponseWriter& w, std::string_view name, std::string_view payload) {
  std::string frame;
  frame.reserve(16 + name.size() + payload.size());
  frame.append("event: ").append(name).append("\ndata: ").append(payload).append("\n\n");
  // A client that went away loses its events; its hang-up has ended the test's context.
  w.Write(frame);
  w.Flush();
}

constexpr std::string_view kTestRunning = "{\"error\":\"test already running\"}";

// Sends the head of an event stream; false (after an error reply) when the writer cannot stream.
bool startStream(http::ResponseWriter& w) {
  if (!w.CanFlush()) {
    http::WriteError(w, 500, "streaming unsupported");
    return false;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  return true;
}

// The payload of a comparison's "line" event; the result only once the line is done.
struct LineEvent {
  std::string Line;
  std::int64_t Index = 0;
  std::int64_t Count = 0;
  std::string Status;
  std::optional<wan::WanTestResult> Result;
  std::int64_t Family = 0;  // the run's family when the comparison named families

  static constexpr auto kJSONFields = std::tuple{
      platform::json::F("line", &LineEvent::Line),
      platform::json::F("index", &LineEvent::Index),
      platform::json::F("count", &LineEvent::Count),
      platform::json::F("status", &LineEvent::Status),
      platform::json::F("result", &LineEvent::Result, platform::json::kOmitEmpty),
      platform::json::F("family", &LineEvent::Family, platform::json::kOmitEmpty),
  };
};

// The families a comparison names (`families=4,6`: each of "4" and "6" once, in the given
// order; anything else is ignored), or none: the specified comparison, IPv4 with the family
// unnamed.
std::vector<int> comparedFamilies(const http::Request& r) {
  std::vector<int> out;
  const std::string query = r.Query("families").value_or("");
  for (std::string_view item : platform::text::SplitCommaList(query)) {
    const int f = item == "4" ? 4 : item == "6" ? 6 : 0;
    if (f != 0 && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

// The lines a comparison asks for, in its order, each once; every line when it names none.
// nullopt after a 400 reply when it names one that is not a line.
std::optional<std::vector<std::string>> comparedLines(http::ResponseWriter& w,
                                                      const http::Request& r,
                                                      const wan::LineSet& set) {
  const std::string query = r.Query("lines").value_or("");
  std::vector<std::string> asked;
  for (std::string_view name : platform::text::SplitCommaList(query)) asked.emplace_back(name);
  wan::LineChoice choice = wan::ChooseLines(set, asked);
  if (!choice.Unknown.empty()) {
    http::WriteError(
        w, 400,
        platform::json::Object().Put("error", "unknown line: " + choice.Unknown.front()).Encode());
    return std::nullopt;
  }
  if (choice.Names.empty()) {
    http::WriteError(w, 400, R"({"error":"no WAN lines"})");
    return std::nullopt;
  }
  return std::move(choice.Names);
}

// A round's CPU readings through the sampler of /api/system, with a reference of the round's
// own, so neither disturbs the other's rates.
wan::CPUSource newCPUSource() {
  auto sampler = std::make_shared<sysres::Sampler>();
  return [sampler]() -> std::optional<wan::CPUReading> {
    auto [cores, total] = sampler->ReadCPUPercent();
    if (!cores) return std::nullopt;
    wan::CPUReading r{total, {}};
    r.CorePct.reserve(cores->size());
    for (const auto& c : *cores) r.CorePct.push_back(c.Percent);
    return r;
  };
}

}  // namespace

std::optional<TestGate::Claim> TestGate::TryClaim() {
  if (running_.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
  return Claim(this);
}

bool TestGate::Running() const { return running_.load(std::memory_order_acquire); }

TestGate::Claim::~Claim() {
  if (gate_) gate_->running_.store(false, std::memory_order_release);
}

wan::WanTestParams Server::lineTestParams(std::string iface, const wan::LineSet& lines) const {
  wan::WanTestParams p;
  p.Threads = cfg_.WanThreads;
  p.Route = {std::move(iface), cfg_.WanMark};
  if (const wan::Line* line = lines.Find(p.Route.Interface)) {
    p.Route.Mark = line->Mark;
    p.BudgetBytes = line->BudgetBytes;
  }
  p.NewCPUSource = newCPUSource;
  return p;
}

wan::WanTestParams Server::parseWanTestParams(const http::Request& r, std::string iface,
                                              const wan::LineSet& lines) const {
  wan::WanTestParams p = lineTestParams(std::move(iface), lines);
  if (auto t = r.Query("threads"); t && !t->empty()) {
    // Blanks, a sign and the digits up to the first other byte; no number reads as 0.
    std::int64_t n = platform::text::LeadingInt(*t).value_or(0);
    if (n >= 1 && n <= kMaxThreads) p.Threads = n;
  }
  p.Download = r.Query("dl").value_or("") != "0";
  p.Upload = r.Query("ul").value_or("") != "0";
  p.Latency = r.Query("latency").value_or("") != "0";
  p.Endpoint = platform::text::TrimSpace(r.Query("endpoint").value_or(""));
  // Like the phase switches: exactly "6" asks for IPv6, anything else keeps the specified IPv4.
  if (r.Query("family").value_or("") == "6") p.Family = 6;
  return p;
}

void Server::handleWanTest(http::ResponseWriter& w, http::Request& r) {
  auto claim = wan_test_.TryClaim();
  if (!claim) return http::WriteError(w, 409, kTestRunning);
  if (!startStream(w)) return;

  std::string iface(platform::text::TrimSpace(r.Query("iface").value_or("")));
  if (iface.empty() || iface == "auto") iface = cfg_.WanInterface;
  const wan::WanTestParams params = parseWanTestParams(r, std::move(iface), lines());
  auto sink = [&w](std::string_view name, std::string_view payload) { sseEvent(w, name, payload); };
  // The connection information should show the endpoint this test uses; the refresh outlives
  // the request on purpose. While one runs, another is not started: a client dropping and
  // reopening the stream would otherwise pile up lookups.
  auto refresh = [this, family = params.Family](const wan::SelectedEndpoint& selected) {
    // The connection information is the IPv4 path's: an IPv6 endpoint does not replace it.
    if (family != 4) return;
    refresh_.TryStart([this, selected](const platform::Ctx& until_server_ends) {
      // The test's dialer ends with the test: the refresh has one of its own.
      refreshConnectionCache(until_server_ends, selected, wan::NewDialer(wanRoute()));
    });
  };
  // The monitor's probes of this line would time the test's own queue.
  const auto paused = pauseMonitor(params.Route.Interface);
  const wan::WanTestResult res = wan::RunWanTest(r.Context(), cfg_, params, sink, refresh);
  // A test the page left before its end is no result.
  if (!r.Context()->Done()) testFinished(params.Route.Interface, res);
}

void Server::handleWanCompare(http::ResponseWriter& w, http::Request& r) {
  const wan::LineSet set = lines();
  const auto names = comparedLines(w, r, set);
  if (!names) return;
  auto claim = wan_test_.TryClaim();
  if (!claim) return http::WriteError(w, 409, kTestRunning);
  if (!startStream(w)) return;

  const platform::Ctx& ctx = r.Context();
  const std::vector<int> families = comparedFamilies(r);
  const auto count =
      static_cast<std::int64_t>(names->size() * std::max<std::size_t>(1, families.size()));
  const auto tell = [&](const std::string& line, std::int64_t index, std::string status,
                        std::optional<wan::WanTestResult> result, int family) {
    LineEvent event{line, index, count, std::move(status), std::move(result), family};
    sseEvent(w, "line", platform::json::Encode(event));
  };
  wan::LineRunHooks hooks;
  std::optional<monitor::Monitor::Pause> paused;
  hooks.Start = [&](const wan::Line& line, std::int64_t index, bool skipped, int family) {
    paused.reset();
    if (!skipped) paused = pauseMonitor(line.Name);
    tell(line.Name, index, skipped ? "skipped" : "start", std::nullopt, family);
  };
  hooks.Exit = [&](const wan::Egress& e) { sseEvent(w, "egress", platform::json::Encode(e)); };
  // Each line's test is told as /api/wan/test tells it up to its "complete", which the line's
  // "done" takes the place of.
  hooks.Test = [&w](std::string_view name, std::string_view payload) {
    if (name != "complete") sseEvent(w, name, payload);
  };
  hooks.Done = [&](const wan::LineOutcome& out, std::int64_t index) {
    paused.reset();
    // Written as the line ends, whoever watches: a closed page loses none. A line cut short by
    // the client's leaving measured nothing.
    if (out.Result && !ctx->Done()) {
      if (auto rec = WanTestRecord(out.Line, *out.Result, "compare", out.Exit.ISP)) {
        (void)hist_->Add(std::move(*rec));
      }
      testFinished(out.Line, *out.Result);
    }
    tell(out.Line, index, "done", out.Result, out.Family);
  };
  // A client that left ends the whole run, not just the line it was watching.
  const std::vector<wan::LineOutcome> outcomes = wan::RunLines(
      ctx, cfg_, set, *names,
      [&](const wan::Line& line) { return parseWanTestParams(r, line.Name, set); }, hooks,
      families);
  if (ctx->Done()) return;
  sseEvent(w, "comparison", platform::json::Encode(wan::Compare(outcomes)));
  sseEvent(w, "complete", R"({"status":"ok"})");
}

}  // namespace tarnvale::server
