#pragma once
// The HTTP/1.1 server layer (over Boost.Beast): the types handlers see.
//
// Connections live on a few event-loop threads (Asio); waiting for a request holds no thread.
// A complete request runs its handler on a bounded pool of threads, where the handler's reads
// and writes block as on any socket; handlers marked as never blocking may run on the loop
// itself. Requests of one connection are handled one after another. Handlers get a Request and
// a ResponseWriter and must not throw.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/file/file.hpp"

namespace tarnvale::platform::http {

// Header fields with case-insensitive names, kept in insertion order.
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  // Room for `n` fields and `bytes` of names and values, so that a request's fields are
  // stored without regrowing.
  void Reserve(std::size_t n, std::size_t bytes);
  // Replaces every field named `name` with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::size_t Size() const { return fields_.size(); }
  Field operator[](std::size_t i) const;
  // In order; the views live as long as the Headers is not changed.
  std::vector<Field> Fields() const;

 private:
  // Names and values sit in one buffer, each field costing 16 bytes beside its text: a request
  // head of the largest size made of the smallest fields holds thousands of them.
  struct Entry {
    std::uint32_t At;  // name, then value, in text_
    std::uint32_t NameLen;
    std::uint32_t ValueLen;
  };
  std::string_view name(const Entry& e) const { return {text_.data() + e.At, e.NameLen}; }
  std::string_view value(const Entry& e) const {
    return {text_.data() + e.At + e.NameLen, e.ValueLen};
  }
  Entry append(std::string_view name, std::string_view value);

  std::string text_;
  std::vector<Entry> fields_;
};

class Request {
 public:
  virtual ~Request() = default;
  virtual const std::string& Method() const = 0;
  // The decoded URL path, without the query string.
  virtual const std::string& Path() const = 0;
  // The request target exactly as sent.
  virtual const std::string& Target() const = 0;
  // The first value of query parameter `key`, decoded; nullopt when absent.
  virtual std::optional<std::string> Query(std::string_view key) const = 0;
  virtual const Headers& Header() const = 0;
  // "host:port" of the peer, an IPv6 host in brackets.
  virtual const std::string& RemoteAddr() const = 0;
  // "host:port" of our end of the connection.
  virtual const std::string& LocalAddr() const = 0;
  // Ends when the handler returns or the client hangs up. Call it on the handler's thread:
  // the first call starts watching for the hang-up.
  virtual const Ctx& Context() const = 0;
  // Reads up to buf.size() bytes of the body; 0 at its end.
  virtual Result<std::size_t> ReadBody(std::span<char> buf) = 0;
  // Reads the whole body when it has at most `limit` bytes; fails with Errc::kLimit otherwise.
  Result<std::string> ReadAll(std::size_t limit);
  // For a route whose body the server counts and drops (BodyRule::Mode::kCount): the body bytes
  // it counted, at most the rule's limit plus one, so that more shows as more. nullopt for
  // other routes; ReadBody then reads the body as usual.
  virtual std::optional<std::uint64_t> CountedBody() const { return std::nullopt; }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after the header was sent have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line with the header fields; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (sending a 200 header first if none was sent). False once the
  // connection has failed; every later write fails too.
  virtual bool Write(std::string_view data) = 0;
  // Pushes everything written so far to the client. False once the connection has failed.
  virtual bool Flush() = 0;
  // Whether Flush reaches the client (false for writers that buffer the whole reply).
  virtual bool CanFlush() const { return true; }
  // Writes `data` as Write does. The same bytes must also be the file `fd` from `offset` on,
  // and stay unchanged (a sealed memfd): a writer over a socket then lets the kernel send them
  // from the file's pages (sendfile) instead of copying them from `data`. Writers that cannot,
  // and kernels that refuse, write `data`.
  virtual bool WriteFromFile(std::string_view data, int fd, std::uint64_t offset) {
    (void)fd;
    (void)offset;
    return Write(data);
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error reply: status, text/plain; charset=utf-8, nosniff, `message` + "\n".
void WriteError(ResponseWriter& w, int status, std::string_view message);
// A JSON reply: Content-Type application/json (unless already set), body + "\n".
void WriteJSON(ResponseWriter& w, int status, std::string_view encoded);
// A redirect to `location` (an absolute path, possibly with "?query") with `status` (301, 302,
// 307, 308). GET and HEAD get a small HTML body unless a Content-Type was set.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// Whether a handler may wait: on the network, on a lock held long, on a long timer. Handlers
// that never do may run on the event loop, which spares a hand-over to the pool.
enum class Blocking { kMay, kNever };

// How the server reads a route's request body. A body that waits on a slow client then costs
// no thread: the event loop reads it before the handler is dispatched.
struct BodyRule {
  enum class Mode {
    kBuffer,   // read whole into memory first; over Limit is answered 413 (a declared length at
               // once, before any 100 Continue); ReadBody hands out the held bytes
    kCount,    // read and dropped, counted up to Limit plus one byte (Request::CountedBody)
    kHandler,  // read by the handler on its thread, as it asks (ReadBody waits for bytes)
  };
  Mode How = Mode::kBuffer;
  std::uint64_t Limit = 1 << 20;
};

// Exact-path routes plus a catch-all; request paths that are not clean (".", "..", "//")
// are redirected to their clean form before matching.
class Router {
 public:
  void Handle(std::string path, Handler h, Blocking blocking = Blocking::kMay, BodyRule body = {});
  void HandleFallback(Handler h, Blocking blocking = Blocking::kMay);
  void Serve(ResponseWriter& w, Request& r) const;
  // Whether the handler that Serve picks for `path` never blocks (redirects and the built-in
  // 404 never do).
  bool NeverBlocks(std::string_view path) const;
  // How the body of a request for `path` is read: its route's rule, else the default one.
  BodyRule BodyOf(std::string_view path) const;

 private:
  struct Route {
    std::string Path;
    http::Handler Handler;
    http::Blocking Blocking;
    BodyRule Body;
  };
  std::vector<Route> routes_;
  Handler fallback_;
  Blocking fallback_blocking_ = Blocking::kNever;
};

// The clean form of a URL path: rooted, no "." or ".." segments, no doubled slashes, a
// trailing slash kept.
std::string CleanPath(std::string_view path);

// Wraps `next` so that one line "[METHOD] PATH REMOTE DURATION\n" goes to `out` (one write)
// when the handler returns. Control bytes of the path are written as %XX.
Handler WithAccessLog(Handler next, std::FILE* out);

struct ServerOptions {
  std::chrono::milliseconds ReadTimeout{130'000};   // whole request, from the start of reading
  std::chrono::milliseconds WriteTimeout{130'000};  // whole response, from the end of the headers
  std::chrono::milliseconds IdleTimeout{120'000};   // between requests on a kept-alive connection
  // Request line plus header fields; more is answered 431. 64 KiB is above what any browser
  // sends and what common servers accept, and keeps a head's cost within a few MiB.
  std::size_t HeaderLimit = 64 * 1024;
  // Open connections at most. At the cap the connection idle the longest between requests is
  // closed to admit a new one; with none idle, new connections wait in the listen backlog.
  std::size_t MaxConnections = 4096;
  // Handlers running on the pool at most; a request beyond gets 503 {"error":"server busy"}.
  std::size_t MaxHandlers = 256;
  // Request body bytes the loops hold at once (BodyRule kBuffer), all connections together: a
  // body that would pass it gets 503 {"error":"server busy"}, as a handler beyond MaxHandlers.
  // As much as the bound on handlers let handlers reading 1 MiB bodies hold before.
  std::size_t MaxHeldBodies = 256 << 20;
  // Event-loop threads; 0: one per core, at most four.
  unsigned LoopThreads = 0;
  // Whether the handler of a request (one without a body) never blocks, so that it may run on
  // the event loop; unset: every handler runs on the pool.
  std::function<bool(const Request&)> NeverBlocks;
  // How a request's body is read (by the loop before the handler runs, or by the handler);
  // unset: every handler reads its body itself.
  std::function<BodyRule(const Request&)> Body;
  // False: WriteFromFile copies as when the kernel refuses sendfile (for tests).
  bool Sendfile = true;
};

namespace detail {
class Engine;
}

// An HTTP/1.1 server on one TCP address. Its loop and handler threads keep a share of what
// they use, so connections in flight may outlive the Server object.
class Server {
 public:
  // `address` is "host:port": the host may be empty (all addresses), a name, an IPv4 address
  // or a bracketed IPv6 address; the port is a number in 0..65535.
  Server(std::string address, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen() then Serve(): opens a listening socket on the address and serves until accepting
  // fails; returns that failure. The error text is what follows "fatal: " on standard error,
  // e.g. "listen tcp 127.0.0.1:8765: bind: address already in use".
  Result<void> ListenAndServe();

  // Opens the listening socket only (SO_REUSEADDR on). Lets a caller bind port 0 and learn the
  // port from Addr() before serving.
  Result<void> Listen();
  // The bound "host:port" (IPv6 in brackets) once Listen succeeded; "" before.
  std::string Addr() const;
  // Accepts and serves connections until the listener fails. Transient accept failures
  // (out of file descriptors, aborted connections) back off and retry. Needs Listen() first.
  Result<void> Serve();
  // Makes a running Serve return and closes the connections idle between requests; requests
  // in flight carry on. Thread-safe.
  void Close();

 private:
  std::string address_;
  Handler handler_;
  ServerOptions options_;
  file::UniqueFd listen_fd_;
  file::UniqueFd engine_fd_;  // the same socket, handed to the engine by Serve
  std::string bound_;
  std::shared_ptr<detail::Engine> engine_;
};

}  // namespace tarnvale::platform::http
