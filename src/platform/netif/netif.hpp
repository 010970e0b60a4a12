#pragma once
// Network interfaces and IP addresses: enumeration in the system's order, parsing and the
// canonical text forms.
//
// All functions are thread-safe. OwnerOfAddress keeps the address list in memory, current
// through the kernel's change notifications; nothing else keeps state between calls.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarnvale::platform::netif {

// An IPv4 or IPv6 address, without a zone. IPv4 is kept as 4 bytes; an IPv4-mapped IPv6
// address stays IPv6 until Unmap() is asked for.
class Addr {
 public:
  static Addr V4(std::array<std::uint8_t, 4> b);
  static Addr V6(std::array<std::uint8_t, 16> b);

  bool Is4() const { return is4_; }
  bool Is6() const { return !is4_; }
  // ::ffff:a.b.c.d
  bool Is4In6() const;
  // The IPv4 address an IPv4-mapped address holds; any other address unchanged.
  Addr Unmap() const;
  // 4 bytes for IPv4, 16 for IPv6.
  const std::uint8_t* Bytes() const { return b_.data(); }
  std::array<std::uint8_t, 4> As4() const { return {b_[0], b_[1], b_[2], b_[3]}; }

  // 127.0.0.0/8, ::1 (an IPv4-mapped address is judged as its IPv4 address).
  bool IsLoopback() const;
  // 10/8, 172.16/12, 192.168/16, fc00::/7.
  bool IsPrivate() const;
  // 169.254/16, fe80::/10.
  bool IsLinkLocalUnicast() const;

  // Dotted decimal for IPv4; for IPv6 the RFC 5952 form (lower-case hex, the longest run of
  // two or more zero groups as "::", the first on ties), ::ffff:a.b.c.d for mapped addresses.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  std::array<std::uint8_t, 16> b_{};
  bool is4_ = true;
};

// Parses a bare address: four decimal parts 0-255 without leading zeros, or IPv6 text
// (embedded dotted quad allowed). No brackets, port or zone.
std::optional<Addr> ParseAddr(std::string_view text);

// An address with a prefix length.
struct Prefix {
  netif::Addr Addr;
  int Bits = 0;
  // "192.168.1.10/24", "2001:db8::1/64"
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Parses "address/bits" (bits 0..32 or 0..128, decimal without sign or leading zeros).
std::optional<Prefix> ParsePrefix(std::string_view text);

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

// How outbound sockets leave the router: bound to the IPv4 address of `Interface` ("",
// "auto" or "all": not bound, the system chooses) and carrying firewall mark `Mark` (<= 0:
// none), so that the router's policy routing sends them over one uplink.
struct Route {
  std::string Interface;
  std::int64_t Mark = 0;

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
