#pragma once
// Network interfaces: enumeration in the system's order, the owner of an address, routes and
// link counters. Addresses themselves are addr/addr.hpp's.
//
// All functions are thread-safe. OwnerOfAddress keeps the address list in memory, current
// through the kernel's change notifications; nothing else keeps state between calls.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/netif/addr/addr.hpp"

namespace tarnvale::platform::netif {

struct Interface {
  int Index = 0;
  std::string Name;    // exactly as the system gives it
  unsigned Flags = 0;  // IFF_* link flags
  bool Up = false;     // IFF_UP: administratively up
  // The interface's addresses in the system's order (IPv4 before IPv6, each in `ip addr`
  // order). Addresses whose netmask is not contiguous are left out.
  std::vector<Prefix> Addrs;
};

// Every interface of the current network namespace, in interface-index order. Fails with
// Errc::kIo when the system listing fails.
Result<std::vector<Interface>> List();

// The interface named exactly `name`; Errc::kIo when it does not exist or listing fails.
Result<Interface> ByName(std::string_view name);

// The first address of `iface` that is IPv4 or IPv4-mapped, as IPv4.
std::optional<Addr> FirstIPv4(const Interface& iface);

// The name of the first interface (in index order) that holds an address whose canonical text
// (Addr::String) equals `text` byte for byte. nullopt when none does; Errc::kIo when the system
// cannot be asked. Answered from memory: the first call lists every address and starts a
// thread that lists them again after each change the kernel reports. A change the kernel has
// made is seen by every call that starts after it: while a notification waits unread or is
// being acted on, the call asks the kernel itself (one address dump of one family on a socket
// kept per calling thread, closed when the thread ends).
Result<std::optional<std::string>> OwnerOfAddress(std::string_view text);

// One IPv6 address of an interface with the kernel's flags for it (IFA_F_*).
struct IPv6Address {
  netif::Prefix Prefix;
  std::uint32_t Flags = 0;
};

// The IPv6 addresses of the interface named exactly `name`, in the kernel's order, asked over
// netlink (getifaddrs gives no flags). Errc::kIo when the interface does not exist or the kernel
// cannot be asked.
Result<std::vector<IPv6Address>> IPv6Addresses(std::string_view name);

// The address of `list` a connection should leave from: a global unicast one (not link-local,
// site-local, loopback, multicast, unspecified or IPv4-mapped), neither deprecated, tentative
// nor failed in duplicate detection; a stable address before a temporary (privacy) one, and one
// in 2000::/3 before a unique local one; the kernel's order breaks ties. None when no address
// qualifies.
std::optional<netif::Prefix> PickIPv6Source(std::span<const IPv6Address> list);

// How outbound sockets leave the router: bound to the address of `Interface` ("", "auto" or
// "all": not bound, the system chooses) and carrying firewall mark `Mark` (0: none), so that the
// router's policy routing sends them over one uplink.
struct Route {
  std::string Interface;
  std::uint32_t Mark = 0;

  friend bool operator==(const Route&, const Route&) = default;
};

// The interface the kernel sends packets for `dst` through, for a socket carrying firewall
// mark `mark` (0: none), asked over netlink as one route lookup: policy rules and the local
// table apply as they would to the socket. nullopt when there is no route; Errc::kIo when the
// kernel cannot be asked.
Result<std::optional<std::string>> RouteInterface(const Addr& dst, std::uint32_t mark);

// Bytes an interface has received and sent since it appeared.
struct LinkBytes {
  std::uint64_t Rx = 0;
  std::uint64_t Tx = 0;
};

// The byte counters of the interface named `name`, from /sys/class/net. nullopt when the name
// cannot be an interface's (so it never leaves that folder) or the counters cannot be read.
std::optional<LinkBytes> ReadLinkBytes(std::string_view name);

}  // namespace tarnvale::platform::netif
