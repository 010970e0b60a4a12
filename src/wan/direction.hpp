#pragma once
// Which way a transfer round moves its bytes.

#include <string_view>

namespace tarnvale::wan {

enum class Direction { kDownload, kUpload };

// "download" or "upload": the phase's name in events and records.
constexpr std::string_view DirectionName(Direction d) {
  return d == Direction::kDownload ? "download" : "upload";
}

}  // namespace tarnvale::wan
