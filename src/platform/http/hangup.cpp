// Hang-up detection for request contexts: one epoll thread for the whole process.
//
// A handler that neither reads nor writes (a long WAN test between events, a slow lookup) would
// otherwise learn of a departed client only at its next write. The kernel reports the peer's
// FIN or RST as EPOLLRDHUP/EPOLLHUP on the socket at once. Registrations are keyed by a number
// rather than a pointer, so an event that races with Stop() finds nothing and does no harm.

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/http/detail.hpp"
#include "platform/thread.hpp"

namespace tarnvale::platform::http::detail {

namespace {

class Watcher {
 public:
  // Null when epoll or the thread cannot be had; callers then go without hang-up detection.
  static Watcher* Get() {
    // Never destroyed: connection threads may still use it while the process exits.
    static Watcher* const instance = [] {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      if (ep < 0) return static_cast<Watcher*>(nullptr);
      auto* w = new Watcher(ep);
      auto t = StartThread("tarnvale-hangup", [w] { w->run(); });
      // Without its thread the epoll fd stays open; the watcher is simply not used.
      if (!t) return static_cast<Watcher*>(nullptr);
      t->detach();
      return w;
    }();
    return instance;
  }

  std::uint64_t Add(int fd, const Ctx& ctx) {
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      watched_.emplace(id, ctx);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lock(mu_);
      watched_.erase(id);
      return 0;
    }
    return id;
  }

  void Remove(int fd, std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      watched_.erase(id);
    }
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  explicit Watcher(int ep) : ep_(ep) {}

  void run() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(ep_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        std::weak_ptr<Context> target;
        {
          std::lock_guard lock(mu_);
          auto it = watched_.find(events[i].data.u64);
          if (it == watched_.end()) continue;
          target = it->second;
        }
        // Cancel outside the lock: done callbacks run here and may take their own locks.
        if (auto ctx = target.lock()) ctx->Cancel();
      }
    }
  }

  const int ep_;
  std::mutex mu_;
  std::uint64_t next_id_ = 1;                                          // guarded by mu_
  std::unordered_map<std::uint64_t, std::weak_ptr<Context>> watched_;  // guarded by mu_
};

}  // namespace

void HangupWatch::Start(int fd, const Ctx& ctx) {
  if (id_ != 0) return;
  Watcher* w = Watcher::Get();
  if (w == nullptr) return;
  id_ = w->Add(fd, ctx);
  if (id_ != 0) fd_ = fd;
}

void HangupWatch::Stop() {
  if (id_ == 0) return;
  Watcher::Get()->Remove(fd_, id_);
  id_ = 0;
  fd_ = -1;
}

}  // namespace tarnvale::platform::http::detail
