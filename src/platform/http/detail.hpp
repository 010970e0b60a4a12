#pragma once
// Internals of the HTTP server layer shared by its translation units. Not for handlers.

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/http/http.hpp"

namespace tarnvale::platform::http::detail {

// "host:port" of a socket address, an IPv6 host in brackets (with "%zone" when scoped).
std::string SockaddrText(const sockaddr* sa, socklen_t len);

// The parts of a request target: the decoded path and the raw query (without "?").
struct Target {
  std::string Path;
  std::string RawQuery;
};
// Splits and decodes an origin-form ("/p?q"), absolute-form ("http://h/p?q") or "*" target;
// nullopt when the path holds a bad percent escape or the form is unknown.
std::optional<Target> ParseTarget(std::string_view target);

// The first value of `key` in a raw query, decoded ("+" is a space). Pairs with bad escapes
// or a ";" are skipped, the others still count.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key);

// A decoded path escaped for a Location header.
std::string EscapePath(std::string_view path);

// On an event-loop thread: keeps `line` to be written to `fd` once the loop has served what
// it has ready, in one write(2) with the other lines logged meanwhile (a loop serving many
// connections makes one system call for their lines instead of one each), and returns true.
// On any other thread: does nothing and returns false; the caller writes the line itself.
bool DeferLogLine(int fd, std::string_view line);

// Blocks SIGPIPE on the calling thread. sendfile has no MSG_NOSIGNAL: a peer that reset would
// otherwise end the process; with the signal blocked it stays pending and does nothing.
void BlockSigpipe();

// Threads that run handlers: started on demand up to a bound, ended after a while without work.
// Thread-safe.
class HandlerPool {
 public:
  explicit HandlerPool(std::size_t max_running);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `job` on a pool thread. False, and `job` is dropped unrun, when `max_running` jobs
  // run already or no thread can be started.
  bool TryRun(std::function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The event loops, the acceptor and the bounds of one Server (engine.cpp). Lives as long as any
// loop thread, connection or handler still uses it.
class Engine;

std::shared_ptr<Engine> MakeEngine(Handler handler, ServerOptions options);
// Accepts on `listen_fd` until Close or a broken listener; returns then.
Result<void> Serve(Engine& engine, file::UniqueFd listen_fd, const std::string& bound);
// Ends Serve, closes connections idle between requests. Thread-safe, also before Serve.
void Close(Engine& engine);

}  // namespace tarnvale::platform::http::detail
