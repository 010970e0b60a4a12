#pragma once
// A DNS stub resolver (over c-ares) whose sockets to name servers are opened like every other
// outbound connection of the WAN side: bound to a chosen source address and marked with
// SO_MARK before they connect, over UDP and TCP alike.
//
// It follows the system's resolver configuration: the hosts file and the name servers in the
// order of nsswitch.conf, the servers, search list, ndots and rotate of resolv.conf, and its
// `timeout:`, `attempts:` and `use-vc` options (also from RES_OPTIONS), which c-ares 1.18 does
// not read itself. Without them the glibc defaults apply: 5 s per try, 2 attempts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/netif/addr/addr.hpp"

namespace tarnvale::platform::dns {

// How the sockets to name servers are opened.
struct Dialer {
  // Bound (port 0) right after a socket of its family is made; sockets to servers of the other
  // family stay unbound.
  std::optional<netif::Addr> Local;
  std::uint32_t Mark = 0;  // not 0: SO_MARK is set before connect
};

struct Options {
  dns::Dialer Dialer;
  // The resolver configuration file; empty means the system's (/etc/resolv.conf).
  std::string ResolvConf;
};

// Looks up the addresses of `host` of one family: A records for 4, AAAA records for 6 (the
// other family is never asked). Returns them in answer order without repeats, never empty on
// success. Fails with Errc::kNetwork ("lookup HOST: ...") when the name does not exist, has no
// address of that family, the servers fail or time out, or a socket cannot be bound or marked;
// with the context's own error when `ctx` ends, which stops the lookup at once.
// Thread-safe: each call runs its own channel on the calling thread.
Result<std::vector<netif::Addr>> Lookup(const Ctx& ctx, std::string_view host, int family,
                                        const Options& options = {});

// Lookup of family 4.
inline Result<std::vector<netif::Addr>> LookupIPv4(const Ctx& ctx, std::string_view host,
                                                   const Options& options = {}) {
  return Lookup(ctx, host, 4, options);
}

}  // namespace tarnvale::platform::dns
