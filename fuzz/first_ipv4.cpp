// The digit scan returns a canonical address that occurs in the text, or nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ip = tarnvale::wan::internal::ExtractFirstIPv4(text);
  tarnvale::fuzz::CheckDottedIPv4(ip);
  if (!ip.empty() && text.find(ip) == std::string_view::npos) std::abort();
  return 0;
}
