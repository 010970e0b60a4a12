#include "history/store.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>

#include "history/store_internal.hpp"
#include "platform/file/file.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace tarnvale::history {
namespace {

namespace fs = std::filesystem;

// The whole file, nullopt when it does not exist; a file that exists but cannot be read is a
// fault.
platform::Result<std::optional<std::string>> readFile(const std::string& path) {
  auto content = platform::file::ReadRegular(path);
  if (!content) return platform::Fail(platform::Errc::kIo, std::string(kUnavailable));
  return std::move(*content);
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Combines the hash of one piece of the file into that of the pieces before it.
std::uint64_t hashOn(std::uint64_t h, std::string_view piece) {
  return (h ^ std::hash<std::string_view>{}(piece)) * 0x100000001B3ULL + piece.size();
}

// The file's bytes hashed in pieces as they are read; nullopt when it cannot be read.
std::optional<std::uint64_t> hashFile(const std::string& path) {
  platform::file::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  std::uint64_t h = 0;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) return h;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    h = hashOn(h, std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

// Hands the pages of what a read or a change of a large file freed back to the system when it
// goes out of scope. The records, the file's text and the last version lie in the heaps of
// whichever threads did the work; without a trim the allocator keeps those pages, and each
// version of a large history would add its size to the process. Declared before the work's
// own variables, so that it runs after they are freed.
struct TrimOnExit {
  TrimOnExit() = default;
  TrimOnExit(const TrimOnExit&) = delete;
  TrimOnExit& operator=(const TrimOnExit&) = delete;
  ~TrimOnExit() { ::malloc_trim(0); }
};

// Fewer bytes than any record takes in the file's layout ("id", "type", "time" and the five
// figures, indented).
constexpr std::size_t kSmallestStoredRecord = 128;

// A file system stamps a change with a clock that may lag the real time by a tick (a few ms):
// a change within this long of a check can leave the stamp as it was at the check.
constexpr std::int64_t kStampGrainNs = 100'000'000;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

Snapshot::Snapshot(RecordList records, std::size_t size_hint) : records_(std::move(records)) {
  encoded_.reserve(size_hint);
  json::Writer w(encoded_);
  json::Write(w, records_);
}

Store::Store(const std::string& dir, std::size_t max_records)
    : max_records_(std::max<std::size_t>(max_records, 1)),
      max_file_bytes_(std::max(kMaxFileBytes, max_records_ * kFileBytesPerRecord)) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // failure shows up later as a missing file
  path_ = (fs::path(dir) / "history.json").lexically_normal().string();
}

platform::Result<RecordList> Store::loadLocked(std::uint64_t* hash) {
  unparsable_.reset();
  if (hash != nullptr) *hash = 0;
  auto content = readFile(path_);
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::vector<Record>{};
  const std::string& text = **content;
  if (hash != nullptr) {
    // In the pieces hashFile reads, so that the two agree on the same bytes.
    for (std::size_t at = 0; at < text.size(); at += 64 * 1024) {
      *hash = hashOn(*hash, std::string_view(text).substr(at, 64 * 1024));
    }
  }
  // Record by record: a large file never exists as a whole parsed tree beside its records.
  // Room for as many as the file can hold (up to one more than are kept, for an add), so that
  // the list is not built through a row of ever larger copies.
  std::vector<Record> records;
  records.reserve(std::min(max_records_ + 1, text.size() / kSmallestStoredRecord));
  auto parsed = json::ParseWholeEach(text, [&](json::Value& item) {
    Record r;
    if (!json::Decode(item, r)) return false;
    records.push_back(std::move(r));
    return true;
  });
  if (parsed && parsed->is_null()) return RecordList{};
  const bool ok = parsed && parsed->is_array();
  if (!ok) {
    // Nothing of a damaged file is used, but its bytes are kept for the next save.
    if (!blank(text)) unparsable_ = std::move(**content);
    return std::vector<Record>{};
  }
  return records;
}

platform::Result<std::string> Store::preserveUnparsableLocked() {
  if (!unparsable_) return std::string();
  auto copy = platform::file::CreateUnused(path_ + ".bad", *unparsable_);
  if (!copy) return platform::Fail(platform::Errc::kIo, std::string(kNotSaved));
  return std::move(*copy);
}

platform::Result<void> Store::saveLocked(std::string_view data) {
  // Whatever the outcome, the next read looks at the file afresh.
  version_.reset();
  // The copy of a damaged file comes first: without it the file may not be replaced.
  auto copy = preserveUnparsableLocked();
  if (!copy) return std::unexpected(copy.error());
  if (platform::file::ReplaceSynced(path_, data) != 0) {
    // The old file stays whole; undo the copy so that a retry starts from the same state.
    if (!copy->empty()) ::unlink(copy->c_str());
    return platform::Fail(platform::Errc::kIo, std::string(kNotSaved));
  }
  unparsable_.reset();
  return {};
}

platform::Result<std::shared_ptr<const Snapshot>> Store::Read() {
  std::optional<TrimOnExit> trim;  // when the file is read
  std::lock_guard lock(mu_);
  const std::int64_t checked = nowNs();  // before the look at the file: a later change is newer
  std::optional<Version::Stamp> stamp;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      stamp.emplace();
      stamp->Exists = true;
      stamp->Dev = st.st_dev;
      stamp->Ino = st.st_ino;
      stamp->Size = static_cast<std::uint64_t>(st.st_size);
      stamp->MtimeNs = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
      stamp->CtimeNs = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
    }
  } else if (errno == ENOENT || errno == ENOTDIR) {
    stamp.emplace();  // no file: an empty list, until one appears
  }
  if (version_ && stamp && *stamp == version_->File) {
    // The stamp alone vouches for the bytes only when the last check came a clock tick after
    // the last change; otherwise the bytes are compared (by hash, as they are read).
    if (!stamp->Exists || stamp->CtimeNs + kStampGrainNs < version_->CheckedNs) {
      return version_->Shared;
    }
    if (hashFile(path_) == version_->Hash) {
      version_->CheckedNs = checked;
      return version_->Shared;
    }
  }
  version_.reset();
  trim.emplace();
  std::uint64_t hash = 0;
  auto list = loadLocked(&hash);
  if (!list) return std::unexpected(list.error());
  if (*list) sortByIDDesc(**list);
  auto shared = std::make_shared<const Snapshot>(std::move(*list), stamp ? stamp->Size : 0);
  // A file that is no regular file (or cannot be looked at) is read each time.
  if (stamp) version_ = Version{*stamp, hash, checked, shared};
  return shared;
}

platform::Result<RecordList> Store::List() {
  auto snapshot = Read();
  if (!snapshot) return std::unexpected(snapshot.error());
  return (*snapshot)->Records();
}

platform::Result<Record> Store::Add(Record r) {
  TrimOnExit trim;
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
  if (internal::StoredForm(r).size() > kMaxRecordBytes)
    return platform::Fail(platform::Errc::kLimit, std::string(kTooLarge));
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

platform::Result<void> Store::Delete(std::int64_t id) {
  TrimOnExit trim;
  std::lock_guard lock(mu_);
  auto list = loadLocked();
  if (!list) return std::unexpected(list.error());
  if (*list) std::erase_if(**list, [id](const Record& r) { return r.ID == id; });
  return saveLocked(internal::EncodeFile(*list));
}

platform::Result<void> Store::Clear() {
  TrimOnExit trim;
  std::lock_guard lock(mu_);
  // Read first: an unreadable file stays as it is, and a damaged one is kept as .bad.
  if (auto list = loadLocked(); !list) return std::unexpected(list.error());
  return saveLocked(internal::EncodeFile(std::vector<Record>{}));
}

}  // namespace tarnvale::history
