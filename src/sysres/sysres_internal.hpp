#pragma once
// Internals of the sampler, declared for its tests: the readers of /proc/stat and
// /proc/meminfo and the rate arithmetic.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sysres/sysres.hpp"

namespace tarnvale::sysres::internal {

struct CPUStat {
  CPUTimes Aggregate;
  CoreTimes Cores;
};

// The aggregate and per-core counters of a /proc/stat file; nullopt when the file cannot be
// read or has no usable aggregate line with a non-zero total.
std::optional<CPUStat> ReadCPUStat(const std::string& path);

// total (sum of every value, wrapping at 2^64) and idle (idle + iowait) of a CPU line's value
// fields; nullopt when any field is not an unsigned decimal. Expects at least four fields.
std::optional<CPUTimes> ParseCPUTimes(std::span<const std::string_view> fields);

// The names of `cores` ordered by CoreIndex (stable).
std::vector<std::string> SortedCoreNames(const CoreTimes& cores);

// The number after "cpu"; 0 when the rest is not a decimal integer.
std::int64_t CoreIndex(std::string_view name);

struct MemInfo {
  std::uint64_t TotalKb = 0;
  std::uint64_t AvailableKb = 0;
};

// MemTotal and the available memory (MemAvailable, or MemFree + Buffers + Cached when that is
// absent or 0) of a /proc/meminfo file; zeros when it cannot be read.
MemInfo ReadMemInfo(const std::string& path);

// Busy percent between two samples, with wrapped differences; 0 when nothing moved.
double BusyPercent(CPUTimes before, CPUTimes now);

}  // namespace tarnvale::sysres::internal
