/*
 * Checks the topics and JSON payloads that a Publisher builds, without any broker: its methods
 * return messages and the tests compare their text. The Publisher remembers the latest figures of
 * each line and which lines it has announced, so the order of calls within a test decides the
 * expected output. Names pass through TopicPart before they enter a topic, which is why "rt/1"
 * shows up as "rt_1".
 */
#include "mqtt/mqtt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnvale::mqtt {
namespace {

// Replacement works byte by byte: the two Chinese characters take three UTF-8 bytes each and so
// give six underscores. An empty name becomes "_", since it would otherwise leave an empty topic
// level.
TEST(TopicPart, KeepsOnlyWhatCannotChangeATopic) {
  const std::pair<std::string, std::string> cases[] = {
      {"wan", "wan"},     {"wan-2_b", "wan-2_b"}, {"wan/2", "wan_2"},
      {"a+b#c", "a_b_c"}, {"线路", "______"},     {"", "_"},
      {"r t.1", "r_t_1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TopicPart(in), want) << in;
}

std::vector<std::string> topics(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Topic);
  return out;
}

// A connect sends "online", then every line's configs, then the states; a state keeps the
// other side's figures (a test's after a minute, a minute's after a test); a failed figure is
// null.
TEST(Publisher, ConnectOrderAndStatesThatKeepBothSides) {
  Publisher p({"rt/1", "1.2.3"});
  EXPECT_EQ(p.AvailabilityTopic(), "tarnvale/rt_1/availability");
  // Fields left unset here, such as the upload rate, must appear as null rather than be dropped or
  // sent as 0.
  TestFigures f;
  f.DownloadMbps = 93.4;
  f.LatencyMs = 12.5;
  f.Grade = "B";
  // No minute has been reported yet, so rtt_ms and up are null; the Minute call below fills them
  // and keeps the test's figures, while time moves on to the newer report.
  EXPECT_EQ(p.Test("wan", f, "2027-01-05T01:00:00Z").Payload,
            R"({"download_mbps":93.4,"upload_mbps":null,"latency_ms":12.5,"loaded_down_ms":null,)"
            R"("loaded_up_ms":null,"grade":"B","family":4,"time":"2027-01-05T01:00:00Z",)"
            R"("rtt_ms":null,"up":null})");
  const Message m = p.Minute("wan", 8.25, true, "2027-01-05T01:01:00Z");
  EXPECT_EQ(m.Topic, "tarnvale/rt_1/wan/state");
  EXPECT_TRUE(m.Retain);
  EXPECT_EQ(m.Payload,
            R"({"download_mbps":93.4,"upload_mbps":null,"latency_ms":12.5,"loaded_down_ms":null,)"
            R"("loaded_up_ms":null,"grade":"B","family":4,"time":"2027-01-05T01:01:00Z",)"
            R"("rtt_ms":8.25,"up":true})");

  const auto first = p.Connected({"lte", "wan"});
  const auto ts = topics(first);
  // One availability message, nine configs for each of two lines, and one state make 20. Only wan
  // has figures, so lte gets no state. The configs of lte start at index 1 and those of wan at 1 +
  // 9 = 10.
  ASSERT_EQ(ts.size(), 1u + 2 * 9 + 1);
  EXPECT_EQ(ts.front(), "tarnvale/rt_1/availability");
  EXPECT_EQ(first.front().Payload, "online");
  EXPECT_EQ(ts[1], "homeassistant/sensor/tarnvale_rt_1_lte_download_mbps/config");
  EXPECT_EQ(ts[10], "homeassistant/sensor/tarnvale_rt_1_wan_download_mbps/config");
  EXPECT_EQ(ts.back(), "tarnvale/rt_1/wan/state");
  // Announced on this connection already; a new line is not.
  EXPECT_TRUE(p.Announce("wan"));
  // Announce tells whether the line was already announced and also records it, so the same call
  // gives false first and true second.
  EXPECT_FALSE(p.Announce("wwan0"));
  EXPECT_TRUE(p.Announce("wwan0"));
}

TEST(Publisher, DiscoveryConfigOfASensor) {
  Publisher p({"rt1", "1.2.3"});
  const auto ms = p.Discovery("wan");
  ASSERT_EQ(ms.size(), 9u);
  // Home Assistant clients find a sensor by position here: index 2 is the latency and index 5 the
  // grade, so reordering the sensors breaks these checks.
  EXPECT_EQ(ms[2].Topic, "homeassistant/sensor/tarnvale_rt1_wan_latency_ms/config");
  EXPECT_EQ(
      ms[2].Payload,
      R"({"name":"wan 延迟","unique_id":"tarnvale_rt1_wan_latency_ms",)"
      R"("object_id":"tarnvale_rt1_wan_latency_ms","state_topic":"tarnvale/rt1/wan/state",)"
      R"("value_template":"{{ value_json.latency_ms }}","unit_of_measurement":"ms",)"
      R"("device_class":"duration","state_class":"measurement",)"
      R"("availability_topic":"tarnvale/rt1/availability","payload_available":"online",)"
      R"("payload_not_available":"offline","device":{"identifiers":["tarnvale_rt1"],)"
      R"("name":"Tarnvale rt1","manufacturer":"Tarnvale","model":"Tarnvale","sw_version":"1.2.3"}})");
  // The grade has no unit or class.
  EXPECT_EQ(ms[5].Payload.find("unit_of_measurement"), std::string::npos);
}

}  // namespace
}  // namespace tarnvale::mqtt
