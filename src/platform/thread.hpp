#pragma once
// Threads that cannot take the process down: starting one fails as a value (out of threads is
// a condition of the machine, not a bug), an exception escaping its body ends only that
// thread, and each carries a name so a leaked one can be told in /proc/PID/task/*/comm.

#include <cxxabi.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace tarnvale::platform {

namespace detail {
// Fails when the test hook refuses `name`.
Result<void> CheckThreadStart(std::string_view name);
void NameThisThread(const std::string& name);
}  // namespace detail

// Starts a thread named `name` (15 bytes at most are kept) that runs `body`. The std::jthread
// joins on destruction. Fails, without throwing, when the thread cannot be started. Threads
// that end with their work are named "tv-..."; the few that live as long as the process
// "tarnvale-...", so a count of "tv-" threads finds what was left behind.
template <class F>
Result<std::jthread> StartThread(std::string_view name, F&& body) {
  if (auto ok = detail::CheckThreadStart(name); !ok) return std::unexpected(ok.error());
  try {
    return std::jthread([n = std::string(name), b = std::forward<F>(body)]() mutable {
      detail::NameThisThread(n);
      try {
        b();
      } catch (const abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind to its end
      } catch (...) {
        // The body's work is lost; the process goes on.
      }
    });
  } catch (const std::exception& e) {
    return Fail(Errc::kOther, "cannot start thread " + std::string(name) + ": " + e.what());
  }
}

// One background job at a time, on a thread the slot owns. A job asked for while one runs is
// dropped, not queued: a caller that needs the same work done soon finds it under way. The
// destructor cancels the job's context and joins its thread, so no job outlives its owner.
// Thread-safe.
class BackgroundSlot {
 public:
  explicit BackgroundSlot(std::string name);
  ~BackgroundSlot();
  BackgroundSlot(const BackgroundSlot&) = delete;
  BackgroundSlot& operator=(const BackgroundSlot&) = delete;

  // Starts `job` with a context that ends when the slot is destroyed. Returns false, and
  // runs nothing, while a job is running or when its thread cannot be started.
  bool TryStart(std::function<void(const Ctx&)> job);
  // Whether a job is running now.
  bool Busy() const;

 private:
  const std::string name_;
  const Ctx stop_;
  mutable std::mutex mu_;
  bool busy_ = false;    // Guarded by mu_.
  std::jthread thread_;  // Guarded by mu_; the last job's thread, joined when replaced.
};

}  // namespace tarnvale::platform
