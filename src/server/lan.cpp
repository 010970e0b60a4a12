#include "server/lan.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "lan/lan.hpp"
#include "platform/file/file.hpp"

namespace tarnvale::server {
namespace {

using Clock = std::chrono::steady_clock;

// The download content never changes, so every download streams from this one block of
// zeros (in .bss, never written): concurrent downloads cost no memory of their own. Pages of
// an anonymous mapping count as resident once read, even untouched ones, so a block per
// request would cost 256 KiB each.
alignas(4096) char zero_chunk[lan::kTransferChunk];

// The same zeros as a sealed memfd: writers over a socket send them with sendfile, so the
// kernel hands the file's pages to the socket and copies nothing. Holds nothing when it cannot
// be made (the zeros are then copied from zeroChunk).
platform::file::UniqueFd makeZeroFile() {
  platform::file::UniqueFd f(::memfd_create("tarnvale-zeros", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // Allocated, not a hole: sending a hole would copy a zero page into every chunk.
  if (f.Valid() && (::ftruncate(f.Get(), lan::kTransferChunk) != 0 ||
                    ::fallocate(f.Get(), 0, 0, lan::kTransferChunk) != 0 ||
                    ::fcntl(f.Get(), F_ADD_SEALS,
                            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)) {
    f.Reset();
  }
  return f;
}

// Made at the first download and shared by all; -1 when it could not be made.
int zeroFile() {
  static const platform::file::UniqueFd file = makeZeroFile();
  return file.Get();
}

// The upload's buffer, one per request: written by every read, so it comes from mmap and
// goes back to the system when the request ends rather than staying in a malloc arena.
class ChunkBuffer {
 public:
  ChunkBuffer() {
    void* p = ::mmap(nullptr, lan::kTransferChunk, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<char*>(p);
  }
  ~ChunkBuffer() {
    if (data_ != nullptr) ::munmap(data_, lan::kTransferChunk);
  }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  // nullptr when the mapping failed.
  char* Data() const { return data_; }

 private:
  char* data_ = nullptr;
};

}  // namespace

void LanDownload(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Cache-Control", "no-store");
  const auto deadline = Clock::now() + lan::TransferDuration(r.Query("secs"));
  const std::string_view chunk(zero_chunk, lan::kTransferChunk);
  const int file = zeroFile();
  // The clock is checked before each write, never during one, so a write that starts just
  // before the deadline completes.
  while (Clock::now() < deadline) {
    bool ok = w.WriteFromFile(chunk, file, 0);
    w.Flush();
    if (!ok) return;
  }
}

void LanUpload(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  std::int64_t count = 0;
  std::int64_t remaining = lan::kUploadLimit;
  bool too_large = false;
  if (auto counted = r.CountedBody()) {
    // The server counted and dropped the body as it came (up to one byte past the limit).
    too_large = *counted > static_cast<std::uint64_t>(lan::kUploadLimit);
    count = too_large ? lan::kUploadLimit : static_cast<std::int64_t>(*counted);
  } else if (ChunkBuffer buf; buf.Data() != nullptr) {
    for (;;) {
      // Ask for one byte beyond the limit, so a body that is longer shows itself.
      std::size_t want = lan::kTransferChunk;
      if (static_cast<std::int64_t>(want) - 1 > remaining) {
        want = static_cast<std::size_t>(remaining) + 1;
      }
      auto n = r.ReadBody(std::span<char>(buf.Data(), want));
      if (!n) break;
      auto got = static_cast<std::int64_t>(*n);
      if (got > remaining) {
        count += remaining;
        too_large = true;
        break;
      }
      remaining -= got;
      count += got;
      if (got == 0) break;
    }
  }
  if (too_large) w.Header().Set("Connection", "close");
  http::WriteJSON(w, 200, lan::UploadReply(count));
}

void LanPing(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  const lan::PingText& text = lan::PingReply(r.RemoteAddr(), r.LocalAddr());
  const std::int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::string body;
  body.reserve(text.Head.size() + 20 + text.Tail.size());
  body += text.Head;
  char digits[24];
  body.append(digits, std::to_chars(digits, digits + sizeof digits, t).ptr);
  body += text.Tail;
  http::WriteJSON(w, 200, body);
}

}  // namespace tarnvale::server
