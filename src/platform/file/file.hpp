#pragma once
// Files and descriptors: an owner for file descriptors, and small files that must never be
// seen half-written, read whole and written through a synced temporary file and a rename.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnvale::platform::file {

// Writes all of `data` to `fd`, as many write(2) calls as it takes; 0 or the errno.
int WriteAll(int fd, std::string_view data);

// Owns one file descriptor and closes it when destroyed. Move-only; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` (may be -1, as a failed open returns).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and takes `fd`.
  void Reset(int fd = -1) noexcept;
  // Closes now and returns 0 or the errno: after writing, close can be the first to report a
  // failed write. Holds nothing afterwards, whatever the outcome.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

// The whole file at `path`, read to its end (files of /proc report a size of 0); nullopt when
// it does not exist. Anything else that keeps it from being read (a symlink loop, EMFILE, EIO,
// EACCES, not a regular file) is an error (its errno, EINVAL for not a regular file): reading
// such a file as empty would let the next write overwrite what it holds. A FIFO is refused at
// once, never waited on.
std::expected<std::optional<std::string>, int> ReadRegular(const std::string& path);

// Creates `path` (0644) only if nothing, not even a dangling symlink, has that name, writes
// `data` and flushes it to stable storage, so a rename over the real file never exposes a
// half-written one after a crash. `halfway`, when set, runs after the first half of the bytes
// is written (a test's chance to stop the process there). On failure removes what it created
// and returns the errno; 0 on success.
int CreateSynced(const std::string& path, std::string_view data,
                 const std::function<void()>& halfway = {});

// Replaces `path` with `data` through `path`.tmp (a stale one, or a symlink planted there, is
// removed first): after a crash at any point `path` holds either its old or its new bytes.
// Returns 0 or the errno; on failure `path` is as it was and no temporary file is left.
int ReplaceSynced(const std::string& path, std::string_view data,
                  const std::function<void()>& halfway = {});

// Writes `data` (as CreateSynced) as `base`, else `base`.1, `base`.2, … up to .999, skipping
// every name that is taken (a file, a directory or a symlink), never reusing one. Returns the
// name written, or the errno of the first failure other than a taken name.
std::expected<std::string, int> CreateUnused(const std::string& base, std::string_view data);

}  // namespace tarnvale::platform::file
