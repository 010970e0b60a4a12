#pragma once
// A plain-HTTP/1.1 server on a loopback address for client tests: one thread per connection,
// Beast parses each request head, and the test's handler answers with raw bytes, so it can
// also misbehave (stall, cut the body, reset).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarnvale::testing {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

struct SeenRequest {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Peer;   // source address of the connection
  std::string Local;  // address the connection reached
  int Connection = 0;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : Headers)
      if (beast::iequals(k, name)) return v;
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : Headers)
      if (beast::iequals(k, name)) return true;
    return false;
  }
};

class TestServer;

// One request as the handler sees it.
class Exchange {
 public:
  const SeenRequest& Request() const { return seen_; }
  // Reads the rest of the request body (chunked or not).
  std::string ReadBody() {
    beast::error_code ec;
    while (!parser_.is_done() && !ec) bhttp::read(sock_, buf_, parser_, ec);
    return parser_.get().body();
  }
  // Reads body bytes until at least `n` have arrived (or the body or connection ends) and
  // returns how many did; they are not kept.
  std::size_t DrainBody(std::size_t n) {
    std::size_t got = 0;
    beast::error_code ec;
    while (!parser_.is_done() && got < n && !ec) {
      bhttp::read_some(sock_, buf_, parser_, ec);
      got += parser_.get().body().size();
      parser_.get().body().clear();
    }
    return got;
  }
  bool Write(std::string_view raw) {
    beast::error_code ec;
    net::write(sock_, net::buffer(raw.data(), raw.size()), ec);
    return !ec;
  }
  // An answer with a body of `body` and the given status.
  bool Reply(int status, std::string_view body, std::string_view extra_headers = "") {
    return Write("HTTP/1.1 " + std::to_string(status) +
                 " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                 std::string(extra_headers) + "\r\n" + std::string(body));
  }
  // Ends the connection with a reset instead of a close.
  void Reset() {
    linger l{1, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closed_ = true;
  }
  void Close() { closed_ = true; }
  // Blocks until the server is stopped (a stalled peer).
  void Stall();

 private:
  friend class TestServer;
  Exchange(TestServer& s, net::ip::tcp::socket& sock, beast::flat_buffer& buf,
           bhttp::request_parser<bhttp::string_body>& p, SeenRequest seen)
      : server_(s), sock_(sock), buf_(buf), parser_(p), seen_(std::move(seen)) {}
  TestServer& server_;
  net::ip::tcp::socket& sock_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::string_body>& parser_;
  SeenRequest seen_;
  bool closed_ = false;
};

class TestServer {
 public:
  using Handler = std::function<void(Exchange&)>;

  explicit TestServer(Handler handler, std::string address = "127.0.0.1", int port = 0)
      : handler_(std::move(handler)), address_(std::move(address)) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    listen(lfd_, 64);
    socklen_t len = sizeof sa;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() { Stop(); }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& t : conns_) t.join();
    close(lfd_);
  }

  int Port() const { return port_; }
  std::string URL(std::string_view path = "/") const {
    return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
  }
  int Connections() const { return accepted_.load(); }
  std::vector<SeenRequest> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  friend class Exchange;

  void acceptLoop() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
      }
      pollfd p{lfd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(lfd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      sockaddr_in self{};
      len = sizeof self;
      getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
      char ip[INET_ADDRSTRLEN] = {}, here[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      inet_ntop(AF_INET, &self.sin_addr, here, sizeof here);
      int id = ++accepted_;
      std::lock_guard lk(mu_);
      fds_.push_back(fd);
      conns_.emplace_back(
          [this, fd, id, p = std::string(ip), l = std::string(here)] { serve(fd, id, p, l); });
    }
  }

  void serve(int fd, int id, const std::string& peer, const std::string& local) {
    net::io_context ioc;
    net::ip::tcp::socket sock(ioc);
    sock.assign(net::ip::tcp::v4(), fd);
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      bhttp::read_header(sock, buf, parser, ec);
      if (ec) break;
      SeenRequest seen;
      seen.Method = std::string(parser.get().method_string());
      seen.Target = std::string(parser.get().target());
      for (const auto& f : parser.get())
        seen.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      seen.Peer = peer;
      seen.Local = local;
      seen.Connection = id;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(seen);
      }
      Exchange ex(*this, sock, buf, parser, seen);
      handler_(ex);
      if (ex.closed_) break;
    }
    // Leave fds_ before closing, so Stop() never shuts down a reused descriptor.
    std::lock_guard lk(mu_);
    std::erase(fds_, fd);
    beast::error_code ec;
    sock.close(ec);
  }

  Handler handler_;
  std::string address_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> conns_;  // touched by the accept thread, joined after it ends
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<SeenRequest> seen_;
};

inline void Exchange::Stall() {
  std::unique_lock lk(server_.mu_);
  server_.cv_.wait(lk, [&] { return server_.stopping_; });
  closed_ = true;
}

// A listening socket whose accept queue is full, so the next handshake to it hangs.
class FullListener {
 public:
  FullListener() {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(lfd_, 0);
    socklen_t len = sizeof sa;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Fill the queue: these complete their handshakes and are never accepted.
    for (int i = 0; i < 4; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullListener() {
    for (int fd : fillers_) close(fd);
    close(lfd_);
  }
  int Port() const { return port_; }

 private:
  int lfd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace tarnvale::testing
