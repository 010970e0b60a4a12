#pragma once
// Internals of the latency run, declared for its tests: one probe.

#include <string_view>

#include "platform/context.hpp"
#include "platform/fetch/fetch.hpp"

namespace tarnvale::wan::internal {

// One GET of `url` under a 3-second limit: milliseconds from sending to the end of the body
// (at least 0.01), whatever the status; a body cut short still counts up to its cut. -1 when
// no answer arrived.
double ProbeOnce(const platform::Ctx& ctx, platform::fetch::Client& client, std::string_view url);

}  // namespace tarnvale::wan::internal
