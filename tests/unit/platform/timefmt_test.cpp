/*
 * Compares durations, RFC 3339 times and HTTP dates with fixed tables, and feeds some of the
 * written text back to the parsers. Local time depends on TZ, which belongs to the whole process,
 * so the tests that need a zone set it through ScopedTz and get the old one back at the end of the
 * scope. Such tests must not overlap in threads of one process.
 */
#include "platform/timefmt/timefmt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace tarnvale::platform::timefmt {
namespace {

using namespace std::chrono_literals;

// Below one second a single unit is used, the largest that gives at least 1. From one second on
// the text is built from hours, minutes and seconds, and once a larger unit appears the smaller
// ones are printed even when zero. Fractions lose their trailing zeros: 120250 ms is 2 minutes and
// 0.25 seconds, so "2m0.25s". The last row is the minimum of int64, whose magnitude has no
// positive counterpart in that type.
TEST(DurationTest, Forms) {
  struct Case {
    std::chrono::nanoseconds D;
    const char* Want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {12us, "12\u00b5s"},
      {12345ns, "12.345\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {12345678ns, "12.345678ms"},
      {100ms, "100ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {120250ms, "2m0.25s"},
      {3600s, "1h0m0s"},
      {3605s, "1h0m5s"},
      {3661s + 500ms, "1h1m1.5s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-2us, "-2\u00b5s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(Duration(c.D), c.Want);
  }
}

// Sets TZ for the scope of a test and restores it afterwards.
class ScopedTz {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // not survive the change.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new value.
    tzset();
  }
  ~ScopedTz() {
    // A variable that was not set is removed again rather than left empty, because the two can
    // mean different zones.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A unit is required after each number, with zero as the one exception. Digits may be missing on
// one side of the point but not on both, so ".5s" and "1.s" are read and ".h" is not. The largest
// duration is a little over 2562047 hours, so that row fits and 3000000h gives nullopt instead of
// wrapping.
TEST(DurationTest, ParseTable) {
  using namespace std::chrono;
  struct Case {
    const char* Text;
    std::optional<nanoseconds> Want;
  };
  const Case cases[] = {
      {"6h", hours(6)},
      {"90m", minutes(90)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"6h0m0s", hours(6)},
      {"10m0.5s", minutes(10) + milliseconds(500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"+2s", seconds(2)},
      {"-2s", seconds(-2)},
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"850ns", nanoseconds(850)},
      {"1.5\u00b5s", nanoseconds(1500)},
      {"3us", microseconds(3)},
      {"12.345678ms", nanoseconds(12345678)},
      {"2562047h", hours(2562047)},
      {"", std::nullopt},
      {"6", std::nullopt},
      {"h", std::nullopt},
      {".h", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"6 h", std::nullopt},
      {" 6h", std::nullopt},
      {"6H", std::nullopt},
      {"1d", std::nullopt},
      {"1e3s", std::nullopt},
      {"--1s", std::nullopt},
      {"3000000h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ParseDuration(c.Text), c.Want);
  }
  // What Duration writes reads back.
  for (auto d : {nanoseconds(hours(6)), nanoseconds(minutes(10)), nanoseconds(seconds(3725)),
                 nanoseconds(milliseconds(1500)), nanoseconds(-1500)}) {
    EXPECT_EQ(ParseDuration(Duration(d)), d) << Duration(d);
  }
}

TEST(Rfc3339Test, LocalTimeWithOffset) {
  // 2024-05-01T04:00:00Z, plus a fraction that must be cut, not rounded.
  const auto t = std::chrono::system_clock::time_point(1714536000s) + 999ms;
  // In POSIX TZ strings the sign is reversed: CST-8 lies eight hours ahead of UTC and is written
  // +08:00. With NST+3:30, 04:00 UTC becomes 00:30 on the same day, and with EST+5 it falls on the
  // evening before.
  struct Case {
    const char* Tz;
    const char* Want;
  };
  // POSIX TZ strings need no zone database; the named zone checks the usual set-up.
  const Case cases[] = {
      {"UTC0", "2024-05-01T04:00:00Z"},
      {"CST-8", "2024-05-01T12:00:00+08:00"},
      {"Asia/Shanghai", "2024-05-01T12:00:00+08:00"},
      {"NST+3:30", "2024-05-01T00:30:00-03:30"},
      {"IST-5:30", "2024-05-01T09:30:00+05:30"},
      {"EST+5", "2024-04-30T23:00:00-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Tz);
    // Destroyed at the end of each pass, so every row starts from the original zone.
    ScopedTz tz(c.Tz);
    EXPECT_EQ(Rfc3339Local(t), c.Want);
  }
}

// One millisecond before the epoch belongs to second -1. Cutting towards zero would give
// 1970-01-01T00:00:00Z instead.
TEST(Rfc3339Test, BeforeEpochFloorsSeconds) {
  ScopedTz tz("UTC0");
  const auto t = std::chrono::system_clock::time_point(-1ms);
  EXPECT_EQ(Rfc3339Local(t), "1969-12-31T23:59:59Z");
}

TEST(Rfc3339Test, NowIsWellFormed) {
  ScopedTz tz("CST-8");
  const std::string now = NowRfc3339();
  // 19 characters of date and time plus 6 of offset. The check comes first because the lines below
  // index into the string.
  ASSERT_EQ(now.size(), 25u) << now;
  EXPECT_EQ(now.substr(19), "+08:00");
  EXPECT_EQ(now[10], 'T');
}

TEST(HttpDateTest, Table) {
  // IMF-fixdate in GMT whatever the local zone; fractions cut, not rounded.
  ScopedTz tz("CST-8");
  const struct {
    std::chrono::system_clock::time_point T;
    const char* Want;
  } cases[] = {
      {std::chrono::system_clock::time_point(0s), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {std::chrono::system_clock::time_point(1714536000s) + 999ms, "Wed, 01 May 2024 04:00:00 GMT"},
      {std::chrono::system_clock::time_point(951782400s), "Tue, 29 Feb 2000 00:00:00 GMT"},
      {std::chrono::system_clock::time_point(-1ms), "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  // The zone set above is eight hours off GMT, so any use of local time would show in the hour.
  for (const auto& c : cases) EXPECT_EQ(HttpDate(c.T), c.Want);
  const std::string now = NowHttpDate();
  ASSERT_EQ(now.size(), 29u) << now;
  EXPECT_TRUE(now.ends_with(" GMT")) << now;
}

// The result is in seconds since the epoch, with the offset taken out: 23:30 at -04:30 is 04:00
// UTC on the next day. Dates that do not exist are refused rather than rolled over, as with
// February 29 in 2023. The fraction .25 is exact in binary, so the doubles can be compared for
// equality.
TEST(Rfc3339Test, ParseTable) {
  const struct {
    const char* In;
    std::optional<double> Want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T12:00:00+08:00", 1714536000},
      {"2024-05-01t04:00:00z", 1714536000},
      {"2024-05-01T04:00:00.25Z", 1714536000.25},
      {"2024-04-30T23:30:00-04:30", 1714536000},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59Z", -1},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01 12:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01T12:00:00+0800", std::nullopt},
      {"2024-05-01T12:00:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(ParseRfc3339(c.In), c.Want);
  }
  // What the service writes reads back as the same second.
  ScopedTz tz("CST-8");
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1714536000));
  // The text carries +08:00, so this also checks that the parser undoes the offset the writer
  // applied.
  EXPECT_EQ(ParseRfc3339(Rfc3339Local(t)), 1714536000);
}

}  // namespace
}  // namespace tarnvale::platform::timefmt
