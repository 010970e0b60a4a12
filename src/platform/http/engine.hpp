#pragma once
// The event loops of the server and what connections share through them (engine.cpp, conn_*.cpp).
// Includes Asio: keep it out of the handler-side translation units.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "platform/http/detail.hpp"

namespace tarnvale::platform::http::detail {

namespace net = boost::asio;

// A connection as the idle list sees it: linked while it waits for its next request.
class IdleConn {
 public:
  // Closes the connection (on its loop's thread; it is linked).
  virtual void Evict() = 0;

 protected:
  ~IdleConn() = default;

 private:
  friend class Loop;
  IdleConn* prev_ = nullptr;
  IdleConn* next_ = nullptr;
  bool linked_ = false;
  Clock::time_point since_{};
};

// One event loop: an io_context run by one thread, and its connections idle between requests,
// oldest first. Everything but `OldestIdle` belongs to the loop's thread.
//
// The idle time-out is the loop's: all its connections wait the same time, so the list's
// order is the order of their deadlines, and one timer serves them all. A wait per connection
// would cost a timer set and cancelled on every request.
class Loop {
 public:
  explicit Loop(Clock::duration idle_timeout);
  ~Loop();  // writes the lines still kept
  net::io_context Ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> Work;

  // Links `c` as idle from now; it is evicted once idle for the loop's idle time-out.
  void LinkIdle(IdleConn& c);
  void UnlinkIdle(IdleConn& c);
  // Evicts the connection idle the longest; false when none is.
  bool EvictOldest();
  // Evicts every idle connection and stops the idle timer (the loop may then run out of work).
  void EvictAll();
  // When the longest-idle connection went idle (steady clock ticks); kNone when none is idle.
  // Read by the acceptor's thread to pick the loop to evict from.
  static constexpr std::int64_t kNone = INT64_MAX;
  std::atomic<std::int64_t> OldestIdle{kNone};

  // Adds a line of the access log to this turn's (DeferLogLine).
  void DeferLogLine(int fd, std::string_view line);

 private:
  struct Head final : IdleConn {
    void Evict() override {}
  };
  void publishOldest();
  void armSweep();
  void sweep();
  Head head_;  // sentinel of the circular list
  const Clock::duration idle_timeout_;
  net::steady_timer sweep_timer_{Ioc};  // declared after Ioc: destroyed before it
  bool sweep_armed_ = false;
  void flushLog();
  std::string log_;  // lines for log_fd_ not yet written
  int log_fd_ = -1;
  bool log_flush_queued_ = false;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(http::Handler handler, ServerOptions options);

  Result<void> Serve(file::UniqueFd listen_fd, const std::string& bound);
  void Close();

  const http::Handler& Handler() const { return handler_; }
  const ServerOptions& Options() const { return options_; }
  HandlerPool& Pool() { return pool_; }

  // A connection ended (any thread): the acceptor may go on if it waits at the cap.
  void ConnClosed();
  // A connection went idle (its loop's thread): a new one waiting at the cap may take its place.
  void ConnIdle();
  // Takes `n` bytes of the bound on held request bodies; false (nothing taken) when they would
  // pass it. Any thread.
  bool TakeBodyBytes(std::uint64_t n);
  void GiveBodyBytes(std::uint64_t n) { held_bodies_.fetch_sub(n, std::memory_order_relaxed); }
  // Serve has ended: connections finish what they have and keep nothing alive.
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  // Runs `fn` on `loop` if the engine still lives then. The queued call holds no share of it:
  // a loop that has ended never runs what is queued, which must not keep the engine alive.
  template <class Fn>
  void onLoop(Loop& loop, Fn fn) {
    net::post(loop.Ioc, [weak = weak_from_this(), fn = std::move(fn)] {
      if (auto self = weak.lock()) fn(*self);
    });
  }
  Result<void> startLoops();
  void accept();
  void onAccept(const boost::system::error_code& ec);
  void pauseAtCap();
  void onBacklog();
  void resume();
  void finish(Result<void> r);

  const http::Handler handler_;
  const ServerOptions options_;
  HandlerPool pool_;
  std::vector<std::unique_ptr<Loop>> loops_;

  // The acceptor's state: on loops_[0]'s thread.
  std::optional<net::ip::tcp::acceptor> acceptor_;
  std::optional<net::steady_timer> backoff_timer_;
  std::chrono::milliseconds backoff_{0};
  std::size_t next_loop_ = 0;
  std::string bound_;
  bool waiting_backlog_ = false;  // an async_wait on the listener is pending

  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> held_bodies_{0};
  std::atomic<bool> paused_{false};     // accepting stopped at the cap
  std::atomic<bool> want_idle_{false};  // at the cap with someone in the backlog, none idle
  std::atomic<bool> stopped_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                 // guarded by mu_
  bool serving_ = false;                // guarded by mu_
  std::optional<Result<void>> served_;  // guarded by mu_
};

// Serves an accepted connection on `loop` (called on the loop's thread).
void StartConn(std::shared_ptr<Engine> engine, Loop& loop, net::ip::tcp::socket sock,
               Clock::time_point accepted);

}  // namespace tarnvale::platform::http::detail
