/*
 * Drives a Store against a real directory and compares both what it returns and the bytes it
 * leaves in history.json and in the .tmp and .bad files beside it. A test plants a file or lets
 * the store create one, runs operations, often through small helpers that also check for errors,
 * and then reads the directory back. Expected bytes come from literals or from EncodeFile and
 * StoredForm, so size limits are worked out from the stored form of a record. The cases cover
 * ordering and trimming, damaged and unreadable files, failed writes, new IDs, concurrent use and
 * the sharing of snapshots.
 */
#include "history/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "history/store_internal.hpp"
#include "platform/testing/file_size_limit.hpp"

namespace tarnvale::history {
namespace {

using namespace internal;

namespace fs = std::filesystem;

// The directory is named after the process ID and the test, so test processes running side by side
// do not meet. SetUp only clears it; creating it is left to write or to the Store constructor,
// which lets a test start without a directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarnvale-history-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file() const { return (dir_ / "history.json").string(); }
  // A file that cannot be opened reads as an empty string, so a missing file and an empty one look
  // alike here; entryOf tells them apart.
  std::string read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Truncates and rewrites the file in place, as an edit by hand would, behind the store's back.
  // The temporary stream closes at the end of the statement, so the bytes are there for the next
  // read.
  void write(std::string_view content) {
    fs::create_directories(dir_);
    std::ofstream(file(), std::ios::binary) << content;
  }
  // A fixed Time makes the encoded bytes predictable, since Add keeps a time that is set. An id of
  // 0 asks Add for a new one.
  static Record rec(std::int64_t id, std::string type = "lan") {
    Record r;
    r.ID = id;
    r.Type = std::move(type);
    r.Time = "2024-01-01T00:00:00+08:00";
    return r;
  }

  fs::path dir_;
};

// The list of a store that can read its file.
RecordList listed(Store& s) {
  auto list = s.List();
  EXPECT_TRUE(list.has_value()) << list.error().Message;
  return list.value_or(RecordList{});
}

// The record as an add that succeeds stores it.
Record added(Store& s, const Record& r) {
  auto got = s.Add(r);
  EXPECT_TRUE(got.has_value()) << got.error().Message;
  return got.value_or(Record{});
}

// New IDs are nanoseconds since the epoch, so tests bracket them with this clock.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(StoreTest, FreshDirectoryListsEmptyAndCreatesNoFile) {
  Store s((dir_ / "a" / "b").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  auto list = listed(s);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "history.json"));
}

TEST_F(StoreTest, AddFillsIDAndTimeAndWritesIndentedFile) {
  Store s(dir_.string());
  Record r;
  r.Type = "wan";
  r.UploadMbps = 12.5;
  r.DownMbps = 100;
  std::int64_t before = nowNs();
  Record got = added(s, r);
  EXPECT_GE(got.ID, before);
  EXPECT_LE(got.ID, nowNs());
  // An offset such as +08:00 is six characters long, which puts its sign at size - 6.
  EXPECT_TRUE(got.Time.ends_with("Z") || got.Time[got.Time.size() - 6] == '+' ||
              got.Time[got.Time.size() - 6] == '-')
      << got.Time;

  Record kept = added(s, rec(42));
  EXPECT_EQ(kept.ID, 42);
  EXPECT_EQ(kept.Time, "2024-01-01T00:00:00+08:00");

  // Order follows the ID, highest first, so the record with the clock-based ID stands before 42.
  // Empty strings leave out their keys, zero measurements stay, and no line feed ends the file.
  std::string want = "[\n  {\n    \"id\": " + std::to_string(got.ID) +
                     ",\n    \"type\": \"wan\",\n    \"time\": \"" + got.Time +
                     "\",\n    \"upload_mbps\": 12.5,\n    \"download_mbps\": 100,\n"
                     "    \"latency_ms\": 0,\n    \"jitter_ms\": 0,\n    \"loss_pct\": 0\n  },\n"
                     "  {\n    \"id\": 42,\n    \"type\": \"lan\",\n"
                     "    \"time\": \"2024-01-01T00:00:00+08:00\",\n    \"upload_mbps\": 0,\n"
                     "    \"download_mbps\": 0,\n    \"latency_ms\": 0,\n    \"jitter_ms\": 0,\n"
                     "    \"loss_pct\": 0\n  }\n]";
  EXPECT_EQ(read(file()), want);
}

TEST_F(StoreTest, KeepsNewestHundred) {
  Store s(dir_.string());
  for (int i = 1; i <= 100; ++i) added(s, rec(1000 + i));
  Record newest = added(s, rec(5000));
  EXPECT_EQ(newest.ID, 5000);
  auto list = listed(s);
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().ID, 5000);
  EXPECT_EQ(list->back().ID, 1002);  // 1001 was the lowest and went

  // The trim goes by ID, not by the order of adding. With 1002 to 1100 and 5000 stored, 7 is the
  // lowest of 101 and goes at once, yet the add still succeeds.
  Record low = added(s, rec(7));  // returned, but not kept
  EXPECT_EQ(low.ID, 7);
  EXPECT_EQ(listed(s)->back().ID, 1002);
}

TEST_F(StoreTest, DeleteAndClear) {
  Store s(dir_.string());
  EXPECT_TRUE(s.Delete(1));  // on a missing file: creates []
  EXPECT_EQ(read(file()), "[]");
  added(s, rec(5));
  // IDs need not be unique: this second record with ID 5 is kept too, and Delete(5) below removes
  // both, leaving one record of three.
  added(s, rec(5, "wan"));
  added(s, rec(6));
  EXPECT_TRUE(s.Delete(99));
  EXPECT_EQ(listed(s)->size(), 3u);
  EXPECT_TRUE(s.Delete(5));
  auto list = listed(s);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ID, 6);
  EXPECT_TRUE(s.Delete(6));
  EXPECT_EQ(read(file()), "[]");
  added(s, rec(8));
  EXPECT_TRUE(s.Clear());
  EXPECT_EQ(read(file()), "[]");
  fs::remove(file());
  EXPECT_TRUE(s.Clear());
  EXPECT_EQ(read(file()), "[]");
}

TEST_F(StoreTest, NullFileStaysNullUntilAddOrClear) {
  write("null");
  Store s(dir_.string());
  // JSON null is a valid file that means no list at all, which is distinct from an empty list.
  // Delete keeps that state, while Add and Clear turn it into an array.
  EXPECT_FALSE(listed(s).has_value());
  EXPECT_TRUE(s.Delete(3));
  EXPECT_EQ(read(file()), "null");
  added(s, rec(3));
  EXPECT_EQ(listed(s)->size(), 1u);
  write("null");
  EXPECT_TRUE(s.Clear());
  EXPECT_EQ(read(file()), "[]");
}

TEST_F(StoreTest, DamagedFileReadsEmptyAndItsBytesSurvive) {
  // In turn: an array cut short, an ID as a string, a fractional ID, an object in place of the
  // array, and a number in place of a record. One bad element makes the whole file count as
  // damaged.
  const std::string damaged[] = {
      "[{\"id\": 1, \"type\": \"lan\"",
      "[{\"id\": \"1\"}]",
      "[{\"id\": 1.5}]",
      "{\"id\": 1}",
      "[1]",
  };
  for (const auto& content : damaged) {
    SCOPED_TRACE(content);
    fs::remove_all(dir_);
    write(content);
    Store s(dir_.string());
    ASSERT_TRUE(listed(s).has_value());
    EXPECT_TRUE(listed(s)->empty());
    EXPECT_EQ(read(file()), content);  // a read never rewrites
    added(s, rec(9));
    EXPECT_EQ(listed(s)->size(), 1u);
    EXPECT_EQ(read(file() + ".bad"), content);
    // A second damage does not overwrite the first copy.
    write("garbage");
    // Clear discards the content anyway, yet it too must put the damaged bytes aside first, under
    // the next free name.
    EXPECT_TRUE(s.Clear());
    EXPECT_EQ(read(file() + ".bad"), content);
    EXPECT_EQ(read(file() + ".bad.1"), "garbage");
  }
}

TEST_F(StoreTest, EmptyFieldsAndEscapesRoundTrip) {
  // A null element becomes a default record, key names match in any letter case, and unknown keys
  // are ignored. The null comes first in the file but last in the list, so reading sorts by ID as
  // well.
  write("[null, {\"ID\": 3, \"TYPE\": \"x\", \"extra\": [1]}]");
  Store s(dir_.string());
  auto list = listed(s);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->front().ID, 3);
  EXPECT_EQ(list->front().Type, "x");

  fs::remove_all(dir_);
  Store t(dir_.string());
  Record r = rec(1, "<b>&</b>");
  added(t, r);
  std::string content = read(file());
  EXPECT_NE(content.find("\"type\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""),
            std::string::npos);
  EXPECT_EQ(content.find("\"line\""), std::string::npos);
  EXPECT_EQ(content.find("\"isp\""), std::string::npos);
  EXPECT_EQ(content.find("\"endpoint\""), std::string::npos);
  EXPECT_EQ(listed(t)->front().Type, "<b>&</b>");
}

TEST_F(StoreTest, LoadedLatencyKeysFollowEndpointAndAreLeftOutWhenEmpty) {
  Store s(dir_.string());
  Record r = rec(2, "wan");
  r.Endpoint = "17.0.0.1";
  r.LoadedDownMs = 38.25;
  r.LoadedUpMs = 95.1;
  r.Grade = "C";
  added(s, r);
  Record old = rec(1);
  // A loaded value of 0 leaves out its key, unlike the plain latency, and reads back as 0. Each
  // direction is decided alone.
  old.LoadedUpMs = 12;  // one direction only
  added(s, old);
  EXPECT_EQ(read(file()),
            "[\n  {\n    \"id\": 2,\n    \"type\": \"wan\",\n"
            "    \"time\": \"2024-01-01T00:00:00+08:00\",\n    \"upload_mbps\": 0,\n"
            "    \"download_mbps\": 0,\n    \"latency_ms\": 0,\n    \"jitter_ms\": 0,\n"
            "    \"loss_pct\": 0,\n    \"endpoint\": \"17.0.0.1\",\n"
            "    \"loaded_down_ms\": 38.25,\n    \"loaded_up_ms\": 95.1,\n    \"grade\": \"C\"\n"
            "  },\n  {\n    \"id\": 1,\n    \"type\": \"lan\",\n"
            "    \"time\": \"2024-01-01T00:00:00+08:00\",\n    \"upload_mbps\": 0,\n"
            "    \"download_mbps\": 0,\n    \"latency_ms\": 0,\n    \"jitter_ms\": 0,\n"
            "    \"loss_pct\": 0,\n    \"loaded_up_ms\": 12\n  }\n]");
  auto list = listed(s);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->front().LoadedDownMs, 38.25);
  EXPECT_EQ(list->front().Grade, "C");
  EXPECT_EQ(list->back().LoadedDownMs, 0);
  EXPECT_EQ(list->back().Grade, "");
}

TEST_F(StoreTest, ConcurrentChangesKeepTheFileValid) {
  Store s(dir_.string());
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread 2, for example, adds 2001 to 2020 and deletes 2005, 2010, 2015 and 2020. No two
        // threads share an ID, and each deletes only what it added itself.
        std::int64_t id = t * 1000 + i + 1;
        added(s, rec(id));
        if (i % 5 == 4) {
          EXPECT_TRUE(s.Delete(id));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto list = listed(s);
  ASSERT_TRUE(list);
  // 128 records survive their deletes; the cap keeps 100, minus at most one trailing delete
  // per thread.
  EXPECT_LE(list->size(), 100u);
  EXPECT_GE(list->size(), 100u - kThreads);
  // The deleted IDs are the multiples of five, so a survivor of that kind means that a delete was
  // lost to another thread's write.
  for (const auto& r : *list) EXPECT_NE(r.ID % 1000 % 5, 0) << r.ID;
  EXPECT_TRUE(json::ParseWhole(read(file())).has_value());
}

// The fault an operation reports; a success fails the test.
template <class T>
std::optional<std::string> faultOf(const platform::Result<T>& o) {
  EXPECT_FALSE(o.has_value());
  if (o) return std::nullopt;
  return o.error().Message;
}

// Every operation of the store.
const struct {
  const char* Name;
  std::function<std::optional<std::string>(Store&)> Run;
} kOps[] = {
    {"List", [](Store& s) { return faultOf(s.List()); }},
    {"Add", [](Store& s) { return faultOf(s.Add(Record{})); }},
    {"Delete", [](Store& s) { return faultOf(s.Delete(1)); }},
    {"Clear", [](Store& s) { return faultOf(s.Clear()); }},
};

// How a directory entry looks without following it.
std::string entryOf(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) return "none";
  if (st.type() == fs::file_type::symlink) return "symlink to " + fs::read_symlink(p).string();
  if (st.type() == fs::file_type::directory) return "directory";
  // The fifo has to return before the stream is opened: opening one for reading blocks until a
  // writer appears.
  if (st.type() == fs::file_type::fifo) return "fifo";
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return "file " + ss.str();
}

TEST_F(StoreTest, ReadFailuresOtherThanNoFileChangeNothing) {
  const struct {
    const char* Name;
    std::function<void(const fs::path&)> Make;  // makes history.json
  } cases[] = {
      {"symlink loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
      {"two-link loop",
       [](const fs::path& p) {
         // A relative target resolves beside the link, so history.json leads to loop-b and loop-b
         // back to history.json.
         fs::create_symlink("loop-b", p);
         fs::create_symlink(p.filename(), p.parent_path() / "loop-b");
       }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    for (const auto& op : kOps) {
      SCOPED_TRACE(std::string(c.Name) + " / " + op.Name);
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      c.Make(file());
      std::string before = entryOf(file());
      Store s(dir_.string());
      // The planted entries exist but cannot be read as a file, and treating them as an absent
      // history would let a change replace them. Even Clear, which needs no old content, has to
      // refuse.
      EXPECT_EQ(op.Run(s), kUnavailable);
      EXPECT_EQ(entryOf(file()), before);
      EXPECT_EQ(entryOf(file() + ".tmp"), "none");
      EXPECT_EQ(entryOf(file() + ".bad"), "none");
    }
  }
}

TEST_F(StoreTest, DataDirectoryThatIsAFileListsEmptyAndFailsChanges) {
  fs::create_directories(dir_);
  // The store's path is a regular file, so data/history.json cannot exist. Reading counts this as
  // no file yet, while a change has nowhere to write and reports it.
  std::ofstream(dir_ / "data") << "x";
  Store s((dir_ / "data").string());
  auto list = listed(s);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(faultOf(s.Add(rec(1))), kNotSaved);
  EXPECT_EQ(faultOf(s.Clear()), kNotSaved);
}

using tarnvale::testing::FileSizeLimit;

TEST_F(StoreTest, FailedWritesKeepTheOldFileAndLeaveNoTemporaryFile) {
  Record long_line = rec(6);
  long_line.Line.assign(1000, 'l');
  const std::string good = EncodeFile(std::vector<Record>{rec(5), long_line});
  // The string ID makes this damaged, and its 8012 bytes exceed the 4000-byte limit below, while
  // the new file of each operation would fit. The failure therefore comes from the copy.
  const std::string damaged = "[{\"id\": \"" + std::string(8000, 'x') + "\"}]";
  const struct {
    const char* Name;
    std::string Content;   // history.json before
    rlim_t Limit;          // largest file the process may write
    const char* TmpAfter;  // what history.json.tmp is afterwards
    std::function<void(const fs::path&)> Extra;
  } cases[] = {
      // The new file is cut off part way (even [] is two bytes).
      {"write fails", good, 1, "none", nullptr},
      // The copy of the damaged file is cut off, so the damaged file may not be replaced.
      {"copy of a damaged file fails", damaged, 4000, "none", nullptr},
      // A directory in the way of the temporary file cannot be removed or replaced.
      {"temporary name taken by a directory", good, RLIM_INFINITY, "directory",
       [](const fs::path& tmp) { fs::create_directories(tmp / "x"); }},
  };
  const std::function<std::optional<std::string>(Store&)> ops[] = {
      [](Store& s) { return faultOf(s.Add(rec(9))); },
      [](Store& s) { return faultOf(s.Delete(5)); },
      [](Store& s) { return faultOf(s.Clear()); },
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < std::size(ops); ++i) {
      SCOPED_TRACE(std::string(c.Name) + " / op " + std::to_string(i));
      fs::remove_all(dir_);
      write(c.Content);
      if (c.Extra) c.Extra(file() + ".tmp");
      Store s(dir_.string());
      std::optional<std::string> got;
      {
        // The limit spans the operation alone; the next pass has to write its starting file in
        // full.
        FileSizeLimit limit(c.Limit);
        got = ops[i](s);
      }
      EXPECT_EQ(got, kNotSaved);
      EXPECT_EQ(read(file()), c.Content);
      EXPECT_EQ(entryOf(file() + ".tmp"), c.TmpAfter);
      EXPECT_EQ(entryOf(file() + ".bad"), "none");
    }
  }
}

TEST_F(StoreTest, TemporaryAndBadFilesNeverFollowSymlinks) {
  const struct {
    const char* Name;
    std::string Content;  // history.json before
    const char* Link;     // the planted symlink, beside history.json
    bool TargetExists;
  } cases[] = {
      {"tmp to a file", "[]", "history.json.tmp", true},
      {"tmp dangling", "[]", "history.json.tmp", false},
      {"bad to a file", "{broken", "history.json.bad", true},
      {"bad dangling", "{broken", "history.json.bad", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_);
    write(c.Content);
    fs::path other = dir_ / "other";
    if (c.TargetExists) std::ofstream(other) << "other bytes";
    // The dangling cases matter because opening such a link for writing could create its target.
    // The target must stay absent, just as an existing one must keep its bytes.
    fs::create_symlink(other, dir_ / c.Link);
    Store s(dir_.string());
    added(s, rec(7));
    EXPECT_EQ(entryOf(other), c.TargetExists ? "file other bytes" : "none");
    EXPECT_EQ(entryOf(file()), "file " + EncodeFile(std::vector<Record>{rec(7)}));
    EXPECT_EQ(entryOf(file() + ".tmp"), "none");  // a stale entry is removed, not written through
    if (std::string(c.Link).ends_with(".bad")) {
      EXPECT_EQ(entryOf(file() + ".bad"), "symlink to " + other.string());
      EXPECT_EQ(read(file() + ".bad.1"), c.Content);
    }
  }
}

TEST_F(StoreTest, RecordSizeLimitCountsTheStoredForm) {
  // Size of everything but the type text, so a type of kMaxRecordBytes - empty plain characters
  // gives exactly the limit. This holds because the records below use the same ID and time, whose
  // lengths count too.
  const std::size_t empty = StoredForm(rec(1, "")).size();
  // For the escapes, 600 spare bytes would give 600 / 6 + 1 = 101 characters, stored as 606 bytes;
  // the + 1 passes the limit whatever the division drops.
  const struct {
    const char* Name;
    std::string Type;
    bool Accepted;
  } cases[] = {
      {"exactly the limit", std::string(kMaxRecordBytes - empty, 'a'), true},
      {"one byte over", std::string(kMaxRecordBytes - empty + 1, 'a'), false},
      // Each < is stored as \u003c: six bytes from one.
      {"escapes count as stored", std::string((kMaxRecordBytes - empty) / 6 + 1, '<'), false},
      // One character short of the limit, one byte over it.
      {"bytes, not characters", std::string(kMaxRecordBytes - empty - 1, 'a') + "\u00e9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_);
    Store s(dir_.string());
    added(s, rec(100));
    std::string before = read(file());
    Record r = rec(1, c.Type);
    auto got = s.Add(r);
    EXPECT_EQ(got.has_value(), c.Accepted);
    if (c.Accepted) {
      EXPECT_LE(StoredForm(*got).size(), kMaxRecordBytes);
      EXPECT_EQ(listed(s)->size(), 2u);
    } else {
      EXPECT_EQ(faultOf(got), kTooLarge);
      EXPECT_TRUE(read(file()) == before);
    }
  }
  // The stored form is the record's share of the file.
  Record a = rec(2, "x"), b = rec(1, std::string(500, '<'));
  // Around the stored forms the file adds two bytes to open, two for each separator and two to
  // close, six in all for two records.
  EXPECT_EQ(EncodeFile(std::vector<Record>{a, b}),
            "[\n" + StoredForm(a) + ",\n" + StoredForm(b) + "\n]");
}

TEST_F(StoreTest, FileStaysWithinItsLimitDroppingTheOldest) {
  // Every add syncs a 4 MiB file; memory-backed storage keeps that quick on a busy disk.
  if (fs::is_directory("/dev/shm")) dir_ = fs::path("/dev/shm") / dir_.filename();
  // A file over the limit, as an older version could write it: 80 records of just under
  // 64 KiB each, IDs 1..80.
  const std::size_t empty = StoredForm(rec(1, "")).size();
  std::vector<Record> big;
  for (int id = 80; id >= 1; --id) {
    // The 40 bytes held back cover what the measured form lacks: a two-digit ID here, and in the
    // loop below a 19-digit ID and the time that Add fills in.
    big.push_back(rec(id, std::string(kMaxRecordBytes - empty - 40, 'a')));
  }
  write(EncodeFile(big));
  Store s(dir_.string());

  std::vector<std::int64_t> added_ids;
  for (int i = 0; i < 3; ++i) {
    Record r = rec(0, std::string(kMaxRecordBytes - empty - 40, 'n'));
    r.Time.clear();
    added_ids.push_back(added(s, r).ID);
    ASSERT_LE(fs::file_size(file()), kMaxFileBytes) << i;
  }
  auto list = *listed(s);
  // 64 records of just under 64 KiB each fit, with their separators; 65 would not.
  ASSERT_EQ(list.size(), 64u);
  // One more record of the last one's size, with its two-byte separator, would pass the limit, so
  // no more was dropped than needed.
  EXPECT_GT(fs::file_size(file()) + StoredForm(list.back()).size() + 2, kMaxFileBytes);
  EXPECT_EQ(list[0].ID, added_ids[2]);
  EXPECT_EQ(list[1].ID, added_ids[1]);
  EXPECT_EQ(list[2].ID, added_ids[0]);
  EXPECT_EQ(list[3].ID, 80);
  // Three new records and 61 old ones make 64, so of the old IDs 80 down to 20 remain.
  EXPECT_EQ(list.back().ID, 80 - 60);

  // A record of exactly the record limit is accepted and, as the newest, kept.
  const std::int64_t top_id = added_ids[2] + 1;
  Record top = rec(top_id, std::string(kMaxRecordBytes - StoredForm(rec(top_id, "")).size(), 'z'));
  ASSERT_EQ(StoredForm(top).size(), kMaxRecordBytes);
  EXPECT_EQ(added(s, top).ID, top_id);
  list = *listed(s);
  EXPECT_EQ(list.front().ID, top_id);
  EXPECT_LE(fs::file_size(file()), kMaxFileBytes);
}

// A record without an ID gets the clock's value, or one above the highest stored ID if that is
// later. Otherwise a clock running behind would make the new record the lowest in a full file, and
// it would be trimmed as soon as it was added.
TEST_F(StoreTest, NewIDsRiseAboveStoredOnesFromAClockBehind) {
  const std::int64_t day = 86400LL * 1000 * 1000 * 1000;
  const std::int64_t ahead = nowNs() + day;
  const struct {
    const char* Name;
    std::vector<std::int64_t> Stored;
    std::int64_t WantMin, WantMax;  // the new ID
  } cases[] = {
      {"empty", {}, nowNs() - day, nowNs() + day},
      {"older ones", {5, 6}, nowNs() - day, nowNs() + day},
      {"one a day ahead", {ahead, 5}, ahead + 1, ahead + 1},
      {"the int64 maximum is not exceeded",
       {std::numeric_limits<std::int64_t>::max(), ahead},
       ahead + 1,
       ahead + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_);
    Store s(dir_.string());
    for (auto id : c.Stored) added(s, rec(id));
    // Nothing lies above the int64 maximum, so in the last case the new ID is one above the next
    // highest stored one.
    std::int64_t id = added(s, Record{}).ID;
    EXPECT_GE(id, c.WantMin);
    EXPECT_LE(id, c.WantMax);
  }

  // A full file of records dated a day ahead: the new one is kept, the oldest goes.
  fs::remove_all(dir_);
  Store s(dir_.string());
  for (int i = 0; i < 100; ++i) added(s, rec(ahead + i * 1000));
  Record got = added(s, Record{});
  // The stored IDs run from ahead to ahead + 99000 in steps of 1000. The new one is one above the
  // top, and ahead itself is dropped.
  EXPECT_EQ(got.ID, ahead + 99 * 1000 + 1);
  auto list = *listed(s);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().ID, got.ID);
  EXPECT_EQ(list.back().ID, ahead + 1000);
}

TEST_F(StoreTest, ConfiguredRecordLimit) {
  if (fs::is_directory("/dev/shm")) dir_ = fs::path("/dev/shm") / dir_.filename();
  // A limit of 0 is raised to 1. The file bound stays at kMaxFileBytes for the limits up to 250
  // and grows with the record count for 10000.
  const struct {
    std::size_t Limit;
    std::size_t Kept;
    std::size_t FileBytes;
  } cases[] = {
      {0, 1, kMaxFileBytes},     {1, 1, kMaxFileBytes},
      {3, 3, kMaxFileBytes},     {100, 100, kMaxFileBytes},
      {250, 250, kMaxFileBytes}, {10000, 10000, 10000 * kFileBytesPerRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Limit);
    fs::remove_all(dir_);
    Store s(dir_.string(), c.Limit);
    EXPECT_EQ(s.MaxRecords(), c.Kept);
    EXPECT_EQ(s.MaxFileBytes(), c.FileBytes);
    if (c.Kept > 250) continue;  // the large limit is filled through the file below
    // Two adds beyond the limit push out IDs 1 and 2, so the lowest ID left is 3 whatever the
    // limit; with a limit of 1 it is also the highest.
    for (std::size_t i = 1; i <= c.Kept + 2; ++i) added(s, rec(static_cast<std::int64_t>(i)));
    auto list = *listed(s);
    ASSERT_EQ(list.size(), c.Kept);
    EXPECT_EQ(list.front().ID, static_cast<std::int64_t>(c.Kept + 2));
    EXPECT_EQ(list.back().ID, 3);
  }
}

TEST_F(StoreTest, LargeLimitKeepsOrdinaryRecordsBeyondTheDefaultFileBound) {
  if (fs::is_directory("/dev/shm")) dir_ = fs::path("/dev/shm") / dir_.filename();
  // 10000 WAN records with every key, a long ISP text and an IPv6 endpoint (about 500 bytes
  // each) make a file larger than the bound that holds 100 records.
  std::vector<Record> full;
  for (std::int64_t id = 10000; id >= 1; --id) {
    Record r = rec(1'734'000'000'000'000'000 + id, "wan");
    r.Line = "wan";
    r.ISP = "中国移动通信集团广东有限公司 深圳分公司 (AS9808, China Mobile Guangdong)";
    r.UploadMbps = 45.678;
    r.DownMbps = 512.345;
    r.LatencyMs = 12.34;
    r.JitterMs = 1.23;
    r.LossPct = 0.5;
    r.Endpoint = "2001:db8:1234:5678:9abc:def0:1234:5678";
    r.Source = "schedule";
    full.push_back(std::move(r));
  }
  write(EncodeFile(full));
  // The file has to exceed the default bound before the add, or keeping all records would not show
  // that the larger limit raises the bound.
  ASSERT_GT(fs::file_size(file()), kMaxFileBytes);

  Store big(dir_.string(), 10000);
  // One ID above the 10000 stored, so the add drops the lowest, base + 1, and leaves base + 2 at
  // the end of the list.
  Record next = rec(1'734'000'000'000'000'000 + 10001, "wan");
  added(big, next);
  auto list = *listed(big);
  ASSERT_EQ(list.size(), 10000u);
  EXPECT_EQ(list.front().ID, next.ID);
  EXPECT_EQ(list.back().ID, 1'734'000'000'000'000'000 + 2);
  EXPECT_GT(fs::file_size(file()), kMaxFileBytes);
  EXPECT_LE(fs::file_size(file()), big.MaxFileBytes());

  // The default store on the same file keeps its own limit.
  Store small(dir_.string());
  // A change made under the smaller limit cuts the shared file itself: the 10000 records and this
  // one become 100.
  added(small, rec(1'734'000'000'000'000'000 + 10002, "lan"));
  EXPECT_EQ(listed(small)->size(), 100u);
}

TEST_F(StoreTest, SourceIsTheLastKeyAndLeftOutWhenEmpty) {
  Record r = rec(5, "wan");
  r.Endpoint = "17.0.0.1";
  // The expected ending includes the closing brace, so a key after the endpoint, or a comma left
  // behind, would fail the check.
  EXPECT_TRUE(StoredForm(r).ends_with("\"endpoint\": \"17.0.0.1\"\n  }")) << StoredForm(r);
  r.Source = "schedule";
  EXPECT_TRUE(
      StoredForm(r).ends_with("\"endpoint\": \"17.0.0.1\",\n    \"source\": \"schedule\"\n  }"))
      << StoredForm(r);

  Store s(dir_.string());
  added(s, r);
  auto list = *listed(s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Source, "schedule");
}

TEST_F(StoreTest, CountsAddsByTypeAndSource) {
  Store s(dir_.string());
  EXPECT_TRUE(s.AddedBySource("wan").empty());
  Record page = rec(0, "wan"), sched = rec(0, "wan"), lan = rec(0, "lan");
  sched.Source = "schedule";
  // ID 0 makes Add assign a new ID each time, so the same record can be added again. The list
  // holds page three times, sched twice and lan once.
  for (const Record* r : {&page, &sched, &page, &lan, &sched, &page}) added(s, *r);
  Record huge = rec(0, "wan");
  huge.ISP.assign(kMaxRecordBytes, 'x');
  EXPECT_FALSE(s.Add(huge).has_value());  // not stored, not counted
  EXPECT_EQ(s.AddedBySource("wan"),
            (std::map<std::string, std::int64_t>{{"", 3}, {"schedule", 2}}));
  EXPECT_EQ(s.AddedBySource("lan"), (std::map<std::string, std::int64_t>{{"", 1}}));
  // Deleting records does not lower the counts.
  ASSERT_TRUE(s.Clear());
  EXPECT_EQ(s.AddedBySource("wan").at(""), 3);
}

// Every read of one version of the file shares one snapshot; a change by the store or by hand
// (also one that keeps the size and comes within the file system's clock tick) gives a new one.
TEST_F(StoreTest, ReadsShareOneSnapshotPerVersionOfTheFile) {
  Store s(dir_.string());
  using namespace std::chrono_literals;
  // The steps run in order on one store and one directory, so each starts from the file that the
  // step before it left. Want lists the IDs highest first, and the list is empty, not null, when
  // there is no file.
  const struct Step {
    const char* What;
    std::function<void()> Change;
    std::vector<std::int64_t> Want;  // IDs read afterwards
    bool Same;                       // the snapshot read before it
  } steps[] = {
      {"a file written by hand", [&] { write(R"([{"id":1},{"id":2}])"); }, {2, 1}, false},
      {"nothing", [] {}, {2, 1}, true},
      {"rewritten in place at once, same size",
       [&] { write(R"([{"id":3},{"id":4}])"); },
       {4, 3},
       false},
      {"nothing again", [] {}, {4, 3}, true},
      {"an add", [&] { added(s, rec(5)); }, {5, 4, 3}, false},
      {"a delete", [&] { EXPECT_TRUE(s.Delete(4)); }, {5, 3}, false},
      {"a delete of nothing (still a write)", [&] { EXPECT_TRUE(s.Delete(9)); }, {5, 3}, false},
      {"a clear", [&] { EXPECT_TRUE(s.Clear()); }, {}, false},
      {"the file removed", [&] { fs::remove(file()); }, {}, false},
      {"still no file", [] {}, {}, true},
      {"a file again", [&] { write(R"([{"id":6}])"); }, {6}, false},
      {"a while later", [] { std::this_thread::sleep_for(150ms); }, {6}, true},
      {"rewritten in place later, same size", [&] { write(R"([{"id":7}])"); }, {7}, false},
      {"the change seen", [] {}, {7}, true},
  };
  // Holding the previous snapshot keeps its memory in use, so a new one cannot get the same
  // address and pass for it in the comparison below.
  std::shared_ptr<const Snapshot> last;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.What);
    step.Change();
    auto got = s.Read();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE((*got)->Records().has_value());
    std::vector<std::int64_t> ids;
    for (const auto& r : *(*got)->Records()) ids.push_back(r.ID);
    EXPECT_EQ(ids, step.Want);
    if (last) {
      EXPECT_EQ(got->get() == last.get(), step.Same);
    }
    EXPECT_EQ((*got)->Encoded(), json::Encode((*got)->Records()));
    EXPECT_EQ(&(*got)->Encoded(), &(*got)->Encoded());  // encoded once
    last = *got;
  }
  auto list = s.List();
  ASSERT_TRUE(list && *list);
  EXPECT_EQ((*list)->front().ID, 7);
}

TEST_F(StoreTest, ConcurrentReadersGetTheSameSnapshot) {
  std::vector<Record> many;
  for (int i = 0; i < 2000; ++i) many.push_back(rec(i + 1));
  write(EncodeFile(many));
  Store s(dir_.string());
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // a slot of its own.
  std::vector<const Snapshot*> seen(16);
  std::vector<std::thread> readers;
  for (auto& p : seen) {
    readers.emplace_back([&s, &p] {
      auto got = s.Read();
      // The raw pointer outlives this shared pointer, so comparing it later relies on the store
      // holding the snapshot while the file stays the same. A failed read leaves null, which does
      // not match.
      if (got) p = got->get();
    });
  }
  for (auto& t : readers) t.join();
  auto now = s.Read();
  ASSERT_TRUE(now.has_value());
  for (const Snapshot* p : seen) EXPECT_EQ(p, now->get());
  // Reading does not trim: all 2000 records come back although the default limit of 100 would cut
  // them at the next add.
  EXPECT_EQ((*now)->Records()->size(), 2000u);
}

}  // namespace
}  // namespace tarnvale::history
