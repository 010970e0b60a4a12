#pragma once
// The outbound HTTP(S) client layer over libcurl.
//
// A Driver owns one curl multi handle (its connection pool) and one thread that drives it.
// A Client is a set of connection settings (source address, firewall mark, pin, TLS server
// name, time-outs) over a driver; many clients may share one driver, so a whole measurement
// runs on one thread whatever the number of pins it uses. Requests may come from any thread:
// each is handed to the driver's thread and the caller blocks until it has ended. Every
// request runs under a Context; when the context ends the request stops within milliseconds,
// whatever phase it is in (connect, TLS, waiting for the answer, body in either direction).
//
// Redirects are followed by this layer itself (not by curl), so every hop keeps the client's
// pin, source address and firewall mark.
//
//   auto driver = fetch::Driver::New();
//   fetch::ClientOptions o;  o.Timeout = 5s;
//   auto client = fetch::Client::New(driver, o);
//   auto req = fetch::NewRequest("GET", "https://example.test/x");
//   auto res = client->Do(ctx, *req, [&](const fetch::ResponseHead& h, std::span<const char> b) {
//     body.append(b.data(), b.size());
//     return fetch::Flow::kContinue;
//   });

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/netif/addr/addr.hpp"

namespace tarnvale::platform::fetch {

// The pool of a driver, fixed when it is made.
struct DriverOptions {
  // Idle connections kept (in all).
  int MaxIdleConnections = 100;
  // Whether concurrent requests to one host may share one HTTP/2 connection. When false each
  // concurrent request gets its own connection (HTTP/2 is still negotiated), as parallel
  // throughput flows need.
  bool Multiplex = true;
};

// One curl multi handle and the thread that drives it, shared by the clients made on it.
class Driver {
 public:
  // Never fails: a driver that cannot run (no multi handle, no thread) fails every request.
  static std::shared_ptr<Driver> New(DriverOptions options = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const DriverOptions& Options() const { return options_; }

 private:
  friend class Client;
  struct Loop;
  explicit Driver(DriverOptions options);
  DriverOptions options_;
  std::unique_ptr<Loop> loop_;
};

using DriverPtr = std::shared_ptr<Driver>;

// How a client's connections are made. Connections of one address family only: `Family` 4
// (the default) or 6; a host, pin or source address of the other family cannot be reached.
struct ClientOptions {
  int Family = 4;
  // Source address of every connection (port chosen by the system); none: the system picks.
  std::optional<netif::Addr> LocalAddress;
  // Firewall mark (SO_MARK) set on every socket before it connects; a failure to set it fails
  // the connection attempt. None: no mark is set.
  std::optional<std::uint32_t> Mark;
  // When not empty: the TLS server name (SNI and certificate check) of every https request,
  // whatever host the request names. The request's Host header keeps the URL's authority.
  std::string ServerName;
  // When both this and server_name are set: connections for a URL whose host equals
  // server_name byte for byte go to this address (same port) instead of where the name
  // resolves. IPv6 text without brackets.
  std::string PinAddress;
  // For each request as a whole (redirects and body included); zero means none.
  std::chrono::milliseconds Timeout{0};
  // TCP connect time-out; curl also counts the TLS handshake into it.
  std::chrono::milliseconds ConnectTimeout{10000};
  std::chrono::seconds KeepAlive{30};
  // How long an idle connection may wait for reuse.
  std::chrono::seconds IdleTimeout{90};
  int MaxRedirects = 10;
  // Offer HTTP/2 by ALPN on TLS connections (HTTP/1.1 otherwise).
  bool HTTP2 = true;
};

// Counters the kernel keeps for one TCP connection (TCP_INFO).
struct TCPCounters {
  std::int64_t SegsOut = 0;  // data segments sent, retransmissions included
  std::int64_t Retrans = 0;  // segments sent again

  TCPCounters& operator+=(const TCPCounters& o) {
    SegsOut += o.SegsOut;
    Retrans += o.Retrans;
    return *this;
  }
};

struct Header {
  std::string Name;
  std::string Value;
};

// Fills `buf` with request body bytes and returns how many; 0 means the end of the body.
// Called on the driver's thread while the request is being sent.
using BodySource = std::function<Result<std::size_t>(std::span<char> buf)>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  std::vector<Header> Headers;
  // Empty: no body. Otherwise pulled while sending; the length is announced only when
  // content_length is set (chunked transfer coding on HTTP/1.1 otherwise).
  BodySource Body;
  std::optional<std::int64_t> ContentLength;
  // Size of the receive buffer, the largest piece handed to a BodySink at once (0: curl's
  // default of 16 KiB). Larger pieces cost fewer calls on fast transfers.
  std::size_t ReceiveBuffer = 0;
  // Size of the send buffer, the largest piece a BodySource is asked for at once (0: curl's
  // default of 64 KiB; curl takes up to 2 MiB). Larger pieces cost fewer calls on fast uploads.
  std::size_t SendBuffer = 0;
  // When set, the request runs on connections of its own (opened for it, closed when it ends,
  // never pooled), whatever else its client or driver runs: parallel flows that must not take
  // turns on one connection, however soon one of them ends.
  bool OwnConnection = false;
  // When set, the request runs on connections of its own (as OwnConnection), and the counters
  // of each are added here as it closes, before Do returns. Only the sending side sees its
  // retransmissions: meant for requests that carry a body.
  fetch::TCPCounters* TCPCounters = nullptr;

  // Replaces every header named `name` (case-insensitive) with one.
  void SetHeader(std::string_view name, std::string_view value);
  // The first value, or "" when absent; HasHeader tells the two apart.
  std::string_view GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Checks the method and URL (absolute http or https URL with a host). Fails with kParse.
Result<Request> NewRequest(std::string_view method, std::string_view url);

struct ResponseHead {
  int Status = 0;
  // 10, 11 or 20.
  int HTTPVersion = 0;
  // Fields of the final response in arrival order. When this layer asked for gzip and
  // decoded it, Content-Encoding and Content-Length are left out (they describe the coded
  // body, not the bytes handed out).
  std::vector<Header> Headers;
  // The URL that answered (the last one after redirects).
  std::string URL;

  std::string_view GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

enum class Flow { kContinue, kStop };

// Receives the response body piece by piece, on the driver's thread: it must not block for
// long (other requests of the client wait meanwhile). Returning kStop ends the transfer; the
// request then counts as finished, not failed.
using BodySink = std::function<Flow(const ResponseHead& head, std::span<const char> chunk)>;

struct Response : ResponseHead {
  // Set when the transfer failed after the head had arrived (reset, time-out, ended
  // context...). The chunks already handed to the sink stay delivered.
  std::optional<Error> BodyError;
  // True when the sink returned kStop.
  bool Stopped = false;
  // Body bytes handed to the sink (decoded).
  std::int64_t BodyBytes = 0;
};

// Connection settings over a driver. The driver pools the connections of the source address
// and mark of the first client made on it; a client that dials otherwise (another source or
// mark) runs each request on connections of its own, so no request ever travels on a
// connection opened with another client's source or mark. Pins and server names need no such
// care: they are part of what curl matches a pooled connection by.
class Client {
 public:
  // Never fails: a problem with the options shows as a failed request.
  static std::unique_ptr<Client> New(DriverPtr driver, ClientOptions options);
  // A client on a driver of its own.
  static std::unique_ptr<Client> New(ClientOptions options, DriverOptions driver = {});
  // Ends what Start sent and is still running, and returns once each has called back.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` and streams the answer into `sink` (which may be empty to discard it). Blocks
  // until the transfer has ended. Fails when no final answer head arrived: bad URL, connect or
  // TLS failure, time-out, ended context (kCancelled / kDeadline), too many redirects.
  // Thread-safe; `req` and `sink` need only live for the call.
  Result<Response> Do(const Ctx& ctx, const Request& req, const BodySink& sink = {});

  // What Start hands back, once, on the driver's thread; it must not block.
  using DoneFn = std::function<void(Result<Response>)>;
  // Sends `req` without waiting for it: the driver's thread runs it beside its other requests
  // and calls `done` with what Do would return, so many requests in flight cost no thread
  // each. A redirect is not followed: its answer is the result. `done` runs before the
  // client's destructor returns, and at once on the calling thread when the request cannot
  // be started.
  void Start(const Ctx& ctx, Request req, DoneFn done, BodySink sink = {});

  const ClientOptions& Options() const { return options_; }
  const fetch::Driver& Driver() const { return *driver_; }

  // Connections this client has opened so far (for tests and benchmarks).
  std::int64_t ConnectionsOpened() const;

 private:
  Client(DriverPtr driver, ClientOptions options);
  DriverPtr driver_;
  ClientOptions options_;
  bool own_connections_ = false;  // dials unlike the driver's first client
  std::atomic<std::int64_t> connections_{0};
  // What Start sent that has not called back yet, by request: the destructor ends and awaits it.
  std::mutex started_mu_;
  std::condition_variable started_cv_;
  std::map<std::uint64_t, Ctx> started_;  // guarded by started_mu_
};

// A client has one owner; those who only use it take a Client&.
using ClientPtr = std::unique_ptr<Client>;

// Reads the whole body into a string (no size limit when limit is 0; kLimit past it).
Result<std::pair<Response, std::string>> Fetch(const Ctx& ctx, Client& client, const Request& req,
                                               std::size_t limit = 0);

}  // namespace tarnvale::platform::fetch
