#pragma once
// Internals of the LAN rules, declared for their tests: the address splitting and the access
// side of the ping.

#include <string>
#include <string_view>

#include "lan/lan.hpp"

namespace tarnvale::lan::internal {

// The host part of "host:port" / "[v6]:port" (IPv4-mapped hosts written as IPv4), or the
// whole text when it cannot be split.
std::string UnmappedHost(std::string_view addr);

struct InterfaceMatch {
  std::string Name;        // "" when no interface holds the address
  std::string Confidence;  // "local-address" or "unknown"
};

// The first interface (in index order) holding an address whose canonical text equals `addr`.
InterfaceMatch InterfaceForAddress(std::string_view addr);

struct AccessSide {
  std::string Side;  // "wan", "lan", "local" or "unknown"
  std::string Note;
};

// Judged by the interface name first (SideOfInterfaceName), then by the address.
AccessSide ClassifyAccess(std::string_view client_ip, std::string_view iface);

// Judged by the client address alone: loopback, private or link-local, public, unparsable.
AccessSide ClassifyAccessSide(std::string_view client_ip);

}  // namespace tarnvale::lan::internal
