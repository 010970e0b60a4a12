#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "platform/text/text.hpp"
#include "server/server.hpp"
#include "sysres/sysres.hpp"
#include "wan/runner.hpp"

namespace tarnvale::server {
namespace {

constexpr std::int64_t kMaxThreads = 64;

// A decimal integer read from the start of `s`: blanks skipped, optional sign, digits up to
// the first non-digit. No number, or one beyond int64, reads as 0.
std::int64_t leadingInt(std::string_view s) {
  std::size_t i = s.find_first_not_of(" \t\n\v\f\r");
  if (i == std::string_view::npos) return 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  std::uint64_t v = 0;  // unsigned: from_chars takes no second sign
  if (std::from_chars(s.data() + i, s.data() + s.size(), v).ec != std::errc()) return 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (v > kLimit || (!neg && v == kLimit)) return 0;
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

void sseEvent(http::ResponseWriter& w, std::string_view name, std::string_view payload) {
  std::string frame;
  frame.reserve(16 + name.size() + payload.size());
  frame.append("event: ").append(name).append("\ndata: ").append(payload).append("\n\n");
  // A client that went away loses its events; its hang-up has ended the test's context.
  w.Write(frame);
  w.Flush();
}

// A round's CPU readings through the sampler of /api/system, with a reference of the round's
// own, so neither disturbs the other's rates.
wan::CpuSource newCpuSource() {
  auto sampler = std::make_shared<sysres::Sampler>();
  return [sampler]() -> std::optional<wan::CpuReading> {
    auto [cores, total] = sampler->readCPUPercent();
    if (!cores) return std::nullopt;
    wan::CpuReading r{total, {}};
    r.CorePct.reserve(cores->size());
    for (const auto& c : *cores) r.CorePct.push_back(c.Percent);
    return r;
  };
}

}  // namespace

std::optional<TestGate::Claim> TestGate::TryClaim() {
  std::lock_guard lock(mu_);
  if (running_) return std::nullopt;
  running_ = true;
  return Claim(this);
}

bool TestGate::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

TestGate::Claim::~Claim() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mu_);
  gate_->running_ = false;
}

wan::WanTestParams Server::parseWanTestParams(const http::Request& r) const {
  wan::WanTestParams p;
  p.Threads = cfg_.WanThreads;
  if (auto t = r.Query("threads"); t && !t->empty()) {
    std::int64_t n = leadingInt(*t);
    if (n >= 1 && n <= kMaxThreads) p.Threads = n;
  }
  p.Download = r.Query("dl").value_or("") != "0";
  p.Upload = r.Query("ul").value_or("") != "0";
  p.Latency = r.Query("latency").value_or("") != "0";
  p.Iface = platform::text::TrimSpace(r.Query("iface").value_or(""));
  if (p.Iface.empty() || p.Iface == "auto") p.Iface = cfg_.WanInterface;
  p.Mark = cfg_.WanMark;
  p.Endpoint = platform::text::TrimSpace(r.Query("endpoint").value_or(""));
  p.NewCpuSource = newCpuSource;
  return p;
}

void Server::handleWanTest(http::ResponseWriter& w, http::Request& r) {
  auto claim = wan_test_.TryClaim();
  if (!claim) return http::WriteError(w, 409, "{\"error\":\"test already running\"}");

  if (!w.CanFlush()) return http::WriteError(w, 500, "streaming unsupported");
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");

  const wan::WanTestParams params = parseWanTestParams(r);
  auto sink = [&w](std::string_view name, std::string_view payload) { sseEvent(w, name, payload); };
  // The connection information should show the endpoint this test uses; the refresh outlives
  // the request on purpose. While one runs, another is not started: a client dropping and
  // reopening the stream would otherwise pile up lookups.
  auto refresh = [this](const wan::SelectedEndpoint& selected) {
    refresh_.TryStart([this, selected](const platform::Ctx& until_server_ends) {
      refreshConnectionCache(until_server_ends, selected);
    });
  };
  wan::RunWanTest(r.Context(), cfg_, params, sink, refresh);
}

}  // namespace tarnvale::server
