#pragma once
// The outbound HTTP(S) client layer over libcurl.
//
// A Client owns its settings, one curl multi handle (its connection pool) and one thread that
// drives it. Requests may come from any thread: each is handed to the client's thread and the
// caller blocks until it has ended. Every request runs under a Context; when the context ends
// the request stops within milliseconds, whatever phase it is in (connect, TLS, waiting for the
// answer, body in either direction).
//
// Redirects are followed by this layer itself (not by curl), so every hop keeps the client's
// pin, source address and firewall mark.
//
//   fetch::ClientOptions o;  o.timeout = 5s;
//   auto client = fetch::Client::New(o);
//   auto req = fetch::NewRequest("GET", "https://example.test/x");
//   auto res = client->Do(ctx, *req, [&](const fetch::ResponseHead& h, std::span<const char> b) {
//     body.append(b.data(), b.size());
//     return fetch::Flow::kContinue;
//   });

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace tarnvale::platform::fetch {

using IPv4 = std::array<std::uint8_t, 4>;

struct ClientOptions {
  // Source address of every connection (port chosen by the system); none: the system picks.
  std::optional<IPv4> LocalAddress;
  // Firewall mark (SO_MARK) set on every socket before it connects; a failure to set it fails
  // the connection attempt. None: no mark is set.
  std::optional<std::uint32_t> Mark;
  // When not empty: the TLS server name (SNI and certificate check) of every https request,
  // whatever host the request names. The request's Host header keeps the URL's authority.
  std::string ServerName;
  // When both this and server_name are set: connections for a URL whose host equals
  // server_name byte for byte go to this address (same port) instead of where the name
  // resolves. An address with a colon (IPv6) cannot be reached: connections are IPv4 only.
  std::string PinAddress;
  // For each request as a whole (redirects and body included); zero means none.
  std::chrono::milliseconds Timeout{0};
  // TCP connect time-out; curl also counts the TLS handshake into it.
  std::chrono::milliseconds ConnectTimeout{10000};
  std::chrono::seconds KeepAlive{30};
  // Idle connections kept (in all) and how long an idle one may wait for reuse.
  int MaxIdleConnections = 100;
  std::chrono::seconds IdleTimeout{90};
  // Whether concurrent requests to one host may share one HTTP/2 connection. When false each
  // concurrent request gets its own connection (HTTP/2 is still negotiated), as parallel
  // throughput flows need.
  bool Multiplex = true;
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
// Called on the client's thread while the request is being sent.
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
  // When set, the request runs on connections of its own (opened for it, closed when it ends,
  // never pooled), and the counters of each are added here as it closes, before Do returns.
  // Only the sending side sees its retransmissions: meant for requests that carry a body.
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

// Receives the response body piece by piece, on the client's thread: it must not block for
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

class Client {
 public:
  // Never fails: a problem with the options shows as a failed request.
  static std::shared_ptr<Client> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` and streams the answer into `sink` (which may be empty to discard it). Blocks
  // until the transfer has ended. Fails when no final answer head arrived: bad URL, connect or
  // TLS failure, time-out, ended context (kCancelled / kDeadline), too many redirects.
  // Thread-safe; `req` and `sink` need only live for the call.
  Result<Response> Do(const Ctx& ctx, const Request& req, const BodySink& sink = {});

  // What Start hands back, once, on the client's thread; it must not block.
  using DoneFn = std::function<void(Result<Response>)>;
  // Sends `req` without waiting for it: the client's thread runs it beside its other requests
  // and calls `done` with what Do would return, so many requests in flight cost no thread
  // each. A redirect is not followed: its answer is the result. `done` runs before the
  // client's destructor returns, and at once on the calling thread when the request cannot
  // be started.
  void Start(const Ctx& ctx, Request req, DoneFn done, BodySink sink = {});

  const ClientOptions& Options() const { return options_; }

  // Connections this client has opened so far (for tests and benchmarks).
  std::int64_t ConnectionsOpened() const;

 private:
  struct Driver;
  explicit Client(ClientOptions options);
  ClientOptions options_;
  std::unique_ptr<Driver> driver_;
};

using ClientPtr = std::shared_ptr<Client>;

// Reads the whole body into a string (no size limit when limit is 0; kLimit past it).
Result<std::pair<Response, std::string>> Fetch(const Ctx& ctx, Client& client, const Request& req,
                                               std::size_t limit = 0);

}  // namespace tarnvale::platform::fetch
