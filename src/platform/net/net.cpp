#include "platform/net/net.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "platform/text/text.hpp"

namespace tarnvale::platform::net {

namespace text = platform::text;
namespace urls = boost::urls;

namespace {

template <class View>
std::optional<HostName> hostNameOf(const View& v) {
  switch (v.host_type()) {
    case urls::host_type::ipv4:
      return HostName{v.host_ipv4_address().to_string(), true};
    case urls::host_type::ipv6:
      return HostName{v.host_ipv6_address().to_string(), true};
    case urls::host_type::name:
      break;
    default:
      return std::nullopt;
  }
  std::string name = v.host_name();
  for (char& c : name) c = text::AsciiLower(c);
  if (name.ends_with('.')) name.pop_back();
  // Browsers send names in their ASCII form; anything else is no name of ours.
  std::string_view rest = name;
  if (rest.empty()) return std::nullopt;
  while (!rest.empty()) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
        return std::nullopt;
      }
    }
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (dot != std::string_view::npos && rest.empty()) return std::nullopt;
  }
  return HostName{std::move(name), false};
}

}  // namespace

namespace {

// The host of `authority` when it is a dotted-quad IPv4 address in the form the URL grammar
// writes back (octets 0-255 without leading zeros), with at most a port of up to five digits:
// the Host of nearly every request to a router. Anything else is left to the full parse.
std::optional<std::string_view> plainIPv4Host(std::string_view authority) {
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.size() > 5 || !digits(port)) return std::nullopt;
  }
  std::string_view rest = host;
  for (int k = 0; k < 4; ++k) {
    const std::size_t dot = rest.find('.');
    const std::string_view octet = rest.substr(0, dot);
    if (octet.empty() || octet.size() > 3 || !digits(octet) ||
        (octet.size() > 1 && octet[0] == '0') || *text::ParseInt<unsigned>(octet) > 255) {
      return std::nullopt;
    }
    // Three dots, the last after the third octet.
    if ((k < 3) != (dot != std::string_view::npos)) return std::nullopt;
    if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
  }
  return host;
}

}  // namespace

std::optional<HostName> HostOfAuthority(std::string_view authority) {
  if (auto ip = plainIPv4Host(authority)) return HostName{std::string(*ip), true};
  // A scoped IPv6 literal ("[fe80::1%eth0]", or "%25eth0" as RFC 6874 writes it) is still an
  // address of this link; the URL grammar here knows no zones, so the zone is checked and cut.
  std::string unzoned;
  if (authority.starts_with('[')) {
    const auto pct = authority.find('%');
    const auto close = authority.find(']');
    if (pct != std::string_view::npos && close != std::string_view::npos && pct < close) {
      std::string_view zone = authority.substr(pct + 1, close - pct - 1);
      if (zone.starts_with("25")) zone.remove_prefix(2);
      if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '_' || c == '~';
          })) {
        return std::nullopt;
      }
      unzoned = std::string(authority.substr(0, pct)) + std::string(authority.substr(close));
      authority = unzoned;
    }
  }
  auto a = urls::parse_authority(authority);
  if (!a || a->has_userinfo()) return std::nullopt;
  return hostNameOf(*a);
}

std::optional<HostName> HostOfURL(std::string_view url) {
  auto u = urls::parse_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  return hostNameOf(*u);
}

}  // namespace tarnvale::platform::net
