#include "lan/lan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <map>
#include <nlohmann/json.hpp>

#include "lan/lan_internal.hpp"

namespace tarnvale::lan {
namespace {

using namespace std::chrono_literals;
using namespace internal;

TEST(LanTest, TransferDuration) {
  struct Case {
    std::optional<std::string> Secs;
    int Want;
  };
  const Case cases[] = {
      {"120", 120},
      {"1", 1},
      {"+20", 20},
      {"07", 7},
      {"121", 10},
      {"0", 10},
      {"-5", 10},
      {"-0", 10},
      {"abc", 10},
      {"", 10},
      {" 5", 10},
      {"5 ", 10},
      {"1.5", 10},
      {"5s", 10},
      {"+", 10},
      {"0x10", 10},
      {"1_0", 10},
      {"99999999999999999999", 10},
      {"-9223372036854775808", 10},
      {std::nullopt, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Secs.value_or("<absent>"));
    EXPECT_EQ(TransferDuration(c.Secs), std::chrono::seconds(c.Want));
  }
}

TEST(LanTest, UnmappedHost) {
  struct Case {
    const char* In;
    const char* Want;
  };
  const Case cases[] = {
      {"192.168.1.20:5555", "192.168.1.20"},
      {"[::1]:80", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"[::ffff:192.168.1.20]:80", "192.168.1.20"},  // mapped peers travel as IPv4
      {"1.2.3.4:", "1.2.3.4"},
      {"host:80", "host"},
      {"1.2.3.4", "1.2.3.4"},  // no port: whole
      {"::1", "::1"},          // too many colons: whole
      {"[::1]", "[::1]"},
      {"[::1]x:80", "[::1]x:80"},
      {"a]:80", "a]:80"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(UnmappedHost(c.In), c.Want);
  }
}

TEST(LanTest, Classification) {
  const std::string local = "本机访问：适合接口自检，不代表真实 LAN 物理链路速度。";
  const std::string priv =
      "未能映射路由器本地接口，按私网来源回退为 LAN；测试结果只代表当前客户端到路由器的路径速度。";
  const std::string pub =
      "未能映射路由器本地接口，按公网来源回退为 WAN；测试结果只代表该用户到路由器入口之间的速度。";
  const std::string unknown =
      "无法识别本地接口或访问来源；LAN 测试只代表当前客户端到路由器的路径速度。";
  auto wan_note = [](std::string name) {
    return "本次连接命中路由器 WAN 接口 " + name +
           "；LAN 测试结果代表客户端到该 WAN 入口之间的路径速度。";
  };
  auto lan_note = [](std::string name) {
    return "本次连接命中路由器 LAN 接口 " + name + "；LAN 测试代表该客户端到路由器之间的路径速度。";
  };
  struct Case {
    std::string Client, Iface, Side, Note;
  };
  const Case cases[] = {
      // The interface decides first, whatever the client address.
      {"192.168.1.20", "wan1", "wan", wan_note("wan1")},
      {"8.8.8.8", "WAN2", "wan", wan_note("WAN2")},
      {"8.8.8.8", "wannabe", "wan", wan_note("wannabe")},
      {"8.8.8.8", "LAN", "lan", lan_note("LAN")},
      {"8.8.8.8", "lan.10", "lan", lan_note("lan.10")},
      {"8.8.8.8", " wan0 ", "wan", wan_note(" wan0 ")},  // key trimmed, note untouched
      {"8.8.8.8", "lo", "local", local},
      {"8.8.8.8", "LO", "local", local},
      {"8.8.8.8", "lo0", "wan", pub},
      // Short names and other interfaces fall to the address.
      {"8.8.8.8", "wa", "wan", pub},
      {"192.168.1.2", "la", "lan", priv},
      {"8.8.8.8", "br-lan", "wan", pub},
      {"10.0.0.1", "eth0", "lan", priv},
      {"100.64.0.1", "", "wan", pub},  // shared address space is not private
      {"169.254.3.4", "", "lan", priv},
      {"fd00::1", "", "lan", priv},
      {"fe80::1", "", "lan", priv},
      {"172.16.0.1", "", "lan", priv},
      {"172.32.0.1", "", "wan", pub},
      {"2001:db8::1", "", "wan", pub},
      {"127.0.0.1", "", "local", local},
      {"127.9.9.9", "", "local", local},
      {"::1", "", "local", local},
      {"::ffff:192.168.1.5", "", "lan", priv},
      {"::ffff:8.8.8.8", "", "wan", pub},
      {"::ffff:127.0.0.1", "", "local", local},
      {"fe80::1%eth0", "", "unknown", unknown},  // zones do not parse
      {"[::1]", "", "unknown", unknown},
      {"192.168.1.20:5555", "", "unknown", unknown},
      {"router.lan", "", "unknown", unknown},
      {"", "", "unknown", unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Client + " / " + c.Iface);
    AccessSide got = ClassifyAccess(c.Client, c.Iface);
    EXPECT_EQ(got.Side, c.Side);
    EXPECT_EQ(got.Note, c.Note);
    if (c.Iface.empty()) {
      EXPECT_EQ(ClassifyAccessSide(c.Client).Side, c.Side);
    }
  }
}

// The reply with a time stamp of 0.
nlohmann::json pingReply(std::string_view remote, std::string_view local) {
  const PingText& text = PingReply(remote, local);
  EXPECT_TRUE(text.Head.ends_with(",\"t\":")) << text.Head;
  EXPECT_TRUE(text.Tail.ends_with("}")) << text.Tail;
  return nlohmann::json::parse(text.Head + "0" + text.Tail);
}

TEST(LanTest, PingEdgeAddresses) {
  struct Case {
    std::string Remote, Local;
    std::string Client, Server, Iface, Confidence, Side;
  };
  const Case cases[] = {
      // Loopback is held by lo in every namespace: the interface decides.
      {"192.168.1.20:5555", "127.0.0.1:8765", "192.168.1.20", "127.0.0.1", "lo", "local-address",
       "local"},
      {"[::ffff:10.0.0.9]:5555", "[::ffff:127.0.0.1]:8765", "10.0.0.9", "127.0.0.1", "lo",
       "local-address", "local"},
      // No local address recorded.
      {"10.1.1.1:1", "", "10.1.1.1", "", "", "unknown", "lan"},
      // The same client at an address no interface holds: its own answer.
      {"10.1.1.1:2", "192.0.2.254:80", "10.1.1.1", "192.0.2.254", "", "unknown", "lan"},
      // A zone never equals an interface's address text.
      {"[fe80::2%eth0]:1", "[fe80::1%eth0]:80", "fe80::2%eth0", "fe80::1%eth0", "", "unknown",
       "unknown"},
      // Remote address without a port: used whole.
      {"198.51.100.3", "192.0.2.254:80", "198.51.100.3", "192.0.2.254", "", "unknown", "wan"},
      {"@abstract", "192.0.2.254:80", "@abstract", "192.0.2.254", "", "unknown", "unknown"},
  };
  // Three passes, the later ones in another order: a thread keeps the text of its last few
  // answers, and a kept answer must be the one for these addresses, byte for byte.
  std::map<std::string, std::string> first;
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t n = 0; n < std::size(cases); ++n) {
      const Case& c = cases[pass == 1 ? std::size(cases) - 1 - n : n];
      SCOPED_TRACE(c.Remote + " -> " + c.Local + " pass " + std::to_string(pass));
      auto j = pingReply(c.Remote, c.Local);
      EXPECT_EQ(j["client_ip"], c.Client);
      EXPECT_EQ(j["ip"], c.Client);
      EXPECT_EQ(j["server_ip"], c.Server);
      EXPECT_EQ(j["server_interface"], c.Iface);
      EXPECT_EQ(j["interface_confidence"], c.Confidence);
      EXPECT_EQ(j["access_side"], c.Side);
      EXPECT_EQ(j["warning"].get<std::string>(), ClassifyAccess(c.Client, c.Iface).Note);
      EXPECT_EQ(j.size(), 8u);
      auto [at, fresh] = first.emplace(c.Remote + " " + c.Local, j.dump());
      if (!fresh) {
        EXPECT_EQ(at->second, j.dump());
      }
    }
  }
}

}  // namespace
}  // namespace tarnvale::lan
