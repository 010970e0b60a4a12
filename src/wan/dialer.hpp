#pragma once
// How the WAN side opens connections: the source address of a chosen interface and a
// firewall mark, so the router's policy routing sends the traffic over that uplink.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/dns/dns.hpp"
#include "platform/netif/netif.hpp"

namespace tarnvale::wan {

using IPv4 = std::array<std::uint8_t, 4>;
using platform::netif::Route;

// The IPv4 source address of interface `name` (trimmed): the first address of the interface,
// in the system's order, that is IPv4 or IPv4-mapped and not loopback. None for "", "auto",
// "all" (exact bytes), an interface that does not exist or cannot be read, or one without
// such an address. Thread-safe.
std::optional<IPv4> InterfaceIPv4(std::string_view name);

// Settings of every connection a WAN client or resolver opens. Fixed when made: a later
// change of the interface's addresses is not followed.
struct Dialer {
  std::chrono::milliseconds ConnectTimeout{10000};
  std::chrono::seconds KeepAlive{30};
  // Bound with port 0 before connecting; none: the system chooses.
  std::optional<IPv4> LocalAddress;
  // Set as SO_MARK (its low 32 bits) on each socket before it connects, only when > 0. A mark
  // that cannot be set fails that connection attempt.
  std::int64_t Mark = 0;

  bool HasSocketHook() const { return Mark > 0; }
  // The same settings for the DNS resolver's sockets (UDP and TCP).
  platform::dns::Dialer ForDNS() const;
};

// A dialer for `route`: its interface's address (see InterfaceIPv4) and its mark.
Dialer NewDialer(const Route& route);

}  // namespace tarnvale::wan
