/*
 * Resolves a host name to addresses of one family on the calling thread, by driving a private
 * c-ares channel with a poll loop. Lookup turns the resolver configuration into channel settings,
 * starts the query, then polls the channel's sockets together with an eventfd that the context's
 * end writes to. The C callbacks report back through one Pending record, which holds the socket
 * mark going in and the status and addresses coming out. The loop runs until the answer callback
 * sets Done, the context ends, or polling cannot go on; only then is the outcome turned into a
 * result or an error text.
 */
#include "platform/dns/dns.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/dns/dns_internal.hpp"
#include "platform/file/file.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::platform::dns {

using internal::Limits;

namespace {

constexpr const char* kSystemResolvConf = "/etc/resolv.conf";

using AresChannel = std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(&ares_destroy)>;

// Everything the C callbacks touch; it outlives the channel (declared before it), because
// ares_destroy still runs pending callbacks.
struct Pending {
  int Family = AF_INET;
  std::uint32_t Mark = 0;
  int MarkErrno = 0;  // why the last socket could not be marked
  // Set by the answer callback on failure as well as success; Status means nothing until then.
  bool Done = false;
  int Status = ARES_SUCCESS;
  std::vector<netif::Addr> Addrs;
};

// c-ares drops a socket when this returns non-zero, so a query never leaves unmarked when a mark
// was asked for. The errno is kept aside because the status c-ares reports later does not carry
// it.
int onSocketConfigure(ares_socket_t fd, int /*type*/, void* data) {
  auto* l = static_cast<Pending*>(data);
  if (l->Mark == 0) return ARES_SUCCESS;
  const std::uint32_t mark = l->Mark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    l->MarkErrno = errno;
    return -1;
  }
  return ARES_SUCCESS;
}

void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* l = static_cast<Pending*>(arg);
  // Takes ownership before the early return below, so the list is freed on every path.
  std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> owned(res, &ares_freeaddrinfo);
  l->Done = true;
  l->Status = status;
  if (status != ARES_SUCCESS || res == nullptr) return;
  for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
    // The family check also guards the casts below: past it, a node that is not AF_INET can only
    // be AF_INET6.
    if (n->ai_family != l->Family || n->ai_addr == nullptr) continue;
    netif::Addr ip;
    if (n->ai_family == AF_INET) {
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, 4);
      ip = netif::Addr::V4(b);
    } else {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, 16);
      ip = netif::Addr::V6(b);
    }
    // A linear search keeps the first occurrence in answer order, which a sort or a set would
    // lose.
    if (std::find(l->Addrs.begin(), l->Addrs.end(), ip) == l->Addrs.end()) l->Addrs.push_back(ip);
  }
}

// Lookups may run on several threads at once, so the process-wide setup goes through call_once.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// glibc's option words, applied in order so that a later one wins.
void applyOptionWords(std::string_view words, Limits& limits) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto value_of = [](std::string_view word, std::string_view prefix) -> std::optional<int> {
    if (!word.starts_with(prefix)) return std::nullopt;
    // Digits, '-' allowed and '+' not, up to the first other byte; beyond int, none.
    return text::ParseInt<int>(word.substr(prefix.size()), {.Plus = false, .TrailingText = true});
  };
  std::size_t i = 0;
  while (i < words.size()) {
    while (i < words.size() && is_blank(words[i])) ++i;
    std::size_t j = i;
    while (j < words.size() && !is_blank(words[j])) ++j;
    // Empty after trailing blanks; it then matches no option and the loop ends.
    const auto word = words.substr(i, j - i);
    i = j;
    if (auto n = value_of(word, "timeout:")) {
      // The clamp keeps the value usable: "timeout:90" gives 30 s, while "timeout:0" and
      // "timeout:-5" give 1 s. A word without a number, such as "timeout:x", leaves the earlier
      // setting alone.
      limits.Timeout = std::chrono::seconds(std::clamp(*n, 1, 30));
    } else if (auto a = value_of(word, "attempts:")) {
      limits.Attempts = std::clamp(*a, 1, 5);
    } else if (word == "use-vc") {
      limits.UseTCP = true;
    }
  }
}

std::string lookupError(std::string_view host, const Pending& l) {
  std::string msg = "lookup " + std::string(host) + ": ";
  // Checked before the status, which would only show a general failure and hide the real cause.
  if (l.MarkErrno != 0) {
    return msg + "setsockopt SO_MARK: " + std::strerror(l.MarkErrno);
  }
  switch (l.Status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return msg + "no such host";
    case ARES_ETIMEOUT:
      return msg + "i/o timeout";
    default:
      return msg + ares_strerror(l.Status);
  }
}

}  // namespace

namespace internal {

Limits ParseLimits(std::string_view text, std::string_view env) {
  Limits limits;
  std::size_t start = 0;
  // The last line moves start to size + 1, which ends the loop whether or not the text ends in a
  // newline. For "a\nb" (size 3) start goes 0, 2, 4.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    start = end + 1;
    // The keyword must begin the line and be followed by a blank, so "optionsx" or an indented
    // line is skipped.
    if (line.starts_with("options") && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
      applyOptionWords(line.substr(7), limits);
    }
  }
  // Applied last, so the environment wins: "attempts:4" in the file and "attempts:3" here give 3.
  applyOptionWords(env, limits);
  return limits;
}

}  // namespace internal

Result<std::vector<netif::Addr>> Lookup(const Ctx& ctx, std::string_view host, int family,
                                        const Options& options) {
  if (ctx->Done()) return std::unexpected(ctx->Err());
  if (family != 4 && family != 6) {
    return Fail(Errc::kNetwork, "lookup " + std::string(host) + ": unknown address family");
  }
  initLibrary();

  const std::string conf_path = options.ResolvConf.empty() ? kSystemResolvConf : options.ResolvConf;
  const char* env = std::getenv("RES_OPTIONS");
  // A configuration that cannot be read has no options: the defaults apply.
  const Limits limits = internal::ParseLimits(
      file::ReadRegular(conf_path).value_or(std::nullopt).value_or(""), env ? env : "");

  // Declared before the channel, hence destroyed after it: destroying the channel can still run
  // the answer callback, which writes here.
  Pending lookup;
  lookup.Family = family == 6 ? AF_INET6 : AF_INET;
  lookup.Mark = options.Dialer.Mark;

  // c-ares 1.18 reads neither `timeout:` nor `attempts:`, so both are passed in here.
  ares_options opts{};
  // c-ares reads only the option fields whose bit is in the mask, so each field set below needs
  // its bit as well.
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  // In milliseconds, as ARES_OPT_TIMEOUTMS expects: the default passes 5000.
  opts.timeout = static_cast<int>(limits.Timeout.count());
  opts.tries = limits.Attempts;
  if (limits.UseTCP) {
    opts.flags = ARES_FLAG_USEVC;
    mask |= ARES_OPT_FLAGS;
  }
  // The c-ares field is a non-const char pointer, so it gets a writable copy.
  std::string conf_copy = conf_path;
  if (!options.ResolvConf.empty()) {
    opts.resolvconf_path = conf_copy.data();
    mask |= ARES_OPT_RESOLVCONF;
  }
  ares_channel raw = nullptr;
  if (int rc = ares_init_options(&raw, &opts, mask); rc != ARES_SUCCESS) {
    if (raw) ares_destroy(raw);
    return Fail(Errc::kNetwork, "lookup " + std::string(host) + ": " + ares_strerror(rc));
  }
  AresChannel channel(raw, &ares_destroy);

  if (const auto& local = options.Dialer.Local) {
    // An IPv4-mapped IPv6 address becomes plain IPv4 here, so it binds the IPv4 sockets.
    const netif::Addr a = local->Unmap();
    if (a.Is4()) {
      std::uint32_t net;
      std::memcpy(&net, a.Bytes(), 4);
      // This call takes host byte order, unlike the IPv6 one, which takes the raw bytes.
      ares_set_local_ip4(channel.get(), ntohl(net));
    } else {
      ares_set_local_ip6(channel.get(), a.Bytes());
    }
  }
  // Runs after the bind and before connect: the only place a mark still applies.
  ares_set_socket_configure_callback(channel.get(), &onSocketConfigure, &lookup);

  // Non-blocking, because the write happens in a context callback, which must not block.
  file::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    return Fail(Errc::kNetwork,
                "lookup " + std::string(host) + ": eventfd: " + std::strerror(errno));
  }
  const int wake_fd = wake.Get();
  // Declared after the eventfd, so it unregisters before the eventfd closes.
  const OnDoneRegistration wake_on_done = ctx->OnDone([wake_fd] {
    // An eventfd takes 8-byte writes and stays readable until read, so a context that ends before
    // poll starts, or had already ended at registration, still wakes it.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  });

  ares_addrinfo_hints hints{};
  hints.ai_family = lookup.Family;
  // Without NOSORT, c-ares opens an unbound, unmarked socket to sort the answers.
  hints.ai_flags = ARES_AI_NOSORT;
  const std::string name(host);
  // The answer callback may run inside this call, for instance for a name in the hosts file; the
  // loop below is then skipped.
  ares_getaddrinfo(channel.get(), name.c_str(), nullptr, &hints, &onAddrInfo, &lookup);

  bool cancelled = false;
  while (!lookup.Done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Asked anew each round, since processing can open and close sockets, such as on a retry or a
    // move to TCP.
    const int bits = ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev == 0) continue;
      fds.push_back(pollfd{socks[i], ev, 0});
    }
    // Kept last: the checks below find it with back(), and the processing loop stops one short of
    // it.
    fds.push_back(pollfd{wake_fd, POLLIN, 0});

    timeval tv{};
    const timeval* next = ares_timeout(channel.get(), nullptr, &tv);
    // With no timer and no socket, poll could only wait for the context to end, perhaps forever.
    if (next == nullptr && fds.size() == 1) break;  // nothing pending, yet no answer
    int wait_ms = -1;
    if (next != nullptr) {
      // Rounded up: 1 s and 200 us wait 1001 ms. Rounding down would wake before the timer is due
      // and spin on zero-length polls.
      wait_ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    }
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      // Starting over recomputes the time left, so signals do not stretch a try.
      if (errno == EINTR) continue;
      break;
    }
    if (fds.back().revents != 0 || ctx->Done()) {
      cancelled = true;
      ares_cancel(channel.get());  // runs the callback with ARES_ECANCELLED
      break;
    }
    if (n == 0) {
      // No socket is ready, so this only lets c-ares handle expired tries: it sends again or gives
      // up through the callback.
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      const short re = fds[i].revents;
      if (re == 0) continue;
      // An error or hang-up counts as both readable and writable, so c-ares touches the socket and
      // learns of the failure.
      const bool readable = (re & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (re & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(channel.get(), readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }

  // An answer that succeeded just as the context ended is still returned; a failure at that moment
  // is reported as the context's error.
  if (cancelled || (ctx->Done() && lookup.Status != ARES_SUCCESS)) {
    return std::unexpected(ctx->Err());
  }
  if (!lookup.Done) {
    return Fail(Errc::kNetwork, "lookup " + name + ": resolver stopped without an answer");
  }
  if (lookup.Status != ARES_SUCCESS) return Fail(Errc::kNetwork, lookupError(name, lookup));
  if (lookup.Addrs.empty()) {
    // A successful reply can hold no address of the wanted family; it then reads as "no such
    // host".
    lookup.Status = ARES_ENODATA;
    return Fail(Errc::kNetwork, lookupError(name, lookup));
  }
  return std::move(lookup.Addrs);
}

}  // namespace tarnvale::platform::dns
