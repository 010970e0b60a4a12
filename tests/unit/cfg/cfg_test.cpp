/*
 * Pins down how environment variables become a Config and which warnings the refused ones leave
 * behind. A test builds an Env, which resets the process environment and sets the variables of one
 * case, then calls Load and compares fields and warning texts exactly. ParseMQTTURL, ParseWanLines
 * and ParseSize are also called directly, with their input as arguments and no Env. The
 * environment is the one state the Load tests share, so an Env has to be alive when Load runs and
 * must not overlap another whose values are still needed.
 */
#include "cfg/cfg.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnvale::cfg {
namespace {

// A variable that a test sets but this list lacks would survive its Env and leak into later tests,
// and a value exported by the calling shell would reach Load. Extend the list together with Load.
constexpr const char* kVars[] = {
    "APP_PORT_WEB",   "APP_PORT",        "PANEL_LISTEN",      "WAN_DL_URL",
    "WAN_UL_URL",     "WAN_LATENCY_URL", "WAN_THREADS",       "WAN_MAX",
    "WAN_TIMEOUT",    "INTERFACES",      "WAN_MARK",          "WAN_BIND_IP",
    "WAN_STRICT",     "DATA_DIR",        "PANEL_HOSTS",       "HISTORY_MAX",
    "SCHEDULE_EVERY", "SCHEDULE_LINES",  "SCHEDULE_FAMILIES", "SCHEDULE_MONTHLY_BUDGET",
    "WAN_BUDGET",     "WAN_UL_CHUNK",    "WAN_LINES",         "MONITOR_EVERY",
    "MQTT_URL",       "MQTT_ID"};

// Clears every variable Load reads, sets the given ones, and restores nothing: each test
// starts from a clean slate through this fixture.
class Env {
 public:
  // Clearing comes first, so a variable not named in `vars` is truly unset and not left at a value
  // from the shell. setenv copies its strings, so the list need not outlive the constructor.
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* v : kVars) unsetenv(v);
    for (auto& [k, v] : vars) setenv(k, v, 1);
  }
  // Clears the whole list and not just what this object set. That includes variables a test added
  // with setenv after construction, which is how the table tests pass their values.
  ~Env() {
    for (const char* v : kVars) unsetenv(v);
  }
};

// With nothing set there must be no warning either: an absent variable is normal and not a refused
// one. The numbers here are also what the fallback cases of later tests expect, such as 8 threads,
// 15 seconds and 4000000000 bytes.
TEST(Load, Defaults) {
  Env env({});
  Config c = Load();
  EXPECT_EQ(c.Port, "8765");
  EXPECT_EQ(c.Listen, "127.0.0.1");
  EXPECT_EQ(c.WanDownloadURL, "https://mensura.cdn-apple.com/api/v1/gm/large");
  EXPECT_EQ(c.WanUploadURL, "https://mensura.cdn-apple.com/api/v1/gm/slurp");
  EXPECT_EQ(c.WanLatencyURL, "https://mensura.cdn-apple.com/api/v1/gm/small");
  EXPECT_EQ(c.WanThreads, 8);
  EXPECT_EQ(c.WanMaxBytes, 4000000000);
  EXPECT_EQ(c.WanTimeoutSec, 15);
  EXPECT_EQ(c.WanInterface, "auto");
  EXPECT_EQ(c.WanMark, 0u);
  EXPECT_EQ(c.WanBindIP, "");
  EXPECT_FALSE(c.WanStrict);
  EXPECT_EQ(c.DataDir, "./data");
  EXPECT_EQ(c.HistoryMax, 100);
  EXPECT_TRUE(c.Warnings.empty());
}

// The port is taken as it stands while the listen address is trimmed and filtered. APP_PORT_WEB
// wins over APP_PORT (9100 over 9000), and an empty one counts as unset, yet two blanks stay two
// blanks.
TEST(Load, PortAndListen) {
  struct Case {
    const char* Port;
    const char* PortWeb;
    const char* Listen;
    std::string WantPort, WantListen;
  };
  const Case cases[] = {
      {"9000", nullptr, nullptr, "9000", "127.0.0.1"},
      {"9000", "9100", "0.0.0.0", "9100", "127.0.0.1"},
      {"  ", nullptr, "router-ip", "  ", "127.0.0.1"},
      {nullptr, "", "   ", "8765", "127.0.0.1"},
      {nullptr, nullptr, " 192.168.1.1\t", "8765", "192.168.1.1"},
      {nullptr, nullptr,
       "\xC2\xA0"
       "10.0.0.1\xE3\x80\x80",
       "8765", "10.0.0.1"},
      {nullptr, nullptr, "ROUTER-IP", "8765", "ROUTER-IP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Listen ? c.Listen : "<unset>"));
    Env env({});
    // A null pointer in a case means the variable stays unset, which differs from setting it to
    // "". The guard is needed since setenv must be given a string.
    if (c.Port) setenv("APP_PORT", c.Port, 1);
    if (c.PortWeb) setenv("APP_PORT_WEB", c.PortWeb, 1);
    if (c.Listen) setenv("PANEL_LISTEN", c.Listen, 1);
    Config cfg = Load();
    EXPECT_EQ(cfg.Port, c.WantPort);
    EXPECT_EQ(cfg.Listen, c.WantListen);
  }
}

// The upload URL follows a download URL that was set, but the latency URL keeps its own default.
TEST(Load, URLsFallBackToDownload) {
  Env env({{"WAN_DL_URL", "https://x.test/big"}});
  Config c = Load();
  EXPECT_EQ(c.WanDownloadURL, "https://x.test/big");
  EXPECT_EQ(c.WanUploadURL, "https://x.test/big");
  EXPECT_EQ(c.WanLatencyURL, "https://mensura.cdn-apple.com/api/v1/gm/small");
}

// Two grammars are covered. WAN_THREADS and WAN_TIMEOUT are plain decimal, so "1_000" gives the
// default 8 and "0x10" the default 15. WAN_MARK takes base prefixes and single underscores between
// digits: "0x10" is 16, "010" is octal 8, and "08" is no octal number and gives 0.
TEST(Load, IntegerRules) {
  struct Case {
    const char* Var;
    const char* Value;
    std::int64_t Want;
  };
  // A zero or negative thread count passes through Load unchanged, so code using WanThreads has to
  // cope with it. A mark is accepted up to 2147483647; one more, or a negative one, gives 0.
  const Case cases[] = {
      {"WAN_THREADS", " 8", 8},
      {"WAN_THREADS", "8x", 8},
      {"WAN_THREADS", "0", 0},
      {"WAN_THREADS", "-4", -4},
      {"WAN_THREADS", "+16", 16},
      {"WAN_THREADS", "1_000", 8},
      {"WAN_THREADS", "99999999999999999999", 8},
      {"WAN_TIMEOUT", "3", 3},
      {"WAN_TIMEOUT", "0x10", 15},
      {"WAN_MARK", "0x10", 16},
      {"WAN_MARK", "010", 8},
      {"WAN_MARK", "0b11", 3},
      {"WAN_MARK", "0o17", 15},
      {"WAN_MARK", "1_000", 1000},
      {"WAN_MARK", " 5 ", 5},
      {"WAN_MARK", "-1", 0},
      {"WAN_MARK", "2147483648", 0},
      {"WAN_MARK", "2147483647", 2147483647},
      {"WAN_MARK", "0x_1F", 31},
      {"WAN_MARK", "1__0", 0},
      {"WAN_MARK", "_1", 0},
      {"WAN_MARK", "1_", 0},
      {"WAN_MARK", "0x", 0},
      {"WAN_MARK", "08", 0},
      {"WAN_MARK", "0", 0},
      {"WAN_MARK", "+7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Var) + "=" + c.Value);
    Env env({{c.Var, c.Value}});
    Config cfg = Load();
    // Anything but the first two names is read from WanMark, so a case for a further variable
    // needs a branch of its own here. The common type is 64 bits wide, which holds the signed
    // counts and the mark without change.
    std::int64_t got = std::string(c.Var) == "WAN_THREADS"   ? cfg.WanThreads
                       : std::string(c.Var) == "WAN_TIMEOUT" ? cfg.WanTimeoutSec
                                                             : cfg.WanMark;
    EXPECT_EQ(got, c.Want);
  }
}

// Fractions are cut off after scaling: "1.9" is 1 byte, and "2.01k" is 2009 because 2.01 * 1000
// lands just below 2010 in binary floating point. A result below one byte gives the default, so
// "0.5" does while "0.5kib" is 512. "20000000000g" is 2 * 10^19, beyond 64 bits, and gives the
// default as well.
TEST(Load, MaxBytes) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"4G", 4000000000}, {"100mb", 100000000}, {"1.5GiB", 1610612736},
      {" 2 kib ", 2048},  {"0.5kib", 512},      {"2.01k", 2009},
      {"1.9", 1},         {"0", 4000000000},    {"0.5", 4000000000},
      {"1b", 4000000000}, {"-1G", 4000000000},  {"20000000000g", 4000000000},
      {"7", 7},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    Env env({{"WAN_MAX", value}});
    EXPECT_EQ(Load().WanMaxBytes, want);
  }
}

// Case and surrounding blanks do not matter for the true words. A word outside them, such as
// "enabled", reads as false and not as an error.
TEST(Load, StrictAndStrings) {
  const std::pair<const char*, bool> cases[] = {
      {"TRUE", true}, {" Yes ", true}, {"on", true},       {"1", true},
      {"0", false},   {"no", false},   {"enabled", false}, {"   ", false},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    Env env({{"WAN_STRICT", value}});
    EXPECT_EQ(Load().WanStrict, want);
  }
  // Built after the loop, whose own Env objects are gone by then; the destructor of one still
  // alive would wipe these values. Only the bind address comes out trimmed: a blank at the end of
  // DATA_DIR stays part of the path.
  Env env({{"WAN_BIND_IP", " 10.0.0.2 "}, {"INTERFACES", " wan "}, {"DATA_DIR", "/tmp/x "}});
  Config c = Load();
  EXPECT_EQ(c.WanBindIP, "10.0.0.2");
  EXPECT_EQ(c.WanInterface, " wan ");  // trimmed by its users
  EXPECT_EQ(c.DataDir, "/tmp/x ");
}

// Names come out in lower case, without a trailing dot or a port, in the order given. Empty
// entries vanish silently, while a malformed one costs only itself and a warning: "ok.example" and
// "x.example" survive the two bad names between them.
TEST(Load, PanelHosts) {
  struct Case {
    const char* Value;
    std::vector<std::string> Hosts;
    std::vector<std::string> Warnings;
  };
  const Case cases[] = {
      {nullptr, {}, {}},
      {"", {}, {}},
      {" , ,", {}, {}},
      {"speed.example.com", {"speed.example.com"}, {}},
      {" Speed.Example.COM. ,router.example.net:8443,,\u00a0nas.example\u00a0",
       {"speed.example.com", "router.example.net", "nas.example"},
       {}},
      {"ok.example,bad host,a..b,x.example",
       {"ok.example", "x.example"},
       {"[tarnvale] PANEL_HOSTS: ignored \"bad host\": not a host name",
        "[tarnvale] PANEL_HOSTS: ignored \"a..b\": not a host name"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Value ? tc.Value : "(unset)");
    Env env({});
    if (tc.Value) setenv("PANEL_HOSTS", tc.Value, 1);
    Config c = Load();
    EXPECT_EQ(c.PanelHosts, tc.Hosts);
    EXPECT_EQ(c.Warnings, tc.Warnings);
  }
}

// Unlike WAN_THREADS, a refused value here gives the default plus a warning, and 0 is refused. The
// warning quotes the trimmed text. A number too long for 64 bits is reported as out of range, not
// as malformed, since its digits are well formed.
TEST(Load, HistoryMax) {
  struct Case {
    const char* Value;
    std::int64_t Want;
    std::vector<std::string> Warnings;
  };
  const Case cases[] = {
      {nullptr, 100, {}},
      {"", 100, {}},
      {" \t", 100, {}},
      {"1", 1, {}},
      {" 10000 ", 10000, {}},
      {"\u00a0250\u00a0", 250, {}},
      {"+7", 7, {}},
      {"0", 100, {"[tarnvale] HISTORY_MAX: ignored \"0\": not between 1 and 10000"}},
      {"10001", 100, {"[tarnvale] HISTORY_MAX: ignored \"10001\": not between 1 and 10000"}},
      {"-5", 100, {"[tarnvale] HISTORY_MAX: ignored \"-5\": not between 1 and 10000"}},
      {" 1e3 ", 100, {"[tarnvale] HISTORY_MAX: ignored \"1e3\": not a whole number"}},
      {"50x", 100, {"[tarnvale] HISTORY_MAX: ignored \"50x\": not a whole number"}},
      {"99999999999999999999",
       100,
       {"[tarnvale] HISTORY_MAX: ignored \"99999999999999999999\": not between 1 and 10000"}},
      {"+", 100, {"[tarnvale] HISTORY_MAX: ignored \"+\": not a whole number"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Value ? tc.Value : "(unset)");
    Env env({});
    if (tc.Value) setenv("HISTORY_MAX", tc.Value, 1);
    Config c = Load();
    EXPECT_EQ(c.HistoryMax, tc.Want);
    EXPECT_EQ(c.Warnings, tc.Warnings);
  }
}

// An interval that is too short is raised to ten minutes, but one that is no positive duration
// leaves the schedule off. A bare "6" falls in the second group because it has no unit. Both leave
// a warning, so the field has to be checked along with the text.
TEST(Load, Schedule) {
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  struct Case {
    const char* Every;
    const char* Lines;
    const char* Budget;
    std::optional<nanoseconds> WantEvery;
    std::vector<std::string> WantLines;
    std::optional<std::int64_t> WantBudget;
    std::vector<std::string> Warnings;
  };
  // Interval, lines and budget are judged independently: "lots" loses the budget but keeps the six
  // hours and both lines. An unset budget is an empty optional, not 0, and a blank value counts as
  // unset without a warning.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt, {}, std::nullopt, {}},
      {" 6h ", "", " ", std::chrono::hours(6), {}, std::nullopt, {}},
      {"90m", nullptr, "500MB", minutes(90), {}, 500000000, {}},
      {"1h30m", nullptr, "1.5GiB", minutes(90), {}, 1610612736, {}},
      {"10m", nullptr, nullptr, minutes(10), {}, std::nullopt, {}},
      // Below the floor: raised to it, with the warning.
      {"5m",
       nullptr,
       nullptr,
       minutes(10),
       {},
       std::nullopt,
       {"[tarnvale] SCHEDULE_EVERY: ignored \"5m\": below 10 minutes, 10m0s used"}},
      {"1s",
       nullptr,
       nullptr,
       minutes(10),
       {},
       std::nullopt,
       {"[tarnvale] SCHEDULE_EVERY: ignored \"1s\": below 10 minutes, 10m0s used"}},
      {"0",
       nullptr,
       nullptr,
       std::nullopt,
       {},
       std::nullopt,
       {"[tarnvale] SCHEDULE_EVERY: ignored \"0\": not a duration above zero"}},
      {"-6h",
       nullptr,
       nullptr,
       std::nullopt,
       {},
       std::nullopt,
       {"[tarnvale] SCHEDULE_EVERY: ignored \"-6h\": not a duration above zero"}},
      {"6",
       nullptr,
       "0",
       std::nullopt,
       {},
       std::nullopt,
       {"[tarnvale] SCHEDULE_EVERY: ignored \"6\": not a duration above zero",
        "[tarnvale] SCHEDULE_MONTHLY_BUDGET: ignored \"0\": not a size above zero"}},
      {"6h",
       " wan , ,wwan0 ",
       "lots",
       std::chrono::hours(6),
       {"wan", "wwan0"},
       std::nullopt,
       {"[tarnvale] SCHEDULE_MONTHLY_BUDGET: ignored \"lots\": not a size above zero"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.Every ? tc.Every : "(unset)") + " / " +
                 (tc.Lines ? tc.Lines : "(unset)") + " / " + (tc.Budget ? tc.Budget : "(unset)"));
    Env env({});
    if (tc.Every) setenv("SCHEDULE_EVERY", tc.Every, 1);
    if (tc.Lines) setenv("SCHEDULE_LINES", tc.Lines, 1);
    if (tc.Budget) setenv("SCHEDULE_MONTHLY_BUDGET", tc.Budget, 1);
    Config c = Load();
    EXPECT_EQ(c.ScheduleEvery, tc.WantEvery);
    EXPECT_EQ(c.ScheduleLines, tc.WantLines);
    EXPECT_EQ(c.ScheduleMonthlyBudget, tc.WantBudget);
    EXPECT_EQ(c.Warnings, tc.Warnings);
  }
}

// The order of first mention is kept and a repeat is dropped without a warning, so " 6 , 4 ,6"
// gives 6, 4. An empty result means that nothing usable was named.
TEST(Load, ScheduleFamilies) {
  struct Case {
    const char* Value;
    std::vector<int> Want;
    std::vector<std::string> Warnings;
  };
  const Case cases[] = {
      {nullptr, {}, {}},
      {" ", {}, {}},
      {"4,6", {4, 6}, {}},
      {" 6 , 4 ,6", {6, 4}, {}},
      {"6,ipv6,5",
       {6},
       {"[tarnvale] SCHEDULE_FAMILIES: ignored \"ipv6\": not 4 or 6",
        "[tarnvale] SCHEDULE_FAMILIES: ignored \"5\": not 4 or 6"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Value ? tc.Value : "(unset)");
    Env env({});
    if (tc.Value) setenv("SCHEDULE_FAMILIES", tc.Value, 1);
    Config c = Load();
    EXPECT_EQ(c.ScheduleFamilies, tc.Want);
    EXPECT_EQ(c.Warnings, tc.Warnings);
  }
}

// Follows the pattern of SCHEDULE_EVERY with a floor of five seconds: "2s" becomes 5s with a
// warning, whereas "0" and the unitless "30" leave the monitor off.
TEST(Load, MonitorEvery) {
  using std::chrono::seconds;
  struct Case {
    const char* Value;
    std::optional<std::chrono::nanoseconds> Want;
    std::vector<std::string> Warnings;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, {}},
      {" ", std::nullopt, {}},
      {" 30s ", seconds(30), {}},
      {"5s", seconds(5), {}},
      {"1m30s", seconds(90), {}},
      {"2s", seconds(5), {"[tarnvale] MONITOR_EVERY: ignored \"2s\": below 5 seconds, 5s used"}},
      {"0", std::nullopt, {"[tarnvale] MONITOR_EVERY: ignored \"0\": not a duration above zero"}},
      {"30", std::nullopt, {"[tarnvale] MONITOR_EVERY: ignored \"30\": not a duration above zero"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Value ? tc.Value : "(unset)");
    Env env({});
    if (tc.Value) setenv("MONITOR_EVERY", tc.Value, 1);
    Config c = Load();
    EXPECT_EQ(c.MonitorEvery, tc.Want);
    EXPECT_EQ(c.Warnings, tc.Warnings);
  }
}

// The last member of MQTTBroker is the form fit for display: it has the user but not the password,
// and the port even when the URL left it out (1883, or 8883 for mqtts). Errors are compared as
// whole strings, so one that quoted the URL, and with it the password, would fail here.
TEST(ParseMQTTURL, BrokersAndRefusalsThatNeverShowThePassword) {
  struct Case {
    std::string URL;
    std::optional<MQTTBroker> Want;
    std::string Error;
  };
  // User and password are percent-decoded, and the display form encodes the user again: "u%40x"
  // becomes "u@x" and is shown as "u%40x". An IPv6 host loses its brackets in the host field but
  // keeps them for display. A lone "/" after the host is accepted, a longer path is not.
  const Case cases[] = {
      {"mqtt://hub:pw@10.0.0.5:1884",
       MQTTBroker{"10.0.0.5", 1884, false, "hub", "pw", "mqtt://hub@10.0.0.5:1884"}, ""},
      {"mqtts://broker.lan",
       MQTTBroker{"broker.lan", 8883, true, "", "", "mqtts://broker.lan:8883"}, ""},
      {"MQTT://u%40x:p%3Aw%2F@h/",
       MQTTBroker{"h", 1883, false, "u@x", "p:w/", "mqtt://u%40x@h:1883"}, ""},
      {"mqtt://[fd00::1]:1883", MQTTBroker{"fd00::1", 1883, false, "", "", "mqtt://[fd00::1]:1883"},
       ""},
      {"http://u:secret@h", std::nullopt, "the scheme must be mqtt or mqtts"},
      {"mqtt://u:secret@", std::nullopt, "no host"},
      {"mqtt://u:secret@h:99999", std::nullopt, "bad port"},
      {"mqtt://u:secret@h/topic", std::nullopt, "a path is not allowed"},
      {"u:secret@h", std::nullopt, "the scheme must be mqtt or mqtts"},
      {"::secret", std::nullopt, "not a URL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.URL);
    auto b = ParseMQTTURL(tc.URL);
    if (tc.Want) {
      // Asserted before the dereference below, since a failed result holds no broker to compare.
      ASSERT_TRUE(b) << b.error().Message;
      EXPECT_EQ(*b, *tc.Want);
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().Message, tc.Error);
    }
  }
}

TEST(Load, MQTTVariables) {
  Env env({{"MQTT_URL", " mqtt://hub:pw@h "}, {"MQTT_ID", " rt1 "}});
  Config c = Load();
  ASSERT_TRUE(c.MQTT);
  EXPECT_EQ(c.MQTT->Shown, "mqtt://hub@h:1883");
  EXPECT_EQ(c.MQTTID, "rt1");
  // Its constructor clears the variables of `env`, MQTT_ID included, so from here on only the bad
  // URL is set. `c` was loaded earlier and is not affected.
  Env bad({{"MQTT_URL", "ftp://hub:pw@h"}});
  Config d = Load();
  EXPECT_FALSE(d.MQTT);
  EXPECT_EQ(d.Warnings, std::vector<std::string>{
                            "[tarnvale] MQTT_URL: ignored: the scheme must be mqtt or mqtts"});
}

// The order of warnings is part of what is checked: moving the reading of HISTORY_MAX ahead of
// PANEL_HOSTS in Load would break this test.
TEST(Load, WarningsOfSeveralVariablesInOrder) {
  Env env({{"PANEL_HOSTS", "bad host"}, {"HISTORY_MAX", "many"}});
  EXPECT_EQ(Load().Warnings, (std::vector<std::string>{
                                 "[tarnvale] PANEL_HOSTS: ignored \"bad host\": not a host name",
                                 "[tarnvale] HISTORY_MAX: ignored \"many\": not a whole number"}));
}

// For these two sizes 0 stands for not set, so a written "0" ends with the same value as no
// variable but also with a warning. "5 XB" is reported simply as not a size, without the unit
// message that ParseSize gives for such text.
TEST(Load, OptionalSizes) {
  struct Case {
    const char* Value;
    std::int64_t Bytes;
    const char* Warning;  // after "[tarnvale] NAME: ignored "
  };
  const Case cases[] = {
      {nullptr, 0, nullptr},
      {"", 0, nullptr},
      {"  ", 0, nullptr},
      {"64MB", 64000000, nullptr},
      {" 1.5 GiB ", 1610612736, nullptr},
      {"2k", 2000, nullptr},
      {"abc", 0, "\"abc\": not a size"},
      {"0", 0, "\"0\": not a size"},
      {"-5M", 0, "\"-5M\": not a size"},
      {"5 XB", 0, "\"5 XB\": not a size"},
  };
  // Pointers to members let one table run against both fields. A further optional size needs an
  // entry here and a term in the sum at the end of the loop.
  const std::pair<const char*, std::int64_t Config::*> vars[] = {
      {"WAN_BUDGET", &Config::WanBudgetBytes},
      {"WAN_UL_CHUNK", &Config::WanUploadChunkBytes},
  };
  for (const auto& [name, field] : vars) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(name) + "=" + (tc.Value ? tc.Value : "(unset)"));
      Env env({});
      if (tc.Value) setenv(name, tc.Value, 1);
      Config c = Load();
      EXPECT_EQ(c.*field, tc.Bytes);
      std::vector<std::string> want;
      if (tc.Warning) want.push_back("[tarnvale] " + std::string(name) + ": ignored " + tc.Warning);
      EXPECT_EQ(c.Warnings, want);
      // Each variable is read on its own.
      EXPECT_EQ(c.WanBudgetBytes + c.WanUploadChunkBytes, tc.Bytes);
    }
  }
}

// An entry is a name, then an optional mark and budget. An empty mark takes the default, so
// "wan::1GiB" has mark 7, but an explicit 0 stays 0. One bad part drops the whole entry, and for a
// repeated name the first entry wins. The sixteen-letter name is refused: Linux interface names
// hold at most fifteen characters.
TEST(ParseWanLines, EntriesDefaultsAndUnusableOnes) {
  struct Case {
    const char* Text;
    std::vector<WanLine> Lines;
    std::vector<std::string> Warnings;
  };
  // Left out, a mark is WAN_MARK's 7 and a budget WAN_BUDGET's 1000.
  const Case cases[] = {
      {"", {}, {}},
      {" , ,", {}, {}},
      {"wan", {{"wan", 7, 1000}}, {}},
      {"wan:0x100,wwan0:0x200:500MB", {{"wan", 256, 1000}, {"wwan0", 512, 500000000}}, {}},
      {" wan : 0b101 : 2k , wan2:010", {{"wan", 5, 2000}, {"wan2", 8, 1000}}, {}},
      {"wan:0", {{"wan", 0, 1000}}, {}},
      {"wan::1GiB", {{"wan", 7, 1073741824}}, {}},
      {"wan:1_000", {{"wan", 1000, 1000}}, {}},
      {"x:y,wan2", {{"wan2", 7, 1000}}, {"[tarnvale] WAN_LINES: ignored \"x:y\": bad mark"}},
      {"wan:-1", {}, {"[tarnvale] WAN_LINES: ignored \"wan:-1\": bad mark"}},
      {"wan:0x100000000", {}, {"[tarnvale] WAN_LINES: ignored \"wan:0x100000000\": bad mark"}},
      {"wan:1:lots", {}, {"[tarnvale] WAN_LINES: ignored \"wan:1:lots\": bad budget"}},
      {"wan:1:0", {}, {"[tarnvale] WAN_LINES: ignored \"wan:1:0\": bad budget"}},
      {"wan:1:2:3", {}, {"[tarnvale] WAN_LINES: ignored \"wan:1:2:3\": not iface[:mark[:budget]]"}},
      {":0x100", {}, {"[tarnvale] WAN_LINES: ignored \":0x100\": bad interface name"}},
      {"a/b", {}, {"[tarnvale] WAN_LINES: ignored \"a/b\": bad interface name"}},
      {"..", {}, {"[tarnvale] WAN_LINES: ignored \"..\": bad interface name"}},
      {"my wan", {}, {"[tarnvale] WAN_LINES: ignored \"my wan\": bad interface name"}},
      {"abcdefghijklmnop",
       {},
       {"[tarnvale] WAN_LINES: ignored \"abcdefghijklmnop\": bad interface name"}},
      {"wan:1,wan:2",
       {{"wan", 1, 1000}},
       {"[tarnvale] WAN_LINES: ignored \"wan:2\": line given twice"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Text);
    std::vector<std::string> warnings;
    // Warnings are appended to the caller's vector, so it is created anew for each case; a shared
    // one would carry the messages of earlier cases along.
    EXPECT_EQ(ParseWanLines(tc.Text, 7, 1000, warnings), tc.Lines);
    EXPECT_EQ(warnings, tc.Warnings);
  }
}

// WAN_LINES is listed before the variables it borrows from, yet "wan" still gets mark 16 and
// 5000000000 bytes. Load must therefore have both defaults at hand before it parses the lines.
TEST(Load, WanLinesTakeTheMarkAndBudgetOfTheirVariables) {
  Env env(
      {{"WAN_LINES", "wan, wan2:0x200:1G ,bad:mark"}, {"WAN_MARK", "0x10"}, {"WAN_BUDGET", "5G"}});
  Config c = Load();
  EXPECT_EQ(c.WanLines, (std::vector<WanLine>{{"wan", 16, 5000000000}, {"wan2", 512, 1000000000}}));
  EXPECT_EQ(c.Warnings,
            std::vector<std::string>{"[tarnvale] WAN_LINES: ignored \"bad:mark\": bad mark"});
}

// Messages quote the input untrimmed with control characters escaped, so a tab shows as \t. The
// unit is quoted as written, not in folded case. Where a failing case has no text, only the
// failure itself is checked.
TEST(ParseSize, ValuesAndErrors) {
  struct Case {
    const char* In;
    std::optional<std::int64_t> Want;
    const char* Error;
  };
  // The last case is a success, not an error: 2 * 10^19 does not fit and comes back as the
  // smallest 64-bit value. A caller therefore has to test for a positive size as well as for an
  // error.
  const Case cases[] = {
      {"12", 12, nullptr},
      {".5k", 500, nullptr},
      {"5.", 5, nullptr},
      {"3M", 3000000, nullptr},
      {"1gb", 1000000000, nullptr},
      {"1MiB", 1048576, nullptr},
      {"2\xE2\x84\xAA", 2000, nullptr},  // Kelvin sign folds to k
      {"12 XB", std::nullopt, "unknown unit \"XB\""},
      {"1kbit", std::nullopt, "unknown unit \"kbit\""},
      {"abc", std::nullopt, "cannot parse size \"abc\""},
      {"-1G", std::nullopt, "cannot parse size \"-1G\""},
      {"1 2", std::nullopt, "cannot parse size \"1 2\""},
      {"\t1\x01", std::nullopt, "cannot parse size \"\\t1\\x01\""},
      {".", std::nullopt, nullptr},
      {"1.2.3", std::nullopt, nullptr},
      {"20000000000g", std::numeric_limits<std::int64_t>::min(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    auto got = ParseSize(c.In);
    if (c.Want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message;
      EXPECT_EQ(*got, *c.Want);
    } else {
      ASSERT_FALSE(got.has_value());
      if (c.Error) {
        EXPECT_EQ(got.error().Message, c.Error);
      }
    }
  }
}

}  // namespace
}  // namespace tarnvale::cfg
