#include "platform/timefmt/timefmt.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace tarnvale::platform::timefmt {

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  // Whole seconds by flooring, so a time just before an epoch second never rounds up into it.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return "";

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  // Offsets are written to the minute; seconds of historical (LMT) offsets are dropped.
  long minutes = tm.tm_gmtoff / 60;
  if (minutes == 0) {
    out += 'Z';
    return out;
  }
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string NowRfc3339() { return Rfc3339Local(std::chrono::system_clock::now()); }

namespace {

// Appends `v` / 10^prec with `prec` decimals, trailing zeros (and a bare point) dropped.
void appendScaled(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  std::uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string Duration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Unsigned magnitude: the most negative count has no positive counterpart.
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  if (ns < 0) {
    out += '-';
    u = ~u + 1;
  }
  constexpr std::uint64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs;
  if (u < kUs) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < kMs) {
    appendScaled(out, u, 3);
    out += "\u00b5s";
  } else if (u < kS) {
    appendScaled(out, u, 6);
    out += "ms";
  } else {
    const std::uint64_t hours = u / (3600 * kS);
    const std::uint64_t minutes = (u / (60 * kS)) % 60;
    const std::uint64_t rest = u % (60 * kS);
    if (hours > 0) {
      out += std::to_string(hours);
      out += 'h';
    }
    if (hours > 0 || minutes > 0) {
      out += std::to_string(minutes);
      out += 'm';
    }
    appendScaled(out, rest, 9);
    out += 's';
  }
  return out;
}

}  // namespace tarnvale::platform::timefmt
