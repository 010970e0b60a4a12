#include "platform/netif/netif.hpp"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/netif/netif_internal.hpp"

namespace tarnvale::platform::netif {
namespace {

// The source of a line's IPv6 traffic: global unicast only, never deprecated, tentative or
// failed; stable before temporary, 2000::/3 before unique local, then the kernel's order.
TEST(NetifTest, PickIPv6SourceRules) {
  auto a = [](const char* prefix, std::uint32_t flags = 0) {
    return IPv6Address{*ParsePrefix(prefix), flags};
  };
  struct Case {
    const char* Name;
    std::vector<IPv6Address> List;
    std::string Want;  // "" = none
  };
  const Case cases[] = {
      {"none listed", {}, ""},
      {"link-local only", {a("fe80::1/64")}, ""},
      {"loopback, multicast, site-local, unspecified, mapped",
       {a("::1/128"), a("ff02::1/128"), a("fec0::1/64"), a("::/128"), a("::ffff:10.0.0.1/128")},
       ""},
      {"the first global one",
       {a("fe80::1/64"), a("2001:db8:a::2/64"), a("2001:db8:b::2/64")},
       "2001:db8:a::2/64"},
      {"deprecated skipped",
       {a("2001:db8:a::2/64", IFA_F_DEPRECATED), a("2001:db8:b::2/56")},
       "2001:db8:b::2/56"},
      {"tentative and failed skipped",
       {a("2001:db8:a::2/64", IFA_F_TENTATIVE), a("2001:db8:a::3/64", IFA_F_DADFAILED)},
       ""},
      {"stable before temporary",
       {a("2001:db8:a::1234/64", IFA_F_TEMPORARY), a("2001:db8:a::2/64", IFA_F_MANAGETEMPADDR)},
       "2001:db8:a::2/64"},
      {"a temporary one when nothing stable is left",
       {a("2001:db8:a::2/64", IFA_F_DEPRECATED), a("2001:db8:a::1234/64", IFA_F_TEMPORARY)},
       "2001:db8:a::1234/64"},
      {"global before unique local", {a("fd00::2/64"), a("2001:db8:a::2/64")}, "2001:db8:a::2/64"},
      {"unique local when alone", {a("fd00::2/64")}, "fd00::2/64"},
      {"unassigned ranges skipped", {a("4000::1/64"), a("e000::1/64")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = PickIPv6Source(c.List);
    EXPECT_EQ(got ? got->String() : "", c.Want);
  }
}

// Over netlink, with the flags: loopback's ::1 is listed, but is no source.
TEST(NetifTest, IPv6AddressesOfAnInterface) {
  auto lo = IPv6Addresses("lo");
  ASSERT_TRUE(lo) << lo.error().Message;
  bool has_one = false;
  for (const auto& x : *lo) has_one = has_one || x.Prefix.String() == "::1/128";
  // A namespace may run without IPv6 on loopback; when it has ::1, the listing shows it.
  if (!lo->empty()) {
    EXPECT_TRUE(has_one);
  }
  EXPECT_FALSE(PickIPv6Source(*lo));
  EXPECT_FALSE(IPv6Addresses("no-such-if0"));
  EXPECT_FALSE(IPv6Addresses(""));
}

TEST(NetifTest, FirstIPv4SkipsIPv6AndTakesFirstListed) {
  Interface i;
  i.Addrs = {*ParsePrefix("2001:db8::1/64"), *ParsePrefix("10.0.0.2/8"),
             *ParsePrefix("10.0.0.1/8")};
  EXPECT_EQ(FirstIPv4(i)->String(), "10.0.0.2");
  i.Addrs = {*ParsePrefix("fe80::1/64"), *ParsePrefix("::ffff:10.0.0.5/128")};
  EXPECT_EQ(FirstIPv4(i)->String(), "10.0.0.5");
  i.Addrs = {*ParsePrefix("fe80::1/64")};
  EXPECT_FALSE(FirstIPv4(i).has_value());
  i.Addrs.clear();
  EXPECT_FALSE(FirstIPv4(i).has_value());
}

// The loopback interface exists in every network namespace; its listing shows the grouping and
// ordering against what the kernel reports through if_nametoindex.
TEST(NetifTest, ListsLoopbackInIndexOrder) {
  auto list = List();
  ASSERT_TRUE(list.has_value()) << list.error().Message;
  ASSERT_FALSE(list->empty());
  for (std::size_t k = 1; k < list->size(); ++k) {
    EXPECT_LT((*list)[k - 1].Index, (*list)[k].Index);
  }
  const Interface* lo = nullptr;
  for (const auto& i : *list) {
    EXPECT_EQ(static_cast<unsigned>(i.Index), if_nametoindex(i.Name.c_str())) << i.Name;
    if (i.Name == "lo") lo = &i;
  }
  ASSERT_NE(lo, nullptr);
  if (lo->Up) {
    ASSERT_FALSE(lo->Addrs.empty());
    EXPECT_EQ(lo->Addrs.front().String(), "127.0.0.1/8");
    EXPECT_EQ(FirstIPv4(*lo)->String(), "127.0.0.1");
    auto owner = OwnerOfAddress("127.0.0.1");
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->value_or(""), "lo");
  }
  auto none = OwnerOfAddress("192.0.2.254");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(ByName("no-such-if0").has_value());
  EXPECT_EQ(ByName("lo")->Name, "lo");
}

// The cheap lookup agrees with the full listing for every address the system holds.
TEST(NetifTest, OwnerOfAddressAgreesWithListing) {
  auto list = List();
  ASSERT_TRUE(list.has_value());
  for (const auto& i : *list) {
    for (const auto& p : i.Addrs) {
      const std::string text = p.Addr.String();
      SCOPED_TRACE(i.Name + " " + text);
      std::string first;
      for (const auto& j : *list) {
        for (const auto& q : j.Addrs) {
          if (first.empty() && q.Addr.String() == text) first = j.Name;
        }
      }
      for (int round = 0; round < 2; ++round) {  // the second reuses the thread's socket
        auto owner = OwnerOfAddress(text);
        ASSERT_TRUE(owner.has_value()) << owner.error().Message;
        EXPECT_EQ(owner->value_or("<none>"), first);
      }
    }
  }
  // Text that is not the canonical form never matches.
  for (const char* text : {"0:0:0:0:0:0:0:1", "::0001", "127.0.0.1 ", "::ffff:127.0.0.1", ""}) {
    SCOPED_TRACE(text);
    auto owner = OwnerOfAddress(text);
    ASSERT_TRUE(owner.has_value());
    EXPECT_FALSE(owner->has_value());
  }
}

// Loopback addresses are in the local table; the mark changes nothing without rules for it.
TEST(NetifTest, RouteInterfaceAsksTheKernel) {
  for (std::uint32_t mark : {0u, 0x10u}) {
    SCOPED_TRACE(mark);
    for (const char* text : {"127.0.0.1", "127.3.4.5"}) {
      SCOPED_TRACE(text);
      auto oif = RouteInterface(*ParseAddr(text), mark);
      ASSERT_TRUE(oif.has_value()) << oif.error().Message;
      EXPECT_EQ(oif->value_or("<none>"), "lo");
    }
  }
}

// Attributes go after the aligned end of the message with their padding zeroed; one that does
// not fit the room is refused and leaves the message as it was.
TEST(NetifTest, PutAttrFitsTheWholeMessageOrRefuses) {
  struct Case {
    std::size_t Room;       // bytes of the whole message buffer
    std::uint32_t Len;      // nlmsg_len before
    std::size_t Payload;    // attribute data bytes
    std::uint32_t WantLen;  // nlmsg_len after; 0: refused
  } cases[] = {
      {64, NLMSG_HDRLEN, 4, NLMSG_HDRLEN + 8},
      {64, NLMSG_HDRLEN + 12, 16, NLMSG_HDRLEN + 12 + 20},  // an rtmsg, then an IPv6 address
      {64, NLMSG_HDRLEN + 2, 3, NLMSG_HDRLEN + 4 + 8},      // unaligned end, padded payload
      {64, NLMSG_HDRLEN, 0, NLMSG_HDRLEN + 4},
      {NLMSG_HDRLEN + 8, NLMSG_HDRLEN, 4, NLMSG_HDRLEN + 8},  // exactly the room left
      {NLMSG_HDRLEN + 8, NLMSG_HDRLEN, 5, 0},                 // its padding would not fit
      {NLMSG_HDRLEN + 7, NLMSG_HDRLEN, 1, 0},
      {64, 64, 1, 0},   // full
      {64, 200, 1, 0},  // a length beyond the room
      {64, 3, 4, 0},    // a length inside the header
      {8, 8, 0, 0},     // no room for a header at all
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "room " << tc.Room << " len " << tc.Len << " payload " << tc.Payload);
    std::vector<std::byte> msg(tc.Room, std::byte{0xEE});
    nlmsghdr nh{};
    nh.nlmsg_len = tc.Len;
    if (tc.Room >= sizeof nh) std::memcpy(msg.data(), &nh, sizeof nh);
    const std::vector<std::byte> before = msg;
    const std::vector<std::byte> data(tc.Payload, std::byte{0x5A});
    const bool put = internal::PutAttr(msg, RTA_DST, data);
    if (tc.WantLen == 0) {
      EXPECT_FALSE(put);
      EXPECT_EQ(msg, before);
      continue;
    }
    ASSERT_TRUE(put);
    std::memcpy(&nh, msg.data(), sizeof nh);
    EXPECT_EQ(nh.nlmsg_len, tc.WantLen);
    const std::size_t at = NLMSG_ALIGN(tc.Len);
    rtattr a;
    std::memcpy(&a, msg.data() + at, sizeof a);
    EXPECT_EQ(a.rta_type, RTA_DST);
    EXPECT_EQ(a.rta_len, RTA_LENGTH(tc.Payload));
    for (std::size_t i = 0; i < RTA_SPACE(tc.Payload) - RTA_LENGTH(0); ++i) {
      EXPECT_EQ(msg[at + RTA_LENGTH(0) + i], i < tc.Payload ? std::byte{0x5A} : std::byte{0})
          << "byte " << i;
    }
    // Nothing after the attribute is touched.
    for (std::size_t i = tc.WantLen; i < tc.Room; ++i) EXPECT_EQ(msg[i], before[i]);
  }
}

TEST(NetifTest, ReadLinkBytesTakesInterfaceNamesOnly) {
  auto lo = ReadLinkBytes("lo");
  ASSERT_TRUE(lo.has_value());
  auto later = ReadLinkBytes("lo");
  ASSERT_TRUE(later.has_value());
  EXPECT_GE(later->Rx, lo->Rx);
  EXPECT_GE(later->Tx, lo->Tx);
  // Each of these could leave /sys/class/net or name no interface.
  for (const char* name :
       {"", ".", "..", "../lo", "lo/..", "lo ", "lo:1", "no-such-if0", "abcdefghijklmnop"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ReadLinkBytes(name).has_value());
  }
}

}  // namespace
}  // namespace tarnvale::platform::netif
