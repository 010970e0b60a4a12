#pragma once
// Cancellation token: an optional deadline plus a cancel signal, with children.
//
// A Context ends when it is cancelled, when its deadline passes, or when its parent ends.
// Ending runs the registered callbacks exactly once (on the thread that cancelled, or on the
// shared timer thread for deadlines), so blocked work (a poll loop, a curl multi handle) can be
// woken at once. All members are thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/error.hpp"

namespace tarnvale::platform {

using Clock = std::chrono::steady_clock;

class OnDoneRegistration;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends.
  static std::shared_ptr<Context> Background();
  // A child that ends with its parent or when cancelled. Deadline: the parent's.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  // A child whose deadline is the earlier of the parent's and `deadline`.
  static std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline);
  static std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context (and all its children) with Errc::kCancelled. Idempotent.
  void Cancel();
  // True once the context has ended for any reason.
  bool Done() const;
  // Why it ended: kCancelled or kDeadline; nullopt while it is live.
  std::optional<Errc> Reason() const;
  // The effective deadline, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (zero when passed); nullopt when there is no deadline.
  std::optional<Clock::duration> Remaining() const;
  // An Error describing why the context ended ("context canceled" / "context deadline exceeded").
  Error Err() const;

  // Runs `fn` once when the context ends; at once (on this thread) if it already has. The
  // callback stays registered while the returned registration lives: destroying it (or
  // Reset) unregisters it, so what the callback touches need only outlive the registration.
  // Callbacks must not block.
  OnDoneRegistration OnDone(std::function<void()> fn);

  // Blocks until the context ends or `d` passes; returns Done().
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

 private:
  struct State;
  Context();
  std::shared_ptr<State> s_;
  friend struct ContextAccess;
  friend class OnDoneRegistration;
};

// A callback registered with Context::OnDone. Move-only; an empty registration (default,
// moved from, reset, or returned for a context that had already ended) holds nothing. It does
// not keep the context alive: a context released first drops its callbacks unrun.
class [[nodiscard]] OnDoneRegistration {
 public:
  OnDoneRegistration() = default;
  ~OnDoneRegistration() { Reset(); }
  OnDoneRegistration(OnDoneRegistration&& other) noexcept;
  OnDoneRegistration& operator=(OnDoneRegistration&& other) noexcept;
  OnDoneRegistration(const OnDoneRegistration&) = delete;
  OnDoneRegistration& operator=(const OnDoneRegistration&) = delete;

  // Unregisters the callback: after it returns the callback is not running and will not run,
  // unless it is the callback itself that calls (then it finishes its own run). Idempotent.
  void Reset() noexcept;

 private:
  friend class Context;
  OnDoneRegistration(std::weak_ptr<Context::State> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::weak_ptr<Context::State> state_;
  std::uint64_t id_ = 0;
};

using Ctx = std::shared_ptr<Context>;

// Where a timed loop reads the time and waits for it: the steady clock in the service, a
// clock the test moves in tests, which then need not sleep or bound anything by the wall
// clock. Thread-safe.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point Now() const = 0;
  // Blocks until the time is `t` or later, or until `ctx` ends; returns ctx->Done().
  virtual bool WaitUntil(const Ctx& ctx, Clock::time_point t) const = 0;
};

// The steady clock, waited for with Context::WaitFor.
const TimeSource& SteadyTime();

// Cancels the held context when it goes out of scope: every derived child is released on
// every path out of the function that made it.
class ScopedCancel {
 public:
  explicit ScopedCancel(Ctx ctx) : ctx_(std::move(ctx)) {}
  ~ScopedCancel() {
    if (ctx_) ctx_->Cancel();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  const Ctx& Get() const { return ctx_; }
  operator const Ctx&() const { return ctx_; }

 private:
  Ctx ctx_;
};

}  // namespace tarnvale::platform
