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

// std::expected that must be looked at: dropping a Result drops its error unseen, so the
// compiler warns (an error under -Werror) where a call's Result is ignored. Cast to void where
// a failure truly does not matter, and say why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // The results of and_then, transform, or_else... are plain std::expected.
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(Errc code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

}  // namespace tarnvale::platform
