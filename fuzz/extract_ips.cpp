// Resolver answers: any body gives a list of distinct canonical IPv4 addresses.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check.hpp"
#include "wan/discovery_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto ips = tarnvale::wan::internal::ExtractIPs(body);
  if (ips.size() > tarnvale::wan::internal::kMaxResolvedAddresses) std::abort();
  for (std::size_t i = 0; i < ips.size(); ++i) {
    tarnvale::fuzz::CheckDottedIPv4(ips[i]);
    // CheckDottedIPv4 lets an empty string pass, so an empty entry needs its own test here.
    if (ips[i].empty()) std::abort();
    // The search covers only the entries before i and gives its end iterator when nothing matches,
    // so any other result means a duplicate.
    if (std::find(ips.begin(), ips.begin() + static_cast<std::ptrdiff_t>(i), ips[i]) !=
        ips.begin() + static_cast<std::ptrdiff_t>(i)) {
      std::abort();
    }
  }
  return 0;
}
