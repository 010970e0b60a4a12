#include "platform/file/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnvale::platform::file {
namespace {

namespace fs = std::filesystem;
using Read = std::expected<std::optional<std::string>, int>;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnvale-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  fs::path dir_;
};

TEST_F(FileTest, ReadRegularTellsMissingFromUnreadable) {
  EXPECT_EQ(ReadRegular(path("none")), Read(std::nullopt));
  EXPECT_EQ(ReadRegular(path("none/below")), Read(std::nullopt));
  write(path("f"), std::string("a\0b", 3));
  EXPECT_EQ(ReadRegular(path("f")), Read(std::string("a\0b", 3)));
  fs::create_directory(path("d"));
  EXPECT_EQ(ReadRegular(path("d")), std::unexpected(EINVAL));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadRegular(path("fifo")), std::unexpected(EINVAL));  // and it did not hang
  fs::create_symlink(path("loop"), path("loop"));
  EXPECT_EQ(ReadRegular(path("loop")), std::unexpected(ELOOP));
}

// Halfway through a replacement the old file is whole and the new bytes sit in .tmp only;
// afterwards the new file is whole and .tmp is gone.
TEST_F(FileTest, ReplaceSyncedNeverShowsAHalfWrittenFile) {
  const std::string target = path("state.json");
  write(target, "old");
  bool called = false;
  int err = ReplaceSynced(target, "0123456789", [&] {
    called = true;
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(read(target + ".tmp"), "01234");
  });
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(called);
  EXPECT_EQ(read(target), "0123456789");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST_F(FileTest, ReplaceSyncedRemovesAPlantedTmpSymlinkWithoutWritingThroughIt) {
  const std::string target = path("state.json");
  const std::string victim = path("victim");
  write(victim, "keep");
  fs::create_symlink(victim, target + ".tmp");
  EXPECT_EQ(ReplaceSynced(target, "new"), 0);
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(read(victim), "keep");
}

TEST_F(FileTest, ReplaceSyncedFailureLeavesTheOldFileAndNoTmp) {
  const std::string target = path("state.json");
  fs::create_directory(target);  // rename of a file over a directory fails
  EXPECT_NE(ReplaceSynced(target, "new"), 0);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST_F(FileTest, CreateUnusedSkipsTakenNames) {
  const std::string base = path("x.bad");
  write(base, "1");
  fs::create_directory(base + ".1");
  fs::create_symlink(path("nowhere"), base + ".2");
  auto made = CreateUnused(base, "data");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, base + ".3");
  EXPECT_EQ(read(*made), "data");
  EXPECT_FALSE(fs::exists(path("nowhere")));
}

}  // namespace
}  // namespace tarnvale::platform::file
