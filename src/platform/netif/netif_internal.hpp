#pragma once
// Internals of netif, declared for the tests: building route netlink requests.

#include <cstddef>
#include <span>

namespace tarnvale::platform::netif::internal {

// Appends a route attribute of `type` carrying `data` to the netlink message in `msg`: its
// header at the start gives the length used so far, and `msg` is all the room the message has.
// False, the message unchanged, when the attribute does not fit.
bool PutAttr(std::span<std::byte> msg, unsigned short type, std::span<const std::byte> data);

}  // namespace tarnvale::platform::netif::internal
