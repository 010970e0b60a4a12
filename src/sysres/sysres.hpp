#pragma once
// CPU and memory snapshot of the router, read from the kernel's process file system.
//
// CPU load is a rate: each Read compares the cumulative counters of /proc/stat with those of
// the previous successful read. That reference lives in a Sampler (the server keeps one for
// /api/system) and is guarded by the sampler's lock; the files are read outside it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace tarnvale::sysres {

// Busy share of one core since the previous read, percent with one decimal.
struct CPUCorePercent {
  std::string Name;  // the kernel's name, such as cpu0
  double Percent = 0;

  static constexpr auto kJSONFields =
      std::tuple{platform::json::F("name", &CPUCorePercent::Name),
                 platform::json::F("percent", &CPUCorePercent::Percent)};
};

struct Snapshot {
  double CPUPercent = 0;
  // nullopt (null on the wire) when /proc/stat had no usable aggregate line; an empty list
  // when it had one but no usable core lines.
  std::optional<std::vector<sysres::CPUCorePercent>> CPUCorePercent;
  std::uint64_t MemTotalKB = 0;
  std::uint64_t MemAvailableKB = 0;
  std::uint64_t MemUsedKB = 0;
  double MemUsedPercent = 0;

  static constexpr auto kJSONFields =
      std::tuple{platform::json::F("cpu_percent", &Snapshot::CPUPercent),
                 platform::json::F("cpu_core_percent", &Snapshot::CPUCorePercent),
                 platform::json::F("mem_total_kb", &Snapshot::MemTotalKB),
                 platform::json::F("mem_available_kb", &Snapshot::MemAvailableKB),
                 platform::json::F("mem_used_kb", &Snapshot::MemUsedKB),
                 platform::json::F("mem_used_percent", &Snapshot::MemUsedPercent)};
};

// The files a sampler reads; tests point them at fixtures.
struct Paths {
  std::string Stat = "/proc/stat";
  std::string Meminfo = "/proc/meminfo";
};

// Counters of one CPU line, in clock ticks.
struct CPUTimes {
  std::uint64_t Total = 0;
  std::uint64_t Idle = 0;
};

using CoreTimes = std::map<std::string, CPUTimes>;

class Sampler {
 public:
  explicit Sampler(Paths paths = {}) : paths_(std::move(paths)) {}
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // One snapshot; never fails (what cannot be read shows as zeros and a null core list).
  // Thread-safe: concurrent calls each measure against whichever read took the lock last.
  Snapshot Read();

  // The core list and the aggregate busy percent; advances the reference on success.
  std::pair<std::optional<std::vector<sysres::CPUCorePercent>>, double> ReadCPUPercent();

 private:
  const Paths paths_;
  std::mutex mu_;
  bool baseline_ = false;                // guarded by mu_
  std::uint64_t prev_total_ = 0;         // guarded by mu_
  std::uint64_t prev_idle_ = 0;          // guarded by mu_
  std::optional<CoreTimes> prev_cores_;  // guarded by mu_; entries are never removed
};

}  // namespace tarnvale::sysres
