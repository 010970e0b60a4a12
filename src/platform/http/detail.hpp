#pragma once
// Internals of the HTTP server layer shared by its translation units. Not for handlers.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/http/http.hpp"

namespace tarnvale::platform::http::detail {

// What every connection thread shares with the listener; kept alive by the threads.
struct ConnConfig {
  Handler handler;
  ServerOptions options;
};

// Serves one accepted connection (fd non-blocking, owned from here on) until it ends, then
// closes the fd. Runs on the connection's own thread; never throws.
void ServeConn(int fd, Clock::time_point accepted, std::shared_ptr<const ConnConfig> config);

// "host:port" of a socket address, an IPv6 host in brackets (with "%zone" when scoped).
std::string SockaddrText(const sockaddr* sa, socklen_t len);

// The parts of a request target: the decoded path and the raw query (without "?").
struct Target {
  std::string path;
  std::string raw_query;
};
// Splits and decodes an origin-form ("/p?q"), absolute-form ("http://h/p?q") or "*" target;
// nullopt when the path holds a bad percent escape or the form is unknown.
std::optional<Target> ParseTarget(std::string_view target);

// The first value of `key` in a raw query, decoded ("+" is a space). Pairs with bad escapes
// or a ";" are skipped, the others still count.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key);

// A decoded path escaped for a Location header.
std::string EscapePath(std::string_view path);

// Watches a connection for the client hanging up (EPOLLRDHUP) on one process-wide thread and
// cancels a context when it does. One watch per request; Stop() must run before the fd closes.
class HangupWatch {
 public:
  HangupWatch() = default;
  ~HangupWatch() { Stop(); }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Starts watching `fd`; a hang-up cancels `ctx`. Ignored if already watching or when the
  // watcher cannot be set up (the context then ends only with the handler).
  void Start(int fd, const Ctx& ctx);
  // Stops watching; idempotent. After it returns no new cancel is triggered for this watch
  // (one already under way may still finish, which is harmless: the context is ending anyway).
  void Stop();

 private:
  int fd_ = -1;
  std::uint64_t id_ = 0;
};

}  // namespace tarnvale::platform::http::detail
