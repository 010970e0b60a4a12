#pragma once
// Which names the panel answers to: the rule that keeps pages of the Internet from reaching it
// under a name of theirs.

#include <span>
#include <string>

#include "platform/net/net.hpp"

namespace tarnvale::server {

// Whether only this machine or its local network answers to `host`, so that no page from the
// Internet can be served under it (DNS rebinding): an IP literal, "localhost", a single label,
// a name under .lan, .local, .home.arpa, .internal or .localdomain, or one of `extra` (lower
// case, without a trailing dot).
bool IsLocalHost(const platform::net::HostName& host, std::span<const std::string> extra = {});

}  // namespace tarnvale::server
