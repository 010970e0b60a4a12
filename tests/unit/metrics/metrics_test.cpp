#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarnvale::metrics {
namespace {

namespace json = platform::json;

// A record as the history file holds it.
history::Record parse(std::string_view text) {
  history::Record rec;
  auto v = json::ParseWhole(text);
  EXPECT_TRUE(v.has_value()) << text;
  if (v) {
    EXPECT_TRUE(json::Decode(*v, rec).has_value()) << text;
  }
  return rec;
}

TEST(EscapeLabelValue, BackslashQuoteAndLineFeed) {
  const struct {
    std::string In, Want;
  } cases[] = {
      {"wan", "wan"},
      {"a\\b", "a\\\\b"},
      {"say \"x\"", "say \\\"x\\\""},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"tab\tand\rcr", "tab\tand\rcr"},
      {"电信", "电信"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(EscapeLabelValue(c.In), c.Want);
  }
}

TEST(EscapeHelp, BackslashAndLineFeedOnly) {
  EXPECT_EQ(EscapeHelp("a \"b\" \\ c\nd"), "a \"b\" \\\\ c\\nd");
}

TEST(FormatValue, ShortestFormAndSpecialValues) {
  const struct {
    double In;
    const char* Want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {512.34, "512.34"},
      {-3.5, "-3.5"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1797352200, "1797352200"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(FormatValue(c.In), c.Want);
  }
}

TEST(Render, NothingRecorded) {
  Snapshot s;
  s.Version = "1.1.3";
  s.Commit = "abc1234";
  EXPECT_EQ(Render(s),
            "# HELP tarnvale_build_info Version and commit of the running service; always 1.\n"
            "# TYPE tarnvale_build_info gauge\n"
            "tarnvale_build_info{version=\"1.1.3\",commit=\"abc1234\"} 1\n"
            "# HELP tarnvale_wan_test_running 1 while a WAN test runs, else 0.\n"
            "# TYPE tarnvale_wan_test_running gauge\n"
            "tarnvale_wan_test_running 0\n"
            "# HELP tarnvale_wan_tests_total WAN test records added since the service started, "
            "by who ran the test.\n"
            "# TYPE tarnvale_wan_tests_total counter\n"
            "tarnvale_wan_tests_total{source=\"compare\"} 0\n"
            "tarnvale_wan_tests_total{source=\"page\"} 0\n"
            "tarnvale_wan_tests_total{source=\"schedule\"} 0\n");
}

TEST(Render, NewestRecordOfEachLineAndTheNewestLanRecord) {
  Snapshot s;
  s.Version = "1.1.3";
  s.Commit = "unknown";
  s.WanTestRunning = true;
  s.WanTestsBySource = {{"", 3}, {"schedule", 2}, {"odd", 1}};
  // Newest first.
  s.Records = {
      parse(R"({"id":9,"type":"lan","time":"2026-12-15T18:00:00Z","upload_mbps":300,)"
            R"("download_mbps":900.5,"latency_ms":0.4,"jitter_ms":0,"loss_pct":0})"),
      parse(R"({"id":8,"type":"wan","line":"wan\"2\\\n","time":"2026-12-15T10:00:00+08:00",)"
            R"("upload_mbps":20,"download_mbps":100,"latency_ms":30,"jitter_ms":1,"loss_pct":0,)"
            R"("loaded_down_ms":80.5,"loaded_up_ms":null})"),
      parse(R"({"id":7,"type":"wan","line":"wan","time":"2026-12-15T01:00:00Z","upload_mbps":50,)"
            R"("download_mbps":500,"latency_ms":10,"jitter_ms":1,"loss_pct":0,)"
            R"("loaded_down_ms":40,"loaded_up_ms":95.25,"source":"schedule"})"),
      parse(R"({"id":6,"type":"wan","line":"wan","time":"2026-12-14T01:00:00Z","upload_mbps":1,)"
            R"("download_mbps":1,"latency_ms":1,"jitter_ms":1,"loss_pct":0})"),
      parse(
          R"({"id":5,"type":"lan","time":"bad","upload_mbps":1,"download_mbps":1,"latency_ms":1})"),
  };
  const std::string got = Render(s);
  const std::string want_tail =
      "tarnvale_wan_test_running 1\n"
      "# HELP tarnvale_wan_tests_total WAN test records added since the service started, by who "
      "ran the test.\n"
      "# TYPE tarnvale_wan_tests_total counter\n"
      "tarnvale_wan_tests_total{source=\"compare\"} 0\n"
      "tarnvale_wan_tests_total{source=\"odd\"} 1\n"
      "tarnvale_wan_tests_total{source=\"page\"} 3\n"
      "tarnvale_wan_tests_total{source=\"schedule\"} 2\n"
      "# HELP tarnvale_wan_download_mbps Download rate of the newest WAN test of the line, in "
      "Mbit/s.\n"
      "# TYPE tarnvale_wan_download_mbps gauge\n"
      "tarnvale_wan_download_mbps{line=\"wan\"} 500\n"
      "tarnvale_wan_download_mbps{line=\"wan\\\"2\\\\\\n\"} 100\n"
      "# HELP tarnvale_wan_upload_mbps Upload rate of the newest WAN test of the line, in "
      "Mbit/s.\n"
      "# TYPE tarnvale_wan_upload_mbps gauge\n"
      "tarnvale_wan_upload_mbps{line=\"wan\"} 50\n"
      "tarnvale_wan_upload_mbps{line=\"wan\\\"2\\\\\\n\"} 20\n"
      "# HELP tarnvale_wan_latency_ms Idle latency of the newest WAN test of the line, in "
      "milliseconds.\n"
      "# TYPE tarnvale_wan_latency_ms gauge\n"
      "tarnvale_wan_latency_ms{line=\"wan\"} 10\n"
      "tarnvale_wan_latency_ms{line=\"wan\\\"2\\\\\\n\"} 30\n"
      "# HELP tarnvale_wan_loaded_latency_ms Latency under load of the newest WAN test of the "
      "line, in milliseconds.\n"
      "# TYPE tarnvale_wan_loaded_latency_ms gauge\n"
      "tarnvale_wan_loaded_latency_ms{line=\"wan\",direction=\"down\"} 40\n"
      "tarnvale_wan_loaded_latency_ms{line=\"wan\",direction=\"up\"} 95.25\n"
      "tarnvale_wan_loaded_latency_ms{line=\"wan\\\"2\\\\\\n\",direction=\"down\"} 80.5\n"
      "# HELP tarnvale_wan_last_test_timestamp_seconds Time of the newest WAN test of the line, "
      "in seconds since the Unix epoch.\n"
      "# TYPE tarnvale_wan_last_test_timestamp_seconds gauge\n"
      "tarnvale_wan_last_test_timestamp_seconds{line=\"wan\"} 1797296400\n"
      "tarnvale_wan_last_test_timestamp_seconds{line=\"wan\\\"2\\\\\\n\"} 1797300000\n"
      "# HELP tarnvale_lan_download_mbps Download rate of the newest LAN test, in Mbit/s.\n"
      "# TYPE tarnvale_lan_download_mbps gauge\n"
      "tarnvale_lan_download_mbps 900.5\n"
      "# HELP tarnvale_lan_upload_mbps Upload rate of the newest LAN test, in Mbit/s.\n"
      "# TYPE tarnvale_lan_upload_mbps gauge\n"
      "tarnvale_lan_upload_mbps 300\n"
      "# HELP tarnvale_lan_latency_ms Latency of the newest LAN test, in milliseconds.\n"
      "# TYPE tarnvale_lan_latency_ms gauge\n"
      "tarnvale_lan_latency_ms 0.4\n";
  ASSERT_TRUE(got.ends_with(want_tail)) << got;
  EXPECT_NE(got.find("tarnvale_build_info{version=\"1.1.3\",commit=\"unknown\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(got.find("tarnvale_schedule_month_bytes"), std::string::npos);
}

TEST(Render, ScheduleBytesWhenGiven) {
  Snapshot s;
  s.ScheduleMonthBytes = 1234567890123;
  EXPECT_TRUE(
      Render(s).ends_with("# TYPE tarnvale_schedule_month_bytes gauge\n"
                          "tarnvale_schedule_month_bytes 1234567890123\n"));
}

// The newest record of a line decides even where it has no value: an older record's is not
// shown in its place.
TEST(Render, UnknownValuesGiveNoSample) {
  Snapshot s;
  s.Records = {parse(R"({"id":2,"type":"wan","line":"a","time":"?","download_mbps":1})"),
               parse(R"({"id":1,"type":"wan","line":"a","time":"2026-12-15T01:00:00Z",)"
                     R"("download_mbps":5,"loaded_down_ms":40})")};
  s.Records[0].DownMbps = std::numeric_limits<double>::quiet_NaN();  // stored as null
  const std::string got = Render(s);
  EXPECT_EQ(got.find("tarnvale_wan_download_mbps"), std::string::npos) << got;
  EXPECT_EQ(got.find("tarnvale_wan_loaded_latency_ms"), std::string::npos) << got;
  EXPECT_EQ(got.find("tarnvale_wan_last_test_timestamp_seconds"), std::string::npos) << got;
  EXPECT_EQ(got.find("tarnvale_lan_"), std::string::npos) << got;
}

}  // namespace
}  // namespace tarnvale::metrics
