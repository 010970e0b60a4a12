#pragma once
// The line monitor's book: per line and address family, one probe result per period gathered
// into one-minute buckets (median, max, answered, lost) in a ring that holds 7 days, the
// outages (periods in a row without an answer) and the counters, and the file that keeps them
// across restarts. No network here: the prober feeds Record and Roll.

#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarnvale::monitor {

using SysTime = std::chrono::system_clock::time_point;

// The shortest period; a shorter MONITOR_EVERY is raised to it.
inline constexpr std::chrono::seconds kMinEvery{5};
// One bucket a minute for 7 days: the most a series ever holds.
inline constexpr std::size_t kRingBuckets = 7 * 24 * 60;
// This many periods in a row without an answer make an outage.
inline constexpr int kOutagePeriods = 3;
// Outages kept per series, newest.
inline constexpr std::size_t kOutagesKept = 100;

struct SeriesKey {
  std::string Line;
  int Family = 4;

  friend auto operator<=>(const SeriesKey&, const SeriesKey&) = default;
  friend bool operator==(const SeriesKey&, const SeriesKey&) = default;
};

// "wan" for IPv4, "wan (IPv6)" for IPv6: how the log names a series.
std::string SeriesName(const SeriesKey& key);

// One finished minute. Kept small (16 bytes): a ring holds 10,080 of them.
struct Bucket {
  std::int32_t Minute = 0;  // minutes since the epoch at its start; 0: an empty slot
  float MedianMs = 0;       // meaningful only with Samples > 0
  float MaxMs = 0;
  std::uint16_t Samples = 0;  // probes answered
  std::uint16_t Lost = 0;     // probes unanswered
};
static_assert(sizeof(Bucket) == 16);

// Milliseconds as every report gives them: two decimals, halves away from zero.
double Hundredths(double v);

// The minute (since the epoch) that `t` lies in.
std::int32_t MinuteOf(SysTime t);
SysTime MinuteStart(std::int32_t minute);

// The last kRingBuckets minutes of one series; slot = minute mod kRingBuckets, so a new bucket
// overwrites the one a week older and nothing ever grows.
class Ring {
 public:
  Ring();
  // Stores `b` (Minute > 0). A minute already held is merged into (counts added, the larger
  // max, the median of the part with more samples); one older than the window is dropped.
  void Put(const Bucket& b);
  // Held buckets with minutes in [from, to], oldest first.
  std::vector<Bucket> Range(std::int32_t from, std::int32_t to) const;
  // The newest bucket, if any.
  std::optional<Bucket> Newest() const;

 private:
  std::unique_ptr<Bucket[]> slots_;
  std::int32_t newest_ = 0;
};

struct Outage {
  SeriesKey Key;
  SysTime Start;               // the first period without an answer
  std::optional<SysTime> End;  // the first answer after it; nullopt while it lasts
};

// What the metrics show of one series.
struct Gauge {
  SeriesKey Key;
  std::optional<bool> Up;       // nullopt before the first probe
  std::optional<double> RttMs;  // the median of the newest bucket with samples
  std::int64_t Probes = 0;      // since start
  std::int64_t Lost = 0;
};

// Thread-safe.
class Book {
 public:
  Book() = default;

  // Records one probe of `key` made at `t`: its milliseconds, or nullopt when unanswered. A
  // probe of a later minute first closes the series' current one. Returns the log lines it
  // causes ("[tarnvale] monitor: wan down", "… wan up after 2m30s").
  std::vector<std::string> Record(const SeriesKey& key, SysTime t, std::optional<double> ms);
  // Closes every current minute before `now`'s (all of them when `all`, as at a stop); the
  // buckets closed, by series.
  std::vector<std::pair<SeriesKey, Bucket>> Roll(SysTime now, bool all = false);

  // The series' buckets from the minutes of `from` to `to`, oldest first.
  std::vector<Bucket> Buckets(const SeriesKey& key, SysTime from, SysTime to) const;
  std::vector<SeriesKey> Keys() const;
  // Every series' outages, newest first.
  std::vector<Outage> Outages() const;
  std::vector<Gauge> Gauges() const;

  // The file's bytes: the buckets, the outages, and `saved` (when an outage still open at a
  // later start is taken to have ended).
  std::string Encode(SysTime saved) const;
  // Replaces the book with a file's content; fails, changing nothing, on anything that is not
  // a file Encode wrote.
  platform::Result<void> Load(std::string_view text);

 private:
  struct Series {
    Ring Buckets;
    std::int32_t Minute = 0;     // the current minute; 0: none yet
    std::vector<float> Samples;  // its answered probes
    std::uint16_t Lost = 0;
    int Misses = 0;  // unanswered periods in a row
    std::optional<SysTime> FirstMiss;
    bool Down = false;
    std::optional<bool> LastAnswered;
    std::deque<Outage> Outages;  // oldest first, at most kOutagesKept
    std::int64_t Probes = 0;
    std::int64_t LostTotal = 0;
  };
  static Bucket close(Series& s);
  Series& series(const SeriesKey& key);

  mutable std::mutex mu_;
  std::map<SeriesKey, Series> series_;  // Guarded by mu_.
};

}  // namespace tarnvale::monitor
