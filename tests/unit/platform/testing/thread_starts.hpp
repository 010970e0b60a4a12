#pragma once
// Sets the thread-start hook for one scope: counts every start by name and refuses the ones
// `refuse` picks.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/thread.hpp"
#include "platform/thread_internal.hpp"

namespace tarnvale::testing {

class ThreadStarts {
 public:
  // `refuse` gets the name and how many starts of that name came before this one.
  explicit ThreadStarts(std::function<bool(std::string_view, int)> refuse = {})
      : refuse_(std::move(refuse)) {
    platform::internal::SetThreadStartHookForTest([this](std::string_view name) {
      std::lock_guard lock(mu);
      int& n = asked_[std::string(name)];
      const bool no = refuse_ && refuse_(name, n);
      ++n;
      if (!no) ++started_[std::string(name)];
      return no;
    });
  }
  ~ThreadStarts() { platform::internal::SetThreadStartHookForTest({}); }
  ThreadStarts(const ThreadStarts&) = delete;
  ThreadStarts& operator=(const ThreadStarts&) = delete;

  // Starts that the hook let through (a start can still fail after it).
  int Started(const std::string& name) const {
    std::lock_guard lock(mu);
    auto it = started_.find(name);
    return it == started_.end() ? 0 : it->second;
  }

 private:
  std::function<bool(std::string_view, int)> refuse_;
  // Static: taken under the starter's locks, so a stack mutex at a reused address would look
  // like a lock-order cycle to the thread sanitizer.
  static inline std::mutex mu;
  std::map<std::string, int> asked_;    // Guarded by mu_.
  std::map<std::string, int> started_;  // Guarded by mu_.
};

// Threads of this process now running under `name` (/proc/self/task/*/comm).
inline int LiveThreads(std::string_view name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

}  // namespace tarnvale::testing
