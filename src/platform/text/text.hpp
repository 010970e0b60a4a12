#pragma once
// Small text helpers shared by several packages.

#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::platform::text {

// Removes leading and trailing Unicode white space (the no-break space included).
std::string_view TrimSpace(std::string_view s);

// ASCII lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);

// `s` as a double-quoted literal with backslash escapes for quotes, backslashes and
// non-printable characters (each byte of invalid UTF-8 as \xNN).
std::string Quote(std::string_view s);

}  // namespace tarnvale::platform::text
