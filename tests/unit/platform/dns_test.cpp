/*
 * Checks the resolver's limits and its lookups using real sockets on loopback addresses. TempConf
 * writes a resolv.conf that points at a SilentServer or at an address with no listener, and Lookup
 * or LookupIPv4 reads it through Options. Because the server never answers, a lookup sent to it
 * can end early only through its context, and the tests tell that apart from a resolver timeout by
 * the error code and the time taken. Numeric hosts have to succeed without any server.
 */
#include "platform/dns/dns.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/dns/dns_internal.hpp"

namespace tarnvale::platform::dns {
namespace {

using namespace std::chrono_literals;

// The defaults are 5 s and 2 attempts. Values are clamped, the timeout to 1 to 30 s and the
// attempts to 1 to 5, so "timeout:99 attempts:9" gives 30000 ms and 5. A value that is no number
// leaves the default, the last setting wins, and the environment is applied after the file, option
// by option: "timeout:4" replaces the 2 s but keeps the 3 attempts.
TEST(DNSParseLimits, FollowsGlibcOptions) {
  struct Case {
    const char* Conf;
    const char* Env;
    int TimeoutMs;
    int Attempts;
    bool TCP;
  } const cases[] = {
      {"", "", 5000, 2, false},
      {"nameserver 10.0.0.1\n", "", 5000, 2, false},
      {"options timeout:2 attempts:3\n", "", 2000, 3, false},
      {"options\ttimeout:1\noptions attempts:4 use-vc\n", "", 1000, 4, true},
      {"options timeout:99 attempts:9\n", "", 30000, 5, false},
      {"options timeout:0 attempts:0\n", "", 1000, 1, false},
      {"options timeout:x attempts:\n", "", 5000, 2, false},
      {"optionstimeout:1\n# options timeout:3\n", "", 5000, 2, false},
      {"options timeout:2\noptions timeout:3\n", "", 3000, 2, false},
      {"options timeout:2 attempts:3\n", "timeout:4", 4000, 3, false},
      {"", "use-vc attempts:1", 5000, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Conf) + " | " + c.Env);
    const internal::Limits l = internal::ParseLimits(c.Conf, c.Env);
    EXPECT_EQ(l.Timeout, std::chrono::milliseconds(c.TimeoutMs));
    EXPECT_EQ(l.Attempts, c.Attempts);
    EXPECT_EQ(l.UseTCP, c.TCP);
  }
}

// A name server that records where the first query came from and never answers, over UDP or
// TCP. resolv.conf cannot name a port, so each server takes port 53 on a loopback address of
// its own (127.53.P.N; needs root, as the whole suite does).
class SilentServer {
 public:
  explicit SilentServer(int type) : type_(type) {
    static std::atomic<int> next{0};
    // Both varying parts of the address lie in 1 to 250. Process 1234, for example, gives 1234 %
    // 250 + 1 = 235, so its first server takes 127.53.235.1.
    const int n = next++ % 250 + 1;
    address_ = "127.53." + std::to_string(::getpid() % 250 + 1) + "." + std::to_string(n);
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address_;
    if (type == SOCK_STREAM) ::listen(fd_, 8);
    // Started last, once the socket is bound, because run() polls fd_ from its first step.
    thread_ = std::thread([this] { run(); });
  }
  ~SilentServer() {
    // The loop looks at this flag at least every 20 ms, when its poll times out, so the join is
    // short. The sockets are closed only after the join, so the thread never polls a closed
    // descriptor.
    stop_ = true;
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  const std::string& Address() const { return address_; }
  // Where the first query came from, waiting up to `wait` for one; "" when none came.
  std::string Peer(std::chrono::milliseconds wait = 1s) {
    for (auto end = Clock::now() + wait; !seen_ && Clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
    }
    // The string is read only once seen_ is set; until then the server thread may still be writing
    // it.
    return seen_ ? peer_ : std::string();
  }

 private:
  // Takes in each query without replying. A UDP query shows its sender through recvfrom, a TCP one
  // already through accept, so nothing needs to be read from the connection.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      char buf[512];
      if (type_ == SOCK_DGRAM) {
        if (::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
          continue;
      } else {
        int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (conn_ >= 0) ::close(conn_);
        // Closing the connection would tell the client that the server is gone and end its wait
        // early. Only the newest one is held; the destructor closes it.
        conn_ = c;  // kept open and silent
      }
      if (!seen_) {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        peer_ = text;
        // Set after peer_ is complete, since Peer() on the test's thread takes this flag as leave
        // to read the string. Later queries do not touch it again.
        seen_ = true;
      }
    }
  }
  int type_;
  int fd_ = -1;
  int conn_ = -1;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> seen_{false};
  std::string peer_;
  std::thread thread_;
};

class TempConf {
 public:
  explicit TempConf(const std::string& text) {
    char tmpl[] = "/tmp/dns_test_XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path_ = tmpl;
    // The stream is a temporary, so the text is flushed and the file closed by the end of this
    // statement, before a lookup can open it.
    std::ofstream(path_) << text;
  }
  ~TempConf() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string confFor(const std::string& server, const std::string& options) {
  return "nameserver " + server + "\noptions " + options + "\n";
}

// The source address applies to both transports, and the lookup ends with its context.
TEST(DNSLookup, BindsSourceAndEndsWithContext) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "udp" : "tcp");
    SilentServer server(type);
    TempConf conf(
        confFor(server.Address(), type == SOCK_STREAM ? "timeout:5 use-vc" : "timeout:5"));
    Options opts;
    opts.ResolvConf = conf.Path();
    opts.Dialer.Local = netif::ParseAddr("127.0.0.5");
    opts.Dialer.Mark = 0;

    auto ctx = Context::WithTimeout(Context::Background(), 300ms);
    const auto start = Clock::now();
    auto r = LookupIPv4(ctx, "silent.test", opts);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Code, Errc::kDeadline);
    // Well before the configured 5 s try: the context, not the resolver, ended it.
    EXPECT_LT(took, 3s);
    EXPECT_EQ(server.Peer(), "127.0.0.5");
  }
}

TEST(DNSLookup, CancelWakesTheLoop) {
  SilentServer server(SOCK_DGRAM);
  TempConf conf(confFor(server.Address(), "timeout:5"));
  Options opts;
  opts.ResolvConf = conf.Path();
  // This context has no deadline, so only the cancel can end the lookup before the 5 s try runs
  // out.
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    // Waits for the query to arrive, so that the cancel meets a lookup already waiting for its
    // answer and not one that has yet to start.
    server.Peer();  // the query is out
    ctx->Cancel();
  });
  const auto start = Clock::now();
  auto r = LookupIPv4(ctx, "silent.test", opts);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code, Errc::kCancelled);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(DNSLookup, FailsWithoutContactWhenContextAlreadyEnded) {
  SilentServer server(SOCK_DGRAM);
  TempConf conf(confFor(server.Address(), ""));
  Options opts;
  opts.ResolvConf = conf.Path();
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto r = LookupIPv4(ctx, "silent.test", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code, Errc::kCancelled);
  // Silence can only be shown by waiting; 100 ms replaces the default second because no query is
  // expected.
  EXPECT_EQ(server.Peer(100ms), "");
}

// The third part of a SilentServer address starts at 1, so none of them can occupy 127.53.0.250.
// The single 1 s try keeps the test short even if the refusal goes unnoticed.
TEST(DNSLookup, RefusedServerFailsAsNetworkError) {
  // Nothing listens on port 53 of this address.
  TempConf conf(confFor("127.53.0.250", "timeout:1 attempts:1"));
  Options opts;
  opts.ResolvConf = conf.Path();
  auto r = LookupIPv4(Context::Background(), "nowhere.test", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code, Errc::kNetwork);
  EXPECT_TRUE(r.error().Message.starts_with("lookup nowhere.test: ")) << r.error().Message;
}

TEST(DNSLookup, NumericHostNeedsNoServer) {
  // The listed server does not exist, so a success here proves that the address was taken from the
  // host text itself.
  TempConf conf("nameserver 127.53.0.250\n");
  Options opts;
  opts.ResolvConf = conf.Path();
  auto r = LookupIPv4(Context::Background(), "192.0.2.44", opts);
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].String(), "192.0.2.44");
}

// One family is asked: a literal of the other family is no answer, and AAAA answers come as
// IPv6 text.
TEST(DNSLookup, AsksOneFamilyOnly) {
  TempConf conf("nameserver 127.53.0.250\noptions timeout:1 attempts:1\n");
  Options opts;
  opts.ResolvConf = conf.Path();
  struct Case {
    std::string Host;
    int Family;
    std::string Want;  // "" = fails
  } cases[] = {
      {"2001:db8::44", 6, "2001:db8::44"},
      {"2001:DB8:0::44", 6, "2001:db8::44"},
      {"192.0.2.44", 6, ""},
      {"2001:db8::44", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Host + " family " + std::to_string(c.Family));
    auto r = Lookup(Context::Background(), c.Host, c.Family, opts);
    if (c.Want.empty()) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].String(), c.Want);
  }
}

}  // namespace
}  // namespace tarnvale::platform::dns
