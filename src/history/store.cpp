#include "history/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/timefmt/timefmt.hpp"

namespace tarnvale::history {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// Writes `data` to `path` (created 0644 or truncated) and flushes it to stable storage, so a
// rename over the real file never exposes a half-written one after a crash.
bool writeFileSynced(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void sortByIdDesc(std::vector<Record>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const Record& a, const Record& b) { return a.ID > b.ID; });
}

}  // namespace

std::string EncodeFile(const RecordList& list) {
  std::string out;
  json::Writer w(out, 2);
  json::Write(w, list);
  return out;
}

Store::Store(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // failure shows up later as a missing file
  path_ = (fs::path(dir) / "history.json").lexically_normal().string();
}

RecordList Store::loadLocked() {
  unparsable_.reset();
  auto content = readFile(path_);
  if (!content) return std::vector<Record>{};
  auto parsed = json::ParseWhole(*content);
  RecordList list;
  bool ok = parsed.has_value();
  if (ok && parsed->is_null()) return std::nullopt;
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
    if (!blank(*content)) unparsable_ = std::move(*content);
    return std::vector<Record>{};
  }
  return list;
}

void Store::preserveUnparsableLocked() {
  if (!unparsable_) return;
  std::string base = path_ + ".bad";
  std::string target = base;
  for (int i = 1; fs::exists(target) && i < 1000; ++i) target = base + "." + std::to_string(i);
  if (writeFileSynced(target, *unparsable_)) unparsable_.reset();
}

void Store::saveLocked(const RecordList& list) {
  std::string data = EncodeFile(list);
  preserveUnparsableLocked();
  std::string tmp = path_ + ".tmp";
  if (!writeFileSynced(tmp, data)) return;
  ::rename(tmp.c_str(), path_.c_str());  // a failed rename leaves the old file whole
}

RecordList Store::List() {
  std::lock_guard lock(mu_);
  RecordList list = loadLocked();
  if (list) sortByIdDesc(*list);
  return list;
}

Record Store::Add(Record r) {
  std::lock_guard lock(mu_);
  if (r.ID == 0) {
    r.ID = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  }
  if (r.Time.empty()) r.Time = platform::timefmt::NowRfc3339();
  RecordList list = loadLocked();
  if (!list) list.emplace();
  list->push_back(r);
  sortByIdDesc(*list);
  if (list->size() > kMaxRecords) list->resize(kMaxRecords);
  saveLocked(list);
  return r;
}

void Store::Delete(std::int64_t id) {
  std::lock_guard lock(mu_);
  RecordList list = loadLocked();
  if (list) std::erase_if(*list, [id](const Record& r) { return r.ID == id; });
  saveLocked(list);
}

void Store::Clear() {
  std::lock_guard lock(mu_);
  loadLocked();  // notes a damaged file so that its bytes survive the overwrite
  saveLocked(std::vector<Record>{});
}

}  // namespace tarnvale::history
