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
// The body of an upload is handed to the client in pieces of up to 512 KiB: each piece costs a
// round of the client's send path, and on loopback 512 KiB pieces took about a fifth less CPU
// per byte than curl's default of 64 KiB. The send buffers of a round's workers share a budget
// of eight such pieces, so many workers hold no more than eight do.
constexpr std::size_t kUploadPieceMax = 512 * 1024;
constexpr std::size_t kUploadPieceMin = 64 * 1024;
constexpr std::size_t kUploadPieceBudget = 8 * kUploadPieceMax;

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

std::size_t UploadPieceSize(std::size_t workers) {
  if (workers == 0) return kUploadPieceMax;
  return std::clamp(kUploadPieceBudget / workers, kUploadPieceMin, kUploadPieceMax);
}

platform::Result<std::size_t> ZeroReader::Read(std::span<char> buf) {
  if (Remaining <= 0) {
    ZeroedSize = 0;  // the client ends the body in its buffer
    return 0;
  }
  std::size_t n = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), Remaining));
  if (!KeepsZeros || buf.data() != Zeroed || n > ZeroedSize) std::memset(buf.data(), 0, n);
  // The client may write anywhere but in the bytes this read hands it.
  Zeroed = buf.data();
  ZeroedSize = n;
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

std::optional<Failure> DoDownload(const Ctx& round, fetch::Client& client, std::string_view url,
                                  std::int64_t max_bytes, std::chrono::milliseconds per_request,
                                  std::atomic<std::int64_t>& total) {
  ScopedCancel req_ctx(Context::WithTimeout(round, per_request));
  auto req = NewMeasurementRequest("GET", url);
  if (!req) return TransportFailure(req.error(), per_request);
  req->ReceiveBuffer = kDownloadReadSize;
  // Each worker is a flow of its own, even when another one's bytes are already in.
  req->OwnConnection = true;
  std::int64_t own = 0;
  auto res =
      client.Do(req_ctx, *req, [&](const fetch::ResponseHead& head, std::span<const char> b) {
        if (head.Status >= 400) return fetch::Flow::kStop;  // an error answer counts nothing
        auto n = static_cast<std::int64_t>(b.size());
        total.fetch_add(n, std::memory_order_relaxed);
        own += n;
        return own >= max_bytes ? fetch::Flow::kStop : fetch::Flow::kContinue;
      });
  if (!res) return TransportFailure(res.error(), per_request);
  if (res->Status >= 400) return StatusFailure(res->Status);
  // Cut off by a deadline (or the round's end) after bytes arrived: that is how a timed
  // transfer ends, not a failure.
  if (res->BodyError && !(own > 0 && (round->Done() || req_ctx.Get()->Done()))) {
    return TransportFailure(*res->BodyError, per_request);
  }
  return std::nullopt;
}

std::optional<Failure> DoUpload(const Ctx& round, fetch::Client& client, std::string_view url,
                                std::int64_t max_bytes, std::int64_t chunk_bytes,
                                std::chrono::milliseconds per_request,
                                std::atomic<std::int64_t>& total, fetch::TCPCounters* tcp,
                                std::size_t piece_bytes) {
  ScopedCancel req_ctx(Context::WithTimeout(round, per_request));
  const bool chunked = chunk_bytes > 0;
  std::int64_t left = max_bytes;
  // One request, or one per chunk; a chunk's bytes count once its answer is in (or the round
  // ended while it was being sent).
  do {
    const std::int64_t size = chunked ? std::min(chunk_bytes, left) : left;
    ZeroReader zeros{size, /*KeepsZeros=*/true};
    CountingReader source{zeros, total};
    auto req = NewMeasurementRequest("PUT", url);
    if (!req) return TransportFailure(req.error(), per_request);
    // Each request carries a whole upload (resumable-upload draft headers).
    req->SetHeader("Upload-Draft-Interop-Version", "6");
    req->SetHeader("Upload-Complete", "?1");
    req->Body = [&source](std::span<char> buf) { return source.Read(buf); };
    req->SendBuffer = piece_bytes;
    if (chunked) {
      req->ContentLength = size;
    } else {
      req->TCPCounters = tcp;
    }
    auto res = client.Do(req_ctx, *req);  // the answer body is discarded
    const std::int64_t sent = source.Count.load(std::memory_order_relaxed);
    const bool ended = round->Done() || req_ctx.Get()->Done();
    if (!res) {
      if (sent > 0 && ended) return std::nullopt;
      return TransportFailure(res.error(), per_request);
    }
    if (res->Status >= 400) {
      total.fetch_sub(sent, std::memory_order_relaxed);
      return StatusFailure(res->Status);
    }
    if (ended) return std::nullopt;
    left -= sent;
    // A sink that answered before taking the whole chunk has all it will take.
    if (sent < size) return std::nullopt;
  } while (chunked && left > 0);
  return std::nullopt;
}

void RunProgress(const Ctx& round, Clock::time_point start, Clock::duration period,
                 Direction direction, const std::atomic<std::int64_t>& total,
                 const ProgressFn& progress, const platform::TimeSource& time) {
  Clock::time_point next = start + period;
  for (;;) {
    if (time.WaitUntil(round, next)) return;
    std::int64_t bytes = total.load(std::memory_order_relaxed);
    double secs = secondsOf(time.Now() - start);
    if (progress) progress(direction, mbpsOf(bytes, secs), bytes, secs);
    // Like a ticker with a one-slot channel: the ticks that fell during a slow callback
    // collapse into one that is due at once; then the period grid resumes.
    next += period;
    Clock::time_point now = time.Now();
    if (next < now) next += ((now - next) / period) * period;
  }
}

RoundResult FinishRound(Direction direction, std::int64_t threads, std::int64_t total,
                        Clock::duration elapsed, std::int32_t failures) {
  RoundResult r;
  r.Direction = std::string(DirectionName(direction));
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
                        std::string_view url, Direction direction, std::int64_t max_bytes,
                        std::chrono::milliseconds per_request, std::int64_t threads,
                        const ProgressFn& progress, std::int64_t upload_chunk) {
  if (clients.empty()) {
    RoundResult r;
    r.Direction = std::string(DirectionName(direction));
    r.Threads = threads;
    r.Fault = true;
    r.Failures.push_back({0, "no client for the measurement node"});
    return r;
  }
  ScopedCancel round(Context::WithTimeout(ctx, per_request + kRoundGrace));
  std::atomic<std::int64_t> total{0};
  std::atomic<std::int32_t> failures{0};
  FailureLog failed;
  const Clock::time_point start = Clock::now();
  const bool download = direction == Direction::kDownload;
  const auto wanted =
      static_cast<std::size_t>(std::clamp<std::int64_t>(threads, 0, kMaxRoundWorkers));

  // Sized before any worker starts: each writes its own element only.
  std::vector<fetch::TCPCounters> tcp(download ? 0 : wanted);
  const std::size_t piece = internal::UploadPieceSize(wanted);

  auto worker = [&](fetch::Client& client, std::size_t i) {
    std::optional<Failure> failure;
    try {
      failure = download
                    ? internal::DoDownload(round.Get(), client, url, max_bytes, per_request, total)
                    : internal::DoUpload(round.Get(), client, url, max_bytes, upload_chunk,
                                         per_request, total, &tcp[i], piece);
    } catch (const std::exception& e) {
      // Out of memory or the like: this worker failed, the round goes on.
      failure = Failure{0, e.what()};
    }
    if (failure) {
      failures.fetch_add(1, std::memory_order_relaxed);
      failed.Add(std::move(*failure));
    }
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
        failed.Add({0, "could not start a worker"});
        break;
      }
      workers.push_back(std::move(*w));  // within the reserved capacity: cannot throw
    }
  } else {
    failures.fetch_add(1, std::memory_order_relaxed);
    failed.Add({0, "could not start the round"});
  }
  RoundResult r = internal::FinishRound(direction, threads, total.load(), Clock::now() - start,
                                        failures.load());
  r.TCP = std::move(tcp);
  r.Workers = static_cast<std::int64_t>(wanted);
  r.Failures = failed.Take();
  return r;
}

}  // namespace tarnvale::wan
