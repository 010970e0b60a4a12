// tarnvale-wanbench: runs one WAN transfer round, one latency run or one plain request through
// the service's own clients and prints the outcome as one line of JSON (for benchmarks and
// end-to-end tests).
//
//   tarnvale-wanbench round   --url URL [--direction download|upload] [--workers N] [--cap SIZE]
//                             [--time-limit-ms MS] [--progress] [--loaded-probe URL] CLIENT...
//   tarnvale-wanbench latency --url URL [--probes N] CLIENT...
//   tarnvale-wanbench fetch   --url URL [--method M] [--header "Name: value"]... [--body SIZE]
//                             CLIENT...
//   CLIENT: [--server-name NAME] [--pin ADDR]... [--iface NAME] [--mark N]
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
  std::string mode;
  std::string url;
  std::string direction = "download";
  int workers = 8;
  std::int64_t cap = 4000000000;
  std::chrono::milliseconds time_limit{15000};
  bool progress = false;
  std::string loaded_probe;
  int probes = 20;
  std::string method = "GET";
  std::vector<std::string> headers;
  std::optional<std::int64_t> body;
  std::string server_name;
  std::vector<std::string> pins;
  std::string iface;
  std::int64_t mark = 0;
  std::chrono::milliseconds client_timeout{20000};
  std::optional<std::chrono::milliseconds> cancel_after;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "tarnvale-wanbench: %s\n(see the top of tools/tarnvale-wanbench.cpp)\n",
               why.c_str());
  std::exit(2);
}

// ASCII white space, an optional sign, then digits to the end, within int64.
std::int64_t number(std::string_view flag, const char* v) {
  auto n = platform::text::ParseInt(v, {.leading_space = true});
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
  a.mode = argv[1];
  if (a.mode != "round" && a.mode != "latency" && a.mode != "fetch") usage("unknown mode");
  for (int i = 2; i < argc; ++i) {
    std::string_view f = argv[i];
    if (f == "--progress") {
      a.progress = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value for " + std::string(f));
    const char* v = argv[++i];
    if (f == "--url")
      a.url = v;
    else if (f == "--direction")
      a.direction = v;
    else if (f == "--workers")
      a.workers = static_cast<int>(number(f, v));
    else if (f == "--cap")
      a.cap = size(f, v);
    else if (f == "--time-limit-ms")
      a.time_limit = std::chrono::milliseconds(number(f, v));
    else if (f == "--loaded-probe")
      a.loaded_probe = v;
    else if (f == "--probes")
      a.probes = static_cast<int>(number(f, v));
    else if (f == "--method")
      a.method = v;
    else if (f == "--header")
      a.headers.emplace_back(v);
    else if (f == "--body")
      a.body = size(f, v);
    else if (f == "--server-name")
      a.server_name = v;
    else if (f == "--pin")
      a.pins.emplace_back(v);
    else if (f == "--iface")
      a.iface = v;
    else if (f == "--mark")
      a.mark = number(f, v);
    else if (f == "--client-timeout-ms")
      a.client_timeout = std::chrono::milliseconds(number(f, v));
    else if (f == "--cancel-after-ms")
      a.cancel_after = std::chrono::milliseconds(number(f, v));
    else
      usage("unknown flag " + std::string(f));
  }
  if (a.url.empty()) usage("--url is required");
  return a;
}

fetch::ClientPtr makeClient(const Args& a, std::string_view pin) {
  return wan::NewPinnedClientForInterface(a.server_name, pin, {a.iface, a.mark}, a.client_timeout);
}

std::vector<fetch::ClientPtr> makeClients(const Args& a) {
  std::vector<fetch::ClientPtr> out;
  if (a.pins.empty()) out.push_back(makeClient(a, ""));
  for (const auto& pin : a.pins) out.push_back(makeClient(a, pin));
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
  std::int64_t bytes = 0;
  double elapsed = 0;
  double mbps = 0;
  static constexpr auto kJSONFields = std::tuple{json::F("bytes", &ProgressPoint::bytes),
                                                 json::F("elapsed", &ProgressPoint::elapsed),
                                                 json::F("mbps", &ProgressPoint::mbps)};
};

int runRound(const Args& a, json::Object& out) {
  auto clients = makeClients(a);
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  std::vector<ProgressPoint> points;
  wan::ProgressFn progress;
  if (a.progress)
    progress = [&](std::string_view, double mbps, std::int64_t bytes, double secs) {
      points.push_back({bytes, secs, mbps});
    };
  Canceller cancel(ctx, a.cancel_after);
  // As in a WAN test: the prober's own client, started with the round, stopped before its end.
  fetch::ClientPtr probe_client;
  std::optional<wan::LoadedProber> prober;
  if (!a.loaded_probe.empty()) {
    probe_client = makeClient(a, a.pins.empty() ? "" : a.pins.front());
    prober.emplace(ctx, [&](const platform::Ctx& stop) {
      return wan::ProbeLoaded(stop, *probe_client, a.loaded_probe);
    });
  }
  wan::RoundResult r =
      wan::runTransfer(ctx, clients, a.url, a.direction, a.cap, a.time_limit, a.workers, progress);
  if (prober) out.Put("loaded", wan::Summarize(a.direction, std::nullopt, prober->Stop()));
  if (auto ms = cancel.Finish()) out.Put("cancel_return_ms", *ms);
  std::vector<std::int64_t> conns;
  for (const auto& c : clients) conns.push_back(c->ConnectionsOpened());
  out.Put("connections", conns);
  if (a.progress) out.Put("progress", points);
  out.Put("result", r);
  return 0;
}

int runLatency(const Args& a, json::Object& out) {
  auto clients = makeClients(a);
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  Canceller cancel(ctx, a.cancel_after);
  wan::Stats s = wan::MeasureLatency(ctx, *clients.front(), a.url, a.probes);
  if (auto ms = cancel.Finish()) out.Put("cancel_return_ms", *ms);
  out.Put("connections", clients.front()->ConnectionsOpened());
  out.Put("result", s);
  return 0;
}

int runFetch(const Args& a, json::Object& out) {
  auto clients = makeClients(a);
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  auto req = fetch::NewRequest(a.method, a.url);
  if (!req) {
    out.Put("error", req.error().message);
    return 0;
  }
  for (const auto& h : a.headers) {
    auto colon = h.find(':');
    if (colon == std::string::npos) usage("bad header " + h);
    std::string_view v = std::string_view(h).substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    req->headers.push_back({h.substr(0, colon), std::string(v)});
  }
  wan::internal::zeroReader zeros{a.body.value_or(0)};
  if (a.body) req->body = [&](std::span<char> b) { return zeros.Read(b); };
  Canceller cancel(ctx, a.cancel_after);
  std::string body;
  auto r = clients.front()->Do(ctx, *req, [&](const fetch::ResponseHead&, std::span<const char> b) {
    if (body.size() < 65536) body.append(b.data(), std::min<std::size_t>(b.size(), 65536));
    return fetch::Flow::kContinue;
  });
  if (auto ms = cancel.Finish()) out.Put("cancel_return_ms", *ms);
  out.Put("connections", clients.front()->ConnectionsOpened());
  if (!r) {
    out.Put("error", r.error().message);
    out.Put("error_kind", static_cast<int>(r.error().code));
    return 0;
  }
  out.Put("status", r->status);
  out.Put("http_version", r->http_version);
  std::vector<std::vector<std::string>> headers;
  for (const auto& h : r->headers) headers.push_back({h.name, h.value});
  out.Put("headers", headers);
  out.Put("body_bytes", r->body_bytes);
  out.Put("body_head", body);
  out.Put("url", r->url);
  if (r->body_error) out.Put("body_error", r->body_error->message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parseArgs(argc, argv);
  const std::int64_t threads_at_start = countThreads();
  const Clock::time_point start = Clock::now();
  json::Object out;
  int rc = a.mode == "round"     ? runRound(a, out)
           : a.mode == "latency" ? runLatency(a, out)
                                 : runFetch(a, out);
  addUsage(out, start);
  addLeftovers(out, threads_at_start);
  std::string line = out.Encode() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return rc;
}
