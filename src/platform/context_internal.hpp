#pragma once
// Internals of the contexts, declared for their tests: what a context still holds on to.

#include <cstddef>

#include "platform/context.hpp"

namespace tarnvale::platform::internal {

// Live children still linked to `ctx`.
std::size_t ChildrenOf(const Context& ctx);
// Deadlines queued on the timer thread, of all contexts.
std::size_t PendingTimers();

}  // namespace tarnvale::platform::internal
