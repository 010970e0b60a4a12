// tarnvale-wanbench: runs one WAN transfer round, one latency run or one plain request through
// the service's own clients and prints the outcome as one line of JSON (for benchmarks and
// end-to-end tests).
//
//   tarnvale-wanbench round   --url URL [--direction download|upload] [--workers N] [--cap SIZE]
//                             [--time-limit-ms MS] [--progress] [--loaded-probe URL] CLIENT...
//   tarnvale-wanbench latency --url URL [--probes N] CLIENT...
//   tarnvale-wanbench fetch   --url URL [--method M] [--header "Name: value"]... [--body SIZE]
//                             CLIENT...
//   CLIENT: [--server-name NAME] [--pin ADDR]... [--iface NAME] [--mark N] [--family 4|6]
//           [--client-timeout-ms MS] [--cancel-after-ms MS]
//
// The output also tells CPU seconds, peak resident memory, and the threads and sockets left
// once every client is gone ("threads_at_start", "threads_after", "own_threads_after" for the
// client, worker and progress threads, "sockets_after").
//
// Each --pin makes one client pinned to that address (a round hands them out in turn); without
// one, a single client. --loaded-probe runs the WAN test's loaded prober against URL while the
// round runs, through a client of its own pinned like the first one, and adds its summary
// ("loaded"). --cancel-after-ms ends the run's context after that time and reports
// how long the run took to return after it ("cancel_return_ms").

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cfg/cfg.hpp"
#include "platform/context.hpp"
#include "platform/fetch/fetch.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "wan/client.hpp"
#include "wan/latency.hpp"
#include "wan/responsiveness.hpp"
#include "wan/transfer.hpp"
#include "wan/transfer_internal.hpp"

namespace {

using namespace tarnvale;
using namespace std::chrono_literals;
using platform::Clock;
namespace json = platform::json;
namespace fetch = platform::fetch;

struct Args {
  std::string Mode;
  std::string URL;
  wan::Direction Direction = wan::Direction::kDownload;
  int Workers = 8;
  std::int64_t Cap = 4000000000;
  std::chrono::milliseconds TimeLimit{15000};
  bool Progress = false;
  std::string LoadedProbe;
  int Probes = 20;
  std::string Method = "GET";
  std::vector<std::string> Headers;
  std::optional<std::int64_t> Body;
  std::string ServerName;
  std::vector<std::string> Pins;
  std::string Iface;
  std::uint32_t Mark = 0;
  int Family = 4;
  std::chrono::milliseconds ClientTimeout{20000};
  std::optional<std::chrono::milliseconds> CancelAfter;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "tarnvale-wanbench: %s\n(see the top of tools/tarnvale-wanbench.cpp)\n",
               why.c_str());
  std::exit(2);
}

// ASCII white space, an optional sign, then digits to the end, within int64.
std::int64_t number(std::string_view flag, const char* v) {
  auto n = platform::text::ParseInt(v, {.LeadingSpace = true});
  if (!n) usage("bad number for " + std::string(flag) + ": " + v);
  return *n;
}

std::int64_t size(std::string_view flag, const char* v) {
  auto n = cfg::ParseSize(v);
  if (!n) usage("bad size for " + std::string(flag) + ": " + v);
  return *n;
}

Args parseArgs(int argc, char** argv) {
  if (argc < 2) usage("missing mode");
  Args a;
  a.Mode = argv[1];
  if (a.Mode != "round" && a.Mode != "latency" && a.Mode != "fetch") usage("unknown mode");
  for (int i = 2; i < argc; ++i) {
    std::string_view f = argv[i];
    if (f == "--progress") {
      a.Progress = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value for " + std::string(f));
    const char* v = argv[++i];
    if (f == "--url")
      a.URL = v;
    else if (f == "--direction")
      // Exactly "download" downloads; anything else uploads.
      a.Direction =
          std::string_view(v) == "download" ? wan::Direction::kDownload : wan::Direction::kUpload;
    else if (f == "--workers")
      a.Workers = static_cast<int>(number(f, v));
    else if (f == "--cap")
      a.Cap = size(f, v);
    else if (f == "--time-limit-ms")
      a.TimeLimit = std::chrono::milliseconds(number(f, v));
    else if (f == "--loaded-probe")
      a.LoadedProbe = v;
    else if (f == "--probes")
      a.Probes = static_cast<int>(number(f, v));
    else if (f == "--method")
      a.Method = v;
    else if (f == "--header")
      a.Headers.emplace_back(v);
    else if (f == "--body")
      a.Body = size(f, v);
    else if (f == "--server-name")
      a.ServerName = v;
    else if (f == "--pin")
      a.Pins.emplace_back(v);
    else if (f == "--iface")
      a.Iface = v;
    else if (f == "--mark") {
      // As a route's mark is set: none at 0 or below, else its low 32 bits.
      const std::int64_t m = number(f, v);
      a.Mark = m > 0 ? static_cast<std::uint32_t>(m) : 0;
    } else if (f == "--family") {
      a.Family = number(f, v) == 6 ? 6 : 4;
    } else if (f == "--client-timeout-ms")
      a.ClientTimeout = std::chrono::milliseconds(number(f, v));
    else if (f == "--cancel-after-ms")
      a.CancelAfter = std::chrono::milliseconds(number(f, v));
    else
      usage("unknown flag " + std::string(f));
  }
  if (a.URL.empty()) usage("--url is required");
  return a;
}

// As in a WAN test: one dialer for the run, every client on its one driver.
fetch::ClientPtr makeClient(const Args& a, const wan::Dialer& dialer, std::string_view pin) {
  return wan::NewPinnedClient(dialer, a.ServerName, pin, a.ClientTimeout);
}

std::vector<fetch::ClientPtr> makeClients(const Args& a, const wan::Dialer& dialer) {
  std::vector<fetch::ClientPtr> out;
  if (a.Pins.empty()) out.push_back(makeClient(a, dialer, ""));
  for (const auto& pin : a.Pins) out.push_back(makeClient(a, dialer, pin));
  return out;
}

// Cancels the run's context after a delay and notes when.
class Canceller {
 public:
  Canceller(platform::Ctx ctx, std::optional<std::chrono::milliseconds> after)
      : ctx_(std::move(ctx)) {
    if (!after) return;
    thread_ = std::thread([this, d = *after] {
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, d, [&] { return finished_; })) return;
      at_ = Clock::now();
      ctx_->Cancel();
    });
  }
  // Call when the run has returned; the time from the cancel to now, if it fired.
  std::optional<double> Finish() {
    Clock::time_point now = Clock::now();
    {
      std::lock_guard lk(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (!at_) return std::nullopt;
    return std::chrono::duration<double, std::milli>(now - *at_).count();
  }

 private:
  platform::Ctx ctx_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::optional<Clock::time_point> at_;
};

double cpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void addUsage(json::Object& out, Clock::time_point start) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  out.Put("cpu_seconds", cpuSeconds(ru));
  out.Put("max_rss_kib", static_cast<std::int64_t>(ru.ru_maxrss));
  out.Put("wall_ms", std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

// Threads of this process; with `prefix`, only those whose name starts with it.
std::int64_t countThreads(std::string_view prefix = {}) {
  std::error_code ec;
  std::int64_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!prefix.empty()) {
      std::ifstream comm(it->path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (!name.starts_with(prefix)) continue;
    }
    ++n;
  }
  return n;
}

// Threads of this process and its open sockets: once every client is gone, whatever is left
// beyond the threads at start (the main thread, a sanitizer's own) and the shared context
// timer is a leak.
void addLeftovers(json::Object& out, std::int64_t threads_at_start) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::int64_t sockets = 0;
  const std::int64_t threads = countThreads();
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const auto fd = platform::text::ParseInt<int>(e.path().filename().string());
    if (!fd || *fd <= 2) continue;  // stdio may be socket pairs
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++sockets;
  }
  out.Put("threads_at_start", threads_at_start);
  out.Put("threads_after", threads);
  // Client, worker and progress threads are named "tv-...".
  out.Put("own_threads_after", countThreads("tv-"));
  out.Put("sockets_after", sockets);
}

struct ProgressPoint {
  std::int64_t Bytes = 0;
  double Elapsed = 0;
  double Mbps = 0;
  static constexpr auto kJSONFields = std::tuple{json::F("bytes", &ProgressPoint::Bytes),
                                                 json::F("elapsed", &ProgressPoint::Elapsed),
                                                 json::F("mbps", &ProgressPoint::Mbps)};
};

int runRound(const Args& a, json::Object& out) {
  const wan::Dialer dialer = wan::NewDialer({a.Iface, a.Mark}, a.Family);
  auto clients = makeClients(a, dialer);
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  std::vector<ProgressPoint> points;
  wan::ProgressFn progress;
  if (a.Progress)
    progress = [&](wan::Direction, double mbps, std::int64_t bytes, double secs) {
      points.push_back({bytes, secs, mbps});
    };
  Canceller cancel(ctx, a.CancelAfter);
  // As in a WAN test: the prober's own client, started with the round, stopped before its end.
  fetch::ClientPtr probe_client;
  std::optional<wan::LoadedProber> prober;
  if (!a.LoadedProbe.empty()) {
    probe_client = makeClient(a, dialer, a.Pins.empty() ? "" : a.Pins.front());
    prober.emplace(ctx, [&](const platform::Ctx& stop) {
      return wan::ProbeLoaded(stop, *probe_client, a.LoadedProbe);
    });
  }
  wan::RoundResult r =
      wan::RunTransfer(ctx, clients, a.URL, a.Direction, a.Cap, a.TimeLimit, a.Workers, progress);
  if (prober) out.Put("loaded", wan::Summarize(a.Direction, std::nullopt, prober->Stop()));
  if (auto ms = cancel.Finish()) out.Put("cancel_return_ms", *ms);
  std::vector<std::int64_t> conns;
  for (const auto& c : clients) conns.push_back(c->ConnectionsOpened());
  out.Put("connections", conns);
  if (a.Progress) out.Put("progress", points);
  out.Put("result", r);
  return 0;
}

int runLatency(const Args& a, json::Object& out) {
  const wan::Dialer dialer = wan::NewDialer({a.Iface, a.Mark}, a.Family);
  auto clients = makeClients(a, dialer);
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  Canceller cancel(ctx, a.CancelAfter);
  wan::Stats s = wan::MeasureLatency(ctx, *clients.front(), a.URL, a.Probes);
  if (auto ms = cancel.Finish()) out.Put("cancel_return_ms", *ms);
  out.Put("connections", clients.front()->ConnectionsOpened());
  out.Put("result", s);
  return 0;
}

int runFetch(const Args& a, json::Object& out) {
  const wan::Dialer dialer = wan::NewDialer({a.Iface, a.Mark}, a.Family);
  auto clients = makeClients(a, dialer);
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  auto req = fetch::NewRequest(a.Method, a.URL);
  if (!req) {
    out.Put("error", req.error().Message);
    return 0;
  }
  for (const auto& h : a.Headers) {
    auto colon = h.find(':');
    if (colon == std::string::npos) usage("bad header " + h);
    std::string_view v = std::string_view(h).substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    req->Headers.push_back({h.substr(0, colon), std::string(v)});
  }
  wan::internal::ZeroReader zeros{a.Body.value_or(0)};
  if (a.Body) req->Body = [&](std::span<char> b) { return zeros.Read(b); };
  Canceller cancel(ctx, a.CancelAfter);
  std::string body;
  auto r = clients.front()->Do(ctx, *req, [&](const fetch::ResponseHead&, std::span<const char> b) {
    if (body.size() < 65536) body.append(b.data(), std::min<std::size_t>(b.size(), 65536));
    return fetch::Flow::kContinue;
  });
  if (auto ms = cancel.Finish()) out.Put("cancel_return_ms", *ms);
  out.Put("connections", clients.front()->ConnectionsOpened());
  if (!r) {
    out.Put("error", r.error().Message);
    out.Put("error_kind", static_cast<int>(r.error().Code));
    return 0;
  }
  out.Put("status", r->Status);
  out.Put("http_version", r->HTTPVersion);
  std::vector<std::vector<std::string>> headers;
  for (const auto& h : r->Headers) headers.push_back({h.Name, h.Value});
  out.Put("headers", headers);
  out.Put("body_bytes", r->BodyBytes);
  out.Put("body_head", body);
  out.Put("url", r->URL);
  if (r->BodyError) out.Put("body_error", r->BodyError->Message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parseArgs(argc, argv);
  const std::int64_t threads_at_start = countThreads();
  const Clock::time_point start = Clock::now();
  json::Object out;
  int rc = a.Mode == "round"     ? runRound(a, out)
           : a.Mode == "latency" ? runLatency(a, out)
                                 : runFetch(a, out);
  addUsage(out, start);
  addLeftovers(out, threads_at_start);
  std::string line = out.Encode() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return rc;
}
