#pragma once
// Small text helpers shared by several packages.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnvale::platform::text {

// Decodes the UTF-8 sequence at s[i]: its code point and length, or nullopt when the byte at i
// starts no well-formed sequence (overlong forms, surrogates and code points above U+10FFFF
// included); callers then treat just that byte as bad.
std::optional<std::pair<char32_t, std::size_t>> DecodeRune(std::string_view s, std::size_t i);

// Removes leading and trailing Unicode white space (the no-break space included).
std::string_view TrimSpace(std::string_view s);

// ASCII lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);

// `s` as a double-quoted literal with backslash escapes for quotes, backslashes and
// non-printable characters (each byte of invalid UTF-8 as \xNN).
std::string Quote(std::string_view s);

}  // namespace tarnvale::platform::text
