#pragma once
// Error values shared by every layer: functions that can fail return Result<T>.

#include <expected>
#include <string>
#include <utility>

namespace tarnvale::platform {

enum class Errc {
  kCancelled,  // the context was cancelled
  kDeadline,   // the context's deadline passed
  kIo,         // a read, write or file operation failed
  kParse,      // input could not be parsed
  kNetwork,    // connect, reset, DNS or TLS failure of an outbound request
  kLimit,      // a size limit was exceeded
  kOther,
};

struct Error {
  Errc Code = Errc::kOther;
  std::string Message;  // the error's full text, shown as it stands wherever the error is
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Errc code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

}  // namespace tarnvale::platform
