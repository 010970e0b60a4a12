#pragma once
// Configuration: read once from the environment at start, then only read.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarnvale::cfg {

// Host of the measurement service behind the three default URLs.
inline constexpr std::string_view kMeasurementHost = "mensura.cdn-apple.com";

// Bounds of HISTORY_MAX.
inline constexpr std::int64_t kHistoryMaxLow = 1;
inline constexpr std::int64_t kHistoryMaxHigh = 10000;

// The shortest time between two scheduled runs; a shorter SCHEDULE_EVERY is raised to it.
inline constexpr std::chrono::minutes kScheduleMinEvery{10};

// The shortest monitor period; a shorter MONITOR_EVERY is raised to it.
inline constexpr std::chrono::seconds kMonitorMinEvery{5};

// One uplink of WAN_LINES: the interface, the firewall mark of its sockets (0: none) and the bytes
// one WAN test through it may move (0: no budget).
struct WanLine {
  std::string Iface;
  std::uint32_t Mark = 0;
  std::int64_t BudgetBytes = 0;

  friend bool operator==(const WanLine&, const WanLine&) = default;
};

// The broker of MQTT_URL.
struct MQTTBroker {
  std::string Host;
  int Port = 1883;
  bool TLS = false;  // mqtts://
  std::string User;
  std::string Password;  // never logged or shown: Shown leaves it out
  std::string Shown;     // the URL without the password, for the log

  friend bool operator==(const MQTTBroker&, const MQTTBroker&) = default;
};

struct Config {
  std::string Port = "8765";
  std::string Listen = "127.0.0.1";
  std::string WanDownloadURL = "https://mensura.cdn-apple.com/api/v1/gm/large";
  std::string WanUploadURL = "https://mensura.cdn-apple.com/api/v1/gm/slurp";
  std::string WanLatencyURL = "https://mensura.cdn-apple.com/api/v1/gm/small";
  std::int64_t WanThreads = 8;
  std::int64_t WanMaxBytes = 4000000000;
  // WAN_BUDGET: the bytes one WAN test may move in its transfer rounds; 0: no budget.
  std::int64_t WanBudgetBytes = 0;
  // WAN_UL_CHUNK: the most bytes one upload request carries (a worker then sends several in a
  // row); 0: one request per worker.
  std::int64_t WanUploadChunkBytes = 0;
  std::int64_t WanTimeoutSec = 15;
  std::string WanInterface = "auto";
  std::uint32_t WanMark = 0;  // WAN_MARK's rule keeps it within 0..2^31-1
  std::string WanBindIP;
  bool WanStrict = false;
  std::string DataDir = "./data";
  // WAN_LINES: the configured lines in order; empty: the default set, found when asked.
  std::vector<WanLine> WanLines;
  // PANEL_HOSTS: further names the panel is reached under (lower case, no trailing dot), besides
  // the local ones every request may use.
  std::vector<std::string> PanelHosts;
  // HISTORY_MAX: how many records the history keeps, 1 to 10000.
  std::int64_t HistoryMax = 100;
  // SCHEDULE_EVERY: time between scheduled runs, at least kScheduleMinEvery; nullopt = off.
  std::optional<std::chrono::nanoseconds> ScheduleEvery;
  // SCHEDULE_LINES: the lines a scheduled run tests, as given (trimmed, empty items dropped).
  std::vector<std::string> ScheduleLines;
  // SCHEDULE_FAMILIES: the address families each scheduled run tests every line over (4, 6, in
  // the given order, each once); empty = the specified IPv4 run, the family unnamed.
  std::vector<int> ScheduleFamilies;
  // SCHEDULE_MONTHLY_BUDGET: bytes the scheduled runs may move per calendar month; nullopt =
  // no limit.
  std::optional<std::int64_t> ScheduleMonthlyBudget;
  // Test builds only (TARNVALE_TEST_HOOKS; 1 and 0 otherwise): every wait of the schedule is
  // this many times shorter, and its file write stops this long halfway.
  std::int64_t ScheduleSpeedupForTest = 1;
  std::int64_t ScheduleWritePauseMsForTest = 0;
  // MONITOR_EVERY: time between two probes of each line, at least kMonitorMinEvery; nullopt =
  // off.
  std::optional<std::chrono::nanoseconds> MonitorEvery;
  // MQTT_URL: where results are published; nullopt = off.
  std::optional<MQTTBroker> MQTT;
  // MQTT_ID: the router's name in topics and in Home Assistant; empty: the host name.
  std::string MQTTID;
  // One line per unusable value of an added variable, for the start ("[tarnvale] NAME: …").
  std::vector<std::string> Warnings;
};

// Reads the environment. Unusable values of the specified variables silently give way to their
// defaults; those of added ones leave a line in Warnings.
Config Load();

// The entries of a WAN_LINES value, "iface[:mark[:budget]]" separated by commas (blanks
// trimmed, empty entries skipped), in order. A mark or budget left out or empty is `mark` /
// `budget`. An unusable entry, or a second one for the same interface, is skipped with a line
// in `warnings`.
std::vector<WanLine> ParseWanLines(std::string_view text, std::uint32_t mark, std::int64_t budget,
                                   std::vector<std::string>& warnings);

// The broker of an MQTT_URL value, mqtt://[user[:password]@]host[:port] (1883) or mqtts://
// (8883); percent-escapes in the user and password are decoded. Fails with a reason that
// never holds the password.
platform::Result<MQTTBroker> ParseMQTTURL(std::string_view url);

// "4G" -> 4000000000, "1.5GiB" -> 1610612736. Errors: cannot parse size "…" / unknown unit "…".
platform::Result<std::int64_t> ParseSize(std::string_view text);

}  // namespace tarnvale::cfg
