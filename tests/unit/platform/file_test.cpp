/*
 * Checks the file helpers on real files, links, pipes and directories, since their promises
 * concern what the kernel leaves on disk. The descriptor tests need no directory and ask the
 * kernel whether a number is still open. The others work in a temporary directory of their own and
 * look at both the returned error number and the state left behind, including names that must not
 * exist.
 */
#include "platform/file/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/file_size_limit.hpp"

namespace tarnvale::platform::file {
namespace {

namespace fs = std::filesystem;
using Read = std::expected<std::optional<std::string>, int>;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnvale-file-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes symbolic links themselves and does not follow them, so links planted by a
  // test cannot lead the clean-up out of the directory.
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // A file that cannot be opened reads as an empty string, so a test that cares about absence has
  // to check for existence as well.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is closed at the end of the statement, so the data is in the file before
  // the next line runs. Existing content is replaced.
  static void write(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  fs::path dir_;
};

using tarnvale::testing::FileSizeLimit;

// The answer is about the number, not the file behind it. The kernel hands out freed numbers
// again, so nothing may be opened between closing a descriptor and asking.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesOnDestructionAndReset) {
  int fd = openNull();
  ASSERT_GE(fd, 0);
  { UniqueFd owner(fd); }
  EXPECT_FALSE(isOpen(fd));

  int a = openNull(), b = openNull();
  UniqueFd owner(a);
  owner.Reset(b);
  EXPECT_FALSE(isOpen(a));
  EXPECT_TRUE(isOpen(b));
  EXPECT_EQ(owner.Get(), b);
  owner.Reset();
  EXPECT_FALSE(isOpen(b));
  EXPECT_FALSE(owner.Valid());
  owner.Reset();  // nothing held: nothing happens
}

TEST(UniqueFdTest, MovesKeepOneOwner) {
  int a = openNull(), b = openNull();
  UniqueFd first(a);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.Valid());
  EXPECT_EQ(second.Get(), a);

  UniqueFd third(b);
  third = std::move(second);  // closes what it held, takes the other
  EXPECT_FALSE(isOpen(b));
  EXPECT_TRUE(isOpen(a));
  EXPECT_EQ(third.Get(), a);
  EXPECT_FALSE(second.Valid());

  // After Release the caller owns the descriptor and has to close it, as the end of this test
  // does.
  const int released = third.Release();
  EXPECT_EQ(released, a);
  EXPECT_FALSE(third.Valid());
  EXPECT_TRUE(isOpen(a));  // released, not closed
  ::close(a);
}

TEST(UniqueFdTest, CloseReportsAndEmpties) {
  UniqueFd owner(openNull());
  const int fd = owner.Get();
  EXPECT_EQ(owner.Close(), 0);
  EXPECT_FALSE(owner.Valid());
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(owner.Close(), 0);  // nothing held

  // A descriptor that is not open: close fails and says so.
  int spare = openNull();
  ::close(spare);
  // The owner gets a number that was just closed, with no open in between that could bring it back
  // to life. Even when close fails the owner ends up empty, so the number is not closed a second
  // time later.
  UniqueFd stale(spare);
  EXPECT_EQ(stale.Close(), EBADF);
  EXPECT_FALSE(stale.Valid());
}

TEST_F(FileTest, ReadRegularReadsToTheEnd) {
  const std::string big(200 * 1024, 'x');  // more than one read
  write(path("big"), big);
  // The result has three forms: the content, nullopt for a missing file, and an error number for a
  // file that is there but cannot be read. An empty file is content, not a missing file.
  EXPECT_EQ(ReadRegular(path("big")), Read(big));
  write(path("empty"), "");
  EXPECT_EQ(ReadRegular(path("empty")), Read(std::string()));
  // /proc files report a size of 0 but have content.
  auto stat = ReadRegular("/proc/self/stat");
  ASSERT_TRUE(stat.has_value() && stat->has_value());
  EXPECT_FALSE((*stat)->empty());
  // A symlink to a file is read through; a dangling one is a missing file.
  fs::create_symlink(path("big"), path("link"));
  EXPECT_EQ(ReadRegular(path("link")), Read(big));
  fs::create_symlink(path("nowhere"), path("dangling"));
  EXPECT_EQ(ReadRegular(path("dangling")), Read(std::nullopt));
}

TEST_F(FileTest, ReadRegularTellsMissingFromUnreadable) {
  EXPECT_EQ(ReadRegular(path("none")), Read(std::nullopt));
  EXPECT_EQ(ReadRegular(path("none/below")), Read(std::nullopt));
  // The explicit length of 3 keeps the zero byte and the "b" after it; built from the bare
  // literal, the string would be just "a".
  write(path("f"), std::string("a\0b", 3));
  EXPECT_EQ(ReadRegular(path("f")), Read(std::string("a\0b", 3)));
  fs::create_directory(path("d"));
  EXPECT_EQ(ReadRegular(path("d")), std::unexpected(EINVAL));
  // Opening a pipe for reading normally blocks until a writer comes, and none does here. The call
  // has to notice that this is no regular file without waiting.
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
  // The callback runs when half of the data is written, 5 of 10 bytes, hence "01234". The flag
  // proves that it ran, because otherwise the checks inside it would be skipped without a word.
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
  // The temporary name is predictable, so something may already be there. Opening it as it stands
  // would follow the link and overwrite the victim; the link has to go first.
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

// Whatever fails, the file keeps its old bytes (or stays what it was) and no temporary file is
// left behind, except a directory that was in its way before.
TEST_F(FileTest, ReplaceSyncedFailuresLeaveTheFileAndNoTmp) {
  // With a limit of 2 the write of "new content" breaks off. In the other two rows the obstacle is
  // a directory with something in it, at the target's name or at the temporary one. A row without
  // Setup starts from a regular file holding "old".
  const struct {
    const char* Name;
    void (*Setup)(const fs::path& dir);
    rlim_t Limit;            // largest file the process may write
    fs::file_type TmpAfter;  // what the temporary name is afterwards
  } cases[] = {
      {"write fails", nullptr, 2, fs::file_type::not_found},
      {"rename fails (a directory at the target's name is not replaced)",
       [](const fs::path& d) { fs::create_directories(d / "target" / "inside"); }, RLIM_INFINITY,
       fs::file_type::not_found},
      {"a directory in the way of the temporary file",
       [](const fs::path& d) { fs::create_directories(d / "target.tmp" / "x"); }, RLIM_INFINITY,
       fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.Setup) {
      c.Setup(dir_);
    } else {
      write(path("target"), "old");
    }
    const auto before = fs::symlink_status(path("target")).type();
    int err = 0;
    {
      // The limit applies to the whole process, so it lasts only for this block. The "old" file
      // has 3 bytes, more than the limit of 2, and therefore has to be written before it.
      FileSizeLimit limit(c.Limit);
      err = ReplaceSynced(path("target"), "new content");
    }
    EXPECT_NE(err, 0);
    EXPECT_EQ(fs::symlink_status(path("target")).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(read(path("target")), "old");
    }
    EXPECT_EQ(fs::symlink_status(path("target.tmp")).type(), c.TmpAfter);
  }
}

TEST_F(FileTest, ReplaceSyncedNeverFollowsADanglingTmpSymlink) {
  fs::create_symlink(path("missing"), path("f.tmp"));
  EXPECT_EQ(ReplaceSynced(path("f"), "data"), 0);
  EXPECT_EQ(read(path("f")), "data");
  EXPECT_EQ(fs::symlink_status(path("f")).type(), fs::file_type::regular);
  // The link itself is examined here. A plain exists follows links and would report a dangling one
  // as absent even if it were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("f.tmp"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("missing"))));
}

TEST_F(FileTest, CreateSyncedTakesNoNameThatExists) {
  write(path("elsewhere"), "keep");
  fs::create_symlink(path("elsewhere"), path("to-file"));
  fs::create_symlink(path("missing"), path("dangling"));
  write(path("file"), "there");
  // A dangling link counts as a taken name too. Following it would create "missing", a file at a
  // place the caller never named.
  for (const char* name : {"to-file", "dangling", "file"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CreateSynced(path(name), "data"), EEXIST);
  }
  EXPECT_EQ(read(path("elsewhere")), "keep");
  EXPECT_EQ(read(path("file")), "there");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("missing"))));

  EXPECT_EQ(CreateSynced(path("new"), "data"), 0);
  EXPECT_EQ(read(path("new")), "data");
  struct stat st {};
  ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
  // The umask can be read only by setting a new one, so it is set to 0 and put back at once. With
  // a umask of 022 the expected mode is 0644, with 077 it is 0600.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~umask_now);

  // A write that fails removes the file it created.
  int err = 0;
  {
    FileSizeLimit limit(2);
    err = CreateSynced(path("cut"), "more than two bytes");
  }
  // The caller gets the error of the write that failed, and the clean-up that follows does not
  // replace it.
  EXPECT_EQ(err, EFBIG);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("cut"))));
}

// The base name is a file, ".1" a directory and ".2" a dangling link. Each counts as taken, so the
// data lands in ".3" and the returned path says so. Writing through the link would have created
// "nowhere".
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
