// NormalizeIPv4 gives a canonical address or nothing, and is idempotent.
#include <cstdint>
#include <string_view>

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnvale::fuzz::CheckDottedIPv4(tarnvale::wan::internal::NormalizeIPv4(text));
  return 0;
}
