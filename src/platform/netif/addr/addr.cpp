/*
 * Parses address and prefix text, writes it back, and classifies addresses by their leading bytes.
 * ParsePrefix relies on ParseAddr, which lets inet_pton judge the text and builds the value
 * through the V4 or V6 factory. The range checks and Prefix::Contains pass through Unmap first, so
 * a mapped address is judged as IPv4, while String keeps the two forms apart.
 */
#include "platform/netif/addr/addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/text/text.hpp"

namespace tarnvale::platform::netif {
namespace {

// A prefix length: at most three digits without a leading zero, up to `max`.
std::optional<int> parsePrefixLength(std::string_view s, int max) {
  // A lone "0" passes, but "00" and "024" do not; three digits are enough for 128.
  if (s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  auto n = platform::text::ParseInt<unsigned>(s);
  if (!n || *n > static_cast<unsigned>(max)) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

Addr Addr::V4(std::array<std::uint8_t, 4> b) {
  Addr a;
  // Only the first four bytes are written. The other twelve stay zero from the initializer, which
  // the defaulted operator== needs because it compares all sixteen.
  std::copy(b.begin(), b.end(), a.b_.begin());
  a.is4_ = true;
  return a;
}

Addr Addr::V6(std::array<std::uint8_t, 16> b) {
  Addr a;
  a.b_ = b;
  a.is4_ = false;
  return a;
}

bool Addr::Is4In6() const {
  if (is4_) return false;
  for (int i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xFF && b_[11] == 0xFF;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({b_[12], b_[13], b_[14], b_[15]});
}

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.is4_) return a.b_[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.b_[i] != 0) return false;
  }
  return a.b_[15] == 1;
}

bool Addr::IsPrivate() const {
  Addr a = Unmap();
  if (a.is4_) {
    // The mask keeps the upper four bits of the second byte: 172.31 gives 16 and matches, 172.32
    // gives 32 and does not.
    return a.b_[0] == 10 || (a.b_[0] == 172 && (a.b_[1] & 0xF0) == 16) ||
           (a.b_[0] == 192 && a.b_[1] == 168);
  }
  return (a.b_[0] & 0xFE) == 0xFC;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap();
  if (a.is4_) return a.b_[0] == 169 && a.b_[1] == 254;
  // Only the top two bits of the second byte count, so fe80 through febf match.
  return a.b_[0] == 0xFE && (a.b_[1] & 0xC0) == 0x80;
}

std::string Addr::String() const {
  // Dotted quads are written by hand: a ping formats its addresses on every request.
  const auto dotted = [](std::string out, const std::uint8_t* q) {
    for (int i = 0; i < 4; ++i) {
      const unsigned v = q[i];
      if (i > 0) out += '.';
      if (v >= 100) out += static_cast<char>('0' + v / 100);
      if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
      out += static_cast<char>('0' + v % 10);
    }
    return out;
  };
  if (is4_) return dotted("", b_.data());
  if (Is4In6()) return dotted("::ffff:", b_.data() + 12);
  char buf[64];
  // glibc's inet_ntop writes every ::/96 address with a dotted tail (::1.2.3.4); the standard
  // form keeps hex groups there, so the groups are written here.
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps over the last zero group. For 2001:db8::1 the run starts at 2
      // with length 5, so i becomes 6, then 7.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    int n = std::snprintf(buf, sizeof buf, "%x", g[i]);
    out.append(buf, n);
  }
  return out;
}

std::optional<Addr> ParseAddr(std::string_view text) {
  // The limit leaves room for the terminator inet_pton needs, which a string_view does not
  // guarantee.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (text.find(':') == std::string_view::npos) {
    // glibc's inet_pton already refuses leading zeros and fewer than four parts.
    std::array<std::uint8_t, 4> b;
    if (inet_pton(AF_INET, buf, b.data()) != 1) return std::nullopt;
    return Addr::V4(b);
  }
  std::array<std::uint8_t, 16> b;
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return std::nullopt;
  return Addr::V6(b);
}

std::string Prefix::String() const { return Addr.String() + "/" + std::to_string(Bits); }

bool Prefix::Contains(const netif::Addr& a) const {
  const netif::Addr net = Addr.Unmap();
  const netif::Addr x = a.Unmap();
  // Bits is a public field, so its range is checked before it sets how many bytes are compared.
  if (net.Is4() != x.Is4() || Bits < 0 || Bits > (net.Is4() ? 32 : 128)) return false;
  const int whole = Bits / 8;
  if (std::memcmp(net.Bytes(), x.Bytes(), static_cast<std::size_t>(whole)) != 0) return false;
  // Also keeps /128 from reading index 16, past the last byte.
  if (Bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - Bits % 8));
  return (net.Bytes()[whole] & mask) == (x.Bytes()[whole] & mask);
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = ParseAddr(text.substr(0, slash));
  if (!a) return std::nullopt;
  auto bits = parsePrefixLength(text.substr(slash + 1), a->Is4() ? 32 : 128);
  if (!bits) return std::nullopt;
  // Host bits are kept as written; Contains masks both sides, so they do not affect matching.
  return Prefix{*a, *bits};
}

}  // namespace tarnvale::platform::netif
