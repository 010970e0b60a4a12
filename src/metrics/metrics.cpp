/*
 * Turns one Snapshot into Prometheus exposition text. Render groups the WAN records by line and
 * address family, picks for each gauge the newest record whose phase did not fail, converts its
 * figure to base units and hands it to an Exposition, which appends to one growing string. Sample
 * takes its metric name from the last Family call, so Family has to come first, and Render calls
 * it only once a sample is certain. Nothing is kept between calls: the state lives in the snapshot
 * and in Render's locals.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <type_traits>

#include "platform/timefmt/timefmt.hpp"

namespace tarnvale::metrics {
namespace {

namespace json = platform::json;
using history::Record;

// A record's number as a sample: none where the record's stored form leaves it out (a field
// declared omitted-when-empty and holding 0) or writes null (not finite).
std::optional<double> numberOf(const Record& rec, double Record::*member) {
  const double v = rec.*member;
  if (!std::isfinite(v)) return std::nullopt;
  // The member pointer is looked up in the record's own field table, so the omission rule is the
  // one its JSON form uses; a 0 in a field without OmitEmpty stays a real sample of 0.
  bool omitted = false;
  std::apply(
      [&](const auto&... field) {
        const auto check = [&](const auto& f) {
          if constexpr (std::is_same_v<decltype(f.Member), double Record::*>) {
            if (f.Member == member && f.OmitEmpty && v == 0) omitted = true;
          }
        };
        (check(field), ...);
      },
      Record::kJSONFields);
  if (omitted) return std::nullopt;
  return v;
}

// The page names its tests by leaving the source out.
std::string sourceLabel(const std::string& source) { return source.empty() ? "page" : source; }

// A record's figures in Mbit/s and ms, as the metrics give them: bytes per second and seconds
// (value × Mul ÷ Div, each exact so the shortest form stays short).
struct Scale {
  double Mul = 1;
  double Div = 1;
};
constexpr Scale kBytesPerMbit{125000, 1};
constexpr Scale kSecondsPerMs{1, 1000};

struct Gauge {
  std::string_view Name;
  double Record::*Member;
  std::string_view Phase;  // the phase whose failure leaves the figure out
  Scale Unit;
  std::string_view Help;
};

}  // namespace

bool PhaseFailed(const Record& rec, std::string_view phase) {
  std::string_view rest = rec.Fault;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // Compares whole comma-separated names: for "download,upload" the first round tests "download"
    // and the second "upload", while "load" matches neither. Spaces are not trimmed, and an empty
    // Fault means no phase failed.
    if (rest.substr(0, comma) == phase) return true;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return false;
}

// Returns a reference into `rec`, so the result must not outlive the record.
const std::string& LineOf(const Record& rec) {
  return rec.EgressIface.empty() ? rec.Line : rec.EgressIface;
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // One pass over the input, so a backslash added here is never escaped again: `a"b` becomes
    // `a\"b`.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A HELP text runs unquoted to the end of its line, so a double quote needs no escape, but a raw
// line feed would cut it off.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  json::AppendDouble(out, v);
  return out;
}

// Only the help text is escaped; name and type go out as given. The name is kept for the Sample
// calls that follow.
void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  name_ = name;
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += EscapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::Sample(const Labels& labels, double value) {
  out_ += name_;
  // Without labels the braces are left out altogether, giving `name value`; with them a line reads
  // `name{line="wan1",family="4"} 1`.
  if (!labels.empty()) {
    out_ += '{';
    bool first = true;
    for (const auto& [name, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += name;
      out_ += "=\"";
      out_ += EscapeLabelValue(v);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
}

std::string Render(const Snapshot& s) {
  Exposition e;
  e.Family("tarnvale_build_info", "gauge", "Version and commit of the running service; always 1.");
  e.Sample({{"version", s.Version}, {"commit", s.Commit}}, 1);

  e.Family("tarnvale_wan_test_running", "gauge", "1 while a WAN test runs, else 0.");
  e.Sample({}, s.WanTestRunning ? 1 : 0);

  // The three sources are always there, so that a rate over them starts at the first test.
  std::map<std::string, std::int64_t> by_source{{"page", 0}, {"schedule", 0}, {"compare", 0}};
  // Added rather than assigned, since "" and "page" land on the same label: counts of 3 and 2 give
  // 5. A source beyond the three gets a series of its own.
  for (const auto& [source, n] : s.WanTestsBySource) by_source[sourceLabel(source)] += n;
  e.Family("tarnvale_wan_tests_total", "counter",
           "WAN test records added since the service started, by who ran the test.");
  for (const auto& [source, n] : by_source) {
    e.Sample({{"source", source}}, static_cast<double>(n));
  }

  // Each line's records newest first (as they come), per line and family (IPv4 and IPv6 of a
  // line are two series), by name.
  std::map<std::pair<std::string, std::string>, std::vector<const Record*>> wan_by_line;
  std::vector<const Record*> lan;
  // The lists hold pointers into s.Records, which stays unchanged for the whole call; records of
  // any other type are passed over.
  for (const Record& rec : s.Records) {
    if (rec.Type == "wan") {
      wan_by_line[{LineOf(rec), rec.Family == 6 ? "6" : "4"}].push_back(&rec);
    } else if (rec.Type == "lan") {
      lan.push_back(&rec);
    }
  }

  // The figure of `phase` from the newest of `recs` in which that phase did not fail; none when
  // that record has no value.
  const auto figure = [](const std::vector<const Record*>& recs, std::string_view phase,
                         double Record::*member, Scale scale) -> std::optional<double> {
    // If the newest record has Fault "upload" and the one before it none, the download figure
    // comes from the newest and the upload figure from the older one. Once a record qualifies the
    // search ends, even without a value, so an older figure never stands in for it.
    for (const Record* rec : recs) {
      if (PhaseFailed(*rec, phase)) continue;
      const std::optional<double> v = numberOf(*rec, member);
      if (!v) return std::nullopt;
      return *v * scale.Mul / scale.Div;
    }
    return std::nullopt;
  };

  // A family is written only when it has a sample.
  const Gauge wan_gauges[] = {
      {"tarnvale_wan_download_bytes_per_second", &Record::DownMbps, "download", kBytesPerMbit,
       "Download rate of the newest WAN test of the line whose download did not fail, in bytes "
       "per second."},
      {"tarnvale_wan_upload_bytes_per_second", &Record::UploadMbps, "upload", kBytesPerMbit,
       "Upload rate of the newest WAN test of the line whose upload did not fail, in bytes per "
       "second."},
      {"tarnvale_wan_latency_seconds", &Record::LatencyMs, "latency", kSecondsPerMs,
       "Idle latency of the newest WAN test of the line whose latency phase did not fail, in "
       "seconds."},
  };
  // Gauges outside, lines inside: the format wants all samples of a family together under a single
  // HELP and TYPE, which `begun` lets through just before the first one.
  for (const Gauge& g : wan_gauges) {
    bool begun = false;
    for (const auto& [key, recs] : wan_by_line) {
      const std::optional<double> v = figure(recs, g.Phase, g.Member, g.Unit);
      if (!v) continue;
      if (!begun) e.Family(g.Name, "gauge", g.Help);
      begun = true;
      e.Sample({{"line", key.first}, {"family", key.second}}, *v);
    }
  }

  bool loaded_begun = false;
  for (const auto& [key, recs] : wan_by_line) {
    // Loaded latency is tied to the transfer phase that made the load, so a failed download drops
    // only the "down" figure of that record.
    for (auto [direction, phase, member] : {std::tuple{"down", "download", &Record::LoadedDownMs},
                                            std::tuple{"up", "upload", &Record::LoadedUpMs}}) {
      const std::optional<double> v = figure(recs, phase, member, kSecondsPerMs);
      if (!v) continue;
      if (!loaded_begun) {
        e.Family("tarnvale_wan_loaded_latency_seconds", "gauge",
                 "Latency under load of the newest WAN test of the line whose round did not "
                 "fail, in seconds.");
      }
      loaded_begun = true;
      e.Sample({{"line", key.first}, {"family", key.second}, {"direction", direction}}, *v);
    }
  }

  bool time_begun = false;
  for (const auto& [key, recs] : wan_by_line) {
    // An entry in the map exists only once a record was pushed, so front() is there. The newest
    // record counts here whatever its Fault, and an unreadable time skips the line instead of
    // trying an older record.
    const std::optional<double> t = platform::timefmt::ParseRfc3339(recs.front()->Time);
    if (!t) continue;
    if (!time_begun) {
      e.Family("tarnvale_wan_last_test_timestamp_seconds", "gauge",
               "Time of the newest WAN test of the line, in seconds since the Unix epoch.");
    }
    time_begun = true;
    e.Sample({{"line", key.first}, {"family", key.second}}, *t);
  }

  const Gauge lan_gauges[] = {
      {"tarnvale_lan_download_bytes_per_second", &Record::DownMbps, "download", kBytesPerMbit,
       "Download rate of the newest LAN test whose download did not fail, in bytes per second."},
      {"tarnvale_lan_upload_bytes_per_second", &Record::UploadMbps, "upload", kBytesPerMbit,
       "Upload rate of the newest LAN test whose upload did not fail, in bytes per second."},
      {"tarnvale_lan_latency_seconds", &Record::LatencyMs, "latency", kSecondsPerMs,
       "Latency of the newest LAN test whose latency phase did not fail, in seconds."},
  };
  for (const Gauge& g : lan_gauges) {
    const std::optional<double> v = figure(lan, g.Phase, g.Member, g.Unit);
    if (!v) continue;
    e.Family(g.Name, "gauge", g.Help);
    e.Sample({}, *v);
  }

  // Tests whether the optional is set, not its amount: 0 bytes still gives a sample.
  if (s.ScheduleMonthBytes) {
    e.Family("tarnvale_schedule_month_bytes", "gauge",
             "Bytes the scheduled tests moved in this calendar month.");
    e.Sample({}, static_cast<double>(*s.ScheduleMonthBytes));
  }

  if (!s.Lines.empty()) {
    auto labels = [](const LineWatch& l) {
      return Exposition::Labels{{"line", l.Line}, {"family", std::to_string(l.Family)}};
    };
    // A family without samples is left out, as everywhere.
    const auto any = [&](auto has) { return std::any_of(s.Lines.begin(), s.Lines.end(), has); };
    // The header must precede the samples, so the lines are scanned for a value before anything is
    // written.
    if (any([](const LineWatch& l) { return l.Up.has_value(); })) {
      e.Family("tarnvale_line_up", "gauge",
               "Whether the line answers the monitor's probes (0 during an outage).");
      for (const LineWatch& l : s.Lines) {
        if (l.Up) e.Sample(labels(l), *l.Up ? 1 : 0);
      }
    }
    if (any([](const LineWatch& l) { return l.RttMs.has_value(); })) {
      e.Family("tarnvale_line_rtt_seconds", "gauge",
               "Median round trip of the monitor's probes in the last minute, in seconds.");
      for (const LineWatch& l : s.Lines) {
        if (l.RttMs) e.Sample(labels(l), *l.RttMs / 1000);
      }
    }
    // The counters need no such scan: each line has both numbers, 0 included.
    e.Family("tarnvale_line_probes_total", "counter", "Probes the monitor sent since start.");
    for (const LineWatch& l : s.Lines) e.Sample(labels(l), static_cast<double>(l.Probes));
    e.Family("tarnvale_line_probes_lost_total", "counter",
             "Probes of the monitor that got no answer since start.");
    for (const LineWatch& l : s.Lines) e.Sample(labels(l), static_cast<double>(l.Lost));
  }
  return e.Text();
}

}  // namespace tarnvale::metrics
