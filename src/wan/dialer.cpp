#include "wan/dialer.hpp"

#include "platform/text/text.hpp"

namespace tarnvale::wan {

std::optional<platform::netif::Addr> InterfaceIPv4(std::string_view name) {
  name = platform::text::TrimSpace(name);
  if (name.empty() || name == "auto" || name == "all") return std::nullopt;
  auto iface = platform::netif::ByName(name);
  if (!iface) return std::nullopt;
  for (const auto& p : iface->Addrs) {
    platform::netif::Addr a = p.Addr.Unmap();
    if (!a.Is4() || a.Bytes()[0] == 127) continue;
    return a;
  }
  return std::nullopt;
}

std::optional<platform::netif::Prefix> InterfaceIPv6(std::string_view name) {
  name = platform::text::TrimSpace(name);
  if (name.empty() || name == "auto" || name == "all") return std::nullopt;
  auto list = platform::netif::IPv6Addresses(name);
  if (!list) return std::nullopt;
  return platform::netif::PickIPv6Source(*list);
}

platform::dns::Dialer Dialer::ForDNS() const {
  platform::dns::Dialer d;
  d.Local = LocalAddress;
  d.Mark = Mark;
  return d;
}

Dialer NewDialer(const Route& route, int family) {
  Dialer d;
  d.Family = family == 6 ? 6 : 4;
  d.Interface = std::string(platform::text::TrimSpace(route.Interface));
  if (d.Family == 4) {
    d.LocalAddress = InterfaceIPv4(route.Interface);
  } else {
    d.LocalPrefix = InterfaceIPv6(route.Interface);
    if (d.LocalPrefix) {
      d.LocalAddress = d.LocalPrefix->Addr;
    } else if (!d.Interface.empty() && d.Interface != "auto" && d.Interface != "all") {
      // An IPv6 test that left unbound would go wherever the default route points: not the line.
      d.Unusable = "no IPv6 address on " + d.Interface;
    }
  }
  d.Mark = route.Mark;
  // Transfer workers sharing the driver are parallel flows, each on its own connection, as a
  // speed test's threads are; sequential requests still reuse idle connections.
  d.Driver = platform::fetch::Driver::New({.MaxIdleConnections = 100, .Multiplex = false});
  return d;
}

}  // namespace tarnvale::wan
