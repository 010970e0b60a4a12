#include <array>
#include <optional>
#include <string>

#include "lan/lan.hpp"
#include "lan/lan_internal.hpp"
#include "platform/json/json.hpp"
#include "platform/netif/netif.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::lan {
namespace {

namespace netif = platform::netif;

// Used by both classifiers, so a local client reads the same note whether the interface name or
// its own address gave it away.
constexpr std::string_view kNoteLocal = "本机访问：适合接口自检，不代表真实 LAN 物理链路速度。";

// The reply, keys in ascending order as for every ad-hoc object; a record is written straight
// through, without a string per value and a sort.
struct Reply {
  std::string AccessSide;
  std::string ClientIP;
  std::string InterfaceConfidence;
  std::string IP;
  std::string ServerInterface;
  std::string ServerIP;
  std::int64_t T = 0;
  std::string Warning;

  static constexpr auto kJSONFields = std::tuple{
      platform::json::F("access_side", &Reply::AccessSide),
      platform::json::F("client_ip", &Reply::ClientIP),
      platform::json::F("interface_confidence", &Reply::InterfaceConfidence),
      platform::json::F("ip", &Reply::IP),
      platform::json::F("server_interface", &Reply::ServerInterface),
      platform::json::F("server_ip", &Reply::ServerIP),
      platform::json::F("t", &Reply::T),
      platform::json::F("warning", &Reply::Warning),
  };
};

}  // namespace

std::string_view SideOfInterfaceName(std::string_view iface) {
  // Only lo must match in full, the others by prefix: " WAN2 " gives "wan", but "lo0" gives "".
  // The results are views of literals, so they outlive `key`.
  const std::string key = platform::text::AsciiLower(platform::text::TrimSpace(iface));
  if (key.starts_with("wan")) return "wan";
  if (key.starts_with("lan")) return "lan";
  if (key == "lo") return "local";
  return "";
}

namespace internal {

std::string UnmappedHost(std::string_view addr) {
  auto split = platform::text::SplitHostPort(addr);
  if (!split) return std::string(addr);
  // A dual-stack listener reports IPv4 peers as ::ffff:a.b.c.d; they travel as IPv4. Only IPv6
  // text can be such an address.
  if (split->Host.find(':') == std::string_view::npos) return std::string(split->Host);
  if (auto a = netif::ParseAddr(split->Host); a && a->Is4In6()) return a->Unmap().String();
  return std::string(split->Host);
}

InterfaceMatch InterfaceForAddress(std::string_view addr) {
  if (addr.empty()) return {"", "unknown"};
  auto owner = netif::OwnerOfAddress(addr);
  if (!owner || !owner->has_value()) return {"", "unknown"};
  return {std::move(**owner), "local-address"};
}

AccessSide ClassifyAccess(std::string_view client_ip, std::string_view iface) {
  const std::string_view side = SideOfInterfaceName(iface);
  if (side == "wan") {
    return {"wan", "本次连接命中路由器 WAN 接口 " + std::string(iface) +
                       "；LAN 测试结果代表客户端到该 WAN 入口之间的路径速度。"};
  }
  if (side == "lan") {
    return {"lan", "本次连接命中路由器 LAN 接口 " + std::string(iface) +
                       "；LAN 测试代表该客户端到路由器之间的路径速度。"};
  }
  if (side == "local") return {"local", std::string(kNoteLocal)};
  return ClassifyAccessSide(client_ip);
}

AccessSide ClassifyAccessSide(std::string_view client_ip) {
  auto a = netif::ParseAddr(client_ip);
  if (!a) {
    return {"unknown", "无法识别本地接口或访问来源；LAN 测试只代表当前客户端到路由器的路径速度。"};
  }
  if (a->IsLoopback()) return {"local", std::string(kNoteLocal)};
  if (a->IsPrivate() || a->IsLinkLocalUnicast()) {
    return {"lan",
            "未能映射路由器本地接口，按私网来源回退为 "
            "LAN；测试结果只代表当前客户端到路由器的路径速度。"};
  }
  return {
      "wan",
      "未能映射路由器本地接口，按公网来源回退为 WAN；测试结果只代表该用户到路由器入口之间的速度。"};
}

}  // namespace internal

const PingText& PingReply(std::string_view remote_addr, std::string_view local_addr) {
  // The reply is a function of the two addresses and the interface holding ours; only its time
  // stamp changes from one ping to the next (a browser's LAN test pings hundreds of times a
  // second). Each thread keeps the text around the time stamp of its last few answers.
  struct Kept {
    std::string Client, Server, Iface, Confidence;
    PingText Text;
  };
  thread_local std::array<Kept, 4> kept;
  thread_local std::size_t next = 0;
  std::string client = internal::UnmappedHost(remote_addr);
  std::string server = local_addr.empty() ? std::string() : internal::UnmappedHost(local_addr);
  internal::InterfaceMatch match = internal::InterfaceForAddress(server);
  for (const Kept& k : kept) {
    if (!k.Text.Head.empty() && k.Client == client && k.Server == server && k.Iface == match.Name &&
        k.Confidence == match.Confidence) {
      return k.Text;
    }
  }
  internal::AccessSide side = internal::ClassifyAccess(client, match.Name);
  Reply reply;
  reply.AccessSide = std::move(side.Side);
  reply.ClientIP = client;
  reply.InterfaceConfidence = match.Confidence;
  reply.IP = client;
  reply.ServerInterface = match.Name;
  reply.ServerIP = server;
  reply.Warning = std::move(side.Note);
  // Written with a time stamp of 0 and cut around it. Every quote inside a string is escaped,
  // so `,"t":0` is the field itself and nothing else.
  const std::string whole = platform::json::Encode(reply);
  constexpr std::string_view kStamp = ",\"t\":0";
  const std::size_t at = whole.find(kStamp);
  Kept& k = kept[next];
  next = (next + 1) % kept.size();
  k.Text.Head = whole.substr(0, at + kStamp.size() - 1);  // through "t":
  k.Text.Tail = whole.substr(at + kStamp.size());         // what follows the 0
  k.Client = std::move(client);
  k.Server = std::move(server);
  k.Iface = std::move(match.Name);
  k.Confidence = std::move(match.Confidence);
  return k.Text;
}

}  // namespace tarnvale::lan
