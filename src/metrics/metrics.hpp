#pragma once
// The service's state for Prometheus: the text exposition format, version 0.0.4.
//
// It reads the history's records as they are (metrics -> history is a domain edge of its own):
// a value the record's stored form leaves out gives no sample.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/store.hpp"

namespace tarnvale::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as written between the double quotes: backslash, double quote and line feed
// escaped (\\, \", \n); every other byte as it is.
std::string EscapeLabelValue(std::string_view v);
// A HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view v);
// A sample value: the shortest form that reads back as `v`; NaN, +Inf and -Inf by name.
std::string FormatValue(double v);

// Metric families one after the other: HELP and TYPE once per family, then its samples.
class Exposition {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string>>;
  // Starts a family; `type` is "gauge" or "counter".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // A sample of the family begun last, named as the family.
  void Sample(const Labels& labels, double value);
  const std::string& Text() const { return out_; }

 private:
  std::string out_;
  std::string name_;
};

// One series of the line monitor.
struct LineWatch {
  std::string Line;
  int Family = 4;
  std::optional<bool> Up;       // nullopt before its first probe: no sample
  std::optional<double> RttMs;  // the newest minute's median; nullopt: no sample
  std::int64_t Probes = 0;
  std::int64_t Lost = 0;
};

// What the metrics are made of, gathered by the caller at one moment.
struct Snapshot {
  std::string Version;
  std::string Commit;
  bool WanTestRunning = false;
  // WAN records added since start by their "source" ("" for the page's own tests).
  std::map<std::string, std::int64_t> WanTestsBySource;
  // The history records, newest first (at least each line's newest ones whose phases did not
  // fail).
  std::vector<history::Record> Records;
  // Bytes the schedule moved this month; nullopt (no schedule) leaves the metric out.
  std::optional<std::int64_t> ScheduleMonthBytes;
  // The monitor's series; empty when it is off (the families are left out).
  std::vector<LineWatch> Lines;
};

// Whether `phase` is among the failed phases of a record's `fault`.
bool PhaseFailed(const history::Record& rec, std::string_view phase);

// The line a WAN record's figures count for: the interface it left through when the record
// names one (a test on the automatic line), else its line.
const std::string& LineOf(const history::Record& rec);

// Every metric the snapshot gives, in a fixed order, rates in bytes per second and times in
// seconds. Each figure of a line (or of the LAN) comes from the newest record in which its
// phase did not fail; a value that record's stored form leaves out (or writes as null) gives no
// sample.
std::string Render(const Snapshot& s);

}  // namespace tarnvale::metrics
