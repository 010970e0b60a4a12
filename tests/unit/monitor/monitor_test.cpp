/*
 * Tests the line monitor's memory: Book takes probe results per series, gathers them into
 * one-minute buckets and tracks outages, while Ring holds a bounded run of such buckets. A probe
 * enters through Record, and its minute becomes visible in Buckets once a later probe or Roll
 * closes it. Encode and Load carry the state across a restart. Every time is passed in as an
 * offset from kT0, which lies on a minute boundary, so no test waits or depends on the clock.
 */
#include "monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnvale::monitor {
namespace {

using namespace std::chrono_literals;

// A minute well inside the 32-bit range: 2027-01-05T00:00:00Z.
const SysTime kT0 = SysTime(std::chrono::seconds(1798416000));
// A series is a line name plus an IP family, so kWan and kWan6 share a name but must never share
// buckets or outages.
const SeriesKey kWan{"wan", 4};
const SeriesKey kWan6{"wan", 6};
const SeriesKey kLte{"lte", 4};

// An unanswered probe is an empty optional, which keeps it distinct from a round trip of 0 ms.
std::optional<double> lost() { return std::nullopt; }

TEST(Ring, KeepsOneWeekAndMergesAMinuteSeenTwice) {
  Ring r;
  const std::int32_t m0 = MinuteOf(kT0);
  // Two weeks of minutes: only the last kRingBuckets stay, and the oldest kept is exact.
  for (std::int32_t i = 0; i < 2 * static_cast<std::int32_t>(kRingBuckets); ++i)
    r.Put({m0 + i, 10.0f + static_cast<float>(i % 7), 20, 2, static_cast<std::uint16_t>(i % 2)});
  // The last pass of the loop has i = 2 * kRingBuckets - 1. That is odd, so this bucket was stored
  // with Lost 1, which the merge below relies on.
  const std::int32_t newest = m0 + 2 * static_cast<std::int32_t>(kRingBuckets) - 1;
  auto all = r.Range(0, newest + 10);
  // The range reaches past both ends of the stored data, and only minutes that exist come back.
  ASSERT_EQ(all.size(), kRingBuckets);
  EXPECT_EQ(all.front().Minute, newest - static_cast<std::int32_t>(kRingBuckets) + 1);
  EXPECT_EQ(all.back().Minute, newest);
  // A bucket older than the window is dropped; the window is unchanged.
  r.Put({m0, 1, 1, 1, 0});
  EXPECT_EQ(r.Range(0, newest).front().Minute, all.front().Minute);
  // The same minute again (a restart within it): counts add up, max is the larger.
  r.Put({newest, 99, 50, 3, 1});
  // Expected from the merge: samples 2 + 3 = 5, lost 1 + 1 = 2, and the larger maximum, 50 over
  // 20. Medians cannot be combined exactly, and the one put second, 99, stands.
  auto b = r.Newest();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Samples, 5);
  EXPECT_EQ(b->Lost, 2);
  EXPECT_FLOAT_EQ(b->MaxMs, 50);
  EXPECT_FLOAT_EQ(b->MedianMs, 99);
  // Gaps (minutes the service did not run) are absent, not zero.
  Ring g;
  g.Put({m0, 5, 5, 1, 0});
  g.Put({m0 + 3, 6, 6, 1, 0});
  // Both ends of the range are inclusive, as the bucket at m0 + 3 is returned.
  auto gaps = g.Range(m0, m0 + 3);
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[1].Minute, m0 + 3);
}

TEST(Book, BucketsOfAMinuteHoldMedianMaxAndLoss) {
  struct Case {
    std::string Name;
    std::vector<std::optional<double>> Probes;
    std::uint16_t Samples, Lost;
    float Median, Max;
  };
  // Medians are rounded to two decimals: 12.5 and 7.125 average 9.8125, and 9.81 is expected. Lost
  // probes do not count as samples and do not affect the median; with no answer at all, median and
  // maximum are 0.
  const Case cases[] = {
      {"odd count", {30.0, 10.004, 20.0}, 3, 0, 20, 30},
      {"even count takes the mean of the middle two", {10, 20, 30, 41}, 4, 0, 25, 41},
      {"lost probes count apart", {12.5, lost(), 7.125, lost()}, 2, 2, 9.81f, 12.5},
      {"all lost", {lost(), lost()}, 0, 2, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    Book book;
    for (std::size_t i = 0; i < tc.Probes.size(); ++i)
      book.Record(kWan, kT0 + std::chrono::seconds(5 * i), tc.Probes[i]);
    EXPECT_TRUE(book.Buckets(kWan, kT0, kT0 + 1h).empty()) << "the minute is still open";
    // Roll hands back the buckets it closes. The second Roll further down must return nothing, so
    // a closed minute is reported once.
    auto closed = book.Roll(kT0 + 1min);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].first, kWan);
    auto bs = book.Buckets(kWan, kT0, kT0 + 1h);
    ASSERT_EQ(bs.size(), 1u);
    EXPECT_EQ(bs[0].Minute, MinuteOf(kT0));
    EXPECT_EQ(bs[0].Samples, tc.Samples);
    EXPECT_EQ(bs[0].Lost, tc.Lost);
    EXPECT_FLOAT_EQ(bs[0].MedianMs, tc.Median);
    EXPECT_FLOAT_EQ(bs[0].MaxMs, tc.Max);
    EXPECT_TRUE(book.Roll(kT0 + 2min).empty());
  }
}

TEST(Book, ProbeOfALaterMinuteClosesTheCurrentOne) {
  Book book;
  book.Record(kWan, kT0 + 50s, 10.0);
  // 65 s falls into the next minute, so recording it closes the first without any call to Roll.
  book.Record(kWan, kT0 + 65s, 30.0);
  auto bs = book.Buckets(kWan, kT0, kT0 + 1h);
  ASSERT_EQ(bs.size(), 1u);
  EXPECT_FLOAT_EQ(bs[0].MedianMs, 10);
  // A stop closes the open minute too.
  auto closed = book.Roll(kT0 + 70s, true);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FLOAT_EQ(closed[0].second.MedianMs, 30);
}

// Three unanswered periods in a row make an outage from the first of them; two do not; the
// first answer ends it, and each series has its own.
TEST(Book, OutagesAreThreePeriodsInARowWithoutAnAnswer) {
  Book book;
  std::vector<std::string> log;
  // Collects the log lines that Record returns, so the test can check both their text and that no
  // extra ones appear.
  auto probe = [&](const SeriesKey& k, std::chrono::seconds at, std::optional<double> ms) {
    for (auto& l : book.Record(k, kT0 + at, ms)) log.push_back(l);
  };
  probe(kWan, 0s, 10.0);
  probe(kWan, 10s, lost());
  probe(kWan, 20s, lost());
  probe(kWan, 30s, 11.0);  // two misses only
  EXPECT_TRUE(book.Outages().empty());
  probe(kWan, 40s, lost());
  probe(kWan, 50s, lost());
  // An answer on the other family at this point must not reset the run of misses on kWan.
  probe(kWan6, 50s, 9.0);
  EXPECT_TRUE(log.empty());
  probe(kWan, 60s, lost());
  EXPECT_EQ(log, std::vector<std::string>{"[tarnvale] monitor: wan down"});
  auto gauges = book.Gauges();
  ASSERT_EQ(gauges.size(), 2u);
  EXPECT_EQ(gauges[0].Key, kWan);
  EXPECT_EQ(gauges[0].Up, std::optional<bool>(false));
  // Seven kWan probes so far, at 0 to 60 s, of which those at 10, 20, 40, 50 and 60 s were lost.
  EXPECT_EQ(gauges[0].Probes, 7);
  EXPECT_EQ(gauges[0].Lost, 5);
  EXPECT_EQ(gauges[1].Up, std::optional<bool>(true));
  auto open = book.Outages();
  ASSERT_EQ(open.size(), 1u);
  // The outage is dated back to the first miss at 40 s, not to the third at 60 s, when it was
  // recognised.
  EXPECT_EQ(open[0].Start, kT0 + 40s);
  EXPECT_FALSE(open[0].End);
  probe(kWan, 70s, lost());  // still down: no second line
  probe(kWan, 3min + 10s, 12.0);
  // The length runs from the first miss to the first answer: 190 s - 40 s = 150 s, or 2m30s.
  EXPECT_EQ(log.back(), "[tarnvale] monitor: wan up after 2m30s");
  EXPECT_EQ(log.size(), 2u);
  probe(kWan6, 4min, lost());
  probe(kWan6, 4min + 10s, lost());
  probe(kWan6, 4min + 20s, lost());
  EXPECT_EQ(log.back(), "[tarnvale] monitor: wan (IPv6) down");
  auto all = book.Outages();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Key, kWan6) << "newest first";
  EXPECT_EQ(all[1].End, kT0 + 3min + 10s);
}

TEST(Book, KeepsTheLastHundredOutagesOfASeries) {
  Book book;
  SysTime t = kT0;
  for (int i = 0; i < 130; ++i) {
    // Three misses open an outage and the answer after them ends it. Without that answer, all
    // rounds would merge into one long outage.
    for (int k = 0; k < 3; ++k) book.Record(kLte, t += 10s, std::nullopt);
    book.Record(kLte, t += 10s, 5.0);
  }
  auto o = book.Outages();
  ASSERT_EQ(o.size(), kOutagesKept);
  // The newest outage ends at the very last probe, which proves that the oldest entries are the
  // ones dropped.
  EXPECT_EQ(o.front().End, t);
}

TEST(Book, FileKeepsBucketsAndOutagesAndClosesAnOpenOutageAtItsSaveTime) {
  Book book;
  book.Record(kWan, kT0, 10.25);
  book.Record(kWan, kT0 + 5s, std::nullopt);
  book.Record(kLte, kT0 + 1min, std::nullopt);
  book.Record(kLte, kT0 + 1min + 10s, std::nullopt);
  book.Record(kLte, kT0 + 1min + 20s, std::nullopt);
  book.Roll(kT0 + 5min, true);
  const SysTime saved = kT0 + 6min;
  const std::string text = book.Encode(saved);
  // Series are sorted by name, so lte comes first although wan was recorded first. A minute
  // without answers is written with null for median and maximum. The single miss on wan makes no
  // outage.
  EXPECT_EQ(text, R"({"version":1,"saved":1798416360,"series":[)"
                  R"({"line":"lte","family":4,"buckets":[[29973601,null,null,0,3]]},)"
                  R"({"line":"wan","family":4,"buckets":[[29973600,10.25,10.25,1,1]]}],)"
                  R"("outages":[{"line":"lte","family":4,"start":1798416060,"end":null}]})"
                  "\n");
  Book again;
  ASSERT_TRUE(again.Load(text));
  // The outage was open when saved, so loading ends it at the save time, 1798416360, which is 300
  // s after its start. Time when nothing was monitored is thus not counted as downtime.
  EXPECT_EQ(again.Encode(saved),
            R"({"version":1,"saved":1798416360,"series":[)"
            R"({"line":"lte","family":4,"buckets":[[29973601,null,null,0,3]]},)"
            R"({"line":"wan","family":4,"buckets":[[29973600,10.25,10.25,1,1]]}],)"
            R"("outages":[{"line":"lte","family":4,"start":1798416060,"end":1798416360}]})"
            "\n");
}

TEST(Book, RefusesFilesItDidNotWrite) {
  // Among the refused inputs are an unknown version, a missing save time, a family other than 4 or
  // 6, a bucket with four numbers instead of five, a null median despite one sample, a negative
  // median, a sample count of 70000 that does not fit 16 bits, and an outage without a start.
  const char* bad[] = {
      "",
      "[]",
      "{\"version\":2,\"saved\":1,\"series\":[]}",
      "{\"version\":1,\"series\":[]}",
      "{\"version\":1,\"saved\":1,\"series\":[{\"line\":\"wan\",\"family\":5,\"buckets\":[]}]}",
      "{\"version\":1,\"saved\":1,\"series\":[{\"line\":\"\",\"family\":4,\"buckets\":[]}]}",
      "{\"version\":1,\"saved\":1,\"series\":[{\"line\":\"w\",\"family\":4,\"buckets\":[[1,2,3,1]]}"
      "]}",
      "{\"version\":1,\"saved\":1,\"series\":[{\"line\":\"w\",\"family\":4,\"buckets\":[[1,null,"
      "null,1,0]]}]}",
      "{\"version\":1,\"saved\":1,\"series\":[{\"line\":\"w\",\"family\":4,\"buckets\":[[1,-2,3,1,"
      "0]]}]}",
      "{\"version\":1,\"saved\":1,\"series\":[{\"line\":\"w\",\"family\":4,\"buckets\":[[1,2,3,"
      "70000,0]]}]}",
      "{\"version\":1,\"saved\":1,\"series\":[],\"outages\":[{\"line\":\"w\",\"family\":4}]}",
      "{\"version\":1,\"saved\":1,\"series\":[]} trailing",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Book book;
    // Gives the book one series beforehand. If Load cleared the book before finding the error, the
    // key count would drop to 0.
    book.Record(kWan, kT0, 1.0);
    EXPECT_FALSE(book.Load(text));
    EXPECT_EQ(book.Keys().size(), 1u) << "a refused file changes nothing";
  }
}

}  // namespace
}  // namespace tarnvale::monitor
