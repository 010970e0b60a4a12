/*
 * Turns environment variables into a Config and parses the compound values: sizes, uplink entries
 * and broker URLs. Load fills one Config step by step, partly itself and partly through helpers
 * that change it in place; an unusable value ends in a default, a raised minimum or a skipped
 * item, not in a failed start. Helpers that report such values append to the shared Warnings list,
 * so its order is the order of the calls. WAN_MARK and WAN_BUDGET have to be read before
 * WAN_LINES. The parsers outside the unnamed namespace take plain text and read no environment.
 */
#include "cfg/cfg.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include <boost/url/parse.hpp>

#include "platform/net/net.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace tarnvale::cfg {
namespace {

using platform::Errc;
using platform::text::AsciiLower;
using platform::text::ParseInt;
using platform::text::SplitCommaList;
using platform::text::TrimSpace;

// An unset variable and an empty one are the same.
std::string env(const char* name) {
  // The text is copied at once because the pointer belongs to the environment, and std::string
  // must not be built from a null pointer.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// 99 is above every base in use, so the caller's single test d >= base refuses both foreign
// characters and digits too large for the base, such as 8 in octal.
int digitValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // saw is the kind of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. "1_000" passes, while "_1", "1__0" and "1_"
  // fail.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (AsciiLower(s[1]) == 'b' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_1f" through.
    saw = '0';
    hex = AsciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Integer with a base taken from its prefix (0x, 0b, 0o, leading 0 for octal), underscores
// between digits, within int32.
std::optional<std::int64_t> parseAutoBase32(std::string_view whole) {
  std::string_view s = whole;
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  // A prefix letter counts only with something after it. "0x" alone falls to the octal branch,
  // where x is no digit, and is refused. "010" gives 8, and a plain "0" leaves nothing to loop
  // over and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && AsciiLower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && AsciiLower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && AsciiLower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  bool underscores = false;
  std::uint64_t v = 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 32;  // far beyond int32 either way
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Holding v at 2^32 keeps the next step at or below 2^32 * 16 + 15, so uint64 cannot wrap
    // however long the input is. The loop still runs on, so a bad character later in the text is
    // found.
    if (v > kCap) v = kCap;
  }
  // The check needs the whole text, sign and prefix included: for "0x_1f" the remaining "_1f"
  // would fail on its own.
  if (underscores && !underscoresOk(whole)) return std::nullopt;
  if (neg) {
    // The negative side reaches one further than the positive: -2147483648 is accepted, 2147483648
    // is not.
    if (v > std::uint64_t{1} << 31) return std::nullopt;
    return -static_cast<std::int64_t>(v);
  }
  if (v > (std::uint64_t{1} << 31) - 1) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The text goes to ParseInt untrimmed, and no range is checked here; only text that ParseInt
// refuses gives def.
std::int64_t envInt(const char* name, std::int64_t def) {
  std::string v = env(name);
  if (v.empty()) return def;
  return ParseInt(v).value_or(def);
}

// A negative number is treated like an unreadable one and gives def, so with a def of 0 or more
// the result lies in 0..2^31-1 and fits the unsigned mark.
std::int64_t envIntAuto(const char* name, std::int64_t def) {
  std::string v = env(name);
  std::string_view t = TrimSpace(v);
  if (t.empty()) return def;
  auto n = parseAutoBase32(t);
  if (!n || *n < 0) return def;
  return *n;
}

// Only a blank value gives def. Any other text outside the four accepted words is false, even when
// def is true.
bool envBool(const char* name, bool def) {
  std::string v = AsciiLower(env(name));
  std::string_view t = TrimSpace(v);
  if (t.empty()) return def;
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

bool isSizeSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Case-insensitive [a-z] also matches the Kelvin sign (U+212A, as k) and the long s (U+017F),
// which lower-case to "k" and "ſ".
std::optional<std::size_t> unitRuneLength(std::string_view s, std::size_t i) {
  // The caller guarantees i < s.size(). Near the end substr returns fewer bytes, so a cut-off
  // sequence simply does not match.
  char c = s[i];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 1;
  if (s.substr(i, 3) == "\xE2\x84\xAA") return 3;  // U+212A
  if (s.substr(i, 2) == "\xC5\xBF") return 2;      // U+017F
  return std::nullopt;
}

std::string lowerUnit(std::string_view unit) {
  std::string out;
  for (std::size_t i = 0; i < unit.size();) {
    if (unit.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 3;
    } else if (unit.substr(i, 2) == "\xC5\xBF") {
      // The long s stays as its two bytes, so a unit containing it equals none of the known units
      // and is reported as unknown, whereas "4" with the Kelvin sign reads as 4000.
      out += "\xC5\xBF";
      i += 2;
    } else {
      out += AsciiLower(unit[i]);
      ++i;
    }
  }
  return out;
}

// PANEL_HOSTS: comma-separated names, each trimmed; empty items are skipped.
void panelHosts(Config& c) {
  std::string raw = env("PANEL_HOSTS");
  for (std::string_view item : SplitCommaList(raw)) {
    auto host = platform::net::HostOfAuthority(item);
    if (!host) {
      c.Warnings.push_back("[tarnvale] PANEL_HOSTS: ignored " + platform::text::Quote(item) +
                           ": not a host name");
      continue;
    }
    // What is kept is the name the parser read, not the item as typed.
    c.PanelHosts.push_back(std::move(host->Name));
  }
}

// WAN_BUDGET, WAN_UL_CHUNK: a size as WAN_MAX takes; blank is none (0), and so is an unusable
// value, with a warning.
std::int64_t optionalSize(Config& c, const char* name) {
  std::string raw = env(name);
  std::string_view value = TrimSpace(raw);
  if (value.empty()) return 0;
  auto size = ParseSize(value);
  // The test below 1 also catches sizes that truncate to 0, such as "0.4", and the negative number
  // ParseSize gives for an overflow.
  if (!size || *size < 1) {
    c.Warnings.push_back("[tarnvale] " + std::string(name) + ": ignored " +
                         platform::text::Quote(value) + ": not a size");
    return 0;
  }
  return *size;
}

// HISTORY_MAX: a decimal count from 1 to 10000, blanks trimmed; unset or blank is the default.
void historyMax(Config& c) {
  std::string raw = env("HISTORY_MAX");
  std::string_view t = TrimSpace(raw);
  if (t.empty()) return;
  // Checking the digits first separates the two warnings: "12x" or a lone "+" is not a whole
  // number, while "-5" and a number of thirty digits get as far as the range check.
  std::string_view digits = (t[0] == '+' || t[0] == '-') ? t.substr(1) : t;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) {
    c.Warnings.push_back("[tarnvale] HISTORY_MAX: ignored " + platform::text::Quote(t) +
                         ": not a whole number");
    return;
  }
  // Digits beyond int64 are out of range too.
  auto n = ParseInt(t);
  if (!n || *n < kHistoryMaxLow || *n > kHistoryMaxHigh) {
    c.Warnings.push_back("[tarnvale] HISTORY_MAX: ignored " + platform::text::Quote(t) +
                         ": not between 1 and 10000");
    return;
  }
  c.HistoryMax = *n;
}

void warn(std::vector<std::string>& warnings, std::string_view name, std::string_view value,
          std::string_view why) {
  warnings.push_back("[tarnvale] " + std::string(name) + ": ignored " +
                     platform::text::Quote(value) + ": " + std::string(why));
}

void warn(Config& c, std::string_view name, std::string_view value, std::string_view why) {
  warn(c.Warnings, name, value, why);
}

// What the kernel takes as an interface name: 1 to 15 bytes, no blank, "/" or ":", not "." or
// "..".
bool interfaceNameOk(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
}

// WAN_LINES, after WAN_MARK and WAN_BUDGET, whose values its entries default to.
void wanLines(Config& c) {
  std::string raw = env("WAN_LINES");
  c.WanLines = ParseWanLines(raw, c.WanMark, c.WanBudgetBytes, c.Warnings);
}

// SCHEDULE_EVERY, SCHEDULE_LINES, SCHEDULE_FAMILIES, SCHEDULE_MONTHLY_BUDGET.
void schedule(Config& c) {
  // TrimSpace gives a view into its argument, so the raw string needs a name of its own that
  // outlives every use of the view.
  std::string every_raw = env("SCHEDULE_EVERY");
  if (std::string_view every = TrimSpace(every_raw); !every.empty()) {
    auto d = platform::timefmt::ParseDuration(every);
    if (!d || d->count() <= 0) {
      warn(c, "SCHEDULE_EVERY", every, "not a duration above zero");
    } else if (*d < kScheduleMinEvery) {
      // A shorter interval would let the schedule eat the line; the floor is not negotiable.
      warn(c, "SCHEDULE_EVERY", every, "below 10 minutes, 10m0s used");
      // "5m" is usable but too short, so the schedule runs at the 10 minute floor; an unreadable
      // or non-positive value leaves it off.
      c.ScheduleEvery = kScheduleMinEvery;
    } else {
      c.ScheduleEvery = *d;
    }
  }
  std::string lines_raw = env("SCHEDULE_LINES");
  // Names that are not lines are known only once the line set is: the server reports them.
  for (std::string_view line : SplitCommaList(lines_raw)) c.ScheduleLines.emplace_back(line);
  std::string families_raw = env("SCHEDULE_FAMILIES");
  for (std::string_view item : SplitCommaList(families_raw)) {
    // 0 marks an item that is neither family. A repeated family is dropped without a warning, so
    // "6,4,6" gives 6, 4.
    const int f = item == "4" ? 4 : item == "6" ? 6 : 0;
    if (f == 0) {
      warn(c, "SCHEDULE_FAMILIES", item, "not 4 or 6");
    } else if (std::find(c.ScheduleFamilies.begin(), c.ScheduleFamilies.end(), f) ==
               c.ScheduleFamilies.end()) {
      c.ScheduleFamilies.push_back(f);
    }
  }
  std::string budget_raw = env("SCHEDULE_MONTHLY_BUDGET");
  if (std::string_view budget = TrimSpace(budget_raw); !budget.empty()) {
    auto n = ParseSize(budget);
    if (!n || *n < 1) {
      warn(c, "SCHEDULE_MONTHLY_BUDGET", budget, "not a size above zero");
    } else {
      c.ScheduleMonthlyBudget = *n;
    }
  }
#if defined(TARNVALE_TEST_HOOKS)
  if (auto n = ParseInt(TrimSpace(env("TARNVALE_TEST_SCHEDULE_SPEEDUP"))); n && *n >= 1) {
    c.ScheduleSpeedupForTest = *n;
  }
  if (auto n = ParseInt(TrimSpace(env("TARNVALE_TEST_SCHEDULE_WRITE_PAUSE_MS"))); n && *n >= 0) {
    c.ScheduleWritePauseMsForTest = *n;
  }
#endif
}

// MONITOR_EVERY.
void monitorEvery(Config& c) {
  std::string raw = env("MONITOR_EVERY");
  std::string_view every = TrimSpace(raw);
  if (every.empty()) return;
  auto d = platform::timefmt::ParseDuration(every);
  if (!d || d->count() <= 0) {
    warn(c, "MONITOR_EVERY", every, "not a duration above zero");
  } else if (*d < kMonitorMinEvery) {
    warn(c, "MONITOR_EVERY", every, "below 5 seconds, 5s used");
    c.MonitorEvery = kMonitorMinEvery;
  } else {
    c.MonitorEvery = *d;
  }
#if defined(TARNVALE_TEST_HOOKS)
  // Tests watch outages form in seconds, below the floor.
  if (c.MonitorEvery) {
    // This replaces an interval that is already set and cannot switch the monitor on by itself.
    if (auto n = ParseInt(TrimSpace(env("TARNVALE_TEST_MONITOR_EVERY_MS"))); n && *n >= 1) {
      c.MonitorEvery = std::chrono::milliseconds(*n);
    }
  }
#endif
}

// MQTT_URL, MQTT_ID.
void mqtt(Config& c) {
  std::string raw = env("MQTT_URL");
  if (std::string_view url = TrimSpace(raw); !url.empty()) {
    // The error text can be logged because ParseMQTTURL fails only with fixed phrases that quote
    // nothing from the URL.
    if (auto b = ParseMQTTURL(url)) {
      c.MQTT = std::move(*b);
    } else {
      // The value may hold a password: the warning names the variable, not the value.
      c.Warnings.push_back("[tarnvale] MQTT_URL: ignored: " + b.error().Message);
    }
  }
  std::string id = env("MQTT_ID");
  c.MQTTID = std::string(TrimSpace(id));
}

}  // namespace

platform::Result<MQTTBroker> ParseMQTTURL(std::string_view text) {
  // The parsed URL is a view into text, so everything kept in the broker is copied out before
  // returning.
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return platform::Fail(Errc::kParse, "not a URL");
  MQTTBroker b;
  const std::string scheme = AsciiLower(std::string(u->scheme()));
  if (scheme == "mqtts") {
    b.TLS = true;
    b.Port = 8883;
  } else if (scheme != "mqtt") {
    return platform::Fail(Errc::kParse, "the scheme must be mqtt or mqtts");
  }
  b.Host = u->encoded_host().decode();
  // An IPv6 host is written in brackets inside a URL; host_address gives it without them, as a
  // bare address.
  if (u->host_type() == boost::urls::host_type::ipv6) b.Host = u->host_address();
  if (b.Host.empty()) return platform::Fail(Errc::kParse, "no host");
  if (u->has_port()) {
    auto port = ParseInt(u->port());
    if (!port || *port < 1 || *port > 65535) return platform::Fail(Errc::kParse, "bad port");
    b.Port = static_cast<int>(*port);
  }
  if (!u->encoded_path().empty() && u->encoded_path() != "/")
    return platform::Fail(Errc::kParse, "a path is not allowed");
  if (u->has_userinfo()) {
    b.User = u->user();
    b.Password = u->password();
  }
  b.Shown = scheme + "://" + (b.User.empty() ? "" : std::string(u->encoded_user()) + "@") +
            std::string(u->encoded_host_and_port());
  if (!u->has_port()) b.Shown += ":" + std::to_string(b.Port);
  return b;
}

std::vector<WanLine> ParseWanLines(std::string_view text, std::uint32_t mark, std::int64_t budget,
                                   std::vector<std::string>& warnings) {
  std::vector<WanLine> lines;
  for (std::string_view entry : SplitCommaList(text)) {
    std::vector<std::string_view> fields;
    // The loop pushes a field before looking for the end, so fields[0] always exists. Empty fields
    // are kept to hold their position: "eth0::2G" gives "eth0", "" and "2G", which means the
    // default mark and a budget of 2000000000.
    for (std::string_view rest = entry;;) {
      auto colon = rest.find(':');
      fields.push_back(TrimSpace(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    auto bad = [&](std::string_view why) { warn(warnings, "WAN_LINES", entry, why); };
    if (fields.size() > 3) {
      bad("not iface[:mark[:budget]]");
      continue;
    }
    WanLine line{std::string(fields[0]), mark, budget};
    if (!interfaceNameOk(line.Iface)) {
      bad("bad interface name");
      continue;
    }
    if (fields.size() > 1 && !fields[1].empty()) {
      // As WAN_MARK reads it, except that an unusable mark is not quietly none.
      auto m = parseAutoBase32(fields[1]);
      if (!m || *m < 0) {
        bad("bad mark");
        continue;
      }
      line.Mark = static_cast<std::uint32_t>(*m);  // 0..2^31-1 by the rule
    }
    if (fields.size() > 2 && !fields[2].empty()) {
      auto size = ParseSize(fields[2]);
      if (!size || *size < 1) {
        bad("bad budget");
        continue;
      }
      line.BudgetBytes = *size;
    }
    // The first usable entry for an interface wins. An entry refused above was never added, so it
    // does not block a later one with the same name.
    if (std::any_of(lines.begin(), lines.end(),
                    [&](const WanLine& l) { return l.Iface == line.Iface; })) {
      bad("line given twice");
      continue;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

platform::Result<std::int64_t> ParseSize(std::string_view text) {
  auto fail = [&] {
    return platform::Fail(Errc::kParse, "cannot parse size " + platform::text::Quote(text));
  };
  // ^\s*([\d.]+)\s*([a-z]*)\s*$ with (?i)
  std::size_t i = 0;
  while (i < text.size() && isSizeSpace(text[i])) ++i;
  std::size_t num_start = i;
  while (i < text.size() && (isDigit(text[i]) || text[i] == '.')) ++i;
  // At least one digit or dot is required, so a bare unit such as "GB" fails here.
  if (i == num_start) return fail();
  std::string_view number = text.substr(num_start, i - num_start);
  while (i < text.size() && isSizeSpace(text[i])) ++i;
  std::size_t unit_start = i;
  while (i < text.size()) {
    auto n = unitRuneLength(text, i);
    if (!n) break;
    i += *n;
  }
  std::string_view unit = text.substr(unit_start, i - unit_start);
  while (i < text.size() && isSizeSpace(text[i])) ++i;
  if (i != text.size()) return fail();

  double value = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The scan above accepts any run of digits and dots, so from_chars has to consume all of it: for
  // "1.2.3" it stops at the second dot, and the leftover makes the number invalid.
  if (ec != std::errc() || p != number.data() + number.size()) {
    return platform::Fail(
        Errc::kParse,
        "strconv.ParseFloat: parsing " + platform::text::Quote(number) +
            (ec == std::errc::result_out_of_range ? ": value out of range" : ": invalid syntax"));
  }
  if (!unit.empty()) {
    std::string u = lowerUnit(unit);
    double factor;
    if (u == "k" || u == "kb") {
      factor = 1e3;
    } else if (u == "m" || u == "mb") {
      factor = 1e6;
    } else if (u == "g" || u == "gb") {
      factor = 1e9;
    } else if (u == "kib") {
      factor = 1024;
    } else if (u == "mib") {
      factor = 1048576;
    } else if (u == "gib") {
      factor = 1073741824;
    } else {
      return platform::Fail(Errc::kParse, "unknown unit " + platform::text::Quote(unit));
    }
    // The factor applies before the fraction is cut off, so "0.5KiB" gives 512 rather than 0.
    value *= factor;
  }
  // Out-of-range conversions give the smallest int64, as the hardware conversion does.
  constexpr double kTwo63 = 9223372036854775808.0;
  // "9300000000G" is 9.3e18, above 2^63, and must not reach the cast, which is undefined for such
  // values. The negative result is then refused by callers that require at least 1.
  if (!(std::fabs(value) < kTwo63)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

Config Load() {
  Config c;
  std::string port = env("APP_PORT_WEB");
  // APP_PORT counts only when APP_PORT_WEB is unset or empty. The port stays text and is not
  // checked here.
  if (port.empty()) port = env("APP_PORT");
  if (!port.empty()) c.Port = port;

  std::string listen_raw = env("PANEL_LISTEN");
  std::string_view listen = TrimSpace(listen_raw);
  if (!listen.empty() && listen != "router-ip" && listen != "0.0.0.0") c.Listen = listen;

  std::string dl = env("WAN_DL_URL");
  if (!dl.empty()) c.WanDownloadURL = dl;
  std::string ul = env("WAN_UL_URL");
  // Setting WAN_DL_URL alone moves uploads to that URL too; the latency URL does not follow.
  if (ul.empty()) ul = dl;
  if (!ul.empty()) c.WanUploadURL = ul;
  std::string lat = env("WAN_LATENCY_URL");
  if (!lat.empty()) c.WanLatencyURL = lat;

  c.WanThreads = envInt("WAN_THREADS", 8);
  std::string max = env("WAN_MAX");
  auto size = ParseSize(max.empty() ? "4G" : max);
  // An unusable WAN_MAX gives the same 4000000000 as an unset one, and no warning is added.
  c.WanMaxBytes = (size && *size >= 1) ? *size : 4000000000;
  c.WanTimeoutSec = envInt("WAN_TIMEOUT", 15);
  c.WanBudgetBytes = optionalSize(c, "WAN_BUDGET");
  c.WanUploadChunkBytes = optionalSize(c, "WAN_UL_CHUNK");

  std::string iface = env("INTERFACES");
  if (!iface.empty()) c.WanInterface = iface;
  c.WanMark = static_cast<std::uint32_t>(envIntAuto("WAN_MARK", 0));  // 0..2^31-1 by the rule
  std::string bind = env("WAN_BIND_IP");
  c.WanBindIP = std::string(TrimSpace(bind));
  c.WanStrict = envBool("WAN_STRICT", false);
  // Called any earlier, entries without their own mark or budget would take the initial 0 instead
  // of the configured values.
  wanLines(c);
  std::string dir = env("DATA_DIR");
  if (!dir.empty()) c.DataDir = dir;
  panelHosts(c);
  historyMax(c);
  schedule(c);
  monitorEvery(c);
  mqtt(c);
  return c;
}

}  // namespace tarnvale::cfg
