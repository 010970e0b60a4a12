#include "platform/thread.hpp"

#include <pthread.h>

#include "platform/thread_internal.hpp"

namespace tarnvale::platform {
namespace {

std::mutex hook_mu;
std::function<bool(std::string_view)> hook;  // Guarded by hook_mu.

}  // namespace

namespace detail {

Result<void> CheckThreadStart(std::string_view name) {
  std::lock_guard lock(hook_mu);
  if (hook && hook(name)) {
    return Fail(Errc::kOther, "cannot start thread " + std::string(name) + ": refused by test");
  }
  return {};
}

void NameThisThread(const std::string& name) {
  // The kernel keeps 15 bytes and refuses longer names outright.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace detail

namespace internal {

void SetThreadStartHookForTest(std::function<bool(std::string_view name)> refuse) {
  std::lock_guard lock(hook_mu);
  hook = std::move(refuse);
}

}  // namespace internal

BackgroundSlot::BackgroundSlot(std::string name)
    : name_(std::move(name)), stop_(Context::WithCancel(Context::Background())) {}

BackgroundSlot::~BackgroundSlot() {
  stop_->Cancel();
  std::jthread last;
  {
    std::lock_guard lock(mu_);
    last = std::move(thread_);
  }
  // Joined outside the lock: the job's last step takes it.
}

bool BackgroundSlot::TryStart(std::function<void(const Ctx&)> job) {
  std::jthread previous;  // declared first, so it is joined after the lock is released
  std::lock_guard lock(mu_);
  if (busy_ || stop_->Done()) return false;
  // The previous job has ended (busy_ is clear); its thread is at most returning.
  previous = std::move(thread_);
  auto started = StartThread(name_, [this, job = std::move(job)] {
    // Frees the slot however the job ends, a throwing job included.
    struct Release {
      BackgroundSlot& Slot;
      ~Release() {
        std::lock_guard done(Slot.mu_);
        Slot.busy_ = false;
      }
    } release{*this};
    job(stop_);
  });
  if (!started) return false;
  busy_ = true;  // before the lock is released, so the job's own clearing comes after
  thread_ = std::move(*started);
  return true;
}

bool BackgroundSlot::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

}  // namespace tarnvale::platform
