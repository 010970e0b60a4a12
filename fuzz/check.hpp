#pragma once
// Invariants shared by the fuzz targets: an address handed out is canonical dotted decimal.

#include <arpa/inet.h>

#include <cstdlib>
#include <string>

#include "wan/echo_internal.hpp"

namespace tarnvale::fuzz {

inline void CheckDottedIPv4(const std::string& ip) {
  if (ip.empty()) return;
  in_addr a;
  char back[INET_ADDRSTRLEN];
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) std::abort();
  if (ip != inet_ntop(AF_INET, &a, back, sizeof back)) std::abort();
  if (wan::internal::NormalizeIPv4(ip) != ip) std::abort();
}

}  // namespace tarnvale::fuzz
