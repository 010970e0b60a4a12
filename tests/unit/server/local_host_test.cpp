/*
 * Checks which request authorities count as local. Each one is first reduced to a host by
 * net::HostOfAuthority and then judged by IsLocalHost against a list of extra names. IP literals,
 * single labels, names under local suffixes and listed names pass, while other dotted names and
 * malformed input do not.
 */
#include "server/local_host.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/net.hpp"

namespace tarnvale::server {
namespace {

namespace net = platform::net;

TEST(LocalHostTest, Table) {
  // Listed names match whole, apart from letter case and a final dot: "SPEED.example.com.:443"
  // passes but "speed.example.com.evil.example" does not.
  const std::vector<std::string> panel = {"speed.example.com", "router.example.net"};
  // Local is false both for an authority that cannot be parsed and for a foreign host; the table
  // does not tell them apart.
  struct Case {
    const char* Authority;
    bool Local;
  } cases[] = {
      {"192.168.1.1", true},
      {"192.168.1.1:8765", true},
      {"10.0.0.1:80", true},
      {"203.0.113.9", true},  // a literal cannot be rebound
      {"[::1]", true},
      {"[::1]:8765", true},
      {"[fd00::1]:80", true},
      {"[2001:db8::1]", true},
      {"[fe80::1%eth9]:8765", true},  // scoped, as some clients send it
      {"[fe80::1%25eth9]", true},
      {"[fe80::1%]", false},
      {"[fe80::1%e/x]", false},
      {"localhost", true},
      {"localhost:8765", true},
      {"LocalHost.", true},
      {"router", true},
      {"router:8765", true},
      {"openwrt.", true},
      {"router.lan", true},
      {"Router.LAN:8765", true},
      {"router.lan.", true},
      {"nas.local", true},
      {"box.home.arpa", true},
      {"panel.internal", true},
      {"gw.localdomain", true},
      {"a.b.lan", true},
      {"speed.example.com", true},  // PANEL_HOSTS
      {"SPEED.example.com.:443", true},
      {"router.example.net", true},
      {"evil.example", false},
      {"evil.example:8765", false},
      {"lan.evil.example", false},
      {"evil-lan", true},  // one label
      {"evillan.com", false},
      {"example.com.lan.evil.com", false},
      {"speed.example.com.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"", false},
      {":8765", false},
      {"user@router.lan", false},
      {"router..lan", false},
      {".lan", false},
      {"lan", true},
      {"bad host.lan", false},
      {"rou%74er.lan", true},  // decoded, as a browser never sends it
      {"[::1", false},
      {"router.lan:http", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Authority);
    auto h = net::HostOfAuthority(tc.Authority);
    // h is tested first, so a failed parse yields false without being dereferenced.
    EXPECT_EQ(h && IsLocalHost(*h, panel), tc.Local);
  }
  EXPECT_FALSE(IsLocalHost(*net::HostOfAuthority("speed.example.com")));  // not listed: foreign
}

}  // namespace
}  // namespace tarnvale::server
