#pragma once
// The history store: the newest 100 test records in one JSON file, history.json, in the data
// directory. Every operation reads the whole file under the lock; every change writes it anew
// through history.json.tmp and a rename.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json.hpp"

namespace tarnvale::history {

namespace json = platform::json;

struct Record {
  std::int64_t ID = 0;
  std::string Type;
  std::string Line;
  std::string ISP;
  std::string Time;
  double UploadMbps = 0;
  double DownMbps = 0;
  double LatencyMs = 0;
  double JitterMs = 0;
  double LossPct = 0;
  std::string Endpoint;

  static constexpr auto kJsonFields = std::tuple{
      json::F("id", &Record::ID),
      json::F("type", &Record::Type),
      json::F("line", &Record::Line, json::kOmitEmpty),
      json::F("isp", &Record::ISP, json::kOmitEmpty),
      json::F("time", &Record::Time),
      json::F("upload_mbps", &Record::UploadMbps),
      json::F("download_mbps", &Record::DownMbps),
      json::F("latency_ms", &Record::LatencyMs),
      json::F("jitter_ms", &Record::JitterMs),
      json::F("loss_pct", &Record::LossPct),
      json::F("endpoint", &Record::Endpoint, json::kOmitEmpty),
  };
};

// A file holding the JSON literal null gives no list at all (nullopt), which is answered and
// written back as null.
using RecordList = std::optional<std::vector<Record>>;

// Maximum number of records an add leaves in the file.
inline constexpr std::size_t kMaxRecords = 100;

class Store {
 public:
  // Creates `dir` (and parents, 0755), ignoring failure. Neither reads nor creates the file.
  explicit Store(const std::string& dir);

  // All records, by ID from the highest down. Never writes.
  RecordList List();
  // Completes (ID = now in Unix ns when 0, Time = now when empty), stores and returns the
  // record, also when it fell outside the newest 100 or the write failed.
  Record Add(Record r);
  // Removes every record with `id`, keeping the order of the rest.
  void Delete(std::int64_t id);
  // Removes all records.
  void Clear();

  const std::string& Path() const { return path_; }

 private:
  RecordList loadLocked();
  void saveLocked(const RecordList& list);
  // Writes the bytes of a damaged history file beside it (history.json.bad) before the first
  // save replaces it, so nothing a user had is lost silently.
  void preserveUnparsableLocked();

  std::mutex mu_;
  std::string path_;
  std::optional<std::string> unparsable_;  // Guarded by mu_.
};

// The file layout: a JSON array indented by two spaces per level, [] when empty, null for no
// list, no trailing newline.
std::string EncodeFile(const RecordList& list);

}  // namespace tarnvale::history
