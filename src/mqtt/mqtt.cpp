/*
 * Keeps the latest figures of each line and pushes them to a broker as retained messages. Test and
 * Minute write into the Publisher's states under the Link's mutex and queue the resulting message
 * while a connection is up; Run's thread drains that queue between steps of the session. On each
 * connect the queue is thrown away and replaced by a full snapshot from the Publisher, so whatever
 * changed while offline goes out as its newest value.
 */
#include "mqtt/mqtt.hpp"

#include <algorithm>

#include "platform/timefmt/timefmt.hpp"

namespace tarnvale::mqtt {
namespace {

namespace json = platform::json;

// Key serves twice: as the end of the object id and as the field that value_template reads, so it
// must equal a name in LineState's kJSONFields.
struct Sensor {
  std::string_view Key;
  std::string_view Name;
  std::string_view Unit;         // "" for none
  std::string_view DeviceClass;  // "" for none
  bool Measurement;
};

// The sensors of each line, by the key of the state they read.
constexpr Sensor kSensors[] = {
    {"download_mbps", "下载", "Mbit/s", "data_rate", true},
    {"upload_mbps", "上传", "Mbit/s", "data_rate", true},
    {"latency_ms", "延迟", "ms", "duration", true},
    {"loaded_down_ms", "下载负载延迟", "ms", "duration", true},
    {"loaded_up_ms", "上传负载延迟", "ms", "duration", true},
    {"grade", "响应评级", "", "", false},
    {"rtt_ms", "线路往返", "ms", "duration", true},
    {"up", "线路在线", "", "", false},
    {"time", "更新时间", "", "timestamp", false},
};

std::string now() { return platform::timefmt::Rfc3339Local(std::chrono::system_clock::now()); }

}  // namespace

// Works byte by byte: "wan 1" gives "wan_1", and a three-byte UTF-8 character gives three
// underscores.
std::string TopicPart(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    out += keep ? c : '_';
  }
  return out.empty() ? "_" : out;
}

// Each initializer reads the member before it, so device_, base_ and availability_ must stay
// declared in this order.
Publisher::Publisher(Device device)
    : device_(std::move(device)),
      base_("tarnvale/" + TopicPart(device_.RouterID)),
      availability_(base_ + "/availability") {}

std::string Publisher::StateTopic(std::string_view line) const {
  return base_ + "/" + TopicPart(line) + "/state";
}

std::vector<Message> Publisher::Discovery(std::string_view line) const {
  std::vector<Message> out;
  const std::string id = TopicPart(device_.RouterID);
  const std::string state_topic = StateTopic(line);
  for (const Sensor& s : kSensors) {
    // Router "gw", line "wan 1" and key "up" give "tarnvale_gw_wan_1_up".
    const std::string object = "tarnvale_" + id + "_" + TopicPart(line) + "_" + std::string(s.Key);
    std::string payload;
    json::Writer w(payload);
    w.BeginObject();
    w.PlainKey("name").String(std::string(line) + " " + std::string(s.Name));
    w.PlainKey("unique_id").String(object);
    w.PlainKey("object_id").String(object);
    w.PlainKey("state_topic").String(state_topic);
    w.PlainKey("value_template").String("{{ value_json." + std::string(s.Key) + " }}");
    if (!s.Unit.empty()) w.PlainKey("unit_of_measurement").String(s.Unit);
    if (!s.DeviceClass.empty()) w.PlainKey("device_class").String(s.DeviceClass);
    if (s.Measurement) w.PlainKey("state_class").String("measurement");
    w.PlainKey("availability_topic").String(availability_);
    w.PlainKey("payload_available").String("online");
    w.PlainKey("payload_not_available").String("offline");
    w.PlainKey("device").BeginObject();
    w.PlainKey("identifiers").BeginArray().String("tarnvale_" + id).EndArray();
    w.PlainKey("name").String("Tarnvale " + device_.RouterID);
    w.PlainKey("manufacturer").String("Tarnvale");
    w.PlainKey("model").String("Tarnvale");
    w.PlainKey("sw_version").String(device_.Version);
    w.EndObject();
    w.EndObject();
    out.push_back({"homeassistant/sensor/" + object + "/config", std::move(payload), true});
  }
  return out;
}

// A line without an entry is encoded from a default LineState (figures null, family 4), and the
// lookup adds nothing to states_.
Message Publisher::state(const std::string& line) const {
  auto it = states_.find(line);
  return {StateTopic(line), json::Encode(it == states_.end() ? LineState{} : it->second), true};
}

std::vector<Message> Publisher::Connected(const std::vector<std::string>& lines) {
  announced_.clear();
  std::vector<Message> out{{availability_, "online", true}};
  // Lines that have a state but are missing from `lines` are added, so no state goes out without
  // its configs.
  std::vector<std::string> all = lines;
  for (const auto& [line, st] : states_) {
    if (std::find(all.begin(), all.end(), line) == all.end()) all.push_back(line);
  }
  for (const std::string& line : all) {
    // Skips a name listed twice, and marks the line so that a later Announce on this connection
    // does not send its configs again.
    if (!announced_.insert(line).second) continue;
    for (Message& m : Discovery(line)) out.push_back(std::move(m));
  }
  for (const auto& [line, st] : states_) out.push_back(state(line));
  return out;
}

// insert reports true for a new line, hence the negation: the first call on a connection returns
// false, later ones true.
bool Publisher::Announce(const std::string& line) { return !announced_.insert(line).second; }

Message Publisher::Test(const std::string& line, const TestFigures& f, std::string time) {
  LineState& s = states_[line];
  // Assigns the base part alone, so RttMs and Up keep the monitor's last values.
  static_cast<TestFigures&>(s) = f;
  s.Time = std::move(time);
  return state(line);
}

Message Publisher::Minute(const std::string& line, std::optional<double> rtt_ms, bool up,
                          std::string time) {
  LineState& s = states_[line];
  // A nullopt replaces the earlier round trip, so a minute without an answer shows null, not an
  // old figure.
  s.RttMs = rtt_ms;
  s.Up = up;
  s.Time = std::move(time);
  return state(line);
}

// --- Link ---------------------------------------------------------------------------------

Link::Link(LinkOptions opts) : opts_(std::move(opts)), pub_(opts_.Device) {}

// The caller holds mu_.
void Link::queue(const std::string& line, Message state) {
  if (!connected_) return;
  if (!pub_.Announce(line)) {
    for (Message& m : pub_.Discovery(line)) configs_.push_back(std::move(m));
  }
  ready_[state.Topic] = std::move(state);
}

void Link::Test(const std::string& line, const TestFigures& f) {
  std::lock_guard lock(mu_);
  // The argument is evaluated before queue runs, so pub_ remembers the figures even when queue
  // returns early for want of a connection.
  queue(line, pub_.Test(line, f, now()));
}

void Link::Minute(const std::string& line, std::optional<double> rtt_ms, bool up) {
  std::lock_guard lock(mu_);
  queue(line, pub_.Minute(line, rtt_ms, up, now()));
}

// The messages are taken out under mu_ but published without it, so Test and Minute don't wait on
// the broker. After a failure the rest of `out` is dropped; Run then reconnects, and the snapshot
// carries those states again.
platform::Result<void> Link::flush(platform::mqtt::Session& s) {
  std::vector<Message> out;
  {
    std::lock_guard lock(mu_);
    out = std::move(configs_);
    configs_.clear();
    for (auto& [topic, m] : ready_) out.push_back(std::move(m));
    ready_.clear();
  }
  for (const Message& m : out) {
    if (auto r = s.Publish(m); !r) return r;
  }
  return {};
}

void Link::Run(const platform::Ctx& ctx) {
  auto made = platform::mqtt::Session::New(opts_.Broker);
  if (!made) {
    opts_.Log("[tarnvale] mqtt: " + made.error().Message + "; nothing is published");
    return;
  }
  platform::mqtt::Session& s = **made;
  const std::string who = "[tarnvale] mqtt: " + opts_.Shown;
  // Empty at first and after each connect, so the next failure differs from it and is logged;
  // repeats of the same text are not.
  std::optional<std::string> problem;  // what the last log line said went wrong
  auto retry = opts_.FirstRetry;
  while (!ctx->Done()) {
    std::string why;
    if (auto c = s.Connect(); !c) {
      why = c.error().Message;
    } else {
      bool up = false;
      while (!ctx->Done()) {
        if (auto st = s.Step(std::chrono::milliseconds(100)); !st) {
          why = st.error().Message;
          break;
        }
        // Connect can succeed before the session counts as connected; until then the loop just
        // keeps stepping.
        if (!s.Connected()) continue;
        if (!up) {
          up = true;
          std::vector<Message> first;
          {
            const std::vector<std::string> lines =
                opts_.Lines ? opts_.Lines() : std::vector<std::string>{};
            // Snapshot, clearing and connected_ belong under one lock: a concurrent Test lands
            // either in the snapshot or in the new queue, never in between. Lines is called before
            // it, so that callback doesn't run with mu_ held.
            std::lock_guard lock(mu_);
            first = pub_.Connected(lines);
            configs_.clear();
            ready_.clear();
            connected_ = true;
          }
          opts_.Log(who + ": connected");
          problem.reset();
          retry = opts_.FirstRetry;
          for (const Message& m : first) {
            if (!s.Publish(m)) break;
          }
        }
        if (auto f = flush(s); !f) {
          why = f.error().Message;
          break;
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      connected_ = false;
    }
    if (ctx->Done()) break;
    if (why != problem) {
      opts_.Log(who + ": " + why + "; trying again with back-off");
      problem = why;
    }
    if (ctx->WaitFor(retry)) break;
    // With the default limits the waits are 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is
    // capped; a connection resets them.
    retry = std::min(retry * 2, opts_.LastRetry);
  }
  // Reached once `ctx` has ended. The retained "offline" replaces the "online" sent on connect, so
  // the hub shows the sensors as unavailable.
  if (s.Connected()) {
    (void)s.Publish({pub_.AvailabilityTopic(), "offline", true});
    s.Disconnect(std::chrono::seconds(1));
  }
}

}  // namespace tarnvale::mqtt
