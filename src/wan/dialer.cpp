#include "wan/dialer.hpp"

#include "platform/netif/netif.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::wan {

std::optional<IPv4> InterfaceIPv4(std::string_view name) {
  name = platform::text::TrimSpace(name);
  if (name.empty() || name == "auto" || name == "all") return std::nullopt;
  auto iface = platform::netif::ByName(name);
  if (!iface) return std::nullopt;
  for (const auto& p : iface->Addrs) {
    platform::netif::Addr a = p.Addr.Unmap();
    if (!a.Is4() || a.Bytes()[0] == 127) continue;
    return a.As4();
  }
  return std::nullopt;
}

platform::dns::Dialer Dialer::ForDNS() const {
  platform::dns::Dialer d;
  d.LocalIPv4 = LocalAddress;
  d.Mark = Mark;
  return d;
}

Dialer NewDialer(const Route& route) {
  Dialer d;
  d.LocalAddress = InterfaceIPv4(route.Interface);
  d.Mark = route.Mark > 0 ? route.Mark : 0;
  return d;
}

}  // namespace tarnvale::wan
