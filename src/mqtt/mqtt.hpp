#pragma once
// Results pushed to the home's hub over MQTT: what is published, under which topics, and the
// Home Assistant discovery configs that make every line a set of sensors of one device (the
// router); and the link that keeps one broker connection, reconnects with back-off and never
// holds more than the newest state of each line while the broker is away.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/json/json.hpp"
#include "platform/mqtt/mqtt.hpp"

namespace tarnvale::mqtt {

using platform::mqtt::Message;

// A topic level or object id made of a name: bytes other than ASCII letters, digits, "-" and
// "_" become "_" ("+", "#" and "/" would change what the topic means), "" becomes "_".
std::string TopicPart(std::string_view name);

// A finished test's figures; a failed one is nullopt (never published as a measurement).
struct TestFigures {
  std::optional<double> DownloadMbps;
  std::optional<double> UploadMbps;
  std::optional<double> LatencyMs;
  std::optional<double> LoadedDownMs;
  std::optional<double> LoadedUpMs;
  std::optional<std::string> Grade;
  int Family = 4;
};

// What the retained state of a line holds: the last test's figures, then the monitor's;
// nullopt is written as null.
struct LineState : TestFigures {
  std::optional<std::string> Time;  // RFC 3339, of the last change
  std::optional<double> RttMs;      // the monitor's last minute
  std::optional<bool> Up;

  static constexpr auto kJSONFields = std::tuple{
      platform::json::F("download_mbps", &LineState::DownloadMbps),
      platform::json::F("upload_mbps", &LineState::UploadMbps),
      platform::json::F("latency_ms", &LineState::LatencyMs),
      platform::json::F("loaded_down_ms", &LineState::LoadedDownMs),
      platform::json::F("loaded_up_ms", &LineState::LoadedUpMs),
      platform::json::F("grade", &LineState::Grade),
      platform::json::F("family", &LineState::Family),
      platform::json::F("time", &LineState::Time),
      platform::json::F("rtt_ms", &LineState::RttMs),
      platform::json::F("up", &LineState::Up),
  };
};

struct Device {
  std::string RouterID;  // MQTT_ID or the host name, as given
  std::string Version;
};

// The topics and payloads. Not thread-safe (the Link guards it).
class Publisher {
 public:
  explicit Publisher(Device device);

  const std::string& AvailabilityTopic() const { return availability_; }
  std::string StateTopic(std::string_view line) const;
  // One line's discovery configs, one per sensor, retained.
  std::vector<Message> Discovery(std::string_view line) const;

  // Everything a new connection sends, in order: "online", the discovery configs of `lines`
  // and of every line with a state, then each line's state.
  std::vector<Message> Connected(const std::vector<std::string>& lines);
  // The state after a test on `line` (its monitor figures kept), at `time`.
  Message Test(const std::string& line, const TestFigures& f, std::string time);
  // The state after a monitor minute of `line`.
  Message Minute(const std::string& line, std::optional<double> rtt_ms, bool up, std::string time);
  // Whether `line` has had its discovery configs on this connection; marks it so.
  bool Announce(const std::string& line);

 private:
  Message state(const std::string& line) const;

  Device device_;
  std::string base_;  // tarnvale/<router id>
  std::string availability_;
  std::map<std::string, LineState> states_;
  std::set<std::string> announced_;  // lines whose configs went out on this connection
};

struct LinkOptions {
  platform::mqtt::Options Broker;
  // The URL as the log may show it: no password.
  std::string Shown;
  mqtt::Device Device;
  // The lines to announce on each connect.
  std::function<std::vector<std::string>()> Lines;
  std::function<void(std::string_view)> Log;
  // Waits between attempts: doubling from the first to the last.
  std::chrono::milliseconds FirstRetry{1000};
  std::chrono::milliseconds LastRetry{60000};
};

// One broker connection on the thread that calls Run; Test and Minute may come from any
// thread and never wait for the broker.
class Link {
 public:
  explicit Link(LinkOptions opts);
  // Connects, publishes, reconnects after a loss, until `ctx` ends; then "offline" and a
  // goodbye. Logs once per change of state (connected, lost, refused), not per attempt.
  void Run(const platform::Ctx& ctx);
  void Test(const std::string& line, const TestFigures& f);
  void Minute(const std::string& line, std::optional<double> rtt_ms, bool up);

 private:
  // Publishes what waits; the failure when the connection refused it.
  platform::Result<void> flush(platform::mqtt::Session& s);
  // Queues `state` of `line` to go out, after the line's configs if this connection has not
  // had them. Only while connected: otherwise the next connect sends every state anyway.
  void queue(const std::string& line, Message state);

  const LinkOptions opts_;
  std::mutex mu_;
  Publisher pub_;                         // Guarded by mu_.
  bool connected_ = false;                // Guarded by mu_.
  std::vector<Message> configs_;          // Guarded by mu_; go before any state
  std::map<std::string, Message> ready_;  // Guarded by mu_; the newest per topic, so bounded
};

}  // namespace tarnvale::mqtt
