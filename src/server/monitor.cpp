#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"
#include "server/server.hpp"
#include "wan/client.hpp"
#include "wan/lines.hpp"

namespace tarnvale::server {
namespace {

namespace json = platform::json;

constexpr int kMaxHours = 7 * 24;

double secondsOf(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

void writeSeries(json::Writer& w, const monitor::SeriesKey& key, double every_s,
                 const std::vector<monitor::Bucket>& buckets) {
  w.BeginObject();
  w.PlainKey("line").String(key.Line);
  w.PlainKey("family").Int(key.Family);
  w.PlainKey("every_s").Double(every_s);
  w.PlainKey("buckets").BeginArray();
  for (const monitor::Bucket& b : buckets) {
    w.BeginObject();
    w.PlainKey("t").String(platform::timefmt::Rfc3339Local(monitor::MinuteStart(b.Minute)));
    if (b.Samples > 0) {
      w.PlainKey("median_ms").Double(monitor::Hundredths(b.MedianMs));
      w.PlainKey("max_ms").Double(monitor::Hundredths(b.MaxMs));
    } else {
      w.PlainKey("median_ms").Null();
      w.PlainKey("max_ms").Null();
    }
    w.PlainKey("samples").Int(b.Samples);
    w.PlainKey("lost").Int(b.Lost);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

void Server::startMonitor() {
  if (!cfg_.MonitorEvery) return;
  monitor::Options opts;
  opts.Every = *cfg_.MonitorEvery;
  // Beside the history file, wherever the store was told to keep it.
  opts.DataDir = std::filesystem::path(hist_->Path()).parent_path().string();
  // Series seen once stay watched: the default line set holds only interfaces that are up,
  // so a line whose link drops would leave the set instead of being counted down.
  opts.Targets = [this, seen = std::set<monitor::SeriesKey>{}]() mutable {
    std::vector<monitor::Target> out;
    for (const wan::Line& line : lines().Lines) {
      monitor::Target t;
      t.Key = {line.Name, 4};
      t.Identity = line.IPv4 + "/" + std::to_string(line.Mark);
      t.Reachable = !line.IPv4.empty();
      out.push_back(std::move(t));
      // A line with an IPv6 source is watched over IPv6 as well, as a series of its own.
      if (!line.IPv6.empty()) {
        out.push_back({{line.Name, 6}, line.IPv6 + "/" + std::to_string(line.Mark), true});
      }
    }
    for (const monitor::Target& t : out) seen.insert(t.Key);
    for (const monitor::SeriesKey& key : seen) {
      const bool listed = std::any_of(out.begin(), out.end(),
                                      [&](const monitor::Target& t) { return t.Key == key; });
      if (!listed) out.push_back({key, "", false});
    }
    return out;
  };
  // One driver (curl multi and thread) per line and family, reused from probe to probe: a
  // driver keeps connections of one source and mark, so lines sharing one would reconnect on
  // every probe.
  opts.NewClient = [this](const monitor::Target& t) -> platform::fetch::ClientPtr {
    const wan::LineSet set = lines();
    const wan::Line* line = set.Find(t.Key.Line);
    const std::uint32_t mark = line ? line->Mark : cfg_.WanMark;
    const wan::Dialer d = wan::NewDialer({t.Key.Line, mark}, t.Key.Family);
    if (!d.Unusable.empty()) return nullptr;
    return wan::NewPinnedClient(
        d, "", "", std::chrono::duration_cast<std::chrono::milliseconds>(monitor::kProbeLimit));
  };
  opts.NewRequest = [this] { return wan::NewMeasurementRequest("GET", cfg_.WanLatencyURL); };
  opts.Log = LogLine;
  opts.OnMinute = [this](const monitor::SeriesKey& key, const monitor::Bucket& b) {
    minuteClosed(key, b);
  };
  monitor_ = std::make_unique<monitor::Monitor>(std::move(opts));
  monitor_loop_ = std::make_unique<platform::BackgroundSlot>("tv-monitor");
  if (!monitor_loop_->TryStart([this](const platform::Ctx& ctx) { monitor_->Run(ctx); })) {
    LogLine("[tarnvale] monitor: cannot start its thread; no line is watched");
  }
}

void Server::Stop() {
  // The monitor's loop closes the open minutes (published too) and saves the book as it
  // ends; then the broker hears "offline".
  monitor_loop_.reset();
  mqtt_loop_.reset();
}

std::optional<monitor::Monitor::Pause> Server::pauseMonitor(std::string_view iface) {
  if (!monitor_) return std::nullopt;
  // A test through no named line could leave by any of them.
  if (iface.empty() || iface == "auto" || iface == "all") return monitor_->PauseLine("");
  return monitor_->PauseLine(std::string(iface));
}

void Server::handleMonitor(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    return http::WriteError(w, 405, "{\"error\":\"method not allowed\"}");
  }
  w.Header().Set("Cache-Control", "no-store");
  const std::string line(platform::text::TrimSpace(r.Query("line").value_or("")));
  // The page asks for the list first: with the monitor off it is empty, not an error.
  if (!monitor_ && line.empty()) return http::WriteJSON(w, 200, "{\"series\":[]}");
  if (!monitor_) return http::WriteError(w, 404, "{\"error\":\"the monitor is off\"}");
  const double every_s = secondsOf(monitor_->Every());
  const auto now = std::chrono::system_clock::now();
  const monitor::Book& book = monitor_->Book();
  std::string out;
  json::Writer jw(out);
  if (line.empty()) {
    jw.BeginObject().PlainKey("series").BeginArray();
    for (const monitor::SeriesKey& key : book.Keys())
      writeSeries(jw, key, every_s, book.Buckets(key, now - std::chrono::hours(1), now));
    jw.EndArray().EndObject();
    return http::WriteJSON(w, 200, out);
  }
  int family = 4;
  if (auto f = r.Query("family"); f && !platform::text::TrimSpace(*f).empty()) {
    auto n = platform::text::ParseInt(platform::text::TrimSpace(*f));
    if (!n || (*n != 4 && *n != 6))
      return http::WriteError(w, 400, "{\"error\":\"family must be 4 or 6\"}");
    family = static_cast<int>(*n);
  }
  int hours = 24;
  if (auto h = r.Query("hours"); h && !platform::text::TrimSpace(*h).empty()) {
    auto n = platform::text::ParseInt(platform::text::TrimSpace(*h));
    if (!n || *n < 1 || *n > kMaxHours)
      return http::WriteError(w, 400, "{\"error\":\"hours must be a whole number from 1 to 168\"}");
    hours = static_cast<int>(*n);
  }
  const monitor::SeriesKey key{line, family};
  const auto keys = book.Keys();
  if (std::find(keys.begin(), keys.end(), key) == keys.end() && !lines().Find(line)) {
    return http::WriteError(w, 404, "{\"error\":\"no such line\"}");
  }
  writeSeries(jw, key, every_s, book.Buckets(key, now - std::chrono::hours(hours), now));
  http::WriteJSON(w, 200, out);
}

void Server::handleMonitorOutages(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    return http::WriteError(w, 405, "{\"error\":\"method not allowed\"}");
  }
  std::string out;
  json::Writer jw(out);
  jw.BeginObject().PlainKey("outages").BeginArray();
  if (monitor_) {
    for (const monitor::Outage& o : monitor_->Book().Outages()) {
      jw.BeginObject();
      jw.PlainKey("line").String(o.Key.Line);
      jw.PlainKey("family").Int(o.Key.Family);
      jw.PlainKey("start").String(platform::timefmt::Rfc3339Local(o.Start));
      if (o.End) {
        jw.PlainKey("end").String(platform::timefmt::Rfc3339Local(*o.End));
        jw.PlainKey("seconds").Int(
            std::chrono::duration_cast<std::chrono::seconds>(*o.End - o.Start).count());
      } else {
        jw.PlainKey("end").Null();
        jw.PlainKey("seconds").Null();
      }
      jw.EndObject();
    }
  }
  jw.EndArray().EndObject();
  w.Header().Set("Cache-Control", "no-store");
  http::WriteJSON(w, 200, out);
}

}  // namespace tarnvale::server
