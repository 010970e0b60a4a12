// The handler pool: handlers stay synchronous (they read, write and wait as they like), so each
// running one holds a thread; the bound keeps a flood of slow requests from taking the process.

#include <pthread.h>

#include <csignal>
#include <thread>

#include "platform/http/detail.hpp"
#include "platform/thread.hpp"

namespace tarnvale::platform::http::detail {

namespace {

// A thread without work for this long ends: a burst of requests reuses its threads, while a
// finished request leaves no thread behind for longer than this.
constexpr auto kIdleExit = std::chrono::milliseconds(250);

}  // namespace

void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct HandlerPool::State {
  std::mutex Mu;
  std::condition_variable Cv;
  std::deque<std::function<void()>> Jobs;  // guarded by mu
  std::size_t Running = 0;                 // jobs handed over and not finished; guarded by mu
  std::size_t Idle = 0;                    // threads waiting for a job; guarded by mu
  bool Stopping = false;                   // guarded by mu
  std::size_t MaxRunning = 0;

  void Work() {
    BlockSigpipe();
    std::unique_lock lock(Mu);
    for (;;) {
      ++Idle;
      Cv.wait_for(lock, kIdleExit, [&] { return !Jobs.empty() || Stopping; });
      --Idle;
      if (Jobs.empty()) return;  // idle too long, or the pool is gone
      std::function<void()> job = std::move(Jobs.front());
      Jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Handlers do not throw; a job that does has ended, the thread goes on.
      }
      job = nullptr;  // its captures go before the count says the job is over
      lock.lock();
      --Running;
    }
  }
};

HandlerPool::HandlerPool(std::size_t max_running) : s_(std::make_shared<State>()) {
  s_->MaxRunning = max_running;
}

HandlerPool::~HandlerPool() {
  {
    std::lock_guard lock(s_->Mu);
    s_->Stopping = true;
  }
  s_->Cv.notify_all();
}

bool HandlerPool::TryRun(std::function<void()> job) {
  std::unique_lock lock(s_->Mu);
  if (s_->Running >= s_->MaxRunning) return false;
  s_->Jobs.push_back(std::move(job));
  ++s_->Running;
  if (s_->Jobs.size() <= s_->Idle) {
    lock.unlock();
    s_->Cv.notify_one();
    return true;
  }
  auto t = StartThread("tv-handler", [s = s_] { s->Work(); });
  if (!t) {
    s_->Jobs.pop_back();
    --s_->Running;
    return false;
  }
  t->detach();  // it holds its share of the state and ends by itself
  return true;
}

}  // namespace tarnvale::platform::http::detail
