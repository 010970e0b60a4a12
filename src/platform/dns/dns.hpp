#pragma once
// A DNS stub resolver (over c-ares) whose sockets to name servers are opened like every other
// outbound connection of the WAN side: bound to a chosen source address and marked with
// SO_MARK before they connect, over UDP and TCP alike.
//
// It follows the system's resolver configuration: the hosts file and the name servers in the
// order of nsswitch.conf, the servers, search list, ndots and rotate of resolv.conf, and its
// `timeout:`, `attempts:` and `use-vc` options (also from RES_OPTIONS), which c-ares 1.18 does
// not read itself. Without them the glibc defaults apply: 5 s per try, 2 attempts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace tarnvale::platform::dns {

using IPv4 = std::array<std::uint8_t, 4>;

// "192.0.2.1".
std::string ToString(const IPv4& ip);

// How the sockets to name servers are opened.
struct Dialer {
  std::optional<IPv4> LocalIPv4;  // bound (port 0) right after the socket is made
  std::int64_t Mark = 0;          // > 0: SO_MARK (its low 32 bits) is set before connect
};

struct Options {
  dns::Dialer Dialer;
  // The resolver configuration file; empty means the system's (/etc/resolv.conf).
  std::string ResolvConf;
};

// Looks up the IPv4 addresses (A records) of `host`. Returns them in answer order without
// repeats, never empty on success. Fails with Errc::kNetwork ("lookup HOST: ...") when the
// name does not exist, the servers fail or time out, or a socket cannot be bound or marked;
// with the context's own error when `ctx` ends, which stops the lookup at once.
// Thread-safe: each call runs its own channel on the calling thread.
Result<std::vector<IPv4>> LookupIPv4(const Ctx& ctx, std::string_view host,
                                     const Options& options = {});

}  // namespace tarnvale::platform::dns
