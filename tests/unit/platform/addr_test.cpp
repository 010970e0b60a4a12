/*
 * Checks the parsing, printing and classification of IP addresses and prefixes with tables of text
 * cases. Each row goes through ParseAddr or ParsePrefix first, and the result is then compared by
 * its canonical text or by its predicates. IPv4-mapped IPv6 addresses recur throughout: they keep
 * their own text form, but range and prefix checks judge them by the IPv4 address inside.
 */
#include "platform/netif/addr/addr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnvale::platform::netif {
namespace {

TEST(AddrTest, ParseAndCanonicalText) {
  struct Case {
    std::string In;
    std::string Out;  // "" = does not parse
  };
  const Case cases[] = {
      {"192.168.1.1", "192.168.1.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.01.1", ""},  // leading zero
      {"192.168.1", ""},
      {"256.1.1.1", ""},
      {"1.2.3.4 ", ""},
      {"", ""},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::ffff:10.0.0.5", "::ffff:10.0.0.5"},
      {"::ffff:a00:5", "::ffff:10.0.0.5"},
      {"::102:304", "::102:304"},  // not written with a dotted tail
      {"fe80::1%eth0", ""},        // zone
      {"[::1]", ""},
      {"::1:80:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    auto a = ParseAddr(c.In);
    // An empty Out can mark failure because no parsed address prints as empty text.
    if (c.Out.empty()) {
      EXPECT_FALSE(a.has_value());
    } else {
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->String(), c.Out);
    }
  }
}

TEST(AddrTest, Ranges) {
  struct Case {
    std::string In;
    bool Loopback, Priv, LinkLocal;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false},
      {"127.255.0.9", true, false, false},
      {"::1", true, false, false},
      {"::ffff:127.0.0.1", true, false, false},
      {"10.1.2.3", false, true, false},
      {"172.16.0.1", false, true, false},
      {"172.31.255.255", false, true, false},
      {"172.32.0.1", false, false, false},
      {"192.168.1.20", false, true, false},
      {"fd00::1", false, true, false},
      {"fc00::1", false, true, false},
      {"fe00::1", false, false, false},
      {"169.254.3.4", false, false, true},
      {"fe80::1", false, false, true},
      {"febf::1", false, false, true},
      {"fec0::1", false, false, false},
      {"100.64.0.1", false, false, false},
      {"8.8.8.8", false, false, false},
      {"::ffff:192.168.0.1", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    auto a = ParseAddr(c.In);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->IsLoopback(), c.Loopback);
    EXPECT_EQ(a->IsPrivate(), c.Priv);
    EXPECT_EQ(a->IsLinkLocalUnicast(), c.LinkLocal);
  }
}

TEST(AddrTest, Prefixes) {
  // The host bits survive parsing: the text comes back with .10, not masked down to .0.
  EXPECT_EQ(ParsePrefix("192.168.1.10/24")->String(), "192.168.1.10/24");
  EXPECT_EQ(ParsePrefix("2001:db8::1/64")->String(), "2001:db8::1/64");
  EXPECT_EQ(ParsePrefix("::ffff:10.0.0.5/128")->Addr.Unmap().String(), "10.0.0.5");
  // A prefix needs both an address and a length. The length may not exceed 32 or 128 for its
  // family, nor carry a sign or a leading zero, and a zone is refused as it is for plain
  // addresses.
  for (const char* bad : {"192.168.1.10", "192.168.1.10/33", "1.2.3.4/08", "1.2.3.4/-1",
                          "fe80::1%eth0/64", "::1/129", "/24", "1.2.3.4/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePrefix(bad).has_value());
  }
}

// A /60 covers seven whole bytes and the upper half of the eighth. With 2001:db8:a::2/60 that byte
// is 0x00; in 2001:db8:a:f::1 it is 0x0f, whose upper half still matches, and in 2001:db8:a:10::1
// it is 0x10, whose upper half does not.
TEST(AddrTest, PrefixContains) {
  struct Case {
    std::string Prefix, Addr;
    bool In;
  };
  const Case cases[] = {
      {"192.168.1.10/24", "192.168.1.200", true},
      {"192.168.1.10/24", "192.168.2.1", false},
      {"10.0.0.0/8", "::ffff:10.9.9.9", true},  // mapped judged as IPv4
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},  // never across families
      {"2001:db8:a::2/64", "2001:db8:a::1234:5678", true},
      {"2001:db8:a::2/64", "2001:db8:b::2", false},
      {"2001:db8:a::2/60", "2001:db8:a:f::1", true},    // inside a partial byte
      {"2001:db8:a::2/60", "2001:db8:a:10::1", false},  // just past it
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
      {"2001:db8::/32", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Prefix + " " + c.Addr);
    auto p = ParsePrefix(c.Prefix);
    auto a = ParseAddr(c.Addr);
    ASSERT_TRUE(p && a);
    EXPECT_EQ(p->Contains(*a), c.In);
  }
}

}  // namespace
}  // namespace tarnvale::platform::netif
