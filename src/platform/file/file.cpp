#include "platform/file/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnvale::platform::file {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // nothing taken of a non-empty write: it will not move on
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void UniqueFd::Reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

int UniqueFd::Close() noexcept {
  const int fd = Release();
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0) return errno;
  return 0;
}

std::expected<std::optional<std::string>, int> ReadRegular(const std::string& path) {
  // O_NONBLOCK: a FIFO planted in place of the file must not hang the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    // ENOTDIR: a part of the path is not a directory (a data directory that could not be
    // made), so there is no file either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(errno);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int CreateSynced(const std::string& path, std::string_view data,
                 const std::function<void()>& halfway) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.Valid()) return errno;
  int err = 0;
  if (halfway) {
    err = WriteAll(fd.Get(), data.substr(0, data.size() / 2));
    data.remove_prefix(data.size() / 2);
    if (err == 0) halfway();
  }
  if (err == 0) err = WriteAll(fd.Get(), data);
  if (err == 0 && ::fsync(fd.Get()) != 0) err = errno;
  if (int closed = fd.Close(); err == 0) err = closed;
  // O_EXCL made the file ours, so removing it removes nothing of anyone else's.
  if (err != 0) ::unlink(path.c_str());
  return err;
}

int ReplaceSynced(const std::string& path, std::string_view data,
                  const std::function<void()>& halfway) {
  std::string tmp = path + ".tmp";
  // unlink removes the entry itself and never follows it.
  ::unlink(tmp.c_str());
  if (int err = CreateSynced(tmp, data, halfway); err != 0) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return err;
  }
  return 0;
}

std::expected<std::string, int> CreateUnused(const std::string& base, std::string_view data) {
  int err = EEXIST;
  for (int i = 0; i < 1000 && err == EEXIST; ++i) {
    std::string target = i == 0 ? base : base + "." + std::to_string(i);
    err = CreateSynced(target, data);
    if (err == 0) return target;
  }
  return std::unexpected(err);
}

}  // namespace tarnvale::platform::file
