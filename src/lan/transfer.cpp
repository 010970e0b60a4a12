/*
 * Turns an optional text of seconds into a bounded transfer duration, and a byte count into the
 * JSON answer to an upload.
 */
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lan/lan.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::lan {
namespace {

constexpr std::chrono::seconds kDefaultDuration{10};
constexpr std::int64_t kMinSecs = 1;
constexpr std::int64_t kMaxSecs = 120;

}  // namespace

std::chrono::seconds TransferDuration(std::optional<std::string_view> secs) {
  if (!secs || secs->empty()) return kDefaultDuration;
  auto n = platform::text::ParseInt(*secs);
  // Out of range falls back to the default instead of clamping: "120" gives 120 s, "121" and "0"
  // give 10 s.
  if (!n || *n < kMinSecs || *n > kMaxSecs) return kDefaultDuration;
  return std::chrono::seconds(*n);
}

std::string UploadReply(std::int64_t count) {
  return platform::json::Object()
      .Put("bytes", count)
      .Put("bytes_str", platform::text::HumanBytes(count))
      .Encode();
}

}  // namespace tarnvale::lan
