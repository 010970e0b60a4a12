#pragma once
// The HTTP server's tests on the wire: WireClient, a raw-socket client that checks the bytes
// the server sends, and ServerThread, a Server on an ephemeral loopback port serving on a
// thread of the test.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"

namespace tarnvale::testing {

// One response as WireClient::Read parses it.
struct Response {
  int Status = 0;
  std::string Reason;
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string Body;
  bool Chunked = false;
  std::vector<std::string> Chunks;

  std::string Get(const std::string& lower_name) const {
    auto it = Headers.find(lower_name);
    return it == Headers.end() ? "" : it->second;
  }
  bool Has(const std::string& lower_name) const { return Headers.contains(lower_name); }
};

class WireClient {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // A client of "host:port" (an IPv6 host in brackets); `connect_now` false leaves the
  // connect to Connect().
  explicit WireClient(const std::string& addr, bool connect_now = true) {
    auto colon = addr.rfind(':');
    std::string host = addr.substr(0, colon);
    int port = std::stoi(addr.substr(colon + 1));
    if (host.front() == '[') {
      host = host.substr(1, host.size() - 2);
      auto* sa = reinterpret_cast<sockaddr_in6*>(&peer_);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr);
      peer_len_ = sizeof(sockaddr_in6);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&peer_);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &sa->sin_addr);
      peer_len_ = sizeof(sockaddr_in);
    }
    fd_ = socket(peer_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect_now) Connect();
  }
  void Connect() {
    bool ok = connect(fd_, reinterpret_cast<sockaddr*>(&peer_), peer_len_) == 0;
    EXPECT_TRUE(ok) << "connect: " << std::strerror(errno);
  }
  ~WireClient() { Close(); }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }

  std::string LocalAddr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
      return "[" + std::string(host) + "]:" + std::to_string(ntohs(s6->sin6_port));
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(s4->sin_port));
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response, checking its framing; `head` when it answers a HEAD request (no body
  // follows).
  Response Read(bool head = false) {
    Response r;
    std::string line;
    if (!readLine(line)) return r;
    // "HTTP/1.1 200 OK"
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) {
      ADD_FAILURE() << "bad status line: " << line;
      return r;
    }
    r.Status = std::stoi(line.substr(9, 3));
    r.Reason = line.size() > 13 ? line.substr(13) : "";
    for (;;) {
      if (!readLine(line)) return r;
      if (line.empty()) break;
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      EXPECT_FALSE(r.Headers.contains(name)) << "duplicate header " << name;
      r.Headers[name] = value;
    }
    if (head || r.Status < 200 || r.Status == 204 || r.Status == 304) return r;
    if (r.Get("transfer-encoding") == "chunked") {
      r.Chunked = true;
      for (;;) {
        if (!readLine(line)) return r;
        std::size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          readLine(line);  // end of the (empty) trailer
          EXPECT_EQ(line, "");
          return r;
        }
        std::string chunk;
        if (!ReadN(size + 2, chunk)) return r;
        EXPECT_EQ(chunk.substr(size), "\r\n");
        chunk.resize(size);
        r.Body += chunk;
        r.Chunks.push_back(chunk);
      }
    }
    if (r.Has("content-length")) {
      ReadN(std::stoul(r.Get("content-length")), r.Body);
      return r;
    }
    // Delimited by the close.
    while (fill()) {
    }
    r.Body = std::move(pending_);
    pending_.clear();
    return r;
  }

  // A response as its head and body, the body by its Content-Length (none after HEAD). Status
  // 0 when none is complete within `timeout`: for waits that are meant to time out.
  struct Reply {
    int Status = 0;
    std::string Head;
    std::string Body;
    bool Has(std::string_view line) const { return Head.find(line) != std::string::npos; }
  };
  Reply ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(5), bool head = false) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Reply r;
        r.Head = pending_.substr(0, end + 2);
        std::size_t len = 0;
        if (auto p = r.Head.find("Content-Length: "); p != std::string::npos && !head) {
          len = std::stoul(r.Head.substr(p + 16));
        }
        if (pending_.size() >= end + 4 + len) {
          r.Status = std::stoi(r.Head.substr(9, 3));
          r.Body = pending_.substr(end + 4, len);
          pending_.erase(0, end + 4 + len);
          return r;
        }
      }
      if (!fill(deadline)) return {};
    }
  }

  // True when the server closes the connection within `timeout` (bytes before it are kept).
  bool WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
  }

  // Everything up to the server's close (bytes already read included); "" when it stays open.
  std::string ReadToClose(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!WaitClosed(timeout)) return "";
    return std::exchange(pending_, {});
  }

  // Waits for `n` bytes to arrive and takes them.
  bool ReadN(std::size_t n, std::string& out) {
    while (pending_.size() < n) {
      if (!fill()) {
        ADD_FAILURE() << "connection ended after " << pending_.size() << " of " << n << " bytes";
        return false;
      }
    }
    out = pending_.substr(0, n);
    pending_.erase(0, n);
    return true;
  }

  const std::string& Pending() const { return pending_; }

  // Reads until `text` has arrived (it stays unconsumed).
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (pending_.find(text) == std::string::npos) {
      if (!fill(deadline)) return false;
    }
    return true;
  }

 private:
  bool readLine(std::string& line) {
    for (;;) {
      auto pos = pending_.find("\r\n");
      if (pos != std::string::npos) {
        line = pending_.substr(0, pos);
        pending_.erase(0, pos + 2);
        return true;
      }
      if (!fill()) {
        ADD_FAILURE() << "connection ended inside a line: " << pending_;
        return false;
      }
    }
  }

  // Reads more bytes; false at the end of the stream, on an error, or at the deadline (5 s
  // from now without one).
  bool fill() { return fill(SteadyClock::now() + std::chrono::seconds(5)); }
  bool fill(SteadyClock::time_point deadline) {
    if (eof_) return false;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      break;
    }
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
  std::string pending_;
};

// A Server on `address` (by default 127.0.0.1 and an ephemeral port), serving on a thread of
// the test until it goes.
class ServerThread {
 public:
  explicit ServerThread(platform::http::Handler h, platform::http::ServerOptions opt = {},
                        std::string address = "127.0.0.1:0")
      : server_(std::move(address), std::move(h), std::move(opt)) {
    auto r = server_.Listen();
    listening_ = r.has_value();
    EXPECT_TRUE(listening_) << r.error().Message;
    if (listening_) thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~ServerThread() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  std::string Addr() const { return server_.Addr(); }

 private:
  platform::http::Server server_;
  bool listening_ = false;
  std::thread thread_;
};

}  // namespace tarnvale::testing
