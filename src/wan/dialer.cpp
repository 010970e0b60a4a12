#include "wan/dialer.hpp"

#include "platform/netif/netif.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::wan {

std::optional<IPv4> interfaceIPv4(std::string_view name) {
  name = platform::text::TrimSpace(name);
  if (name.empty() || name == "auto" || name == "all") return std::nullopt;
  auto iface = platform::netif::ByName(name);
  if (!iface) return std::nullopt;
  for (const auto& p : iface->addrs) {
    platform::netif::Addr a = p.addr.Unmap();
    if (!a.Is4() || a.Bytes()[0] == 127) continue;
    return a.As4();
  }
  return std::nullopt;
}

platform::dns::Dialer Dialer::ForDNS() const {
  platform::dns::Dialer d;
  d.local_ipv4 = local_address;
  d.mark = mark;
  return d;
}

Dialer newDialer(const Route& route) {
  Dialer d;
  d.local_address = interfaceIPv4(route.Interface);
  d.mark = route.Mark > 0 ? route.Mark : 0;
  return d;
}

}  // namespace tarnvale::wan
