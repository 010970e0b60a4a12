// Raw bytes from a client, sent as they come on a fresh connection to a real server of the
// HTTP layer: request lines, header fields, sized and chunked bodies, trailers, pipelined
// requests. The server answers what it could read with well-formed status lines and closes
// when the client has finished; it never crashes, and never leaves the client waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/http.hpp"

namespace {

namespace http = tarnvale::platform::http;
using namespace std::chrono_literals;

// Reads the body as the JSON endpoints do (whole, bounded) or as the upload does (in small
// pieces), on the pool or on the loop, and answers what it read.
void handle(http::ResponseWriter& w, http::Request& r) {
  (void)r.Query("id");
  (void)r.Header().Get("Host");
  std::size_t n = 0;
  if (r.Path() == "/stream") {
    char buf[100];
    for (;;) {
      auto got = r.ReadBody(buf);
      if (!got || *got == 0) break;
      n += *got;
    }
  } else {
    auto body = r.ReadAll(4096);
    if (!body) return http::WriteError(w, 413, "too large");
    n = body->size();
  }
  w.Header().Set("Content-Type", "text/plain");
  w.Write(std::to_string(n));
}

http::ServerOptions options() {
  http::ServerOptions o;
  o.ReadTimeout = 2s;
  o.WriteTimeout = 2s;
  o.IdleTimeout = 2s;
  o.HeaderLimit = 8 * 1024;
  o.LoopThreads = 1;
  o.NeverBlocks = [](const http::Request& r) { return r.Path() == "/loop"; };
  return o;
}

// One server for the whole run; it is never torn down (the fuzzer exits without unwinding).
struct Running {
  Running() : server("127.0.0.1:0", handle, options()) {
    if (!server.Listen()) std::abort();
    const std::string bound = server.Addr();
    addr.sin_family = AF_INET;
    addr.sin_port =
        htons(static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::thread([this] { (void)server.Serve(); }).detach();
  }
  http::Server server;
  sockaddr_in addr{};
};

Running& running() {
  static Running* r = new Running();
  return *r;
}

// "HTTP/1.1 NNN " with a status the server may send.
bool statusLine(std::string_view reply) {
  if (reply.size() < 13 || !reply.starts_with("HTTP/1.1 ") || reply[12] != ' ') return false;
  for (int i = 9; i < 12; ++i) {
    if (reply[i] < '0' || reply[i] > '9') return false;
  }
  return reply[9] >= '1' && reply[9] <= '5';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Running& server = running();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server.addr), sizeof server.addr) != 0) {
    std::abort();
  }
  // The whole input, then the end of what the client sends.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early: a refusal
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Longer than every time-out of the server: it must have answered or closed by then.
    if (::poll(&p, 1, 10000) != 1) std::abort();
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed (or reset after a refusal)
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > (1u << 20)) std::abort();  // far more than any answer to 16 KiB
  }
  ::close(fd);
  if (!reply.empty() && !statusLine(reply)) std::abort();
  return 0;
}
