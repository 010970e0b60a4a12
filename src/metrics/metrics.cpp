#include "metrics/metrics.hpp"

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

struct Gauge {
  std::string_view Name;
  double Record::*Member;
  std::string_view Help;
};

}  // namespace

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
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
  for (const auto& [source, n] : s.WanTestsBySource) by_source[sourceLabel(source)] += n;
  e.Family("tarnvale_wan_tests_total", "counter",
           "WAN test records added since the service started, by who ran the test.");
  for (const auto& [source, n] : by_source) {
    e.Sample({{"source", source}}, static_cast<double>(n));
  }

  // The newest record of each line (records come newest first), lines by name.
  std::map<std::string, const Record*> newest_wan;
  const Record* newest_lan = nullptr;
  for (const Record& rec : s.Records) {
    if (rec.Type == "wan") {
      newest_wan.try_emplace(rec.Line, &rec);
    } else if (rec.Type == "lan" && newest_lan == nullptr) {
      newest_lan = &rec;
    }
  }

  // A family is written only when it has a sample.
  auto per_line = [&](std::string_view name, std::string_view help, auto value_of) {
    bool begun = false;
    for (const auto& [line, rec] : newest_wan) {
      std::optional<double> v = value_of(*rec);
      if (!v) continue;
      if (!begun) e.Family(name, "gauge", help);
      begun = true;
      e.Sample({{"line", line}}, *v);
    }
  };
  const Gauge wan_gauges[] = {
      {"tarnvale_wan_download_mbps", &Record::DownMbps,
       "Download rate of the newest WAN test of the line, in Mbit/s."},
      {"tarnvale_wan_upload_mbps", &Record::UploadMbps,
       "Upload rate of the newest WAN test of the line, in Mbit/s."},
      {"tarnvale_wan_latency_ms", &Record::LatencyMs,
       "Idle latency of the newest WAN test of the line, in milliseconds."},
  };
  for (const Gauge& g : wan_gauges) {
    per_line(g.Name, g.Help, [&](const Record& rec) { return numberOf(rec, g.Member); });
  }

  bool loaded_begun = false;
  for (const auto& [line, rec] : newest_wan) {
    for (auto [direction, member] :
         {std::pair{"down", &Record::LoadedDownMs}, {"up", &Record::LoadedUpMs}}) {
      std::optional<double> v = numberOf(*rec, member);
      if (!v) continue;
      if (!loaded_begun) {
        e.Family("tarnvale_wan_loaded_latency_ms", "gauge",
                 "Latency under load of the newest WAN test of the line, in milliseconds.");
      }
      loaded_begun = true;
      e.Sample({{"line", line}, {"direction", direction}}, *v);
    }
  }

  per_line("tarnvale_wan_last_test_timestamp_seconds",
           "Time of the newest WAN test of the line, in seconds since the Unix epoch.",
           [](const Record& rec) { return platform::timefmt::ParseRfc3339(rec.Time); });

  if (newest_lan != nullptr) {
    const Gauge lan_gauges[] = {
        {"tarnvale_lan_download_mbps", &Record::DownMbps,
         "Download rate of the newest LAN test, in Mbit/s."},
        {"tarnvale_lan_upload_mbps", &Record::UploadMbps,
         "Upload rate of the newest LAN test, in Mbit/s."},
        {"tarnvale_lan_latency_ms", &Record::LatencyMs,
         "Latency of the newest LAN test, in milliseconds."},
    };
    for (const Gauge& g : lan_gauges) {
      std::optional<double> v = numberOf(*newest_lan, g.Member);
      if (!v) continue;
      e.Family(g.Name, "gauge", g.Help);
      e.Sample({}, *v);
    }
  }

  if (s.ScheduleMonthBytes) {
    e.Family("tarnvale_schedule_month_bytes", "gauge",
             "Bytes the scheduled tests moved in this calendar month.");
    e.Sample({}, static_cast<double>(*s.ScheduleMonthBytes));
  }
  return e.Text();
}

}  // namespace tarnvale::metrics
