#pragma once
// Internals of a transfer round, declared for its tests and the benchmark driver: the
// workers, the body readers, the progress task and the result arithmetic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/fetch/fetch.hpp"
#include "wan/fault.hpp"
#include "wan/transfer.hpp"

namespace tarnvale::wan::internal {

// One download worker: GET `url`, counting body bytes into `total` until the end of the body or
// `max_bytes` of its own. Returns the failure when the worker failed: no answer, a status of 400
// or more (nothing counted), or a body error unless bytes had arrived and `round` or the
// worker's own deadline had ended.
std::optional<Failure> DoDownload(const platform::Ctx& round, platform::fetch::Client& client,
                                  std::string_view url, std::int64_t max_bytes,
                                  std::chrono::milliseconds per_request,
                                  std::atomic<std::int64_t>& total);

// One upload worker: PUT `url` with `max_bytes` zero bytes, counted into `total` as the client
// takes them: in one request of unannounced length when `chunk_bytes` is 0, else in consecutive
// requests of at most `chunk_bytes` each (length announced, on the pooled connection) until
// `max_bytes` or a deadline. Returns the failure when the worker failed: sending failed while
// nothing was sent or no deadline had ended, or an answer's status is 400 or more (that
// request's bytes are then taken back from `total`). With `tcp` set, a one-request upload runs
// on a connection of its own whose TCP counters are added there. The body goes to the client
// in pieces of `piece_bytes` (0: the client's default).
std::optional<Failure> DoUpload(const platform::Ctx& round, platform::fetch::Client& client,
                                std::string_view url, std::int64_t max_bytes,
                                std::int64_t chunk_bytes, std::chrono::milliseconds per_request,
                                std::atomic<std::int64_t>& total,
                                platform::fetch::TCPCounters* tcp = nullptr,
                                std::size_t piece_bytes = 0);

// The size of the pieces an upload worker hands to the client when `workers` upload at once:
// 512 KiB, less when more than eight share the budget of the round's send buffers, never less
// than 64 KiB.
std::size_t UploadPieceSize(std::size_t workers);

// Zero bytes, `remaining` of them. Read returns 0 at the end.
// With `KeepsZeros` the caller promises that the bytes a read delivered stay as they are until
// the next read of the same request: a read given the same buffer and no more of it than the
// last one then writes nothing. The fetch client keeps that promise (it hands its one send
// buffer to every read and puts its framing only outside the part it hands out), and filling
// that buffer anew would cost a pass over every byte sent. One reader per request: a buffer of
// an ended request may come back at the same address holding other bytes.
struct ZeroReader {
  std::int64_t Remaining = 0;
  bool KeepsZeros = false;
  // The part of a buffer the last read delivered.
  const char* Zeroed = nullptr;
  std::size_t ZeroedSize = 0;
  platform::Result<std::size_t> Read(std::span<char> buf);
};

// Passes reads of `r` through, counting what they deliver into `count` and `shared`.
struct CountingReader {
  ZeroReader& R;
  std::atomic<std::int64_t>& Shared;
  std::atomic<std::int64_t> Count{0};
  platform::Result<std::size_t> Read(std::span<char> buf);
};

// Calls `progress` every `period` after `start` with the rate of `total` so far, until `round`
// ends. Ticks are not queued: after a slow call at most one further call follows at once.
void RunProgress(const platform::Ctx& round, platform::Clock::time_point start,
                 platform::Clock::duration period, Direction direction,
                 const std::atomic<std::int64_t>& total, const ProgressFn& progress,
                 const platform::TimeSource& time = platform::SteadyTime());

// The result of a round from its counters: Mbps rounded half away from zero to one decimal
// (an elapsed time of zero counts as one second), DurationMs truncated; faulted when any worker
// failed.
RoundResult FinishRound(Direction direction, std::int64_t threads, std::int64_t total,
                        platform::Clock::duration elapsed, std::int32_t failures);

}  // namespace tarnvale::wan::internal
