#include "wan/transfer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "cfg/cfg.hpp"
#include "platform/text/text.hpp"
#include "platform/thread.hpp"
#include "wan/client.hpp"
#include "wan/transfer_internal.hpp"

namespace tarnvale::wan {

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Context;
using platform::Ctx;
using platform::ScopedCancel;
namespace fetch = platform::fetch;

constexpr auto kProgressPeriod = 500ms;
constexpr auto kRoundGrace = 2s;
// The body of a download arrives in pieces of at most this size.
constexpr std::size_t kDownloadReadSize = 262144;

// Seconds as a real; a round that took no measurable time counts as one second.
double secondsOf(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  double s = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return s > 0 ? s : 1;
}

double mbpsOf(std::int64_t bytes, double secs) {
  return static_cast<double>(bytes) * 8 / (1e6 * secs);
}

}  // namespace

namespace internal {

platform::Result<std::size_t> ZeroReader::Read(std::span<char> buf) {
  if (Remaining <= 0) return 0;
  std::size_t n = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), Remaining));
  std::memset(buf.data(), 0, n);
  Remaining -= static_cast<std::int64_t>(n);
  return n;
}

platform::Result<std::size_t> CountingReader::Read(std::span<char> buf) {
  auto n = R.Read(buf);
  if (n && *n > 0) {
    Count.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
    Shared.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
  }
  return n;
}

bool DoDownload(const Ctx& round, fetch::Client& client, std::string_view url,
                std::int64_t max_bytes, std::chrono::milliseconds per_request,
                std::atomic<std::int64_t>& total) {
  ScopedCancel req_ctx(Context::WithTimeout(round, per_request));
  auto req = NewMeasurementRequest("GET", url);
  if (!req) return true;
  req->ReceiveBuffer = kDownloadReadSize;
  std::int64_t own = 0;
  auto res =
      client.Do(req_ctx, *req, [&](const fetch::ResponseHead& head, std::span<const char> b) {
        if (head.Status >= 400) return fetch::Flow::kStop;  // an error answer counts nothing
        auto n = static_cast<std::int64_t>(b.size());
        total.fetch_add(n, std::memory_order_relaxed);
        own += n;
        return own >= max_bytes ? fetch::Flow::kStop : fetch::Flow::kContinue;
      });
  if (!res) return true;
  if (res->Status >= 400) return true;
  if (res->BodyError) {
    // Cut off by a deadline (or the round's end) after bytes arrived: that is how a timed
    // transfer ends, not a failure.
    return !(own > 0 && (round->Done() || req_ctx.Get()->Done()));
  }
  return false;
}

bool DoUpload(const Ctx& round, fetch::Client& client, std::string_view url, std::int64_t max_bytes,
              std::chrono::milliseconds per_request, std::atomic<std::int64_t>& total,
              fetch::TCPCounters* tcp) {
  ScopedCancel req_ctx(Context::WithTimeout(round, per_request));
  ZeroReader zeros{max_bytes};
  CountingReader source{zeros, total};
  auto req = NewMeasurementRequest("PUT", url);
  if (!req) return true;
  // One request carries the whole upload (resumable-upload draft headers).
  req->SetHeader("Upload-Draft-Interop-Version", "6");
  req->SetHeader("Upload-Complete", "?1");
  req->Body = [&source](std::span<char> buf) { return source.Read(buf); };
  req->TCPCounters = tcp;
  auto res = client.Do(req_ctx, *req);  // the answer body is discarded
  std::int64_t sent = source.Count.load(std::memory_order_relaxed);
  if (!res) return !(sent > 0 && (round->Done() || req_ctx.Get()->Done()));
  if (res->Status < 400) return false;
  total.fetch_sub(sent, std::memory_order_relaxed);
  return true;
}

void RunProgress(const Ctx& round, Clock::time_point start, Clock::duration period,
                 std::string_view direction, const std::atomic<std::int64_t>& total,
                 const ProgressFn& progress) {
  Clock::time_point next = start + period;
  for (;;) {
    if (round->WaitFor(next - Clock::now())) return;
    std::int64_t bytes = total.load(std::memory_order_relaxed);
    double secs = secondsOf(Clock::now() - start);
    if (progress) progress(direction, mbpsOf(bytes, secs), bytes, secs);
    // Like a ticker with a one-slot channel: the ticks that fell during a slow callback
    // collapse into one that is due at once; then the period grid resumes.
    next += period;
    Clock::time_point now = Clock::now();
    if (next < now) next += ((now - next) / period) * period;
  }
}

RoundResult FinishRound(std::string_view direction, std::int64_t threads, std::int64_t total,
                        Clock::duration elapsed, std::int32_t failures) {
  RoundResult r;
  r.Direction = std::string(direction);
  r.Threads = threads;
  r.TotalBytes = total;
  r.Mbps = std::round(mbpsOf(total, secondsOf(elapsed)) * 10) / 10;
  r.DurationMs = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
  r.BytesStr = platform::text::HumanBytes(total);
  r.Fault = failures > 0;
  return r;
}

}  // namespace internal

RoundResult RunTransfer(const Ctx& ctx, std::span<const fetch::ClientPtr> clients,
                        std::string_view url, std::string_view direction, std::int64_t max_bytes,
                        std::chrono::milliseconds per_request, std::int64_t threads,
                        const ProgressFn& progress) {
  if (clients.empty()) {
    RoundResult r;
    r.Direction = std::string(direction);
    r.Threads = threads;
    r.Fault = true;
    return r;
  }
  ScopedCancel round(Context::WithTimeout(ctx, per_request + kRoundGrace));
  std::atomic<std::int64_t> total{0};
  std::atomic<std::int32_t> failures{0};
  const Clock::time_point start = Clock::now();
  const bool download = direction == "download";
  const auto wanted =
      static_cast<std::size_t>(std::clamp<std::int64_t>(threads, 0, kMaxRoundWorkers));

  // Sized before any worker starts: each writes its own element only.
  std::vector<fetch::TCPCounters> tcp(download ? 0 : wanted);

  auto worker = [&](fetch::Client& client, std::size_t i) {
    bool failed = true;
    try {
      failed = download
                   ? internal::DoDownload(round.Get(), client, url, max_bytes, per_request, total)
                   : internal::DoUpload(round.Get(), client, url, max_bytes, per_request, total,
                                        &tcp[i]);
    } catch (const std::exception&) {
      // Out of memory or the like: this worker failed, the round goes on.
    }
    if (failed) failures.fetch_add(1, std::memory_order_relaxed);
  };

  // A task that cannot start fails the round; the workers already running finish their work.
  if (auto ticker = platform::StartThread("tv-progress", [&] {
        internal::RunProgress(round.Get(), start, kProgressPeriod, direction, total, progress);
      })) {
    // Destroyed in reverse order on every way out: the workers are joined, then the round
    // ends, then the progress task (which waits for that end) is joined.
    ScopedCancel end_round(round.Get());
    std::vector<std::jthread> workers;
    workers.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
      fetch::Client& client = *clients[i % clients.size()];
      auto w = platform::StartThread("tv-worker", [&worker, &client, i] { worker(client, i); });
      if (!w) {
        failures.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      workers.push_back(std::move(*w));  // within the reserved capacity: cannot throw
    }
  } else {
    failures.fetch_add(1, std::memory_order_relaxed);
  }
  RoundResult r = internal::FinishRound(direction, threads, total.load(), Clock::now() - start,
                                        failures.load());
  r.TCP = std::move(tcp);
  return r;
}

}  // namespace tarnvale::wan
