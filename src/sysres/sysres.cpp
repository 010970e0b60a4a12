/*
 * Turns cumulative CPU counters and memory figures, read from text files laid out like Linux's
 * /proc/stat and /proc/meminfo, into percentages rounded to tenths. A CPU percentage is the change
 * between two readings, so each Sampler keeps the counters of its last successful reading under a
 * mutex, and its first one can only report zeros. Read goes through ReadCPUPercent, so a call to
 * either moves the same reference and starts a new interval for the next caller. Memory needs no
 * earlier reading. The parsers in internal hold no state, and a file that can't be read yields an
 * empty result, not an error.
 */
#include "sysres/sysres.hpp"

#include <cmath>
#include <functional>

#include "platform/file/file.hpp"
#include "platform/text/text.hpp"
#include "sysres/sysres_internal.hpp"

namespace tarnvale::sysres {
namespace {

using platform::text::ParseInt;

// The longest line the readers take, terminator included; a longer one ends the reading.
constexpr std::size_t kMaxLine = 64 * 1024;

// Calls fn for each line ("\n" ends a line, a "\r" before it is dropped) until a line that does
// not fit in kMaxLine, which ends the reading.
void forEachLine(std::string_view text, const std::function<void(std::string_view)>& fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line;
    if (nl == std::string_view::npos) {
      // An unterminated last line has the same limit as the others: at most 65535 bytes of
      // content, since the terminator would take the last one.
      if (text.size() >= kMaxLine) return;
      line = text;
      text = {};
    } else {
      if (nl + 1 > kMaxLine) return;
      line = text.substr(0, nl);
      text.remove_prefix(nl + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isAsciiSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isAsciiSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool isCPUName(std::string_view name) {
  // The bare "cpu" passes too, as the loop then has no characters to check; "cpu12" passes and
  // "cpufreq" does not.
  if (!name.starts_with("cpu")) return false;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The integer part of v * 10 + 0.5, over ten: halves round up; negatives give 0.
double roundTenthsHalfUp(double v) {
  // Written as a negated comparison so that NaN gives 0 as well.
  if (!(v >= 0)) return 0;
  return std::trunc(v * 10 + 0.5) / 10;
}

}  // namespace

namespace internal {

double BusyPercent(CPUTimes before, CPUTimes now) {
  std::uint64_t dt = now.Total - before.Total;
  std::uint64_t di = now.Idle - before.Idle;
  // Also avoids a division by zero when no time has passed. The counters are unsigned, so an idle
  // count that fell while the total rose wraps to a huge di and gives 0. Example: total 1000 to
  // 1200 and idle 800 to 950 make dt 200 and di 150, so 25.0.
  if (dt == 0 || di > dt) return 0;
  return roundTenthsHalfUp(100.0 * static_cast<double>(dt - di) / static_cast<double>(dt));
}

// Takes the numbers after the name on a CPU line; one that doesn't parse rejects the whole line.
// Idle time is the fourth value (idle) plus the fifth (iowait) when present: 10 0 20 60 10 gives a
// total of 100 and an idle of 70.
std::optional<CPUTimes> ParseCPUTimes(std::span<const std::string_view> values) {
  CPUTimes t;
  std::uint64_t v[5] = {};
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto n = ParseInt<std::uint64_t>(values[i]);
    if (!n) return std::nullopt;
    t.Total += *n;
    if (i < 5) v[i] = *n;
  }
  t.Idle = v[3];
  if (values.size() > 4) t.Idle += v[4];
  return t;
}

std::optional<CPUStat> ReadCPUStat(const std::string& path) {
  // A file that cannot be read gives nothing, whatever the reason.
  auto text = platform::file::ReadRegular(path).value_or(std::nullopt);
  if (!text) return std::nullopt;
  CPUStat st;
  forEachLine(*text, [&](std::string_view line) {
    if (!line.starts_with("cpu")) return;
    auto f = fields(line);
    // A name and at least four numbers are required, so the idle column is always there.
    if (f.size() < 5 || !isCPUName(f[0])) return;
    auto t = ParseCPUTimes(std::span(f).subspan(1));
    if (!t) return;
    if (f[0].size() == 3) {
      st.Aggregate = *t;
    } else {
      st.Cores[std::string(f[0])] = *t;
    }
  });
  // A zero total means that no usable aggregate line was found, and without it the reading is
  // worthless even if cores were parsed.
  if (st.Aggregate.Total == 0) return std::nullopt;
  return st;
}

std::int64_t CoreIndex(std::string_view name) {
  if (name.starts_with("cpu")) name.remove_prefix(3);
  return ParseInt(name).value_or(0);
}

std::vector<std::string> SortedCoreNames(const CoreTimes& cores) {
  std::vector<std::string> names;
  names.reserve(cores.size());
  for (const auto& [name, t] : cores) names.push_back(name);
  // Insertion sort: a name moves before its neighbour only when its number is strictly smaller.
  for (std::size_t i = 1; i < names.size(); ++i) {
    // Comparing numbers puts cpu10 after cpu2, where text order would put it before.
    for (std::size_t j = i; j > 0 && CoreIndex(names[j]) < CoreIndex(names[j - 1]); --j) {
      std::swap(names[j], names[j - 1]);
    }
  }
  return names;
}

MemInfo ReadMemInfo(const std::string& path) {
  auto text = platform::file::ReadRegular(path).value_or(std::nullopt);
  if (!text) return {};
  std::uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0;
  forEachLine(*text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 2) return;
    std::uint64_t v = ParseInt<std::uint64_t>(f[1]).value_or(0);
    std::string_view key = f[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    if (key == "MemTotal") {
      total = v;
    } else if (key == "MemAvailable") {
      available = v;
    } else if (key == "MemFree") {
      free = v;
    } else if (key == "Buffers") {
      buffers = v;
    } else if (key == "Cached") {
      cached = v;
    }
  });
  // Older kernels have no MemAvailable line, so free, buffers and cached memory together stand in
  // for it.
  if (available == 0) available = free + buffers + cached;
  return {total, available};
}

}  // namespace internal

std::pair<std::optional<std::vector<CPUCorePercent>>, double> Sampler::ReadCPUPercent() {
  auto st = internal::ReadCPUStat(paths_.Stat);
  if (!st) return {std::nullopt, 0.0};

  std::vector<CPUCorePercent> list;
  list.reserve(st->Cores.size());
  std::lock_guard lock(mu_);
  if (!prev_cores_) prev_cores_.emplace();
  // The first successful reading only stores the reference; a failed one returned earlier and left
  // the state untouched.
  if (!baseline_) {
    prev_total_ = st->Aggregate.Total;
    prev_idle_ = st->Aggregate.Idle;
    for (const auto& [name, t] : st->Cores) (*prev_cores_)[name] = t;
    baseline_ = true;
    for (auto& name : internal::SortedCoreNames(st->Cores)) list.push_back({std::move(name), 0.0});
    return {std::move(list), 0.0};
  }
  double total = internal::BusyPercent({prev_total_, prev_idle_}, st->Aggregate);
  prev_total_ = st->Aggregate.Total;
  prev_idle_ = st->Aggregate.Idle;
  for (auto& name : internal::SortedCoreNames(st->Cores)) {
    const CPUTimes& now = st->Cores.at(name);
    double pct = 0;
    if (auto it = prev_cores_->find(name); it != prev_cores_->end()) {
      pct = internal::BusyPercent(it->second, now);
      it->second = now;
    } else {
      // A core first seen after the baseline has nothing to compare with: it shows 0 now and a
      // real rate from the next call.
      prev_cores_->emplace(name, now);
    }
    // The name is moved out last because the lookups above still need it.
    list.push_back({std::move(name), pct});
  }
  return {std::move(list), total};
}

Snapshot Sampler::Read() {
  Snapshot s;
  auto [cores, total] = ReadCPUPercent();
  s.CPUPercent = total;
  s.CPUCorePercent = std::move(cores);
  internal::MemInfo m = internal::ReadMemInfo(paths_.Meminfo);
  s.MemTotalKB = m.TotalKb;
  s.MemAvailableKB = m.AvailableKb;
  // Keeps the unsigned subtraction from wrapping and the divisor above zero; otherwise the used
  // figures keep their defaults. With 8000 total and 6000 available, 2000 is used, or 25.0
  // percent.
  if (m.AvailableKb < m.TotalKb) {
    s.MemUsedKB = m.TotalKb - m.AvailableKb;
    s.MemUsedPercent = roundTenthsHalfUp(100.0 * static_cast<double>(s.MemUsedKB) /
                                         static_cast<double>(m.TotalKb));
  }
  return s;
}

}  // namespace tarnvale::sysres
