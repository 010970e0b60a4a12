#pragma once
// How the WAN side opens connections: the source address of a chosen interface and a
// firewall mark, so the router's policy routing sends the traffic over that uplink.
//
// A Route (interface name and mark, as the configuration or a request gives them) is resolved
// into a Dialer once per test or line; everything that test or line does is handed the same
// `const Dialer&`, so the interface is listed once and every client of it runs on one fetch
// driver (one curl multi handle, one thread).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dns/dns.hpp"
#include "platform/fetch/fetch.hpp"
#include "platform/netif/addr/addr.hpp"
#include "platform/netif/netif.hpp"

namespace tarnvale::wan {

using platform::netif::Route;

// The IPv4 source address of interface `name` (trimmed): the first address of the interface,
// in the system's order, that is IPv4 or IPv4-mapped and not loopback. None for "", "auto",
// "all" (exact bytes), an interface that does not exist or cannot be read, or one without
// such an address. Thread-safe.
std::optional<platform::netif::Addr> InterfaceIPv4(std::string_view name);

// The IPv6 source of interface `name` (trimmed) as its prefix: see netif::PickIPv6Source. None
// for "", "auto", "all", an interface that does not exist or cannot be read, or one without
// such an address. Thread-safe.
std::optional<platform::netif::Prefix> InterfaceIPv6(std::string_view name);

// Settings of every connection a WAN client or resolver opens. Fixed when made: a later
// change of the interface's addresses is not followed. Copies share the driver.
struct Dialer {
  // 4 or 6: every connection and every name lookup of this dialer is of that family only.
  int Family = 4;
  std::chrono::milliseconds ConnectTimeout{10000};
  std::chrono::seconds KeepAlive{30};
  // The route's interface name, trimmed.
  std::string Interface;
  // Bound with port 0 before connecting; none: the system chooses.
  std::optional<platform::netif::Addr> LocalAddress;
  // With family 6 and an interface: the prefix the source address lies in (what an echo service
  // may show of the line when NAT66 or privacy addresses change the host part).
  std::optional<platform::netif::Prefix> LocalPrefix;
  // Not empty when the dialer must not be used: the route names an interface that has no
  // address of the family ("no IPv6 address on wan"). Nothing may be sent through it.
  std::string Unusable;
  // Set as SO_MARK on each socket before it connects, only when not 0. A mark that cannot be
  // set fails that connection attempt.
  std::uint32_t Mark = 0;
  // What every client of this dialer runs on. Null (a dialer built by hand, as tests do): each
  // client gets a driver of its own.
  platform::fetch::DriverPtr Driver;

  bool HasSocketHook() const { return Mark > 0; }
  // The same settings for the DNS resolver's sockets (UDP and TCP).
  platform::dns::Dialer ForDNS() const;
};

// A dialer of `family` (4 or 6) for `route`: its interface's address of that family (see
// InterfaceIPv4, InterfaceIPv6), its mark and a new fetch driver whose clients are parallel
// flows (no HTTP/2 multiplexing: see NewPinnedClient). Family 6 on an interface without an
// IPv6 source gives an Unusable dialer; family 4 keeps the specified rule (no address: not
// bound).
Dialer NewDialer(const Route& route, int family = 4);

}  // namespace tarnvale::wan
