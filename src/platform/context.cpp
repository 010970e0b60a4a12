#include "platform/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/context_internal.hpp"
#include "platform/thread.hpp"

namespace tarnvale::platform {

// Ownership: a Context owns its State; a child's State holds its parent's State (so a chain
// stays connected while any descendant lives), and a parent holds only weak links to its
// children. A State unregisters from its parent and from the timer when it ends and when it
// is destroyed, so released children never pile up in a long-lived parent.
struct Context::State {
  ~State();

  // Ends this context and its descendants; a no-op when it already ended.
  void End(Errc why);
  void RemoveChild(std::uint64_t id);
  // Unregisters a callback; after it returns the callback is not running and will not run.
  void RemoveCallback(std::uint64_t id);

  mutable std::mutex Mu;
  mutable std::condition_variable Cv;
  std::atomic<bool> Done{false};
  bool NeverEnds = false;  // Background: nothing can end it, children need no link to it
  std::optional<Errc> Reason;
  std::optional<Clock::time_point> Deadline;

  std::shared_ptr<State> Parent;  // cleared once ended
  std::uint64_t IDInParent = 0;
  std::map<std::uint64_t, std::weak_ptr<State>> Children;
  std::uint64_t NextChild = 1;

  std::uint64_t TimerKey = 0;  // nonzero while queued on the timer thread

  std::map<std::uint64_t, std::function<void()>> Callbacks;  // ordered by registration
  std::uint64_t NextCallback = 1;
  std::uint64_t RunningCallback = 0;
  std::thread::id RunningThread;
};

struct ContextAccess {
  using State = Context::State;
  static std::shared_ptr<Context> Make() { return std::shared_ptr<Context>(new Context); }
  static const std::shared_ptr<State>& StateOf(const Context& ctx) { return ctx.s_; }
};

namespace {

using State = ContextAccess::State;
using StatePtr = std::shared_ptr<State>;

// One process-wide thread fires every deadline. The queue is ordered by (when, key) so the
// earliest entry is first and entries can be removed when a context ends or dies early.
class Timer {
 public:
  // Far deadlines are waited for in steps of at most this, so wait_until's arithmetic on the
  // clock cannot overflow.
  static constexpr Clock::duration kMaxStep = std::chrono::hours(1);
  static Clock::time_point NextWake(Clock::time_point now, Clock::time_point until) {
    return until - now > kMaxStep ? now + kMaxStep : until;
  }

  static Timer& Get() {
    // Leaked on purpose: contexts may still be destroyed during static destruction.
    static Timer* timer = new Timer;
    return *timer;
  }

  // 0 when the timer's thread cannot be started: nothing would then fire the deadline.
  std::uint64_t Add(Clock::time_point when, std::weak_ptr<State> state) {
    std::lock_guard lock(mu_);
    if (!started_) {
      // Detached: the timer is never destroyed, so its thread has an owner for good.
      auto t = StartThread("tarnvale-timer", [this] { run(); });
      if (!t) return 0;
      t->detach();
      started_ = true;
    }
    std::uint64_t key = next_key_++;
    bool earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(std::pair{when, key}, std::move(state));
    keys_.emplace(key, when);
    if (earliest) cv_.notify_one();
    return key;
  }

  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  void Remove(std::uint64_t key) {
    std::weak_ptr<State> dropped;  // released outside the lock
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    auto qit = queue_.find(std::pair{it->second, key});
    if (qit != queue_.end()) {
      dropped = std::move(qit->second);
      queue_.erase(qit);
    }
    keys_.erase(it);
  }

 private:
  Timer() = default;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      const Clock::time_point now = Clock::now();
      if (first->first.first > now) {
        // A copy: the entry may be removed while we wait, and wait_until reads it on waking.
        const Clock::time_point when = first->first.first;
        cv_.wait_until(lock, NextWake(now, when));
        continue;
      }
      std::weak_ptr<State> weak = std::move(first->second);
      keys_.erase(first->first.second);
      queue_.erase(first);
      lock.unlock();
      // The last owner may let go while we hold it, so the State can die here; its
      // destructor takes our lock, which is why it is released first.
      if (StatePtr state = weak.lock()) state->End(Errc::kDeadline);
      weak.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::uint64_t next_key_ = 1;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::weak_ptr<State>> queue_;
  std::map<std::uint64_t, Clock::time_point> keys_;
};

}  // namespace

Context::State::~State() {
  if (TimerKey != 0) Timer::Get().Remove(TimerKey);
  if (Parent) Parent->RemoveChild(IDInParent);
}

void Context::State::RemoveChild(std::uint64_t id) {
  std::weak_ptr<State> dropped;
  std::lock_guard lock(Mu);
  auto it = Children.find(id);
  if (it == Children.end()) return;
  dropped = std::move(it->second);
  Children.erase(it);
}

void Context::State::End(Errc why) {
  std::vector<StatePtr> kids;
  std::shared_ptr<State> up;
  std::uint64_t key = 0;
  {
    std::lock_guard lock(Mu);
    if (Done.load(std::memory_order_relaxed) || NeverEnds) return;
    Reason = why;
    Done.store(true, std::memory_order_release);
    kids.reserve(Children.size());
    for (auto& [id, weak] : Children) {
      if (StatePtr kid = weak.lock()) kids.push_back(std::move(kid));
    }
    Children.clear();
    up = std::move(Parent);
    key = std::exchange(TimerKey, 0);
    Cv.notify_all();
  }
  if (key != 0) Timer::Get().Remove(key);
  if (up) up->RemoveChild(IDInParent);
  for (auto& kid : kids) kid->End(why);
  kids.clear();

  // Callbacks run one at a time, each taken out of the map under the lock, so RemoveCallback
  // can tell "not run yet" (erase it) from "running now" (wait for it).
  std::unique_lock lock(Mu);
  while (!Callbacks.empty()) {
    auto node = Callbacks.extract(Callbacks.begin());
    RunningCallback = node.key();
    RunningThread = std::this_thread::get_id();
    lock.unlock();
    try {
      node.mapped()();
    } catch (const std::exception&) {
      // A callback that fails (out of memory) must not keep the others from running.
    }
    node.mapped() = nullptr;  // its captures die before RemoveCallback may return
    lock.lock();
    RunningCallback = 0;
    RunningThread = {};
    Cv.notify_all();
  }
  lock.unlock();
  up.reset();  // may destroy the parent's State, which locks its own parent
}

Context::Context() : s_(std::make_shared<State>()) {}

Context::~Context() = default;

std::shared_ptr<Context> Context::Background() {
  static const std::shared_ptr<Context>* background = [] {
    auto* ctx = new std::shared_ptr<Context>(ContextAccess::Make());
    (*ctx)->s_->NeverEnds = true;
    return ctx;
  }();
  return *background;
}

namespace {

// now + d, held at the clock's ends instead of overflowing (a "forever" timeout stays forever).
Clock::time_point addSaturated(Clock::time_point now, Clock::duration d) {
  if (d > Clock::duration::zero() && now > Clock::time_point::max() - d) {
    return Clock::time_point::max();
  }
  if (d < Clock::duration::zero() && now < Clock::time_point::min() - d) {
    return Clock::time_point::min();
  }
  return now + d;
}

std::shared_ptr<Context> makeChild(const std::shared_ptr<Context>& parent,
                                   std::optional<Clock::time_point> own_deadline) {
  auto child = ContextAccess::Make();
  const StatePtr& cs = ContextAccess::StateOf(*child);
  const StatePtr& ps = ContextAccess::StateOf(*parent);

  std::optional<Errc> parent_reason;
  bool own_timer = false;
  {
    std::lock_guard lock(ps->Mu);
    std::lock_guard child_lock(cs->Mu);  // nobody else can reach the child yet
    cs->Deadline = ps->Deadline;
    // A deadline at or after the parent's needs no timer: the parent's end reaches us.
    if (own_deadline && (!cs->Deadline || *own_deadline < *cs->Deadline)) {
      cs->Deadline = own_deadline;
      own_timer = true;
    }
    if (ps->Done.load(std::memory_order_relaxed)) {
      parent_reason = ps->Reason;
    } else if (!ps->NeverEnds) {
      cs->Parent = ps;
      cs->IDInParent = ps->NextChild++;
      ps->Children.emplace(cs->IDInParent, cs);
    }
  }
  if (parent_reason) {
    cs->End(*parent_reason);
    return child;
  }

  if (own_timer) {
    if (*own_deadline <= Clock::now()) {
      cs->End(Errc::kDeadline);
      return child;
    }
    std::uint64_t key = Timer::Get().Add(*own_deadline, cs);
    if (key == 0) {
      // A deadline that nothing can enforce is reached at once: the work fails rather than
      // running unbounded.
      cs->End(Errc::kDeadline);
      return child;
    }
    std::unique_lock lock(cs->Mu);
    if (cs->Done.load(std::memory_order_relaxed)) {
      // Ended by the parent (or the timer) in between; End could not see the key yet.
      lock.unlock();
      Timer::Get().Remove(key);
    } else {
      cs->TimerKey = key;
    }
  }
  return child;
}

}  // namespace

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  return makeChild(parent, std::nullopt);
}

std::shared_ptr<Context> Context::WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline) {
  return makeChild(parent, deadline);
}

std::shared_ptr<Context> Context::WithTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout) {
  return makeChild(parent, addSaturated(Clock::now(), timeout));
}

void Context::Cancel() { s_->End(Errc::kCancelled); }

bool Context::Done() const { return s_->Done.load(std::memory_order_acquire); }

std::optional<Errc> Context::Reason() const {
  std::lock_guard lock(s_->Mu);
  return s_->Reason;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->Mu);
  return s_->Deadline;
}

std::optional<Clock::duration> Context::Remaining() const {
  auto deadline = Deadline();
  if (!deadline) return std::nullopt;
  auto left = *deadline - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

Error Context::Err() const {
  auto why = Reason();
  if (!why) return Error{Errc::kOther, ""};
  if (*why == Errc::kDeadline) return Error{Errc::kDeadline, "context deadline exceeded"};
  return Error{Errc::kCancelled, "context canceled"};
}

OnDoneRegistration Context::OnDone(std::function<void()> fn) {
  std::unique_lock lock(s_->Mu);
  if (!s_->Done.load(std::memory_order_relaxed)) {
    std::uint64_t id = s_->NextCallback++;
    s_->Callbacks.emplace(id, std::move(fn));
    return OnDoneRegistration(s_, id);
  }
  lock.unlock();
  fn();
  return {};
}

void Context::State::RemoveCallback(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::unique_lock lock(Mu);
  auto it = Callbacks.find(id);
  if (it != Callbacks.end()) {
    dropped = std::move(it->second);
    Callbacks.erase(it);
    return;
  }
  // A callback removing itself must not wait for itself.
  if (RunningThread == std::this_thread::get_id()) return;
  Cv.wait(lock, [&] { return RunningCallback != id; });
}

OnDoneRegistration::OnDoneRegistration(OnDoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

OnDoneRegistration& OnDoneRegistration::operator=(OnDoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void OnDoneRegistration::Reset() noexcept {
  const std::uint64_t id = std::exchange(id_, 0);
  // Taken out first: a callback that resets its own registration comes back here.
  std::weak_ptr<Context::State> weak = std::move(state_);
  state_.reset();
  if (id == 0) return;
  // A context already released has dropped its callbacks unrun.
  if (auto state = weak.lock()) state->RemoveCallback(id);
}

bool Context::WaitFor(Clock::duration d) const {
  const auto until = addSaturated(Clock::now(), d);
  std::unique_lock lock(s_->Mu);
  auto done = [&] { return s_->Done.load(std::memory_order_relaxed); };
  while (!done()) {
    const auto now = Clock::now();
    if (now >= until) return false;
    s_->Cv.wait_until(lock, Timer::NextWake(now, until));
  }
  return true;
}

void Context::Wait() const {
  std::unique_lock lock(s_->Mu);
  s_->Cv.wait(lock, [&] { return s_->Done.load(std::memory_order_relaxed); });
}

namespace internal {

std::size_t ChildrenOf(const Context& ctx) {
  const StatePtr& s = ContextAccess::StateOf(ctx);
  std::lock_guard lock(s->Mu);
  return s->Children.size();
}

std::size_t PendingTimers() { return Timer::Get().Pending(); }

}  // namespace internal

namespace {

class SteadyTimeSource final : public TimeSource {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  bool WaitUntil(const Ctx& ctx, Clock::time_point t) const override {
    return ctx->WaitFor(t - Clock::now());
  }
};

}  // namespace

const TimeSource& SteadyTime() {
  static const SteadyTimeSource time;
  return time;
}

}  // namespace tarnvale::platform
