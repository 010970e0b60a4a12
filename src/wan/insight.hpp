#pragma once
// Router-side insight into a transfer round, for telling a slow line from a busy router or a
// shared line: the router's CPU, the traffic on the interface the round leaves through, and
// an upload's TCP retransmissions. Also the byte budget that caps what a test may move.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/context.hpp"
#include "platform/fetch/fetch.hpp"
#include "platform/json/json.hpp"
#include "platform/netif/netif.hpp"
#include "wan/dialer.hpp"
#include "wan/direction.hpp"

namespace tarnvale::wan {

// Payload of the "insight" event, told after each round's "responsiveness". Unknown figures
// are null.
struct Insight {
  std::string Phase;
  std::optional<double> CPUPct;          // mean busy % of all cores, one decimal
  std::optional<double> BusiestCorePct;  // mean over samples of the busiest core's busy %
  bool CPUBound = false;
  std::string Iface;                 // "" when unknown
  std::optional<double> IfaceMbps;   // the interface's rate in the round's direction
  std::optional<double> OtherMbps;   // what the round does not explain of it
  std::optional<double> RetransPct;  // uploads only: retransmitted of sent segments, 2 decimals
  std::int64_t BudgetBytes = 0;      // the round's share of the budget; 0: none

  static constexpr auto kJSONFields = std::tuple{
      platform::json::F("phase", &Insight::Phase),
      platform::json::F("cpu_pct", &Insight::CPUPct),
      platform::json::F("busiest_core_pct", &Insight::BusiestCorePct),
      platform::json::F("cpu_bound", &Insight::CPUBound),
      platform::json::F("iface", &Insight::Iface),
      platform::json::F("iface_mbps", &Insight::IfaceMbps),
      platform::json::F("other_mbps", &Insight::OtherMbps),
      platform::json::F("retrans_pct", &Insight::RetransPct),
      platform::json::F("budget_bytes", &Insight::BudgetBytes),
  };
};

// --- The rules, over recorded samples ---------------------------------------------------------

// One CPU sample of a round: busy % of all cores together and of the busiest one.
struct CPUSample {
  double TotalPct = 0;
  double BusiestCorePct = 0;
};

struct CPUSummary {
  std::optional<double> CPUPct;          // null without samples
  std::optional<double> BusiestCorePct;  // null without samples
  bool CPUBound = false;
};

// Means rounded half away from zero to one decimal; bound when the busiest core was at 90 % or
// more on at least 60 % of the samples (never without samples).
CPUSummary SummarizeCPU(std::span<const CPUSample> samples);

// The rate of a byte counter read at times `secs` (seconds from any origin, ascending): the
// sum of its rises (a counter that went back, as after the interface was re-created, adds
// nothing for that step) over the time from the first read to the last, in 10^6 bits per
// second rounded to one decimal. Null with fewer than two reads or no time between them.
struct CounterRead {
  double Secs = 0;
  std::uint64_t Bytes = 0;
};
std::optional<double> CounterMbps(std::span<const CounterRead> reads);

// iface_mbps − round_mbps × 1.05 (the round's bytes are payload; the interface also counts
// the headers of TCP, IP and the link), never below 0, one decimal; null when iface_mbps is.
std::optional<double> OtherMbps(std::optional<double> iface_mbps, double round_mbps);

// Retransmitted ÷ sent segments × 100 over all sockets, two decimals; null when nothing was
// sent.
std::optional<double> RetransPct(std::span<const platform::fetch::TCPCounters> sockets);

// --- The budget -------------------------------------------------------------------------------

// The share of `budget` bytes of each of `rounds` enabled rounds; 0 (none) without a budget
// or rounds.
std::int64_t RoundBudget(std::int64_t budget, std::int64_t rounds);

// The byte cap of each worker of a round of `threads` workers: `max_bytes`, or the round's
// budget split over the workers that run (1 to kMaxRoundWorkers) when that is smaller.
std::int64_t WorkerByteCap(std::int64_t max_bytes, std::int64_t round_budget, std::int64_t threads);

// --- Sampling a round -------------------------------------------------------------------------

// One reading of the router's CPU: the busy % of all cores together and of each core, since the
// previous reading of the same source.
struct CPUReading {
  double TotalPct = 0;
  std::vector<double> CorePct;
};

// Reads the CPU once per call, each against the call before; nullopt when it cannot be read.
// The first call only sets the reference. Whoever runs the test supplies it (the service
// measures with the sampler of its system endpoint).
using CPUSource = std::function<std::optional<CPUReading>()>;

// The sample of one reading: the busiest core, or the total when no core was listed.
CPUSample SampleOf(const CPUReading& r);

// The interface a test's traffic leaves through: the dialer's interface when the clients are
// bound to it, else the one the kernel routes `first_pin` (an address; "" when the clients are
// not pinned) through for sockets with the dialer's mark, else "". Asks the kernel once.
std::string EgressInterface(const Dialer& dialer, std::string_view first_pin);

// Watches one round: made right before the round starts, Tick on each of its progress ticks
// (from the round's progress task), Finish once the round has returned. Not for concurrent
// use; the round's start and end order the calls.
class RoundWatch {
 public:
  // `iface` "" watches no interface; a download counts the received bytes, an upload the sent
  // ones. `cpu` (may be empty: no CPU figures) is the round's own, read now for its reference.
  RoundWatch(Direction direction, std::string iface, std::int64_t budget_bytes, CPUSource cpu);
  RoundWatch(const RoundWatch&) = delete;
  RoundWatch& operator=(const RoundWatch&) = delete;

  void Tick();

  // The round's insight from the samples, its rate and, for an upload, the counters of its
  // workers' connections (ignored for a download). A round that faulted or moved nothing
  // (`measured` false) has no other traffic: all of the interface's may have been its own.
  Insight Finish(double round_mbps, std::span<const platform::fetch::TCPCounters> tcp,
                 bool measured = true);

 private:
  void readCounter();

  const std::string phase_;
  const std::string iface_;
  const bool download_;
  const std::int64_t budget_bytes_;
  const platform::Clock::time_point start_;
  const CPUSource cpu_;
  std::vector<CPUSample> cpu_samples_;
  std::vector<CounterRead> counter_reads_;
};

}  // namespace tarnvale::wan
