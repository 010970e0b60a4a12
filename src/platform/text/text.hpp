#pragma once
// Small text helpers shared by several packages.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnvale::platform::text {

// Decodes the UTF-8 sequence at s[i]: its code point and length, or nullopt when the byte at i
// starts no well-formed sequence (overlong forms, surrogates and code points above U+10FFFF
// included); callers then treat just that byte as bad.
std::optional<std::pair<char32_t, std::size_t>> DecodeRune(std::string_view s, std::size_t i);

// Removes leading and trailing Unicode white space (the no-break space included).
std::string_view TrimSpace(std::string_view s);

// ASCII lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);
char AsciiLower(char c);

// Whether a and b are equal once ASCII letters are lower-cased (other bytes compare as they are).
bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b);

// The items of a comma-separated list, each with TrimSpace's white space removed; empty items
// (",," or a list of blanks) are left out.
std::vector<std::string_view> SplitCommaList(std::string_view list);

// The parts of "host:port", or of "[host]:port" for a host holding colons (an IPv6 address).
// Either part may be empty.
struct HostPort {
  std::string_view Host;
  std::string_view Port;
};

// Splits an address at its last colon. A bracket may only enclose the whole host, and an
// unbracketed host holds no colon. The error names the fault: "missing port in address",
// "too many colons in address", "missing ']' in address", "unexpected '[' in address" or
// "unexpected ']' in address".
std::expected<HostPort, std::string_view> SplitHostPort(std::string_view address);

// --- Integers ---
//
// Base 10, ASCII digits only. Signed types take a sign, unsigned types none. A value outside T is
// no number (nullopt), never clamped. The rules say what may surround the digits.
struct IntRules {
  bool Plus = true;           // a '+' sign is taken as well as '-' (signed types only)
  bool LeadingSpace = false;  // ASCII white space (" \t\n\v\f\r") may come first
  bool TrailingText = false;  // the first byte after the digits ends the number and is
                              // ignored, with all that follows; otherwise nothing may follow
};

namespace detail {

// The sign and magnitude of the integer `s` holds under `rules` (the magnitude saturated, with
// `overflow` set, past uint64's range); nullopt when it holds none.
struct ScannedInt {
  bool Negative = false;
  bool Overflow = false;
  std::uint64_t Magnitude = 0;
};
std::optional<ScannedInt> ScanInt(std::string_view s, bool allow_sign, const IntRules& rules);

template <std::integral T>
std::optional<T> IntOf(const ScannedInt& n) {
  if (n.Overflow) return std::nullopt;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if constexpr (std::is_signed_v<T>) {
    if (n.Negative) {
      // The most negative value's magnitude is one above the maximum.
      if (n.Magnitude > max + 1) return std::nullopt;
      if (n.Magnitude == 0) return T{0};
      return static_cast<T>(-static_cast<T>(n.Magnitude - 1) - 1);
    }
  }
  if (n.Magnitude > max) return std::nullopt;
  return static_cast<T>(n.Magnitude);
}

}  // namespace detail

// `s` as an integer under `rules`; by default all of `s`: an optional sign, then one or more
// digits, nothing before or after.
template <std::integral T = std::int64_t>
std::optional<T> ParseInt(std::string_view s, const IntRules& rules = {}) {
  auto n = detail::ScanInt(s, std::is_signed_v<T>, rules);
  if (!n) return std::nullopt;
  return detail::IntOf<T>(*n);
}

// The lenient reading: the integer at the start of `s`, after any ASCII white space, up to the
// first byte that is no digit.
template <std::integral T = std::int64_t>
std::optional<T> LeadingInt(std::string_view s) {
  return ParseInt<T>(s, {.LeadingSpace = true, .TrailingText = true});
}

// A byte count in binary units, as the panel shows sizes: "0 B", "1023 B", "2 KiB", "1.0 MiB",
// "3.73 GiB". The unit is chosen before rounding (1048575 is "1024 KiB"), and the figure is the
// exact binary value rounded half to even, as printf does.
std::string HumanBytes(std::int64_t n);

// `s` as a double-quoted literal with backslash escapes for quotes, backslashes and
// non-printable characters (each byte of invalid UTF-8 as \xNN).
std::string Quote(std::string_view s);

}  // namespace tarnvale::platform::text
