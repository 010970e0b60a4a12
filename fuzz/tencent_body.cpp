// Echo bodies of any shape give a canonical IPv4 address or nothing.
#include <cstdint>
#include <string_view>

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  tarnvale::fuzz::CheckDottedIPv4(tarnvale::wan::internal::ExtractIPFromTencentBody(body));
  tarnvale::fuzz::CheckDottedIPv4(tarnvale::wan::internal::IPFromLeTVBody(body));
  tarnvale::fuzz::CheckDottedIPv4(tarnvale::wan::internal::IPFromQQBody(body));
  return 0;
}
