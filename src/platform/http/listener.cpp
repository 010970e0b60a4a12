// The listening socket; accepting and serving happen on the event loops (engine.cpp).

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/http/detail.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::platform::http {

namespace {

// Error texts as the network layer's users expect them: "address already in use".
std::string errText(int e) {
  // The GNU form of strerror_r may return a fixed text and leave buf untouched, so the return
  // value is copied, never buf itself.
  char buf[256];
  std::string s = strerror_r(e, buf, sizeof buf);
  // Only a lone leading capital is lowered; a text that starts with two capitals, as an acronym
  // does, keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

struct ListenAddr {
  sockaddr_storage Ss{};
  socklen_t Len = 0;
  bool Wildcard = false;  // empty host: every address, IPv6 and IPv4 on one socket
};

// "host:port" or "[host]:port". An empty host means every address, an empty port any port.
Result<ListenAddr> resolve(const std::string& address) {
  const std::string prefix = "listen tcp: address " + address + ": ";
  const auto split = text::SplitHostPort(address);
  if (!split) return Fail(Errc::kNetwork, prefix + std::string(split.error()));
  const std::string host(split->Host);
  const std::string port(split->Port);

  std::uint16_t port_num = 0;
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail(Errc::kNetwork, "listen tcp: lookup tcp/" + port + ": unknown port");
    }
    const auto n = text::ParseInt<std::uint16_t>(port);
    if (port.size() > 5 || !n) return Fail(Errc::kNetwork, prefix + "invalid port");
    port_num = *n;
  }

  ListenAddr out;
  if (host.empty()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.Ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_any;
    sin6->sin6_port = htons(port_num);
    out.Len = sizeof(sockaddr_in6);
    out.Wildcard = true;
    return out;
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, &::freeaddrinfo);
  if (rc != 0 || res == nullptr) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return Fail(Errc::kNetwork, "listen tcp: lookup " + host + ": " + why);
  }
  // A name with both families listens on its IPv4 address, as most peers do.
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  std::memcpy(&out.Ss, pick->ai_addr, pick->ai_addrlen);
  out.Len = pick->ai_addrlen;
  if (out.Ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out.Ss)->sin_port = htons(port_num);
  } else {
    reinterpret_cast<sockaddr_in6*>(&out.Ss)->sin6_port = htons(port_num);
  }
  return out;
}

}  // namespace

namespace detail {

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN + 1] = {};
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      // A dual-stack listener's IPv4 peers are shown as the IPv4 address they are.
      ::inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(sin6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    // A link-local address is only meaningful with its interface; the number stands in when the
    // interface has no name.
    if (sin6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      host += '%';
      host += ::if_indextoname(sin6->sin6_scope_id, name) != nullptr
                  ? std::string(name)
                  : std::to_string(sin6->sin6_scope_id);
    }
    return "[" + host + "]:" + std::to_string(ntohs(sin6->sin6_port));
  }
  return "";
}

}  // namespace detail

// The engine is built from the members, as the parameters have been moved from by then. Members
// are initialised in declaration order, so handler_ and options_ must be declared before engine_.
Server::Server(std::string address, Handler handler, ServerOptions options)
    : address_(std::move(address)),
      handler_(std::move(handler)),
      options_(std::move(options)),
      engine_(detail::MakeEngine(handler_, options_)) {}

Server::~Server() = default;

Result<void> Server::ListenAndServe() {
  if (auto r = Listen(); !r) return r;
  return Serve();
}

Result<void> Server::Listen() {
  if (listen_fd_.Valid()) return Fail(Errc::kIo, "listen tcp " + bound_ + ": already listening");
  auto addr = resolve(address_);
  if (!addr) return std::unexpected(addr.error());
  std::string shown = addr->Wildcard ? address_.substr(address_.rfind(':'))
                                     : detail::SockaddrText(
                                           reinterpret_cast<const sockaddr*>(&addr->Ss), addr->Len);
  auto fail = [&](const char* op, int e) {
    return Fail(Errc::kNetwork, "listen tcp " + shown + ": " + op + ": " + errText(e));
  };

  file::UniqueFd fd(::socket(addr->Ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid() && addr->Wildcard && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: all IPv4 addresses then.
    auto* sin = reinterpret_cast<sockaddr_in*>(&addr->Ss);
    std::uint16_t port = reinterpret_cast<sockaddr_in6*>(&addr->Ss)->sin6_port;
    addr->Ss = {};
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    sin->sin_port = port;
    addr->Len = sizeof(sockaddr_in);
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!fd.Valid()) return fail("socket", errno);
  int one = 1;
  int zero = 0;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr->Wildcard && addr->Ss.ss_family == AF_INET6) {
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr->Ss), addr->Len) != 0) {
    return fail("bind", errno);
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) return fail("listen", errno);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &len);
  // The engine's own descriptor of the socket (it closes it when accepting ends, while ours
  // stays valid until the Server goes) is made here, not in Serve: a process that runs out of
  // descriptors between the two still serves, and accepting backs off until some are free.
  file::UniqueFd engine_fd(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
  if (!engine_fd.Valid()) return fail("dup", errno);
  bound_ = detail::SockaddrText(reinterpret_cast<const sockaddr*>(&bound), len);
  listen_fd_ = std::move(fd);
  engine_fd_ = std::move(engine_fd);
  return {};
}

// Empty until Listen has succeeded.
std::string Server::Addr() const { return bound_; }

void Server::Close() { detail::Close(*engine_); }

Result<void> Server::Serve() {
  if (!listen_fd_.Valid()) return Fail(Errc::kIo, "http: Serve called before Listen");
  // A second Serve finds the engine served already and fails without using the descriptor.
  return detail::Serve(*engine_, std::move(engine_fd_), bound_);
}

}  // namespace tarnvale::platform::http
