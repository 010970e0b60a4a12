#pragma once
// Time texts: RFC 3339 local time with whole seconds, the HTTP Date field, and the duration text
// of the access log.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::platform::timefmt {

// "2024-05-01T12:00:00+08:00"; "Z" when the local offset is zero.
std::string Rfc3339Local(std::chrono::system_clock::time_point t);
std::string NowRfc3339();
// "Wed, 01 May 2024 04:00:00 GMT", the form of HTTP's Date field (IMF-fixdate).
std::string HttpDate(std::chrono::system_clock::time_point t);
// The current second's HttpDate, formatted once a second per thread; valid until the thread's
// next call.
const std::string& NowHttpDate();
// Seconds since the Unix epoch of an RFC 3339 time ("2024-05-01T12:00:00+08:00",
// "2024-05-01t04:00:00.25Z"); nullopt for anything else, an impossible date included.
std::optional<double> ParseRfc3339(std::string_view s);

// "0s", "850ns", "1.5µs", "12.345678ms", "2m0.25s", "1h0m5s", "-1.5s".
std::string Duration(std::chrono::nanoseconds d);
// The inverse of Duration: an optional sign, then one or more decimal numbers each with its
// unit (ns, us, µs, ms, s, m, h): "6h", "90m", "1h30m", "1.5h", "-2s"; "0" alone. nullopt for
// anything else and for a magnitude beyond about 292 years.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace tarnvale::platform::timefmt
