#pragma once
// The router's own public IPv4 address, as three echo services report it.
//
// Best effort: nothing here fails; a service that gives nothing lets the next one in a fixed
// order try.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "wan/dialer.hpp"

namespace tarnvale::wan {

// The router's public IPv4 address as the first of the three echo services that answers
// reports it (Tencent's checktime, four tries on one host; LeTV; QQ's ip2city), or "". `ctx`
// bounds all requests; once it has ended every request fails at once. Each request has its
// own 4 s limit.
std::string FetchPublicIP(const platform::Ctx& ctx, const Dialer& dialer);

}  // namespace tarnvale::wan
