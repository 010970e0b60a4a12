#include "platform/netif/netif.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>

#include "platform/file/file.hpp"
#include "platform/netif/netif_internal.hpp"
#include "platform/text/text.hpp"
#include "platform/thread.hpp"

namespace tarnvale::platform::netif {
namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsFree>;

// Leading one bits of a netmask, or nullopt when the mask is not contiguous.
std::optional<int> maskBits(const std::uint8_t* m, int len) {
  int bits = 0;
  int i = 0;
  for (; i < len && m[i] == 0xFF; ++i) bits += 8;
  if (i < len) {
    int ones = std::countl_one(m[i]);
    if (static_cast<std::uint8_t>(m[i] << ones) != 0) return std::nullopt;
    bits += ones;
    for (++i; i < len; ++i) {
      if (m[i] != 0) return std::nullopt;
    }
  }
  return bits;
}

// The address and prefix of one getifaddrs entry, when it is IPv4 or IPv6.
std::optional<Prefix> prefixOf(const ifaddrs* ifa) {
  if (ifa->ifa_addr == nullptr) return std::nullopt;
  if (ifa->ifa_addr->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    int bits = 32;
    if (ifa->ifa_netmask != nullptr) {
      std::uint8_t m[4];
      std::memcpy(m, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr, 4);
      auto n = maskBits(m, 4);
      if (!n) return std::nullopt;
      bits = *n;
    }
    return Prefix{Addr::V4(b), bits};
  }
  if (ifa->ifa_addr->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    int bits = 128;
    if (ifa->ifa_netmask != nullptr) {
      std::uint8_t m[16];
      std::memcpy(m, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr, 16);
      auto n = maskBits(m, 16);
      if (!n) return std::nullopt;
      bits = *n;
    }
    return Prefix{Addr::V6(b), bits};
  }
  return std::nullopt;
}

Result<IfaddrsPtr> getIfaddrs() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    return Fail(Errc::kIo, std::string("getifaddrs: ") + std::strerror(errno));
  }
  return IfaddrsPtr(raw);
}

// Address entries carry the address label as their name, which for an old-style alias is
// "eth0:1"; the interface is the part before the colon.
Interface* findByLabel(std::vector<Interface>& list, std::string_view label) {
  for (auto& i : list) {
    if (i.Name == label) return &i;
  }
  auto colon = label.find(':');
  if (colon == std::string_view::npos) return nullptr;
  label = label.substr(0, colon);
  for (auto& i : list) {
    if (i.Name == label) return &i;
  }
  return nullptr;
}

// A route netlink socket per thread, opened on first use and closed when the thread ends:
// request threads that ask repeatedly (a browser timing its pings on one connection) pay for
// the socket once.
class RouteSocket {
 public:
  int Get() {
    if (!fd_.Valid()) fd_.Reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    return fd_.Get();
  }
  // After a failure the socket may hold the rest of a dump; the next request starts afresh.
  void Reset() { fd_.Reset(); }
  std::uint32_t NextSeq() { return ++seq_; }

 private:
  file::UniqueFd fd_;
  std::uint32_t seq_ = 0;
};

thread_local RouteSocket route_socket;

// Sends `req` (its sequence number is set here) on the thread's route socket and hands each
// reply of that sequence to `reply` until it returns true. Fails when the socket cannot send
// or receive; the socket is then closed, as it may hold the rest of an answer.
Result<void> exchange(nlmsghdr& req, const std::function<bool(const nlmsghdr&)>& reply) {
  int fd = route_socket.Get();
  if (fd < 0) return Fail(Errc::kIo, std::string("netlink socket: ") + std::strerror(errno));
  req.nlmsg_seq = route_socket.NextSeq();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    route_socket.Reset();
    return Fail(Errc::kIo, std::string("netlink send: ") + std::strerror(errno));
  }
  // The kernel never sends a dump message larger than 32 KiB; only the bytes received touch
  // the buffer.
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<std::size_t>(n) > sizeof buf) {
      route_socket.Reset();
      return Fail(Errc::kIo, "netlink receive failed");
    }
    auto left = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != req.nlmsg_seq) continue;  // left over from an earlier request
      if (reply(*h)) return {};
    }
  }
}

// What an address dump tells of one address besides its bytes.
struct AddrMeta {
  int PrefixLen = 0;
  std::uint32_t Flags = 0;  // IFA_FLAGS when the kernel sends it, else the 8-bit ifa_flags
};

// One address dump of `family` (AF_UNSPEC: both): `each(family, bytes, index)` for every
// address, its bytes being the interface's own address (4 or 16 bytes); an `each` that takes a
// fourth argument gets the address's AddrMeta too.
template <class Each>
Result<void> dumpAddresses(int family, Each each) {
  struct {
    nlmsghdr Nh;
    ifaddrmsg Ifa;
  } req{};
  req.Nh.nlmsg_len = sizeof req;
  req.Nh.nlmsg_type = RTM_GETADDR;
  req.Nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.Ifa.ifa_family = static_cast<unsigned char>(family);
  bool failed = false;
  auto done = exchange(req.Nh, [&](const nlmsghdr& h) {
    if (h.nlmsg_type == NLMSG_DONE) return true;
    if (h.nlmsg_type == NLMSG_ERROR) {
      failed = true;
      return true;
    }
    if (h.nlmsg_type != RTM_NEWADDR) return false;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
    const std::size_t len = ifa->ifa_family == AF_INET ? 4 : ifa->ifa_family == AF_INET6 ? 16 : 0;
    if (len == 0) return false;
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a
    // point-to-point link and the own address otherwise.
    const void* local = nullptr;
    const void* address = nullptr;
    AddrMeta meta{ifa->ifa_prefixlen, ifa->ifa_flags};
    int alen = static_cast<int>(IFA_PAYLOAD(&h));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) == sizeof(std::uint32_t)) {
        std::memcpy(&meta.Flags, RTA_DATA(a), sizeof meta.Flags);
      }
      if (RTA_PAYLOAD(a) != len) continue;
      if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
      if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
    }
    const void* own = local != nullptr ? local : address;
    if (own != nullptr) {
      if constexpr (std::is_invocable_v<Each, int, const std::uint8_t*, int, const AddrMeta&>) {
        each(ifa->ifa_family, static_cast<const std::uint8_t*>(own),
             static_cast<int>(ifa->ifa_index), meta);
      } else {
        each(ifa->ifa_family, static_cast<const std::uint8_t*>(own),
             static_cast<int>(ifa->ifa_index));
      }
    }
    return false;
  });
  if (!done) return done;
  if (failed) {
    route_socket.Reset();
    return Fail(Errc::kIo, "netlink dump failed");
  }
  return {};
}

// The lowest index of an interface holding `want` (4 or 16 bytes), from one address dump of
// that family; 0 when none does.
Result<int> lowestIndexHolding(int family, const std::uint8_t* want, std::size_t len) {
  int best = 0;
  auto done = dumpAddresses(family, [&](int, const std::uint8_t* own, int index) {
    if (std::memcmp(own, want, len) == 0 && (best == 0 || index < best)) best = index;
  });
  if (!done) return std::unexpected(done.error());
  return best;
}

Result<std::string> nameOfIndex(int index) {
  ifreq ifr{};
  ifr.ifr_ifindex = index;
  if (::ioctl(route_socket.Get(), SIOCGIFNAME, &ifr) != 0) {
    return Fail(Errc::kIo, std::string("interface name: ") + std::strerror(errno));
  }
  return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

// Which interface owns each address, kept in memory so that a lookup makes no system call.
// A thread of its own listens to the kernel's address and link change notifications and
// lists the addresses afresh after each batch of them. While it acts on a batch, for an
// address the list does not hold, and when the listener could not be set up, a lookup asks
// the kernel itself: a new address is found by the very next lookup. What stays is the
// moment between the kernel's notification and the thread waking to it (microseconds), in
// which a lookup still sees the interface an address has just left or the name it had.
class OwnerCache {
 public:
  // The process's cache, set up by the first lookup; nullptr when it cannot be.
  static OwnerCache* Get() {
    // Never destroyed: its thread lives as long as the process.
    static OwnerCache* const cache = start();
    return cache;
  }

  // The interface holding `a` when the list is settled and holds it; nullopt when the caller
  // must ask the kernel.
  std::optional<std::string> Find(const Addr& a) const {
    if (dirty_.load(std::memory_order_acquire)) return std::nullopt;
    const std::size_t len = a.Is4() ? 4 : 16;
    const unsigned char family = a.Is4() ? AF_INET : AF_INET6;
    for (const auto& o : snapshot()) {
      if (o.Family == family && std::memcmp(o.Bytes.data(), a.Bytes(), len) == 0) return o.Name;
    }
    return std::nullopt;
  }

 private:
  struct Owner {
    unsigned char Family = 0;
    std::array<std::uint8_t, 16> Bytes{};
    int Index = 0;
    std::string Name;
  };

  static OwnerCache* start() {
    file::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.Valid()) return nullptr;
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) return nullptr;
    auto* cache = new OwnerCache(std::move(fd));
    // Listed once here, after subscribing: a change made meanwhile is queued and lists again.
    cache->refresh();
    auto t = StartThread("tarnvale-netif", [cache] { cache->watch(); });
    if (!t) {
      delete cache;
      return nullptr;
    }
    t->detach();
    return cache;
  }

  explicit OwnerCache(file::UniqueFd fd) : fd_(std::move(fd)) {}

  using Owners = std::vector<Owner>;

  // The list as this thread last took it, taken again once a listing has replaced it: a
  // lookup only reads the version. The event loops of every core ask at each LAN ping, and a
  // lock, or a share of the list counted up and down, would pass its cache line from core to
  // core. The reference stays good until this thread's next call.
  const Owners& snapshot() const {
    thread_local std::uint64_t seen = 0;  // below the first version: the first call takes
    thread_local std::shared_ptr<const Owners> taken;
    if (version_.load(std::memory_order_acquire) != seen) {
      std::lock_guard lock(mu_);
      taken = owners_;
      seen = version_.load(std::memory_order_relaxed);
    }
    return *taken;
  }

  // A new listing (`valid`: it succeeded; an empty list otherwise).
  void replace(bool valid, Owners owners) {
    auto next = std::make_shared<const Owners>(valid ? std::move(owners) : Owners());
    std::lock_guard lock(mu_);
    valid_ = valid;
    owners_ = std::move(next);
    version_.fetch_add(1, std::memory_order_release);
  }

  void watch() {
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
      pollfd p{fd_.Get(), POLLIN, 0};
      // A failed listing is tried again each second until one succeeds.
      const int timeout = valid() ? -1 : 1000;
      if (::poll(&p, 1, timeout) < 0 && errno != EINTR) {
        // Without a listener the list cannot be kept: every lookup asks the kernel from now.
        replace(false, {});
        return;
      }
      dirty_.store(true, std::memory_order_seq_cst);
      // Everything queued is taken first; the listing that follows includes all of it. An
      // overflow (ENOBUFS) lost notifications, which the listing makes up for as well.
      while (::recv(fd_.Get(), buf, sizeof buf, MSG_DONTWAIT) >= 0 || errno == EINTR ||
             errno == ENOBUFS) {
      }
      refresh();
      dirty_.store(false, std::memory_order_release);
    }
  }

  bool valid() const {
    std::lock_guard lock(mu_);
    return valid_;
  }

  // Lists every address with the lowest index holding it, and names those interfaces.
  void refresh() {
    std::vector<Owner> owners;
    auto done = dumpAddresses(AF_UNSPEC, [&](int family, const std::uint8_t* own, int index) {
      Owner o;
      o.Family = static_cast<unsigned char>(family);
      std::memcpy(o.Bytes.data(), own, family == AF_INET ? 4 : 16);
      for (auto& seen : owners) {
        if (seen.Family == o.Family && seen.Bytes == o.Bytes) {
          seen.Index = std::min(seen.Index, index);
          return;
        }
      }
      o.Index = index;
      owners.push_back(std::move(o));
    });
    bool ok = done.has_value();
    for (auto& o : owners) {
      if (!ok) break;
      auto name = nameOfIndex(o.Index);
      if (name) o.Name = std::move(*name);
      ok = name.has_value();
    }
    replace(ok, std::move(owners));
  }

  const file::UniqueFd fd_;  // subscribed to the change notifications
  std::atomic<bool> dirty_{false};
  mutable std::mutex mu_;
  bool valid_ = false;  // guarded by mu_: the last listing succeeded
  std::shared_ptr<const Owners> owners_ = std::make_shared<const Owners>();  // guarded by mu_
  std::atomic<std::uint64_t> version_{1};  // changed (under mu_) with every new owners_
};

// The decimal counter in one file; nullopt when it cannot be read.
std::optional<std::uint64_t> readCounter(const std::string& path) {
  auto content = file::ReadRegular(path).value_or(std::nullopt);
  if (!content) return std::nullopt;
  std::string_view text(*content);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return platform::text::ParseInt<std::uint64_t>(text);
}

}  // namespace

namespace internal {

bool PutAttr(std::span<std::byte> msg, unsigned short type, std::span<const std::byte> data) {
  // Copied in and out rather than cast: `msg` is the whole message, not its header alone.
  nlmsghdr nh;
  if (msg.size() < sizeof nh) return false;
  std::memcpy(&nh, msg.data(), sizeof nh);
  if (nh.nlmsg_len < NLMSG_HDRLEN) return false;
  const std::size_t at = NLMSG_ALIGN(nh.nlmsg_len);
  const std::size_t space = RTA_SPACE(data.size());
  if (at > msg.size() || space > msg.size() - at || RTA_LENGTH(data.size()) > 0xFFFF) {
    return false;
  }
  rtattr a{};
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(data.size()));
  a.rta_type = type;
  std::memset(msg.data() + at, 0, space);  // the alignment padding goes out as zeros
  std::memcpy(msg.data() + at, &a, sizeof a);
  if (!data.empty()) std::memcpy(msg.data() + at + RTA_LENGTH(0), data.data(), data.size());
  nh.nlmsg_len = static_cast<std::uint32_t>(at + space);
  std::memcpy(msg.data(), &nh, sizeof nh);
  return true;
}

}  // namespace internal

Result<std::vector<Interface>> List() {
  auto ifas = getIfaddrs();
  if (!ifas) return std::unexpected(ifas.error());
  std::vector<Interface> list;
  // Links come first in the listing; their entries carry the index and the flags.
  for (const ifaddrs* p = ifas->get(); p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    Interface i;
    i.Index = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr)->sll_ifindex;
    i.Name = p->ifa_name;
    i.Flags = p->ifa_flags;
    i.Up = (p->ifa_flags & IFF_UP) != 0;
    list.push_back(std::move(i));
  }
  // All IPv4 entries follow, then all IPv6 ones; appending in listing order keeps each
  // interface's own order.
  for (const ifaddrs* p = ifas->get(); p != nullptr; p = p->ifa_next) {
    auto pfx = prefixOf(p);
    if (!pfx) continue;
    if (Interface* i = findByLabel(list, p->ifa_name)) i->Addrs.push_back(*pfx);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Interface& a, const Interface& b) { return a.Index < b.Index; });
  return list;
}

Result<Interface> ByName(std::string_view name) {
  auto list = List();
  if (!list) return std::unexpected(list.error());
  for (auto& i : *list) {
    if (i.Name == name) return std::move(i);
  }
  return Fail(Errc::kIo, "no such network interface");
}

std::optional<Addr> FirstIPv4(const Interface& iface) {
  for (const auto& p : iface.Addrs) {
    Addr a = p.Addr.Unmap();
    if (a.Is4()) return a;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> OwnerOfAddress(std::string_view text) {
  // Only canonical text can equal an address's canonical text. The IPv4 parser takes nothing
  // else (no leading zeros, four parts), so only IPv6 text is checked.
  auto a = ParseAddr(text);
  if (!a || (!a->Is4() && a->String() != text)) return std::optional<std::string>();
  if (OwnerCache* cache = OwnerCache::Get()) {
    if (auto owner = cache->Find(*a)) return owner;
  }
  // Asking the kernel costs one address dump of one family and one name lookup on a socket
  // kept per thread; getifaddrs would dump every link with its statistics and every address
  // of both families, on a fresh socket, for the same answer.
  auto index = lowestIndexHolding(a->Is4() ? AF_INET : AF_INET6, a->Bytes(), a->Is4() ? 4 : 16);
  if (!index) return std::unexpected(index.error());
  if (*index == 0) return std::optional<std::string>();
  auto name = nameOfIndex(*index);
  if (!name) return std::unexpected(name.error());
  return std::optional<std::string>(std::move(*name));
}

Result<std::vector<IPv6Address>> IPv6Addresses(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return Fail(Errc::kIo, "interface " + std::string(name) + ": no such interface");
  }
  const std::string n(name);
  const unsigned index = ::if_nametoindex(n.c_str());
  if (index == 0) return Fail(Errc::kIo, "interface " + n + ": " + std::strerror(errno));
  std::vector<IPv6Address> out;
  auto done = dumpAddresses(
      AF_INET6, [&](int family, const std::uint8_t* own, int at, const AddrMeta& meta) {
        if (family != AF_INET6 || at != static_cast<int>(index)) return;
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), own, 16);
        out.push_back({Prefix{Addr::V6(b), std::clamp(meta.PrefixLen, 0, 128)}, meta.Flags});
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

std::optional<Prefix> PickIPv6Source(std::span<const IPv6Address> list) {
  const IPv6Address* best = nullptr;
  int best_rank = 0;
  for (const auto& a : list) {
    const Addr& ip = a.Prefix.Addr;
    const std::uint8_t* b = ip.Bytes();
    if (!ip.Is6() || ip.Is4In6() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
    if (b[0] == 0xFF) continue;                           // multicast
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) continue;  // site-local, long deprecated
    if (std::all_of(b, b + 16, [](std::uint8_t x) { return x == 0; })) continue;
    if (a.Flags & (IFA_F_DEPRECATED | IFA_F_TENTATIVE | IFA_F_DADFAILED)) continue;
    const bool unique_local = (b[0] & 0xFE) == 0xFC;
    const bool in_global = (b[0] & 0xE0) == 0x20;
    if (!unique_local && !in_global) continue;  // not an assigned unicast range
    const int rank = (unique_local ? 2 : 0) + ((a.Flags & IFA_F_TEMPORARY) ? 1 : 0);
    if (best == nullptr || rank < best_rank) {
      best = &a;
      best_rank = rank;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->Prefix;
}

Result<std::optional<std::string>> RouteInterface(const Addr& dst, std::uint32_t mark) {
  struct {
    nlmsghdr Nh;
    rtmsg Rt;
    char Attrs[64];
  } req{};
  req.Nh.nlmsg_len = NLMSG_LENGTH(sizeof req.Rt);
  req.Nh.nlmsg_type = RTM_GETROUTE;
  req.Nh.nlmsg_flags = NLM_F_REQUEST;
  const bool v4 = dst.Is4();
  req.Rt.rtm_family = v4 ? AF_INET : AF_INET6;
  req.Rt.rtm_dst_len = v4 ? 32 : 128;
  const auto msg = std::as_writable_bytes(std::span(&req, 1));
  const auto* dst_bytes = reinterpret_cast<const std::byte*>(dst.Bytes());
  if (!internal::PutAttr(msg, RTA_DST, {dst_bytes, v4 ? 4u : 16u}) ||
      (mark != 0 && !internal::PutAttr(msg, RTA_MARK, std::as_bytes(std::span(&mark, 1))))) {
    return Fail(Errc::kOther, "netlink route: request does not fit its buffer");
  }
  int error = 0;
  int oif = 0;
  auto done = exchange(req.Nh, [&](const nlmsghdr& h) {
    if (h.nlmsg_type == NLMSG_ERROR) {
      error = -static_cast<const nlmsgerr*>(NLMSG_DATA(&h))->error;
      return true;
    }
    if (h.nlmsg_type != RTM_NEWROUTE) return false;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
    int alen = static_cast<int>(RTM_PAYLOAD(&h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof oif) {
        std::memcpy(&oif, RTA_DATA(a), sizeof oif);
      }
    }
    return true;
  });
  if (!done) return std::unexpected(done.error());
  // No route (or one that forbids the way) is an answer, not a failure.
  if (error == ENETUNREACH || error == EHOSTUNREACH || error == EACCES || error == EINVAL) {
    return std::optional<std::string>();
  }
  if (error != 0) return Fail(Errc::kIo, std::string("netlink route: ") + std::strerror(error));
  if (oif == 0) return std::optional<std::string>();
  auto name = nameOfIndex(oif);
  if (!name) return std::unexpected(name.error());
  return std::optional<std::string>(std::move(*name));
}

std::optional<LinkBytes> ReadLinkBytes(std::string_view name) {
  // A kernel interface name is at most 15 bytes, never "." or "..", and holds no slash or
  // blank: anything else could walk out of the folder.
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == ".." ||
      name.find_first_of("/ \t\n\r\v\f:") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string dir = "/sys/class/net/" + std::string(name) + "/statistics/";
  auto rx = readCounter(dir + "rx_bytes");
  auto tx = readCounter(dir + "tx_bytes");
  if (!rx || !tx) return std::nullopt;
  return LinkBytes{*rx, *tx};
}

}  // namespace tarnvale::platform::netif
