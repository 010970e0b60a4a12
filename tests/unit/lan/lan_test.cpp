#include "lan/lan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <map>
#include <nlohmann/json.hpp>

#include "lan/lan_internal.hpp"
#include "platform/testing/http_fakes.hpp"

namespace tarnvale::lan {
namespace {

using namespace std::chrono_literals;
using namespace internal;
using testing::BodyOf;
using testing::FakeRequest;
using testing::FakeWriter;

TEST(LanTest, ParseDuration) {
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
    FakeRequest r;
    if (c.Secs) r.QueryParams["secs"] = *c.Secs;
    EXPECT_EQ(ParseDuration(r, 10s), std::chrono::seconds(c.Want));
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

nlohmann::json pingReply(FakeRequest& r) {
  FakeWriter w;
  Ping(w, r);
  EXPECT_EQ(w.Status, 200);
  EXPECT_EQ(w.SentHeaders.Get("Content-Type"), "application/json");
  EXPECT_TRUE(w.Body.ends_with("}\n"));
  return nlohmann::json::parse(w.Body);
}

TEST(LanTest, PingReply) {
  FakeRequest r;
  r.Remote = "203.0.113.9:51000";
  r.Local = "192.0.2.254:8765";  // held by no interface
  auto before = std::chrono::system_clock::now();
  FakeWriter w;
  Ping(w, r);
  auto j = nlohmann::json::parse(w.Body);
  // Keys in ascending byte order, all eight present.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(
      w.Body.starts_with("{\"access_side\":\"wan\",\"client_ip\":\"203.0.113.9\","
                         "\"interface_confidence\":\"unknown\",\"ip\":\"203.0.113.9\","
                         "\"server_interface\":\"\",\"server_ip\":\"192.0.2.254\",\"t\":"))
      << w.Body;
  auto t = j["t"].get<std::int64_t>();
  auto ns = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  };
  EXPECT_GE(t, ns(before));
  EXPECT_LE(t, ns(std::chrono::system_clock::now()));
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
      FakeRequest r;
      r.Remote = c.Remote;
      r.Local = c.Local;
      auto j = pingReply(r);
      EXPECT_EQ(j["client_ip"], c.Client);
      EXPECT_EQ(j["ip"], c.Client);
      EXPECT_EQ(j["server_ip"], c.Server);
      EXPECT_EQ(j["server_interface"], c.Iface);
      EXPECT_EQ(j["interface_confidence"], c.Confidence);
      EXPECT_EQ(j["access_side"], c.Side);
      EXPECT_EQ(j["warning"].get<std::string>(), ClassifyAccess(c.Client, c.Iface).Note);
      EXPECT_EQ(j.size(), 8u);
      j["t"] = 0;
      auto [at, fresh] = first.emplace(c.Remote + " " + c.Local, j.dump());
      if (!fresh) {
        EXPECT_EQ(at->second, j.dump());
      }
    }
  }
}

TEST(LanTest, DownloadStreamsZerosUntilDeadline) {
  FakeRequest r;
  r.RequestMethod = "POST";  // the method plays no part
  r.QueryParams["secs"] = "1";
  FakeWriter w;
  auto start = std::chrono::steady_clock::now();
  Download(w, r);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(w.Status, 200);
  EXPECT_EQ(w.SentHeaders.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.SentHeaders.Get("Cache-Control"), "no-store");
  EXPECT_GT(w.Writes, 0);
  EXPECT_EQ(w.BodyBytes, static_cast<std::int64_t>(w.Writes) * 262144);
  EXPECT_EQ(w.Flushes, w.Writes);  // a flush per chunk
  EXPECT_TRUE(w.AllZero);
}

TEST(LanTest, DownloadStopsAtFirstFailedWrite) {
  FakeRequest r;  // no secs: 10 s, but the client is gone after three chunks
  FakeWriter w;
  w.FailAfter = 3;
  auto start = std::chrono::steady_clock::now();
  Download(w, r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(w.Writes, 4);
  EXPECT_EQ(w.BodyBytes, 3 * 262144);
}

TEST(LanTest, UploadCounts) {
  struct Case {
    std::string Name;
    std::int64_t Size;
    std::size_t Piece;
    std::string Want;
    bool Close;
  };
  const Case cases[] = {
      {"empty", 0, 1, R"({"bytes":0,"bytes_str":"0 B"})", false},
      {"small pieces", 1000, 7, R"({"bytes":1000,"bytes_str":"1000 B"})", false},
      {"page upload", 104857600, 262144, R"({"bytes":104857600,"bytes_str":"100.0 MiB"})", false},
      {"odd pieces", 104857600, 100000, R"({"bytes":104857600,"bytes_str":"100.0 MiB"})", false},
      {"exactly the limit", 1073741824, 262144, R"({"bytes":1073741824,"bytes_str":"1.00 GiB"})",
       false},
      {"one byte over", 1073741825, 262144, R"({"bytes":1073741824,"bytes_str":"1.00 GiB"})", true},
      {"far over, odd pieces", 1073741824 + 5000000, 99999,
       R"({"bytes":1073741824,"bytes_str":"1.00 GiB"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeRequest r;
    r.Body = BodyOf(c.Size, c.Piece);
    FakeWriter w;
    Upload(w, r);
    EXPECT_EQ(w.Status, 200);
    EXPECT_EQ(w.Body, c.Want + "\n");
    EXPECT_EQ(w.SentHeaders.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.SentHeaders.Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.SentHeaders.Get("Connection"), c.Close ? "close" : "");
  }
}

TEST(LanTest, UploadReadErrorKeepsPartialCount) {
  FakeRequest r;
  auto body = BodyOf(300000, 262144);
  int calls = 0;
  r.Body = [&](std::size_t room) -> platform::Result<std::size_t> {
    if (++calls > 2) return platform::Fail(platform::Errc::kIo, "connection reset");
    return body(room);
  };
  FakeWriter w;
  Upload(w, r);
  EXPECT_EQ(w.Status, 200);
  EXPECT_EQ(w.Body, "{\"bytes\":300000,\"bytes_str\":\"293 KiB\"}\n");
  EXPECT_EQ(w.SentHeaders.Get("Connection"), "");
}

}  // namespace
}  // namespace tarnvale::lan
