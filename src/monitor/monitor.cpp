/*
 * Keeps the answers and misses of monitored lines by the minute, detects outages, and saves and
 * restores both as JSON. Record collects the open minute's samples in a Series; when time moves
 * on, Record or Roll passes them through close, which condenses them into one Bucket in that
 * series' Ring. The series map is shared under mu_, and the helpers series and close rely on the
 * caller holding it. Encode reads the rings, not the open minutes, so those are saved only if Roll
 * with `all` set has closed them first.
 */
#include "monitor/monitor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/json/json.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace tarnvale::monitor {
namespace {

namespace json = platform::json;
using platform::Errc;
using platform::Fail;

constexpr int kFileVersion = 1;
constexpr auto kRingSpan = static_cast<std::int32_t>(kRingBuckets);

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

SysTime fromUnixSeconds(std::int64_t s) { return SysTime(std::chrono::seconds(s)); }

// Needs at least one value; for none, n / 2 - 1 would wrap around. Takes its argument by value so
// that sorting leaves the caller's samples alone. {30, 10, 20} gives 20, {10, 20} gives 15.
double medianOf(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (static_cast<double>(v[n / 2 - 1]) + v[n / 2]) / 2;
}

// Saturates instead of wrapping: 65000 + 1000 gives 65535, not 464.
std::uint16_t addCapped(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>(
      std::min<int>(int{a} + int{b}, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

double Hundredths(double v) { return std::round(v * 100) / 100; }

std::string SeriesName(const SeriesKey& key) {
  return key.Family == 6 ? key.Line + " (IPv6)" : key.Line;
}

// Floors to whole minutes and clamps to 1 or more, which leaves 0 free to mean a series with no
// open minute.
std::int32_t MinuteOf(SysTime t) {
  auto m = std::chrono::floor<std::chrono::minutes>(t.time_since_epoch()).count();
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(m, 1, std::numeric_limits<std::int32_t>::max()));
}

SysTime MinuteStart(std::int32_t minute) { return SysTime(std::chrono::minutes(minute)); }

// --- Ring ---------------------------------------------------------------------------------

Ring::Ring() : slots_(new Bucket[kRingBuckets]()) {}

void Ring::Put(const Bucket& b) {
  // Drops minutes that have left the window; otherwise a late bucket could overwrite the newer one
  // that shares its slot.
  if (b.Minute <= 0 || b.Minute <= newest_ - kRingSpan) return;
  Bucket& slot = slots_[static_cast<std::size_t>(b.Minute) % kRingBuckets];
  // The same minute can be closed twice, for instance by Roll with `all` and again after a later
  // probe. Medians can't be combined exactly without the samples, so the one with more samples
  // wins: 20 ms from 5 samples and 30 ms from 2 become 20 ms, with 7 samples and the larger
  // maximum.
  if (slot.Minute == b.Minute) {
    Bucket m = slot;
    if (b.Samples > m.Samples) m.MedianMs = b.MedianMs;
    // A bucket of nothing but losses has no maximum to offer, so it is kept out of the comparison.
    if (b.Samples > 0) m.MaxMs = m.Samples > 0 ? std::max(m.MaxMs, b.MaxMs) : b.MaxMs;
    m.Samples = addCapped(m.Samples, b.Samples);
    m.Lost = addCapped(m.Lost, b.Lost);
    slot = m;
  } else {
    slot = b;
  }
  newest_ = std::max(newest_, b.Minute);
}

std::vector<Bucket> Ring::Range(std::int32_t from, std::int32_t to) const {
  std::vector<Bucket> out;
  from = std::max(from, newest_ - kRingSpan + 1);
  to = std::min(to, newest_);
  if (from > to) return out;
  out.reserve(static_cast<std::size_t>(to - from + 1));
  for (std::int32_t m = from; m <= to; ++m) {
    const Bucket& slot = slots_[static_cast<std::size_t>(m) % kRingBuckets];
    // A slot may still hold a minute from an earlier turn of the ring, so only an exact match
    // counts; minutes without a bucket are skipped, not filled in.
    if (slot.Minute == m) out.push_back(slot);
  }
  return out;
}

std::optional<Bucket> Ring::Newest() const {
  if (newest_ <= 0) return std::nullopt;
  return slots_[static_cast<std::size_t>(newest_) % kRingBuckets];
}

// --- Book ---------------------------------------------------------------------------------

Book::Series& Book::series(const SeriesKey& key) { return series_[key]; }

Bucket Book::close(Series& s) {
  Bucket b;
  b.Minute = s.Minute;
  b.Lost = s.Lost;
  b.Samples = static_cast<std::uint16_t>(
      std::min<std::size_t>(s.Samples.size(), std::numeric_limits<std::uint16_t>::max()));
  if (!s.Samples.empty()) {
    b.MedianMs = static_cast<float>(Hundredths(medianOf(s.Samples)));
    b.MaxMs = static_cast<float>(Hundredths(*std::max_element(s.Samples.begin(), s.Samples.end())));
  }
  s.Buckets.Put(b);
  s.Minute = 0;
  s.Samples.clear();
  s.Lost = 0;
  return b;
}

std::vector<std::string> Book::Record(const SeriesKey& key, SysTime t, std::optional<double> ms) {
  std::vector<std::string> log;
  std::lock_guard lock(mu_);
  Series& s = series(key);
  const std::int32_t minute = MinuteOf(t);
  // Any other minute closes the open one, even an earlier one if the clock was set back. The
  // returned bucket isn't needed: close has already put it in the ring.
  if (s.Minute != 0 && s.Minute != minute) close(s);
  s.Minute = minute;
  ++s.Probes;
  s.LastAnswered = ms.has_value();
  if (ms) {
    // The floor of 0.01 ms keeps a very fast answer from being rounded to 0 by Hundredths.
    s.Samples.push_back(static_cast<float>(std::max(*ms, 0.01)));
    if (s.Down) {
      // Down is set only after a miss has set FirstMiss, so it has a value here; the duration runs
      // from that first miss, not from the moment the outage was declared.
      const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(t - *s.FirstMiss);
      if (!s.Outages.empty()) s.Outages.back().End = t;
      log.push_back("[tarnvale] monitor: " + SeriesName(key) + " up after " +
                    platform::timefmt::Duration(lasted));
    }
    s.Misses = 0;
    s.FirstMiss.reset();
    s.Down = false;
    return log;
  }
  s.Lost = addCapped(s.Lost, 1);
  ++s.LostTotal;
  // An answer resets the run, so only consecutive misses count. If kOutagePeriods were 3, misses
  // at 0, 10 and 20 s would declare the outage on the third, with its start at 0 s.
  if (s.Misses++ == 0) s.FirstMiss = t;
  // The test of Down keeps a lasting outage to one entry and one log line.
  if (!s.Down && s.Misses >= kOutagePeriods) {
    s.Down = true;
    s.Outages.push_back({key, *s.FirstMiss, std::nullopt});
    while (s.Outages.size() > kOutagesKept) s.Outages.pop_front();
    log.push_back("[tarnvale] monitor: " + SeriesName(key) + " down");
  }
  return log;
}

std::vector<std::pair<SeriesKey, Bucket>> Book::Roll(SysTime now, bool all) {
  std::vector<std::pair<SeriesKey, Bucket>> out;
  const std::int32_t minute = MinuteOf(now);
  std::lock_guard lock(mu_);
  for (auto& [key, s] : series_) {
    // Without `all`, a minute still running stays open. This also closes the last minute of a
    // series whose probes have stopped, which Record alone would leave open.
    if (s.Minute == 0 || (!all && s.Minute >= minute)) continue;
    out.emplace_back(key, close(s));
  }
  return out;
}

std::vector<Bucket> Book::Buckets(const SeriesKey& key, SysTime from, SysTime to) const {
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  if (it == series_.end()) return {};
  return it->second.Buckets.Range(MinuteOf(from), MinuteOf(to));
}

std::vector<SeriesKey> Book::Keys() const {
  std::lock_guard lock(mu_);
  std::vector<SeriesKey> out;
  for (const auto& [key, s] : series_) out.push_back(key);
  return out;
}

std::vector<Outage> Book::Outages() const {
  std::vector<Outage> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, s] : series_) out.insert(out.end(), s.Outages.begin(), s.Outages.end());
  }
  // Sorts the copy after the lock is released, newest start first; outages with equal starts keep
  // the series order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Outage& a, const Outage& b) { return a.Start > b.Start; });
  return out;
}

std::vector<Gauge> Book::Gauges() const {
  std::lock_guard lock(mu_);
  std::vector<Gauge> out;
  for (const auto& [key, s] : series_) {
    Gauge g;
    g.Key = key;
    if (s.LastAnswered) g.Up = !s.Down;
    // Comes from the newest closed minute, so the open one doesn't show yet, and a minute of
    // nothing but losses gives no value rather than 0.
    if (auto b = s.Buckets.Newest(); b && b->Samples > 0) g.RttMs = Hundredths(b->MedianMs);
    g.Probes = s.Probes;
    g.Lost = s.LostTotal;
    out.push_back(std::move(g));
  }
  return out;
}

// The file: {"version":1,"saved":S,"series":[{"line","family","buckets":[[minute, median|null,
// max|null, samples, lost], …]}],"outages":[{"line","family","start":S,"end":S|null}]}, times
// in seconds since the epoch. Compact: a full week of eight series is about 2.5 MB.
std::string Book::Encode(SysTime saved) const {
  std::string out;
  json::Writer w(out);
  std::lock_guard lock(mu_);
  out.reserve(64 + series_.size() * 64);
  w.BeginObject();
  w.PlainKey("version").Int(kFileVersion);
  w.PlainKey("saved").Int(unixSeconds(saved));
  w.PlainKey("series").BeginArray();
  for (const auto& [key, s] : series_) {
    w.BeginObject();
    w.PlainKey("line").String(key.Line);
    w.PlainKey("family").Int(key.Family);
    w.PlainKey("buckets").BeginArray();
    const auto newest = s.Buckets.Newest();
    const std::int32_t to = newest ? newest->Minute : 0;
    for (const Bucket& b : s.Buckets.Range(to - kRingSpan + 1, to)) {
      w.BeginArray().Int(b.Minute);
      // Without samples, median and maximum are written as null, the form bucketOf demands on the
      // way back: minute m with 3 losses is [m,null,null,0,3].
      if (b.Samples > 0) {
        w.Double(Hundredths(b.MedianMs)).Double(Hundredths(b.MaxMs));
      } else {
        w.Null().Null();
      }
      w.Int(b.Samples).Int(b.Lost).EndArray();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.PlainKey("outages").BeginArray();
  for (const auto& [key, s] : series_) {
    for (const Outage& o : s.Outages) {
      w.BeginObject();
      w.PlainKey("line").String(key.Line);
      w.PlainKey("family").Int(key.Family);
      w.PlainKey("start").Int(unixSeconds(o.Start));
      w.PlainKey("end");
      if (o.End) {
        w.Int(unixSeconds(*o.End));
      } else {
        w.Null();
      }
      w.EndObject();
    }
  }
  w.EndArray();
  w.EndObject();
  out += '\n';
  return out;
}

namespace {

bool family(const json::Value& v, int& out) {
  if (!v.is_number_integer()) return false;
  out = v.get<int>();
  return out == 4 || out == 6;
}

bool lineName(const json::Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return !out.empty();
}

// Checks the range before narrowing: 65535 passes, 65536 fails instead of becoming 0. Negative and
// fractional numbers fail too.
bool count16(const json::Value& v, std::uint16_t& out) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xffff) return false;
  out = static_cast<std::uint16_t>(v.get<std::uint64_t>());
  return true;
}

bool millis(const json::Value& v, float& out) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  if (!(d >= 0 && d < 1e9)) return false;
  out = static_cast<float>(d);
  return true;
}

bool bucketOf(const json::Value& v, Bucket& b) {
  if (!v.is_array() || v.size() != 5 || !v[0].is_number_integer()) return false;
  const auto minute = v[0].get<std::int64_t>();
  if (minute <= 0 || minute > std::numeric_limits<std::int32_t>::max()) return false;
  b.Minute = static_cast<std::int32_t>(minute);
  if (!count16(v[3], b.Samples) || !count16(v[4], b.Lost)) return false;
  // Zero samples and null figures must go together; a bucket that mixes them counts as damaged.
  if (b.Samples == 0) return v[1].is_null() && v[2].is_null();
  return millis(v[1], b.MedianMs) && millis(v[2], b.MaxMs);
}

}  // namespace

platform::Result<void> Book::Load(std::string_view text) {
  // Everything is parsed into `loaded` first and moved in under the lock at the end, so a bad file
  // leaves the book as it was. On success the previous series are replaced, not merged, their open
  // minutes and totals included.
  std::map<SeriesKey, Series> loaded;
  auto bad = [&](std::string_view why) {
    return Fail(Errc::kParse, "not a monitor file: " + std::string(why));
  };
  auto parsed = json::ParseWhole(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Value& v = *parsed;
  if (!v.is_object() || !v.contains("version") || v["version"] != kFileVersion)
    return bad("no version 1");
  if (!v.contains("saved") || !v["saved"].is_number_integer()) return bad("no time saved");
  const SysTime saved = fromUnixSeconds(v["saved"].get<std::int64_t>());
  if (!v.contains("series") || !v["series"].is_array()) return bad("no series");
  for (const json::Value& sv : v["series"]) {
    SeriesKey key;
    if (!sv.is_object() || !sv.contains("line") || !lineName(sv["line"], key.Line) ||
        !sv.contains("family") || !family(sv["family"], key.Family) || !sv.contains("buckets") ||
        !sv["buckets"].is_array())
      return bad("a series without line, family or buckets");
    // A key listed twice adds to the same series, where Put merges equal minutes.
    Series& s = loaded[key];
    for (const json::Value& bv : sv["buckets"]) {
      Bucket b;
      if (!bucketOf(bv, b)) return bad("a damaged bucket");
      s.Buckets.Put(b);
    }
  }
  if (v.contains("outages")) {
    if (!v["outages"].is_array()) return bad("outages not a list");
    for (const json::Value& ov : v["outages"]) {
      Outage o;
      if (!ov.is_object() || !ov.contains("line") || !lineName(ov["line"], o.Key.Line) ||
          !ov.contains("family") || !family(ov["family"], o.Key.Family) || !ov.contains("start") ||
          !ov["start"].is_number_integer())
        return bad("a damaged outage");
      o.Start = fromUnixSeconds(ov["start"].get<std::int64_t>());
      // One still open when the file was saved ended, as far as anyone knows, then.
      o.End = saved;
      if (ov.contains("end") && !ov["end"].is_null()) {
        if (!ov["end"].is_number_integer()) return bad("a damaged outage");
        o.End = fromUnixSeconds(ov["end"].get<std::int64_t>());
      }
      auto& list = loaded[o.Key].Outages;
      list.push_back(std::move(o));
      while (list.size() > kOutagesKept) list.pop_front();
    }
  }
  std::lock_guard lock(mu_);
  series_ = std::move(loaded);
  return {};
}

}  // namespace tarnvale::monitor
