#pragma once
// Host names as a browser sends them, read with the URL grammar.

#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::platform::net {

// The host of a Host header value or of a URL, as the cross-site checks compare it.
struct HostName {
  std::string Name;  // lower case, without brackets, port or trailing dot
  bool IP = false;   // an IPv4 or IPv6 literal
};

// The host of a Host header value: "name", "name:port", "192.0.2.1:80", "[2001:db8::1]:80".
// nullopt when there is none or it is not a valid host (user info, bad characters, empty label).
std::optional<HostName> HostOfAuthority(std::string_view authority);

// The host of an absolute URL such as an Origin or Referer value; nullopt for "null", a
// relative or unparsable URL, or one without a valid host.
std::optional<HostName> HostOfURL(std::string_view url);

}  // namespace tarnvale::platform::net
