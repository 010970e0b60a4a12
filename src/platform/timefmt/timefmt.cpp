#include "platform/timefmt/timefmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/text/text.hpp"

namespace tarnvale::platform::timefmt {

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  // Whole seconds by flooring, so a time just before an epoch second never rounds up into it.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  // The conversion fails when the year doesn't fit tm_year; the caller then gets an empty string.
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
  // The sign is split off first, because division and remainder would each carry a minus. An
  // offset of -210 minutes becomes "-03:30".
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

namespace {

// The text of the current second, made by `format` when the second changes: replies name the
// time, within a second it is the same, and the conversions take the C library's time-zone
// lock, which the event loops would contend for. Each caller keeps one per thread.
struct SecondText {
  std::time_t Second = -1;
  std::string Text;
};

template <class Format>
const std::string& textOfNow(SecondText& cached, Format format) {
  const auto now = std::chrono::system_clock::now();
  const auto second = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
  if (second != cached.Second) {
    cached.Text = format(now);
    cached.Second = second;
  }
  return cached.Text;
}

}  // namespace

std::string NowRfc3339() {
  // The zone is read at the first conversion and stays (only an explicit tzset reads it again).
  thread_local SecondText cached;
  return textOfNow(cached, Rfc3339Local);
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t tt = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm g{};
  if (gmtime_r(&tt, &g) == nullptr) return "";
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              kDays[g.tm_wday % 7], g.tm_mday, kMonths[g.tm_mon % 12],
                              g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return std::string(buf, static_cast<std::size_t>(n));
}

const std::string& NowHttpDate() {
  thread_local SecondText cached;
  return textOfNow(cached, HttpDate);
}

// Walks the text once with the cursor i, which both helpers below share and advance only on
// success. The order of the calls is therefore the grammar itself.
std::optional<double> ParseRfc3339(std::string_view s) {
  std::size_t i = 0;
  // Reads exactly n digits.
  auto num = [&](std::size_t n) -> std::optional<int> {
    if (i + n > s.size()) return std::nullopt;
    // Parsing as unsigned refuses a sign, and the default rules refuse blanks, so "+1" can't pass
    // as a two-digit field.
    const auto v = text::ParseInt<unsigned>(s.substr(i, n));
    if (!v) return std::nullopt;
    i += n;
    return static_cast<int>(*v);
  };
  // Takes one character out of a set. A miss leaves the cursor in place, which the optional
  // fraction and the choice between 'Z' and a numeric offset depend on.
  auto lit = [&](std::string_view any_of) {
    if (i >= s.size() || any_of.find(s[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  };
  auto year = num(4);
  if (!year || !lit("-")) return std::nullopt;
  auto month = num(2);
  if (!month || !lit("-")) return std::nullopt;
  auto day = num(2);
  if (!day || !lit("Tt")) return std::nullopt;
  auto hour = num(2);
  if (!hour || !lit(":")) return std::nullopt;
  auto minute = num(2);
  if (!minute || !lit(":")) return std::nullopt;
  auto second = num(2);
  if (!second) return std::nullopt;
  double frac = 0;
  if (lit(".")) {
    double scale = 0.1;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01.
      frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A point must be followed by at least one digit.
    if (i == start) return std::nullopt;
  }
  long offset = 0;
  if (!lit("Zz")) {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    auto oh = num(2);
    if (!oh || !lit(":")) return std::nullopt;
    auto om = num(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // Local time is UTC plus the offset, so the offset is subtracted below: 01:00:00+01:00 on
    // 1970-01-01 gives 3600 - 3600 = 0.
    offset = sign * (*oh * 3600L + *om * 60L);
  }
  if (i != s.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year),
                                        std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  // A leap second (60) is accepted as the next second's start, as most readers do.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const long long secs =
      static_cast<long long>(days) * 86400 + *hour * 3600LL + *minute * 60LL + *second - offset;
  // The fraction is added even before 1970, because the seconds are already floored:
  // 1969-12-31T23:59:59.5Z is -1 + 0.5 = -0.5.
  return static_cast<double>(secs) + frac;
}

namespace {

// Appends `v` / 10^prec with `prec` decimals, trailing zeros (and a bare point) dropped.
void appendScaled(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  std::uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits(static_cast<std::size_t>(prec), '0');
  // Filling from the right keeps the zeros after the point: 1050 with prec 3 gives "050", trimmed
  // to "05", so the result is 1.05.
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
    // Two's complement negation in unsigned arithmetic, which is well defined for the minimum
    // value as well.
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
    // From one second up, the value splits into hours, minutes and a remainder below 60 s. 3661.5
    // s gives 1, 61 % 60 = 1 and 1.5, written "1h1m1.5s".
    const std::uint64_t hours = u / (3600 * kS);
    const std::uint64_t minutes = (u / (60 * kS)) % 60;
    const std::uint64_t rest = u % (60 * kS);
    if (hours > 0) {
      out += std::to_string(hours);
      out += 'h';
    }
    // Once hours are written, minutes follow even when zero, so one hour reads "1h0m0s".
    if (hours > 0 || minutes > 0) {
      out += std::to_string(minutes);
      out += 'm';
    }
    appendScaled(out, rest, 9);
    out += 's';
  }
  return out;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  auto numeric = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  struct Unit {
    std::string_view Name;
    double Ns;
  };
  static constexpr Unit kUnits[] = {{"ns", 1},   {"us", 1e3}, {"\u00b5s", 1e3}, {"\u03bcs", 1e3},
                                    {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},      {"h", 3600e9}};
  double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && numeric(s[i])) ++i;
    std::string_view number = s.substr(0, i);
    double v = 0;
    // A number needs a digit; from_chars takes "1.", ".5" and "1.5" but stops at a second dot.
    if (number.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    s.remove_prefix(i);
    std::size_t j = 0;
    while (j < s.size() && !numeric(s[j])) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    const Unit* found = nullptr;
    for (const Unit& u : kUnits) {
      if (u.Name == unit) found = &u;
    }
    if (!found) return std::nullopt;
    total += v * found->Ns;
    if (!(total < 0x1p63)) return std::nullopt;
  }
  auto ns = static_cast<std::int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace tarnvale::platform::timefmt
