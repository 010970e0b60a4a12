#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "server/server.hpp"
#include "wan/client.hpp"
#include "wan/discovery.hpp"
#include "wan/latency.hpp"
#include "wan/transfer.hpp"

namespace tarnvale::server {
namespace {

namespace json = platform::json;
using platform::Context;
using platform::Ctx;

constexpr auto kTestDeadline = std::chrono::seconds(120);
constexpr int kLatencyProbes = 20;
constexpr std::int64_t kMaxThreads = 64;

// The summary sent in the last event of a test.
struct Result {
  std::optional<wan::RoundResult> Download;
  std::optional<wan::RoundResult> Upload;
  std::optional<wan::Stats> Latency;
  wan::SelectedEndpoint Selected;
  std::vector<wan::Candidate> Candidates;
  std::vector<std::string> Warnings;

  static constexpr auto kJsonFields = std::tuple{
      json::F("download", &Result::Download, json::kOmitEmpty),
      json::F("upload", &Result::Upload, json::kOmitEmpty),
      json::F("latency", &Result::Latency, json::kOmitEmpty),
      json::F("selected_endpoint", &Result::Selected),
      json::F("candidates", &Result::Candidates, json::kOmitEmpty),
      json::F("warnings", &Result::Warnings, json::kOmitEmpty),
  };
};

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

// A round's start also tells its thread count.
std::string phaseStart(std::string_view phase, std::optional<std::int64_t> threads = {}) {
  json::Object o;
  o.Put("phase", std::string(phase));
  o.Put("status", std::string("start"));
  if (threads) o.Put("threads", *threads);
  return o.Encode();
}

template <class V>
std::string phaseDone(std::string_view phase, const V& data) {
  json::Object o;
  o.Put("data", data);
  o.Put("phase", std::string(phase));
  o.Put("status", std::string("done"));
  return o.Encode();
}

// Clears the one-test flag on every way out of the handler.
class RunningGuard {
 public:
  RunningGuard(std::mutex& mu, bool& running) : mu_(mu), running_(running) {}
  ~RunningGuard() {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  std::mutex& mu_;
  bool& running_;
};

}  // namespace

std::vector<platform::fetch::ClientPtr> Server::buildTransferClients(
    std::string_view endpoint, std::chrono::milliseconds timeout, const wan::DiscoveryResult& disc,
    std::string_view iface) const {
  auto make = [&](std::string_view name, std::string_view pin) {
    return wan::NewPinnedClientForInterface(name, pin, iface, cfg_.WanMark, timeout);
  };
  std::vector<platform::fetch::ClientPtr> clients;
  if (!endpoint.empty() && !disc.Host.empty()) {
    clients.push_back(make(disc.Host, endpoint));
    return clients;
  }
  if (!disc.Host.empty() && !disc.DefaultDNS) {
    if (disc.Candidates) {
      for (const auto& c : *disc.Candidates) {
        if (c.Status == "ok" && !c.IP.empty()) clients.push_back(make(disc.Host, c.IP));
      }
    }
    if (!clients.empty()) return clients;
    if (!disc.Selected.IP.empty()) {
      clients.push_back(make(disc.Host, disc.Selected.IP));
      return clients;
    }
  }
  clients.push_back(make("", ""));
  return clients;
}

void Server::handleWanTest(http::ResponseWriter& w, http::Request& r) {
  {
    std::lock_guard lock(mu_);
    if (running_) return http::WriteError(w, 409, "{\"error\":\"test already running\"}");
    running_ = true;
  }
  RunningGuard release(mu_, running_);

  if (!w.CanFlush()) return http::WriteError(w, 500, "streaming unsupported");
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");

  platform::ScopedCancel test(Context::WithTimeout(r.Context(), kTestDeadline));
  const Ctx& ctx = test.get();

  std::int64_t threads = cfg_.WanThreads;
  if (auto t = r.Query("threads"); t && !t->empty()) {
    std::int64_t n = leadingInt(*t);
    if (n >= 1 && n <= kMaxThreads) threads = n;
  }
  const bool dl = r.Query("dl").value_or("") != "0";
  const bool ul = r.Query("ul").value_or("") != "0";
  const bool latency = r.Query("latency").value_or("") != "0";
  std::string iface_raw = r.Query("iface").value_or("");
  std::string iface(platform::text::TrimSpace(iface_raw));
  if (iface.empty() || iface == "auto") iface = cfg_.WanInterface;
  std::string endpoint_raw = r.Query("endpoint").value_or("");
  std::string endpoint(platform::text::TrimSpace(endpoint_raw));

  sseEvent(w, "phase", phaseStart("discovery"));
  wan::DiscoveryResult disc = wan::DiscoverEndpoint(ctx, cfg_.WanDownloadURL, cfg_.WanUploadURL,
                                                    cfg_.WanLatencyURL, cfg_.WanMark, iface, true);
  Result result;
  result.Selected = disc.Selected;
  result.Candidates = disc.Candidates.value_or(std::vector<wan::Candidate>{});
  result.Warnings = disc.Warnings;
  sseEvent(w, "endpoint", json::Encode(disc));

  // The connection information should show the endpoint this test uses; the refresh outlives
  // the request on purpose. While one runs, another is not started: a client dropping and
  // reopening the stream would otherwise pile up lookups.
  refresh_.TryStart([this, selected = disc.Selected](const Ctx& until_server_ends) {
    refreshConnectionCache(until_server_ends, selected);
  });

  // Clamped only so the arithmetic cannot overflow; a non-positive time-out means none.
  const std::int64_t per_request_sec =
      std::clamp<std::int64_t>(cfg_.WanTimeoutSec, -1'000'000, 1'000'000);
  const auto timeout =
      std::chrono::milliseconds(std::max<std::int64_t>(0, (per_request_sec + 5) * 1000));
  const bool pin_latency = !disc.Selected.IP.empty() && disc.Selected.Source != "default_dns";
  auto latency_client =
      pin_latency ? wan::NewPinnedClientForInterface(disc.Host, disc.Selected.IP, iface,
                                                     cfg_.WanMark, timeout)
                  : wan::NewPinnedClientForInterface("", "", iface, cfg_.WanMark, timeout);
  auto transfer_clients = buildTransferClients(endpoint, timeout, disc, iface);

  if (latency) {
    sseEvent(w, "phase", phaseStart("latency"));
    result.Latency = wan::MeasureLatency(ctx, *latency_client, cfg_.WanLatencyURL, kLatencyProbes);
    sseEvent(w, "result", phaseDone("latency", *result.Latency));
  }

  auto progress = [&w](std::string_view direction, double mbps, std::int64_t bytes, double secs) {
    json::Object o;
    o.Put("bytes", bytes);
    o.Put("elapsed", secs);
    o.Put("mbps", mbps);
    o.Put("phase", std::string(direction));
    sseEvent(w, "progress", o.Encode());
  };
  auto round = [&](std::string_view direction, const std::string& url) {
    sseEvent(w, "phase", phaseStart(direction, threads));
    wan::RoundResult rr =
        wan::runTransfer(ctx, transfer_clients, url, direction, cfg_.WanMaxBytes,
                         std::chrono::seconds(per_request_sec), threads, progress);
    sseEvent(w, "result", phaseDone(direction, rr));
    return rr;
  };
  if (dl) result.Download = round("download", cfg_.WanDownloadURL);
  if (ul) result.Upload = round("upload", cfg_.WanUploadURL);

  json::Object done;
  done.Put("result", result);
  done.Put("status", std::string("ok"));
  sseEvent(w, "complete", done.Encode());
}

}  // namespace tarnvale::server
