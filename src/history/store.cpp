#include "history/store.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include "history/store_internal.hpp"
#include "platform/file/file.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace tarnvale::history {
namespace {

namespace fs = std::filesystem;

// The whole file, nullopt when it does not exist; a file that exists but cannot be read is a
// fault.
Outcome<std::optional<std::string>> readFile(const std::string& path) {
  auto content = platform::file::ReadRegular(path);
  if (!content) return std::unexpected(Fault::kUnavailable);
  return std::move(*content);
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void sortByIDDesc(std::vector<Record>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const Record& a, const Record& b) { return a.ID > b.ID; });
}

}  // namespace

namespace internal {

std::string EncodeFile(const RecordList& list) {
  std::string out;
  json::Writer w(out, 2);
  json::Write(w, list);
  return out;
}

std::string StoredForm(const Record& r) {
  // Written inside an array, so that it has the indentation it has in the file; the array's
  // "[\n" and "\n]" are cut off.
  std::string out;
  json::Writer w(out, 2);
  w.BeginArray();
  json::Write(w, r);
  w.EndArray();
  return out.substr(2, out.size() - 4);
}

}  // namespace internal

Store::Store(const std::string& dir, std::size_t max_records)
    : max_records_(std::max<std::size_t>(max_records, 1)),
      max_file_bytes_(std::max(kMaxFileBytes, max_records_ * kFileBytesPerRecord)) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // failure shows up later as a missing file
  path_ = (fs::path(dir) / "history.json").lexically_normal().string();
}

Outcome<RecordList> Store::loadLocked() {
  unparsable_.reset();
  auto content = readFile(path_);
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::vector<Record>{};
  const std::string& text = **content;
  auto parsed = json::ParseWhole(text);
  RecordList list;
  bool ok = parsed.has_value();
  if (ok && parsed->is_null()) return RecordList{};
  if (ok && parsed->is_array()) {
    list.emplace();
    list->reserve(parsed->size());
    for (const auto& item : *parsed) {
      Record r;
      if (!json::Decode(item, r)) {
        ok = false;
        break;
      }
      list->push_back(std::move(r));
    }
  } else {
    ok = false;
  }
  if (!ok) {
    // Nothing of a damaged file is used, but its bytes are kept for the next save.
    if (!blank(text)) unparsable_ = std::move(**content);
    return std::vector<Record>{};
  }
  return list;
}

Outcome<std::string> Store::preserveUnparsableLocked() {
  if (!unparsable_) return std::string();
  auto copy = platform::file::CreateUnused(path_ + ".bad", *unparsable_);
  if (!copy) return std::unexpected(Fault::kNotSaved);
  return std::move(*copy);
}

Outcome<void> Store::saveLocked(std::string_view data) {
  // The copy of a damaged file comes first: without it the file may not be replaced.
  auto copy = preserveUnparsableLocked();
  if (!copy) return std::unexpected(copy.error());
  if (platform::file::ReplaceSynced(path_, data) != 0) {
    // The old file stays whole; undo the copy so that a retry starts from the same state.
    if (!copy->empty()) ::unlink(copy->c_str());
    return std::unexpected(Fault::kNotSaved);
  }
  unparsable_.reset();
  return {};
}

Outcome<RecordList> Store::List() {
  std::lock_guard lock(mu_);
  auto list = loadLocked();
  if (list && *list) sortByIDDesc(**list);
  return list;
}

Outcome<Record> Store::Add(Record r) {
  std::lock_guard lock(mu_);
  auto loaded = loadLocked();
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<Record> list = loaded->value_or(std::vector<Record>{});
  if (r.ID == 0) {
    // Above every stored ID, so that a clock set back (a router booting before its time is
    // set) neither sorts the new record below old ones nor gets it dropped from a full file.
    std::int64_t id = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    for (const auto& old : list) {
      if (old.ID >= id && old.ID < std::numeric_limits<std::int64_t>::max()) id = old.ID + 1;
    }
    r.ID = id;
  }
  if (r.Time.empty()) r.Time = platform::timefmt::NowRfc3339();
  if (internal::StoredForm(r).size() > kMaxRecordBytes) return std::unexpected(Fault::kTooLarge);
  list.push_back(r);
  sortByIDDesc(list);
  if (list.size() > max_records_) list.resize(max_records_);
  // The file is "[\n", the records' stored forms joined by ",\n", and "\n]" (as EncodeFile
  // writes it); each record is encoded once, and those beyond the size limit not at all.
  std::string data = "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string form = internal::StoredForm(list[i]);
    if (i > 0 && data.size() + 2 + form.size() + 2 > max_file_bytes_) break;
    if (i > 0) data += ",\n";
    data += form;
  }
  data += "\n]";
  if (auto saved = saveLocked(data); !saved) return std::unexpected(saved.error());
  ++added_[{r.Type, r.Source}];
  return r;
}

std::map<std::string, std::int64_t> Store::AddedBySource(std::string_view type) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::int64_t> out;
  for (const auto& [key, n] : added_) {
    if (key.first == type) out[key.second] += n;
  }
  return out;
}

Outcome<void> Store::Delete(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto list = loadLocked();
  if (!list) return std::unexpected(list.error());
  if (*list) std::erase_if(**list, [id](const Record& r) { return r.ID == id; });
  return saveLocked(internal::EncodeFile(*list));
}

Outcome<void> Store::Clear() {
  std::lock_guard lock(mu_);
  // Read first: an unreadable file stays as it is, and a damaged one is kept as .bad.
  if (auto list = loadLocked(); !list) return std::unexpected(list.error());
  return saveLocked(internal::EncodeFile(std::vector<Record>{}));
}

}  // namespace tarnvale::history
