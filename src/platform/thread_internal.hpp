#pragma once
// Internals of the thread starter, declared for tests.

#include <functional>
#include <string_view>

namespace tarnvale::platform::internal {

// Test seam: `refuse` sees the name of every thread about to start and returns true to make
// that start fail as if the system were out of threads. An empty function removes the hook.
void SetThreadStartHookForTest(std::function<bool(std::string_view name)> refuse);

}  // namespace tarnvale::platform::internal
