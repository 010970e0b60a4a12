#pragma once
// IP addresses and prefixes: one value type for IPv4 and IPv6, parsing and the canonical text
// forms. Nothing here asks the system; every function is thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::platform::netif {

// An IPv4 or IPv6 address, without a zone. IPv4 is kept as 4 bytes; an IPv4-mapped IPv6
// address stays IPv6 until Unmap() is asked for.
class Addr {
 public:
  static Addr V4(std::array<std::uint8_t, 4> b);
  static Addr V6(std::array<std::uint8_t, 16> b);

  bool Is4() const { return is4_; }
  bool Is6() const { return !is4_; }
  // 4 or 6.
  int Family() const { return is4_ ? 4 : 6; }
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
  // Whether `a` lies inside this prefix: same family (an IPv4-mapped address is judged as its
  // IPv4 address) and the same first Bits bits.
  bool Contains(const netif::Addr& a) const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Parses "address/bits" (bits 0..32 or 0..128, decimal without sign or leading zeros).
std::optional<Prefix> ParsePrefix(std::string_view text);

}  // namespace tarnvale::platform::netif
