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
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;  // guarded by mu
  std::size_t running = 0;                 // jobs handed over and not finished; guarded by mu
  std::size_t idle = 0;                    // threads waiting for a job; guarded by mu
  bool stopping = false;                   // guarded by mu
  std::size_t max_running = 0;

  void work() {
    BlockSigpipe();
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      cv.wait_for(lock, kIdleExit, [&] { return !jobs.empty() || stopping; });
      --idle;
      if (jobs.empty()) return;  // idle too long, or the pool is gone
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Handlers do not throw; a job that does has ended, the thread goes on.
      }
      job = nullptr;  // its captures go before the count says the job is over
      lock.lock();
      --running;
    }
  }
};

HandlerPool::HandlerPool(std::size_t max_running) : s_(std::make_shared<State>()) {
  s_->max_running = max_running;
}

HandlerPool::~HandlerPool() {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->cv.notify_all();
}

bool HandlerPool::TryRun(std::function<void()> job) {
  std::unique_lock lock(s_->mu);
  if (s_->running >= s_->max_running) return false;
  s_->jobs.push_back(std::move(job));
  ++s_->running;
  if (s_->jobs.size() <= s_->idle) {
    lock.unlock();
    s_->cv.notify_one();
    return true;
  }
  auto t = StartThread("tv-handler", [s = s_] { s->work(); });
  if (!t) {
    s_->jobs.pop_back();
    --s_->running;
    return false;
  }
  t->detach();  // it holds its share of the state and ends by itself
  return true;
}

}  // namespace tarnvale::platform::http::detail
