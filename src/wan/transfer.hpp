#pragma once
// Transfer rounds: one download or upload measurement over parallel workers, with a running
// rate reported while it runs.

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
#include "wan/direction.hpp"
#include "wan/fault.hpp"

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
  std::vector<platform::fetch::TCPCounters> TCP;
  // The workers the round ran (or tried to start), and the failures among them in the order
  // they happened; not part of the JSON form either.
  std::int64_t Workers = 0;
  std::vector<Failure> Failures;

  static constexpr auto kJSONFields =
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
    std::function<void(Direction direction, double mbps, std::int64_t bytes, double secs)>;

// Runs `threads` workers at once (none below 1, at most 256); worker i uses
// clients[i % clients.size()]. Each worker moves at most about `max_bytes` within `per_request`;
// the round itself ends at the latest `per_request` + 2 s after its start, or when `ctx` ends.
// `progress` (may be empty) is called every 500 ms from a task of the round, never after the
// return. Never fails: failures set Fault, a task that cannot be started included (no further
// worker is then started; without the progress task none is). An empty client list returns at once
// with Fault set and BytesStr empty. The result's Threads is `threads` as given. The clients stay
// open. Each upload worker runs on a connection of its own, whose TCP counters the result's TCP
// holds. With `upload_chunk` above 0, each upload worker sends consecutive requests of at most
// that many bytes instead of one (see internal::DoUpload), on the pooled connections of its
// client (one client per worker keeps them on one connection); their TCP counters are then
// unknown.
RoundResult RunTransfer(const platform::Ctx& ctx,
                        std::span<const platform::fetch::ClientPtr> clients, std::string_view url,
                        Direction direction, std::int64_t max_bytes,
                        std::chrono::milliseconds per_request, std::int64_t threads,
                        const ProgressFn& progress, std::int64_t upload_chunk = 0);

}  // namespace tarnvale::wan
