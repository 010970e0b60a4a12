#pragma once
// A clock that moves only when the test says so, for loops that take a platform::TimeSource:
// a test sets the time, waits until the loop has done what that time calls for, and checks
// exact times instead of sleeping and bounding by the wall clock.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

#include "platform/context.hpp"

namespace tarnvale::testing {

class ManualTime final : public platform::TimeSource {
 public:
  using Clock = platform::Clock;

  // Starts at a fixed point far from the steady clock's zero.
  ManualTime() : now_(Clock::time_point(std::chrono::hours(1000))) {}

  Clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool WaitUntil(const platform::Ctx& ctx, Clock::time_point t) const override {
    std::unique_lock lock(mu_);
    const auto me = waiters_.insert(waiters_.end(), Waiter{t, ctx});
    changed_.notify_all();
    // A context ends on its own thread without telling this clock: it is looked at every
    // millisecond of real time, which bounds nothing the test checks.
    while (now_ < t && !ctx->Done()) moved_.wait_for(lock, std::chrono::milliseconds(1));
    waiters_.erase(me);
    changed_.notify_all();
    return ctx->Done();
  }

  // Moves the time forward by `d` and wakes every waiter.
  void Advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    moved_.notify_all();
  }

  // Blocks until `done()` holds while exactly `n` threads wait on this clock with nothing to
  // wake them (their time not come, their context live), i.e. until the loops under test have
  // done what the time calls for. False after 10 s of real time: a test failure, not a bound.
  bool Settle(int n, const std::function<bool()>& done = [] { return true; }) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock lock(mu_);
    for (;;) {
      if (blocked(n)) {
        lock.unlock();
        const bool ok = done();
        lock.lock();
        if (ok && blocked(n)) return true;
      }
      if (std::chrono::steady_clock::now() >= give_up) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable moved_;
  mutable std::condition_variable changed_;
  struct Waiter {
    Clock::time_point Until;
    platform::Ctx Ctx;
  };

  // Called with mu_ held.
  bool blocked(int n) const {
    if (static_cast<int>(waiters_.size()) != n) return false;
    for (const Waiter& w : waiters_) {
      if (w.Until <= now_ || w.Ctx->Done()) return false;
    }
    return true;
  }

  mutable std::list<Waiter> waiters_;
  Clock::time_point now_;
};

}  // namespace tarnvale::testing
