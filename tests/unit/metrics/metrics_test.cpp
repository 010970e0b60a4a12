/*
 * Checks the metrics text that Render builds from a Snapshot, and the helpers that escape and
 * format its parts. Each Render test fills a Snapshot by hand and then compares the resulting
 * string, or searches it for exact sample lines. History records enter as JSON through parse, so
 * those tests also run the decoder that fills a history::Record. Record lists are written newest
 * first, the order in which Render is tested. Rates go in as Mbit/s and come out as bytes per
 * second, and milliseconds come out as seconds: 100 becomes 12500000 and 30 ms becomes 0.03.
 */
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
  // Starts as a default record, which is also what the caller gets when the text is not valid
  // JSON.
  history::Record rec;
  auto v = json::ParseWhole(text);
  // The EXPECT form is needed here: the fatal ASSERT macros return without a value and do not
  // compile in a function that returns a record. A bad literal therefore marks the test as failed
  // but lets it run on.
  EXPECT_TRUE(v.has_value()) << text;
  // An empty result must not be dereferenced, so decoding is skipped after a failed parse.
  if (v) {
    EXPECT_TRUE(json::Decode(*v, rec).has_value()) << text;
  }
  return rec;
}

// A label value stands between double quotes and on one line, so a backslash, a quote or a line
// feed in it would break the sample line. The case with all three in a row catches double
// escaping: its three characters must become six, which fails if the backslash added for a quote
// is itself escaped again. Tabs, carriage returns and UTF-8 bytes pass through unchanged.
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

// Help text is not quoted, so its double quotes stay as they are, unlike in a label value. A line
// feed still has to be escaped, because it would end the HELP line early.
TEST(EscapeHelp, BackslashAndLineFeedOnly) {
  EXPECT_EQ(EscapeHelp("a \"b\" \\ c\nd"), "a \"b\" \\\\ c\\nd");
}

// Pins the number format byte for byte. Exponents carry no padding zero (1e-7, not 1e-07), and a
// Unix time such as 1797352200 must keep all its digits rather than switch to an exponent.
// Infinity and NaN have the fixed spellings +Inf, -Inf and NaN.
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
    // The comparison is between texts, so the NaN row can match; compared as a number, NaN is
    // unequal even to itself.
    EXPECT_EQ(FormatValue(c.In), c.Want);
  }
}

// With nothing recorded, build info, the running flag and the test counters still appear. The
// three known sources are listed at 0, so their series exist before the first test.
TEST(Render, NothingRecorded) {
  Snapshot s;
  s.Version = "1.1.3";
  s.Commit = "abc1234";
  // Comparing the whole output, not a part, also proves that metrics without a value leave no HELP
  // or TYPE line behind.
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

// Covers choice of record, unit conversion, label escaping and output order together. The line
// with the odd name has the newer WAN record but is printed after wan, so samples follow the line
// name and not the record order.
TEST(Render, NewestRecordOfEachLineAndTheNewestLanRecord) {
  Snapshot s;
  s.Version = "1.1.3";
  s.Commit = "unknown";
  s.WanTestRunning = true;
  // The counts 3, 2 and 1 are expected under page, schedule and odd. An unlisted source such as
  // odd keeps its own name, compare is added at 0, and the output is sorted by source.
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
  // Worked values: 500 Mbit/s is 500000000 / 8 = 62500000 bytes per second, and 95.25 ms is
  // 0.09525 s. The time 10:00+08:00 is 02:00 UTC, hence 1797300000, one hour after the other
  // line's 1797296400. The null loaded_up_ms gives no "up" sample for that line, while its "down"
  // sample remains. Records 6 and 5 are older than others of their kind, so their figures of 1
  // appear nowhere.
  const std::string want_tail =
      "tarnvale_wan_test_running 1\n"
      "# HELP tarnvale_wan_tests_total WAN test records added since the service started, by who "
      "ran the test.\n"
      "# TYPE tarnvale_wan_tests_total counter\n"
      "tarnvale_wan_tests_total{source=\"compare\"} 0\n"
      "tarnvale_wan_tests_total{source=\"odd\"} 1\n"
      "tarnvale_wan_tests_total{source=\"page\"} 3\n"
      "tarnvale_wan_tests_total{source=\"schedule\"} 2\n"
      "# HELP tarnvale_wan_download_bytes_per_second Download rate of the newest WAN test of the "
      "line whose download did not fail, in bytes per second.\n"
      "# TYPE tarnvale_wan_download_bytes_per_second gauge\n"
      "tarnvale_wan_download_bytes_per_second{line=\"wan\",family=\"4\"} 62500000\n"
      "tarnvale_wan_download_bytes_per_second{line=\"wan\\\"2\\\\\\n\",family=\"4\"} 12500000\n"
      "# HELP tarnvale_wan_upload_bytes_per_second Upload rate of the newest WAN test of the line "
      "whose upload did not fail, in bytes per second.\n"
      "# TYPE tarnvale_wan_upload_bytes_per_second gauge\n"
      "tarnvale_wan_upload_bytes_per_second{line=\"wan\",family=\"4\"} 6250000\n"
      "tarnvale_wan_upload_bytes_per_second{line=\"wan\\\"2\\\\\\n\",family=\"4\"} 2500000\n"
      "# HELP tarnvale_wan_latency_seconds Idle latency of the newest WAN test of the line whose "
      "latency phase did not fail, in seconds.\n"
      "# TYPE tarnvale_wan_latency_seconds gauge\n"
      "tarnvale_wan_latency_seconds{line=\"wan\",family=\"4\"} 0.01\n"
      "tarnvale_wan_latency_seconds{line=\"wan\\\"2\\\\\\n\",family=\"4\"} 0.03\n"
      "# HELP tarnvale_wan_loaded_latency_seconds Latency under load of the newest WAN test of the "
      "line whose round did not fail, in seconds.\n"
      "# TYPE tarnvale_wan_loaded_latency_seconds gauge\n"
      "tarnvale_wan_loaded_latency_seconds{line=\"wan\",family=\"4\",direction=\"down\"} 0.04\n"
      "tarnvale_wan_loaded_latency_seconds{line=\"wan\",family=\"4\",direction=\"up\"} 0.09525\n"
      "tarnvale_wan_loaded_latency_seconds{line=\"wan\\\"2\\\\\\n\",family=\"4\",direction="
      "\"down\"} 0.0805\n"
      "# HELP tarnvale_wan_last_test_timestamp_seconds Time of the newest WAN test of the line, "
      "in seconds since the Unix epoch.\n"
      "# TYPE tarnvale_wan_last_test_timestamp_seconds gauge\n"
      "tarnvale_wan_last_test_timestamp_seconds{line=\"wan\",family=\"4\"} 1797296400\n"
      "tarnvale_wan_last_test_timestamp_seconds{line=\"wan\\\"2\\\\\\n\",family=\"4\"} 1797300000\n"
      "# HELP tarnvale_lan_download_bytes_per_second Download rate of the newest LAN test whose "
      "download did not fail, in bytes per second.\n"
      "# TYPE tarnvale_lan_download_bytes_per_second gauge\n"
      "tarnvale_lan_download_bytes_per_second 112562500\n"
      "# HELP tarnvale_lan_upload_bytes_per_second Upload rate of the newest LAN test whose upload "
      "did not fail, in bytes per second.\n"
      "# TYPE tarnvale_lan_upload_bytes_per_second gauge\n"
      "tarnvale_lan_upload_bytes_per_second 37500000\n"
      "# HELP tarnvale_lan_latency_seconds Latency of the newest LAN test whose latency phase did "
      "not fail, in seconds.\n"
      "# TYPE tarnvale_lan_latency_seconds gauge\n"
      "tarnvale_lan_latency_seconds 0.0004\n";
  // Fatal on a mismatch, and prints the full output, since a single changed byte anywhere in the
  // tail fails it.
  ASSERT_TRUE(got.ends_with(want_tail)) << got;
  EXPECT_NE(got.find("tarnvale_build_info{version=\"1.1.3\",commit=\"unknown\"} 1\n"),
            std::string::npos);
  // An unset month total is left out altogether instead of being shown as 0.
  EXPECT_EQ(got.find("tarnvale_schedule_month_bytes"), std::string::npos);
}

TEST(Render, ScheduleBytesWhenGiven) {
  Snapshot s;
  // Too large for 32 bits, so a narrower integer or an exponent form on the way to the text would
  // show here.
  s.ScheduleMonthBytes = 1234567890123;
  EXPECT_TRUE(
      Render(s).ends_with("# TYPE tarnvale_schedule_month_bytes gauge\n"
                          "tarnvale_schedule_month_bytes 1234567890123\n"));
}

// A series without a probe yet has counters only; a minute without answers gives no round
// trip.
TEST(Render, MonitorSeries) {
  // Fields in order: line, family, up, round trip in ms, probes sent, probes lost. The second
  // entry has probes but no answer, so it is down without a round trip; the third has not been
  // probed.
  Snapshot s;
  s.Lines = {{"wan", 4, true, 12.5, 40, 1},
             {"wan", 6, false, std::nullopt, 9, 9},
             {"lte\"x", 4, std::nullopt, std::nullopt, 0, 0}};
  const std::string text = Render(s);
  // One unbroken block, so it also proves absences: the next HELP line directly follows the two
  // "up" samples, which leaves no room for one from the third series. These samples keep the order
  // of Lines, with lte after wan, unlike the history samples, which are sorted by name.
  const std::string want =
      "tarnvale_line_up{line=\"wan\",family=\"4\"} 1\n"
      "tarnvale_line_up{line=\"wan\",family=\"6\"} 0\n"
      "# HELP tarnvale_line_rtt_seconds Median round trip of the monitor's probes in the last "
      "minute, in seconds.\n"
      "# TYPE tarnvale_line_rtt_seconds gauge\n"
      "tarnvale_line_rtt_seconds{line=\"wan\",family=\"4\"} 0.0125\n"
      "# HELP tarnvale_line_probes_total Probes the monitor sent since start.\n"
      "# TYPE tarnvale_line_probes_total counter\n"
      "tarnvale_line_probes_total{line=\"wan\",family=\"4\"} 40\n"
      "tarnvale_line_probes_total{line=\"wan\",family=\"6\"} 9\n"
      "tarnvale_line_probes_total{line=\"lte\\\"x\",family=\"4\"} 0\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_TRUE(
      text.ends_with("tarnvale_line_probes_lost_total{line=\"lte\\\"x\",family=\"4\"} 0\n"));
  // Without any monitored line the whole group is missing, headers included.
  EXPECT_EQ(Render(Snapshot{}).find("tarnvale_line_"), std::string::npos);
  // Before any probe: the counters only.
  Snapshot fresh;
  fresh.Lines = {{"wan", 4, std::nullopt, std::nullopt, 0, 0}};
  const std::string first = Render(fresh);
  // The search is for the bare metric name, so a HELP or TYPE line without samples would fail it
  // too.
  EXPECT_EQ(first.find("tarnvale_line_up"), std::string::npos);
  EXPECT_EQ(first.find("tarnvale_line_rtt_seconds"), std::string::npos);
  EXPECT_NE(first.find("tarnvale_line_probes_total{line=\"wan\",family=\"4\"} 0\n"),
            std::string::npos);
}

// The newest record of a line decides even where it has no value: an older record's is not
// shown in its place.
TEST(Render, UnknownValuesGiveNoSample) {
  Snapshot s;
  // The newer record has no usable time and no loaded latency, while the older one has both. Any
  // fallback to the older record would therefore show up in the output.
  s.Records = {parse(R"({"id":2,"type":"wan","line":"a","time":"?","download_mbps":1})"),
               parse(R"({"id":1,"type":"wan","line":"a","time":"2026-12-15T01:00:00Z",)"
                     R"("download_mbps":5,"loaded_down_ms":40})")};
  // JSON has no NaN, so it is set after decoding. If Render fell back to the older record, its 5
  // Mbit/s would appear as 625000.
  s.Records[0].DownMbps = std::numeric_limits<double>::quiet_NaN();  // stored as null
  const std::string got = Render(s);
  EXPECT_EQ(got.find("tarnvale_wan_download_bytes_per_second"), std::string::npos) << got;
  EXPECT_EQ(got.find("tarnvale_wan_loaded_latency_seconds"), std::string::npos) << got;
  EXPECT_EQ(got.find("tarnvale_wan_last_test_timestamp_seconds"), std::string::npos) << got;
  // The snapshot holds no LAN record, so no LAN metric may appear.
  EXPECT_EQ(got.find("tarnvale_lan_"), std::string::npos) << got;
}

// A failed phase's figures are no measurement: each figure comes from the line's newest record
// in which its phase did not fail, and a test on the automatic line counts for the interface it
// left through.
TEST(Render, FailedFiguresAreLeftOut) {
  Snapshot s;
  // Record 5 failed in all three phases and supplies just the time of the last test. Record 4
  // gives wan its download, idle latency and loaded "down" figures. Its upload failed, so both the
  // upload rate and the loaded "up" value come from record 3: 8 Mbit/s and 90 ms, not 0 and 7 ms.
  // The only record of wan2 failed throughout, so that line has a timestamp and nothing else.
  s.Records = {
      parse(R"({"id":5,"type":"wan","line":"wan","time":"2026-12-15T05:00:00Z",)"
            R"("upload_mbps":0,"download_mbps":0,"latency_ms":0,"loaded_down_ms":9,)"
            R"("fault":"latency,download,upload"})"),
      parse(R"({"id":4,"type":"wan","line":"自动","egress_iface":"wan",)"
            R"("time":"2026-12-15T04:00:00Z","upload_mbps":0,"download_mbps":80,)"
            R"("latency_ms":20,"loaded_down_ms":60,"loaded_up_ms":7,"fault":"upload"})"),
      parse(R"({"id":3,"type":"wan","line":"wan","time":"2026-12-15T03:00:00Z",)"
            R"("upload_mbps":8,"download_mbps":1,"latency_ms":1,"loaded_up_ms":90})"),
      parse(R"({"id":2,"type":"lan","time":"2026-12-15T02:00:00Z","upload_mbps":0,)"
            R"("download_mbps":0,"latency_ms":0.5,"fault":"download,upload"})"),
      parse(
          R"({"id":1,"type":"wan","line":"wan2","time":"2026-12-15T01:00:00Z",)"
          R"("upload_mbps":0,"download_mbps":0,"latency_ms":0,"fault":"latency,download,upload"})"),
  };
  const std::string got = Render(s);
  for (const char* want : {
           "tarnvale_wan_download_bytes_per_second{line=\"wan\",family=\"4\"} 10000000\n",
           "tarnvale_wan_upload_bytes_per_second{line=\"wan\",family=\"4\"} 1000000\n",
           "tarnvale_wan_latency_seconds{line=\"wan\",family=\"4\"} 0.02\n",
           "tarnvale_wan_loaded_latency_seconds{line=\"wan\",family=\"4\",direction=\"down\"} "
           "0.06\n",
           "tarnvale_wan_loaded_latency_seconds{line=\"wan\",family=\"4\",direction=\"up\"} 0.09\n",
           "tarnvale_wan_last_test_timestamp_seconds{line=\"wan\",family=\"4\"} 1797310800\n",
           "tarnvale_wan_last_test_timestamp_seconds{line=\"wan2\",family=\"4\"} 1797296400\n",
           "tarnvale_lan_latency_seconds 0.0005\n",
       }) {
    EXPECT_NE(got.find(want), std::string::npos) << want << got;
  }
  // Fragments rather than full lines, so they match any value. The latency fragment is the end of
  // both the idle and the loaded metric name and thus covers both for wan2. The first one makes
  // sure that the automatic line's own name is never used as a label.
  for (const char* absent :
       {"{line=\"自动\"", "_per_second{line=\"wan2\",", "latency_seconds{line=\"wan2\",",
        "tarnvale_lan_download", "tarnvale_lan_upload"}) {
    EXPECT_EQ(got.find(absent), std::string::npos) << absent << got;
  }
}

// A line's IPv4 and IPv6 tests are two series: the newest record of one family never hides
// the other's figures.
TEST(Render, EachFamilyOfALineIsASeriesOfItsOwn) {
  Snapshot s;
  // The older record has no family key and is expected under family 4. Keyed by line name alone,
  // the newer IPv6 record would replace its 80 Mbit/s (10000000 bytes per second) with 16 Mbit/s
  // (2000000).
  s.Records = {
      parse(R"({"id":2,"type":"wan","line":"wan","time":"2026-12-15T02:00:00Z",)"
            R"("upload_mbps":8,"download_mbps":16,"latency_ms":10,"family":6})"),
      parse(R"({"id":1,"type":"wan","line":"wan","time":"2026-12-15T01:00:00Z",)"
            R"("upload_mbps":4,"download_mbps":80,"latency_ms":20})"),
  };
  const std::string got = Render(s);
  for (const char* want : {
           "tarnvale_wan_download_bytes_per_second{line=\"wan\",family=\"4\"} 10000000\n",
           "tarnvale_wan_download_bytes_per_second{line=\"wan\",family=\"6\"} 2000000\n",
           "tarnvale_wan_latency_seconds{line=\"wan\",family=\"4\"} 0.02\n",
           "tarnvale_wan_latency_seconds{line=\"wan\",family=\"6\"} 0.01\n",
           "tarnvale_wan_last_test_timestamp_seconds{line=\"wan\",family=\"4\"} 1797296400\n",
           "tarnvale_wan_last_test_timestamp_seconds{line=\"wan\",family=\"6\"} 1797300000\n",
       }) {
    EXPECT_NE(got.find(want), std::string::npos) << want << got;
  }
}

}  // namespace
}  // namespace tarnvale::metrics
