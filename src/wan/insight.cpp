/*
 * Samples the router while a transfer round runs and reduces the samples to the figures of an
 * Insight. RoundWatch takes a CPU reference and a first counter read when it is made, adds a
 * sample of both on a Tick, and reads the counter a last time in Finish. Finish then passes the
 * collected samples to the free functions above it, which keep no state and can be run on recorded
 * data. A figure that cannot be measured stays null instead of becoming 0. The budget functions
 * and EgressInterface stand apart from this path and work from their arguments.
 */
#include "wan/insight.hpp"

#include <algorithm>
#include <cmath>

#include "platform/netif/netif.hpp"
#include "platform/text/text.hpp"
#include "wan/dialer.hpp"
#include "wan/latency.hpp"
#include "wan/transfer.hpp"

namespace tarnvale::wan {
namespace {

using platform::Clock;

constexpr double kBoundCorePct = 90;
// The share of an interface's bytes a round's payload stands for: the headers of TCP, IP and
// the link add about this much on full-sized segments.
constexpr double kHeaderFactor = 1.05;

double round1(double v) { return std::round(v * 10) / 10; }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

CPUSummary SummarizeCPU(std::span<const CPUSample> samples) {
  CPUSummary s;
  if (samples.empty()) return s;
  double total = 0, busiest = 0;
  std::size_t bound = 0;
  for (const auto& c : samples) {
    total += c.TotalPct;
    busiest += c.BusiestCorePct;
    // Exactly 90 counts. With 6 such samples of 10 the round is bound (60 >= 60); with 5 of 9 it
    // is not (50 < 54).
    if (c.BusiestCorePct >= kBoundCorePct) ++bound;
  }
  const auto n = static_cast<double>(samples.size());
  s.CPUPct = round1(total / n);
  s.BusiestCorePct = round1(busiest / n);
  // At least 60 %, in integers so no rounding can move the edge.
  s.CPUBound = bound * 10 >= samples.size() * 6;
  return s;
}

std::optional<double> CounterMbps(std::span<const CounterRead> reads) {
  if (reads.size() < 2) return std::nullopt;
  const double secs = reads.back().Secs - reads.front().Secs;
  // Guards the division below, and written this way it also turns away a NaN.
  if (!(secs > 0)) return std::nullopt;
  std::uint64_t bytes = 0;
  for (std::size_t i = 1; i < reads.size(); ++i) {
    // The counters are unsigned, so subtracting across a fall would wrap to a huge number. Reads
    // of 100, 500, 20 and 80 add 400 and 60, which makes 460 bytes.
    if (reads[i].Bytes > reads[i - 1].Bytes) bytes += reads[i].Bytes - reads[i - 1].Bytes;
  }
  // 12,500,000 bytes in one second give 100.0.
  return round1(static_cast<double>(bytes) * 8 / 1e6 / secs);
}

std::optional<double> OtherMbps(std::optional<double> iface_mbps, double round_mbps) {
  if (!iface_mbps) return std::nullopt;
  // An interface at 100 with a round at 90 leaves 100 - 94.5 = 5.5. The floor covers a round whose
  // estimate exceeds what the interface counted.
  return std::max(0.0, round1(*iface_mbps - round_mbps * kHeaderFactor));
}

std::optional<double> RetransPct(std::span<const platform::fetch::TCPCounters> sockets) {
  platform::fetch::TCPCounters sum;
  for (const auto& s : sockets) sum += s;
  if (sum.SegsOut <= 0) return std::nullopt;
  // The counters are summed before dividing, so busy sockets weigh more than idle ones. 3 of 2000
  // segments give 0.15.
  return RoundHundredths(static_cast<double>(sum.Retrans) * 100 / static_cast<double>(sum.SegsOut));
}

std::int64_t RoundBudget(std::int64_t budget, std::int64_t rounds) {
  if (budget <= 0 || rounds <= 0) return 0;
  // The division drops the remainder, so the shares together never exceed the budget: 10 over 3
  // rounds is 3 each.
  return budget / rounds;
}

std::int64_t WorkerByteCap(std::int64_t max_bytes, std::int64_t round_budget,
                           std::int64_t threads) {
  if (round_budget <= 0) return max_bytes;
  // The lower bound makes a thread count of 0 or less divide by one; the upper one keeps the
  // shares from being split over workers that do not run.
  const std::int64_t workers = std::clamp<std::int64_t>(threads, 1, kMaxRoundWorkers);
  return std::min(max_bytes, round_budget / workers);
}

std::string EgressInterface(const Dialer& dialer, std::string_view first_pin) {
  // The clients leave from the bound interface's address only when it has one.
  if (dialer.LocalAddress) return dialer.Interface;
  auto pin = platform::netif::ParseAddr(first_pin);
  if (!pin) return "";
  // Unmapping makes an IPv4-mapped pin get looked up as plain IPv4. A failed lookup and one that
  // finds no interface both end as "".
  auto out = platform::netif::RouteInterface(pin->Unmap(), dialer.Mark);
  if (!out || !*out) return "";
  return **out;
}

CPUSample SampleOf(const CPUReading& r) {
  // Both fields start as the total, and listed cores then replace the second.
  CPUSample s{r.TotalPct, r.TotalPct};
  if (!r.CorePct.empty()) s.BusiestCorePct = *std::max_element(r.CorePct.begin(), r.CorePct.end());
  return s;
}

RoundWatch::RoundWatch(Direction direction, std::string iface, std::int64_t budget_bytes,
                       CPUSource cpu)
    : phase_(DirectionName(direction)),
      iface_(std::move(iface)),
      download_(direction == Direction::kDownload),
      budget_bytes_(budget_bytes),
      start_(Clock::now()),
      cpu_(std::move(cpu)) {
  if (cpu_) cpu_();  // the reference the first tick is measured against
  // Needs start_, iface_ and download_, which the initialiser list has set by now.
  readCounter();
}

void RoundWatch::readCounter() {
  if (iface_.empty()) return;
  auto bytes = platform::netif::ReadLinkBytes(iface_);
  // A failed read leaves no entry, and the rise to the next good read spans the gap.
  if (!bytes) return;
  counter_reads_.push_back({secondsSince(start_), download_ ? bytes->Rx : bytes->Tx});
}

void RoundWatch::Tick() {
  if (cpu_) {
    // A failed reading adds no sample, so it does not pull the means towards 0.
    if (auto r = cpu_()) cpu_samples_.push_back(SampleOf(*r));
  }
  readCounter();
}

Insight RoundWatch::Finish(double round_mbps, std::span<const platform::fetch::TCPCounters> tcp,
                           bool measured) {
  // Catches the bytes moved since the last tick. With the constructor's read it also allows a rate
  // for a round too short to have ticked.
  readCounter();
  Insight in;
  in.Phase = phase_;
  CPUSummary cpu = SummarizeCPU(cpu_samples_);
  in.CPUPct = cpu.CPUPct;
  in.BusiestCorePct = cpu.BusiestCorePct;
  in.CPUBound = cpu.CPUBound;
  in.Iface = iface_;
  in.IfaceMbps = CounterMbps(counter_reads_);
  if (measured) in.OtherMbps = OtherMbps(in.IfaceMbps, round_mbps);
  if (!download_) in.RetransPct = RetransPct(tcp);
  in.BudgetBytes = budget_bytes_;
  return in;
}

}  // namespace tarnvale::wan
