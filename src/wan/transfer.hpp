#pragma once
// Transfer rounds: one download or upload measurement over parallel workers, with a running
// rate reported while it runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/context.hpp"
#include "platform/fetch/fetch.hpp"
#include "platform/json/json.hpp"

namespace tarnvale::wan {

// More parallel flows than this measure nothing more on any uplink, and each is a thread.
inline constexpr std::int64_t kMaxRoundWorkers = 256;

struct RoundResult {
  std::string Direction;
  std::int64_t Threads = 0;  // the count asked for, whatever number of workers ran
  double Mbps = 0;           // 10^6 bits per second, one decimal
  std::int64_t TotalBytes = 0;
  std::string BytesStr;
  std::int64_t DurationMs = 0;
  bool Fault = false;
  // Uploads: the counters of each worker's connections, in worker order (workers that never
  // started count zeros). Not part of the JSON form, which is specified.
  std::vector<platform::fetch::TcpCounters> Tcp;

  static constexpr auto kJsonFields =
      std::tuple{platform::json::F("direction", &RoundResult::Direction),
                 platform::json::F("threads", &RoundResult::Threads),
                 platform::json::F("mbps", &RoundResult::Mbps),
                 platform::json::F("total_bytes", &RoundResult::TotalBytes),
                 platform::json::F("bytes_str", &RoundResult::BytesStr),
                 platform::json::F("duration_ms", &RoundResult::DurationMs),
                 platform::json::F("fault", &RoundResult::Fault)};
};

// Progress of a running round: direction, rate in Mbps (not rounded), bytes so far, seconds
// since the start.
using ProgressFn =
    std::function<void(std::string_view direction, double mbps, std::int64_t bytes, double secs)>;

// Runs `threads` workers at once (none below 1, at most 256); worker i uses
// clients[i % clients.size()]. A direction of exactly "download" downloads, anything else
// uploads. Each worker moves at most about `max_bytes` within `per_request`; the round itself
// ends at the latest `per_request` + 2 s after its start, or when `ctx` ends. `progress` (may
// be empty) is called every 500 ms from a task of the round, never after the return. Never
// fails: failures set Fault, a task that cannot be started included (no further worker is then
// started; without the progress task none is). An empty client list returns at once with Fault
// set and BytesStr empty. The result's Threads is `threads` as given. The clients stay open.
// Each upload worker runs on a connection of its own, whose TCP counters the result's Tcp
// holds.
RoundResult runTransfer(const platform::Ctx& ctx,
                        std::span<const platform::fetch::ClientPtr> clients, std::string_view url,
                        std::string_view direction, std::int64_t max_bytes,
                        std::chrono::milliseconds per_request, std::int64_t threads,
                        const ProgressFn& progress);

// One download worker: GET `url`, counting body bytes into `total` until the end of the body or
// `max_bytes` of its own. Returns true when the worker failed: no answer, a status of 400 or
// more (nothing counted), or a body error unless bytes had arrived and `round` or the
// worker's own deadline had ended.
bool doDownload(const platform::Ctx& round, platform::fetch::Client& client, std::string_view url,
                std::int64_t max_bytes, std::chrono::milliseconds per_request,
                std::atomic<std::int64_t>& total);

// One upload worker: PUT `url` with `max_bytes` zero bytes of unannounced length, counted into
// `total` as the client takes them. Returns true when the worker failed: sending failed while
// nothing was sent or no deadline had ended, or the answer's status is 400 or more (its bytes
// are then taken back from `total`). With `tcp` set, the upload runs on a connection of its
// own whose TCP counters are added there.
bool doUpload(const platform::Ctx& round, platform::fetch::Client& client, std::string_view url,
              std::int64_t max_bytes, std::chrono::milliseconds per_request,
              std::atomic<std::int64_t>& total, platform::fetch::TcpCounters* tcp = nullptr);

// Zero bytes, `remaining` of them. Read returns 0 at the end.
struct zeroReader {
  std::int64_t remaining = 0;
  platform::Result<std::size_t> Read(std::span<char> buf);
};

// Passes reads of `r` through, counting what they deliver into `count` and `shared`.
struct countingReader {
  zeroReader& r;
  std::atomic<std::int64_t>& shared;
  std::atomic<std::int64_t> count{0};
  platform::Result<std::size_t> Read(std::span<char> buf);
};

// --- The round's pieces, exposed for tests -------------------------------------------------

// Calls `progress` every `period` after `start` with the rate of `total` so far, until `round`
// ends. Ticks are not queued: after a slow call at most one further call follows at once.
void runProgress(const platform::Ctx& round, platform::Clock::time_point start,
                 platform::Clock::duration period, std::string_view direction,
                 const std::atomic<std::int64_t>& total, const ProgressFn& progress);

// The result of a round from its counters: Mbps rounded half away from zero to one decimal
// (an elapsed time of zero counts as one second), DurationMs truncated.
RoundResult finishRound(std::string_view direction, std::int64_t threads, std::int64_t total,
                        platform::Clock::duration elapsed, std::int32_t failures);

}  // namespace tarnvale::wan
