// The event loops, the acceptor and the bound on open connections.
//
// One io_context per loop thread (no locks inside Asio, no strands); the acceptor runs on the
// first loop and deals new connections to the loops in turn. At the connection cap it stops
// accepting: the kernel keeps new connections in the listen backlog. Once one waits there, the
// connection idle the longest between requests is closed to make room.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <thread>

#include "platform/http/engine.hpp"
#include "platform/thread.hpp"

namespace tarnvale::platform::http::detail {

namespace {

using TCP = net::ip::tcp;

// Failures of accept that say the listener itself is unusable. Everything else (no file
// descriptors, no memory, a connection reset before it was accepted, network errors the kernel
// hands over from the new connection) passes.
bool listenerBroken(int e) { return e == EBADF || e == EINVAL || e == ENOTSOCK || e == EFAULT; }

void tuneConn(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Keep-alive probes find peers that vanished without a FIN (a router's clients sleep).
  int idle = 15;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// Between requests a connection waits this long; without an idle time-out, as long as for a
// request.
Clock::duration idleTimeout(const ServerOptions& o) {
  return o.IdleTimeout.count() > 0 ? o.IdleTimeout : o.ReadTimeout;
}

// The cores this process may run on: a service pinned to two cores of a router (systemd's
// CPUAffinity=, taskset) gets two loops, not one per core the machine has.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

// The loop whose thread this is; null on every other thread.
thread_local Loop* current_loop = nullptr;

// Lines kept past this are written at once rather than at the end of the turn.
constexpr std::size_t kLogBatchLimit = 64 * 1024;

unsigned loopCount(unsigned wanted) {
  if (wanted > 0) return wanted;
  return std::clamp(usableCores(), 1u, 4u);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loop

Loop::Loop(Clock::duration idle_timeout) : idle_timeout_(idle_timeout) {
  head_.prev_ = &head_;
  head_.next_ = &head_;
}

Loop::~Loop() { flushLog(); }

void Loop::DeferLogLine(int fd, std::string_view line) {
  if (fd != log_fd_ || log_.size() + line.size() > kLogBatchLimit) flushLog();
  log_fd_ = fd;
  log_ += line;
  // Queued behind what the loop has ready now, so it runs once they have been served; a line
  // is never held past that turn.
  if (!log_flush_queued_) {
    log_flush_queued_ = true;
    net::post(Ioc, [this] {
      log_flush_queued_ = false;
      flushLog();
    });
  }
}

void Loop::flushLog() {
  if (log_.empty()) return;
  // A line that cannot be logged must not stop the service: a failed write is dropped.
  (void)file::WriteAll(log_fd_, log_);
  log_.clear();
  if (log_.capacity() > kLogBatchLimit) std::string().swap(log_);
}

bool DeferLogLine(int fd, std::string_view line) {
  if (current_loop == nullptr) return false;
  current_loop->DeferLogLine(fd, line);
  return true;
}

void Loop::LinkIdle(IdleConn& c) {
  if (c.linked_) return;
  c.since_ = Clock::now();
  c.prev_ = head_.prev_;
  c.next_ = &head_;
  head_.prev_->next_ = &c;
  head_.prev_ = &c;
  c.linked_ = true;
  if (c.prev_ == &head_) publishOldest();
  if (!sweep_armed_) armSweep();
}

void Loop::UnlinkIdle(IdleConn& c) {
  if (!c.linked_) return;
  const bool was_oldest = c.prev_ == &head_;
  c.prev_->next_ = c.next_;
  c.next_->prev_ = c.prev_;
  c.prev_ = c.next_ = nullptr;
  c.linked_ = false;
  if (was_oldest) publishOldest();
}

bool Loop::EvictOldest() {
  if (head_.next_ == &head_) return false;
  IdleConn* c = head_.next_;
  UnlinkIdle(*c);
  c->Evict();
  return true;
}

void Loop::EvictAll() {
  while (EvictOldest()) {
  }
  sweep_timer_.cancel();
}

// Waits until the connection idle the longest has been idle for the time-out. The timer stays
// armed while connections come and go (a request moves its connection to the end of the list);
// it is set again only when it fires.
void Loop::armSweep() {
  if (head_.next_ == &head_) return;
  sweep_armed_ = true;
  sweep_timer_.expires_at(head_.next_->since_ + idle_timeout_);
  sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
    sweep_armed_ = false;
    if (!ec) sweep();
  });
}

void Loop::sweep() {
  const auto now = Clock::now();
  while (head_.next_ != &head_ && head_.next_->since_ + idle_timeout_ <= now) EvictOldest();
  armSweep();
}

void Loop::publishOldest() {
  OldestIdle.store(head_.next_ == &head_ ? kNone : head_.next_->since_.time_since_epoch().count(),
                   std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Engine

Engine::Engine(http::Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)), pool_(options_.MaxHandlers) {
  const unsigned n = loopCount(options_.LoopThreads);
  for (unsigned i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>(idleTimeout(options_)));
}

Result<void> Engine::Serve(file::UniqueFd listen_fd, const std::string& bound) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || serving_) {
      return Fail(Errc::kNetwork, "accept tcp " + bound + ": use of closed network connection");
    }
    serving_ = true;
  }
  bound_ = bound;
  Loop& first = *loops_[0];
  boost::system::error_code ec;
  acceptor_.emplace(first.Ioc);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listen_fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  acceptor_->assign(ss.ss_family == AF_INET6 ? TCP::v6() : TCP::v4(), listen_fd.Get(), ec);
  if (ec) return Fail(Errc::kNetwork, "accept tcp " + bound + ": " + ec.message());
  listen_fd.Release();  // the acceptor's now
  acceptor_->non_blocking(true, ec);
  if (auto started = startLoops(); !started) {
    acceptor_->close(ec);
    return started;
  }
  // Weak, as everything queued from outside the loop: a Close that came first may have ended
  // the loop already, and a call it never runs must not keep the engine alive.
  onLoop(first, [](Engine& e) { e.accept(); });

  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return served_.has_value(); });
  return *served_;
}

Result<void> Engine::startLoops() {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    Loop* loop = loops_[i].get();
    loop->Work.emplace(loop->Ioc.get_executor());
    auto t = StartThread("tv-http", [self = shared_from_this(), loop] {
      BlockSigpipe();
      current_loop = loop;
      for (;;) {
        try {
          loop->Ioc.run();
          return;  // no work left: Serve has ended and every connection with it
        } catch (...) {
          // Out of memory in a completion handler: that connection is lost, the loop goes on.
        }
      }
    });
    if (!t) {
      // Nothing was accepted yet: the loops already running have no work and end.
      for (std::size_t j = 0; j <= i; ++j) {
        net::post(loops_[j]->Ioc, [l = loops_[j].get()] { l->Work.reset(); });
      }
      return std::unexpected(t.error());
    }
    t->detach();  // it holds a share of the engine and ends with its loop's work
  }
  return {};
}

void Engine::Close() {
  bool serving;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    serving = serving_;
  }
  if (!serving) return;
  onLoop(*loops_[0], [](Engine& e) {
    e.finish(Fail(Errc::kNetwork, "accept tcp " + e.bound_ + ": use of closed network connection"));
  });
}

void Engine::accept() {
  if (!acceptor_ || !acceptor_->is_open()) return;
  Loop& target = *loops_[next_loop_];
  next_loop_ = (next_loop_ + 1) % loops_.size();
  acceptor_->async_accept(target.Ioc, [self = shared_from_this(), &target](
                                          const boost::system::error_code& ec, TCP::socket sock) {
    if (!ec) {
      const auto accepted = Clock::now();
      tuneConn(sock.native_handle());
      self->open_.fetch_add(1, std::memory_order_relaxed);
      net::post(target.Ioc, [self, &target, accepted, s = std::move(sock)]() mutable {
        StartConn(self, target, std::move(s), accepted);
      });
    }
    self->onAccept(ec);
  });
}

void Engine::onAccept(const boost::system::error_code& ec) {
  if (!acceptor_ || !acceptor_->is_open()) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    const int e = ec.value();
    if (ec.category() == boost::system::system_category() && listenerBroken(e)) {
      finish(Fail(Errc::kNetwork, "accept tcp " + bound_ + ": " + ec.message()));
      return;
    }
    if (e == ECONNABORTED || e == EINTR) {
      accept();
      return;
    }
    // Out of descriptors or memory: wait for connections to end rather than spin.
    backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
    if (!backoff_timer_) backoff_timer_.emplace(loops_[0]->Ioc);
    backoff_timer_->expires_after(backoff_);
    backoff_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& e2) {
      if (!e2) self->accept();
    });
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  if (open_.load(std::memory_order_relaxed) >= options_.MaxConnections) {
    pauseAtCap();
    return;
  }
  accept();
}

void Engine::pauseAtCap() {
  paused_.store(true);
  // A connection that ended between the count and the flag would not have woken us.
  if (open_.load() < options_.MaxConnections) {
    resume();
    return;
  }
  if (!waiting_backlog_) {
    waiting_backlog_ = true;
    acceptor_->async_wait(TCP::acceptor::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                            self->waiting_backlog_ = false;
                            if (!ec) self->onBacklog();
                          });
  }
}

// A connection waits in the backlog while we are at the cap: make room if someone is idle.
void Engine::onBacklog() {
  if (!paused_.load() || !acceptor_ || !acceptor_->is_open()) return;
  if (open_.load() < options_.MaxConnections) {
    resume();
    return;
  }
  Loop* pick = nullptr;
  std::int64_t oldest = Loop::kNone;
  for (auto& l : loops_) {
    const auto t = l->OldestIdle.load(std::memory_order_relaxed);
    if (t < oldest) {
      oldest = t;
      pick = l.get();
    }
  }
  if (pick == nullptr) {
    want_idle_.store(true);
    return;  // ConnIdle or ConnClosed brings us back
  }
  onLoop(*pick, [pick](Engine& e) {
    // It may have become busy meanwhile; then look again.
    if (!pick->EvictOldest()) e.onLoop(*e.loops_[0], [](Engine& e2) { e2.onBacklog(); });
  });
}

void Engine::resume() {
  if (!paused_.exchange(false)) return;
  want_idle_.store(false);
  if (waiting_backlog_) {
    boost::system::error_code ec;
    acceptor_->cancel(ec);  // the wait completes as aborted; accepting starts anew below
  }
  accept();
}

bool Engine::TakeBodyBytes(std::uint64_t n) {
  const std::uint64_t before = held_bodies_.fetch_add(n, std::memory_order_relaxed);
  if (before + n <= options_.MaxHeldBodies) return true;
  held_bodies_.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

void Engine::ConnClosed() {
  const std::size_t left = open_.fetch_sub(1) - 1;
  if (left < options_.MaxConnections && paused_.load()) {
    onLoop(*loops_[0], [](Engine& e) {
      if (e.acceptor_ && e.acceptor_->is_open() && e.open_.load() < e.options_.MaxConnections) {
        e.resume();
      }
    });
  }
}

void Engine::ConnIdle() {
  // Every request of every loop passes here: a plain read keeps the flag's cache line shared
  // between the loops' cores, where an exchange each time would pull it back and forth.
  if (want_idle_.load(std::memory_order_relaxed) && want_idle_.exchange(false)) {
    onLoop(*loops_[0], [](Engine& e) { e.onBacklog(); });
  }
}

void Engine::finish(Result<void> r) {
  stopped_.store(true);
  if (acceptor_ && acceptor_->is_open()) {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
  if (backoff_timer_) backoff_timer_->cancel();
  // Loops end once their connections have; idle ones are closed now.
  for (auto& l : loops_) {
    net::post(l->Ioc, [loop = l.get()] {
      loop->EvictAll();
      loop->Work.reset();
    });
  }
  {
    std::lock_guard lock(mu_);
    if (served_) return;
    served_ = std::move(r);
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<Engine> MakeEngine(Handler handler, ServerOptions options) {
  return std::make_shared<Engine>(std::move(handler), std::move(options));
}

Result<void> Serve(Engine& engine, file::UniqueFd listen_fd, const std::string& bound) {
  return engine.Serve(std::move(listen_fd), bound);
}

void Close(Engine& engine) { engine.Close(); }

}  // namespace tarnvale::platform::http::detail
