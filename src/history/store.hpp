#pragma once
// The history store: the newest test records (100 unless configured) in one JSON file,
// history.json, in the data directory. Every change reads the whole file under the lock and
// writes it anew through history.json.tmp and a rename. Reads share one parsed and encoded copy
// per version of the file (a Snapshot), so that many readers of a large history cost one copy.
// An operation that cannot read or write the file says so and leaves the file as it was.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.hpp"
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
  // Latency under load of the download and upload, ms, and the worse grade of the two; left
  // out when unknown, so records without them keep their form.
  double LoadedDownMs = 0;
  double LoadedUpMs = 0;
  std::string Grade;
  // Who ran the test: "schedule" or "compare"; empty for the page's own tests.
  std::string Source;
  // The phases that failed, comma-joined in phase order ("latency,upload"); their figures are
  // stored as measured but are no measurement.
  std::string Fault;
  // The interface the test left through when its line was the automatic one, so the trend of
  // that line takes it too; the line's ISP by its egress lookup (comparison and schedule).
  std::string EgressIface;
  std::string EgressISP;
  // 6 for a test over IPv6; 0 (left out) for IPv4, so every IPv4 record keeps its form.
  std::int64_t Family = 0;

  static constexpr auto kJSONFields = std::tuple{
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
      json::F("loaded_down_ms", &Record::LoadedDownMs, json::kOmitEmpty),
      json::F("loaded_up_ms", &Record::LoadedUpMs, json::kOmitEmpty),
      json::F("grade", &Record::Grade, json::kOmitEmpty),
      json::F("source", &Record::Source, json::kOmitEmpty),
      json::F("fault", &Record::Fault, json::kOmitEmpty),
      json::F("egress_iface", &Record::EgressIface, json::kOmitEmpty),
      json::F("egress_isp", &Record::EgressISP, json::kOmitEmpty),
      json::F("family", &Record::Family, json::kOmitEmpty),
  };
};

// A file holding the JSON literal null gives no list at all (nullopt), which is answered and
// written back as null.
using RecordList = std::optional<std::vector<Record>>;

// One version of the history file as all its readers share it: the records by ID from the
// highest down, and their compact JSON (an array, or null). Never changes once made.
class Snapshot {
 public:
  // `size_hint`: about the size of the encoding (the file's size is above it), reserved at once
  // so that a large list is not encoded through a row of ever larger copies.
  Snapshot(RecordList records, std::size_t size_hint);
  const RecordList& Records() const { return records_; }
  const std::string& Encoded() const { return encoded_; }

 private:
  RecordList records_;
  std::string encoded_;
};

// Number of records an add leaves in the file unless the store is given another.
inline constexpr std::size_t kMaxRecords = 100;
// Largest stored form of one record (its object as laid out in the file) that an add accepts.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// An add drops the oldest records until the file fits in this many bytes, or in
// kFileBytesPerRecord per record kept when that is more (a larger record limit then gets room
// for ordinary records without lifting the bound for the default one).
inline constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kFileBytesPerRecord = 1024;

// What an operation that did nothing fails with, as the Error of its Result (the service's
// one error form): the file exists but could not be read (Errc::kIo), the new file (or the copy
// of a damaged one) could not be written (Errc::kIo), the record's stored form exceeds
// kMaxRecordBytes (Errc::kLimit).
inline constexpr std::string_view kUnavailable = "history unavailable";
inline constexpr std::string_view kNotSaved = "history not saved";
inline constexpr std::string_view kTooLarge = "record too large";

class Store {
 public:
  // Creates `dir` (and parents, 0755), ignoring failure. Neither reads nor creates the file.
  // An add keeps the newest `max_records` (at least 1).
  explicit Store(const std::string& dir, std::size_t max_records = kMaxRecords);

  // The file as it is now, by ID from the highest down. Never writes. A missing file is an
  // empty list. Every read of one version of the file gets the same Snapshot; a change by this
  // store, or by anyone else who writes the file, makes the next read parse it anew.
  platform::Result<std::shared_ptr<const Snapshot>> Read();
  // A copy of Read()'s records.
  platform::Result<RecordList> List();
  // Completes (ID = the larger of now in Unix ns and the highest stored ID + 1 when 0,
  // Time = now when empty), stores and returns the record, also when it fell outside the
  // newest MaxRecords(). Keeps the file within MaxFileBytes() by dropping the lowest IDs; the
  // highest stays.
  platform::Result<Record> Add(Record r);
  // Removes every record with `id`, keeping the order of the rest.
  platform::Result<void> Delete(std::int64_t id);
  // Removes all records.
  platform::Result<void> Clear();

  const std::string& Path() const { return path_; }
  std::size_t MaxRecords() const { return max_records_; }
  std::size_t MaxFileBytes() const { return max_file_bytes_; }

  // How many records of `type` this store has added since it was made, by their Source.
  std::map<std::string, std::int64_t> AddedBySource(std::string_view type);

 private:
  // The file's records in its order; with `hash`, also the hash of its bytes (0 when missing).
  platform::Result<RecordList> loadLocked(std::uint64_t* hash = nullptr);
  // Writes `data` as the file.
  platform::Result<void> saveLocked(std::string_view data);
  // Writes the bytes of a damaged history file beside it (history.json.bad, else .bad.N)
  // before a save replaces it, so nothing a user had is lost silently. Returns the name of the
  // copy ("" when there was nothing to keep).
  platform::Result<std::string> preserveUnparsableLocked();

  std::mutex mu_;
  std::string path_;
  std::size_t max_records_;
  std::size_t max_file_bytes_;
  std::optional<std::string> unparsable_;  // Guarded by mu_.
  // What the last read made, and the file as it was then. Guarded by mu_.
  struct Version {
    struct Stamp {
      bool Exists = false;
      std::uint64_t Dev = 0, Ino = 0, Size = 0;
      std::int64_t MtimeNs = 0, CtimeNs = 0;
      bool operator==(const Stamp&) const = default;
    } File;
    std::uint64_t Hash = 0;      // of the bytes parsed
    std::int64_t CheckedNs = 0;  // when the file was last seen to hold them (realtime)
    std::shared_ptr<const Snapshot> Shared;
  };
  std::optional<Version> version_;
  // Successful adds by type and source. Guarded by mu_.
  std::map<std::pair<std::string, std::string>, std::int64_t> added_;
};

}  // namespace tarnvale::history
