#include "history/store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarnvale::history {
namespace {

namespace fs = std::filesystem;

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
  std::string read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(std::string_view content) {
    fs::create_directories(dir_);
    std::ofstream(file(), std::ios::binary) << content;
  }
  static Record rec(std::int64_t id, std::string type = "lan") {
    Record r;
    r.ID = id;
    r.Type = std::move(type);
    r.Time = "2024-01-01T00:00:00+08:00";
    return r;
  }

  fs::path dir_;
};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(StoreTest, FreshDirectoryListsEmptyAndCreatesNoFile) {
  Store s((dir_ / "a" / "b").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  auto list = s.List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "history.json"));
}

TEST_F(StoreTest, AddFillsIdAndTimeAndWritesIndentedFile) {
  Store s(dir_.string());
  Record r;
  r.Type = "wan";
  r.UploadMbps = 12.5;
  r.DownMbps = 100;
  std::int64_t before = nowNs();
  Record got = s.Add(r);
  EXPECT_GE(got.ID, before);
  EXPECT_LE(got.ID, nowNs());
  EXPECT_TRUE(got.Time.ends_with("Z") || got.Time[got.Time.size() - 6] == '+' ||
              got.Time[got.Time.size() - 6] == '-')
      << got.Time;

  Record kept = s.Add(rec(42));
  EXPECT_EQ(kept.ID, 42);
  EXPECT_EQ(kept.Time, "2024-01-01T00:00:00+08:00");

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
  for (int i = 1; i <= 100; ++i) s.Add(rec(1000 + i));
  Record newest = s.Add(rec(5000));
  EXPECT_EQ(newest.ID, 5000);
  auto list = s.List();
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().ID, 5000);
  EXPECT_EQ(list->back().ID, 1002);  // 1001 was the lowest and went

  Record low = s.Add(rec(7));  // returned, but not kept
  EXPECT_EQ(low.ID, 7);
  EXPECT_EQ(s.List()->back().ID, 1002);
}

TEST_F(StoreTest, DeleteAndClear) {
  Store s(dir_.string());
  s.Delete(1);  // on a missing file: creates []
  EXPECT_EQ(read(file()), "[]");
  s.Add(rec(5));
  s.Add(rec(5, "wan"));
  s.Add(rec(6));
  s.Delete(99);
  EXPECT_EQ(s.List()->size(), 3u);
  s.Delete(5);
  auto list = s.List();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ID, 6);
  s.Delete(6);
  EXPECT_EQ(read(file()), "[]");
  s.Add(rec(8));
  s.Clear();
  EXPECT_EQ(read(file()), "[]");
  fs::remove(file());
  s.Clear();
  EXPECT_EQ(read(file()), "[]");
}

TEST_F(StoreTest, NullFileStaysNullUntilAddOrClear) {
  write("null");
  Store s(dir_.string());
  EXPECT_FALSE(s.List().has_value());
  s.Delete(3);
  EXPECT_EQ(read(file()), "null");
  s.Add(rec(3));
  EXPECT_EQ(s.List()->size(), 1u);
  write("null");
  s.Clear();
  EXPECT_EQ(read(file()), "[]");
}

TEST_F(StoreTest, DamagedFileReadsEmptyAndItsBytesSurvive) {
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
    ASSERT_TRUE(s.List().has_value());
    EXPECT_TRUE(s.List()->empty());
    EXPECT_EQ(read(file()), content);  // a read never rewrites
    s.Add(rec(9));
    EXPECT_EQ(s.List()->size(), 1u);
    EXPECT_EQ(read(file() + ".bad"), content);
    // A second damage does not overwrite the first copy.
    write("garbage");
    s.Clear();
    EXPECT_EQ(read(file() + ".bad"), content);
    EXPECT_EQ(read(file() + ".bad.1"), "garbage");
  }
}

TEST_F(StoreTest, EmptyFieldsAndEscapesRoundTrip) {
  write("[null, {\"ID\": 3, \"TYPE\": \"x\", \"extra\": [1]}]");
  Store s(dir_.string());
  auto list = s.List();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->front().ID, 3);
  EXPECT_EQ(list->front().Type, "x");

  fs::remove_all(dir_);
  Store t(dir_.string());
  Record r = rec(1, "<b>&</b>");
  t.Add(r);
  std::string content = read(file());
  EXPECT_NE(content.find("\"type\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""),
            std::string::npos);
  EXPECT_EQ(content.find("\"line\""), std::string::npos);
  EXPECT_EQ(content.find("\"isp\""), std::string::npos);
  EXPECT_EQ(content.find("\"endpoint\""), std::string::npos);
  EXPECT_EQ(t.List()->front().Type, "<b>&</b>");
}

TEST_F(StoreTest, ConcurrentChangesKeepTheFileValid) {
  Store s(dir_.string());
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::int64_t id = t * 1000 + i + 1;
        s.Add(rec(id));
        if (i % 5 == 4) s.Delete(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto list = s.List();
  ASSERT_TRUE(list);
  // 128 records survive their deletes; the cap keeps 100, minus at most one trailing delete
  // per thread.
  EXPECT_LE(list->size(), 100u);
  EXPECT_GE(list->size(), 100u - kThreads);
  for (const auto& r : *list) EXPECT_NE(r.ID % 1000 % 5, 0) << r.ID;
  EXPECT_TRUE(json::ParseWhole(read(file())).has_value());
}

}  // namespace
}  // namespace tarnvale::history
