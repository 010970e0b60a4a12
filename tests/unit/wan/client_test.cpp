/*
 * Checks how a route, an interface name plus a socket mark, turns into a dialer, and how a dialer
 * turns into pinned clients. Settings are read back from the options of the built objects and from
 * the headers of a prepared request, which is never sent. Clients made from one dialer are
 * compared by the address of their driver, because sharing it is part of the contract.
 */
#include "wan/client.hpp"

#include <gtest/gtest.h>

#include "wan/dialer.hpp"

namespace tarnvale::wan {
namespace {

using namespace std::chrono_literals;

TEST(InterfaceIPv4Test, NamesThatMeanNoInterfaceGiveNone) {
  // "Auto" is an interface name like any other, and none by that name exists here.
  for (const char* name : {"", "   ", "auto", " auto\t", "all", "Auto", "no-such-if0"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(InterfaceIPv4(name));
  }
  // Loopback addresses are never a source address.
  EXPECT_FALSE(InterfaceIPv4("lo"));
}

// Mark 0 stands for no mark: no hook, and the client's optional mark stays empty instead of
// holding 0. 0xFFFFFFFF has to arrive unchanged, so the value must stay an unsigned 32-bit number
// on the whole way.
TEST(DialerTest, OnlyAMarkAboveZeroInstallsTheHook) {
  struct Case {
    std::uint32_t Mark;
    bool Hook;
    std::optional<std::uint32_t> ClientMark;
  } cases[] = {{0, false, std::nullopt}, {1, true, 1u}, {0xFFFFFFFF, true, 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mark);
    // The blanks are there to be trimmed: " auto " has to be stored as "auto".
    Dialer d = NewDialer({" auto ", c.Mark});
    EXPECT_EQ(d.HasSocketHook(), c.Hook);
    EXPECT_EQ(d.ConnectTimeout, 10s);
    EXPECT_EQ(d.KeepAlive, 30s);
    EXPECT_EQ(d.Interface, "auto");
    EXPECT_FALSE(d.LocalAddress);
    EXPECT_EQ(d.ForDNS().Mark, c.Mark);
    auto client = NewPinnedClientForInterface("", "", {"auto", c.Mark}, 0s);
    EXPECT_EQ(client->Options().Mark, c.ClientMark);
  }
}

// Every client of one dialer runs on its one driver; a driver's clients are parallel flows.
TEST(DialerTest, ClientsShareTheDialersDriver) {
  const Dialer d = NewDialer({"auto", 0});
  ASSERT_TRUE(d.Driver);
  auto a = NewPinnedClient(d, "speed.example", "192.0.2.7", 20s);
  auto b = NewPinnedClient(d, "", "", 5s);
  EXPECT_EQ(&a->Driver(), d.Driver.get());
  EXPECT_EQ(&b->Driver(), d.Driver.get());
  EXPECT_FALSE(d.Driver->Options().Multiplex);
  EXPECT_EQ(d.Driver->Options().MaxIdleConnections, 100);
  // Separate dialers, separate drivers.
  EXPECT_NE(NewDialer({"auto", 0}).Driver, d.Driver);
}

TEST(PinnedClientTest, CarriesTheSettingsOfAWanClient) {
  auto c = NewPinnedClientForInterface("speed.example", "192.0.2.7", {}, 20s);
  const auto& o = c->Options();
  EXPECT_EQ(o.ServerName, "speed.example");
  EXPECT_EQ(o.PinAddress, "192.0.2.7");
  EXPECT_EQ(o.Timeout, 20s);
  EXPECT_EQ(o.ConnectTimeout, 10s);
  EXPECT_EQ(o.KeepAlive, 30s);
  EXPECT_EQ(c->Driver().Options().MaxIdleConnections, 100);
  EXPECT_EQ(o.IdleTimeout, 90s);
  EXPECT_EQ(o.MaxRedirects, 10);
  EXPECT_TRUE(o.HTTP2);
  EXPECT_FALSE(c->Driver().Options().Multiplex);
  EXPECT_FALSE(o.LocalAddress);
}

TEST(MeasurementRequestTest, CarriesTheServiceHeaders) {
  auto r = NewMeasurementRequest("GET", "https://speed.example/api/v1/gm/small");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetHeader("User-Agent"), "Tarnvale/1.1.0");
  EXPECT_EQ(r->GetHeader("Accept"), "*/*");
  EXPECT_EQ(r->GetHeader("Accept-Encoding"), "identity");
  // The count makes a fourth header fail the test, even one added as a default.
  EXPECT_EQ(r->Headers.size(), 3u);
  // The unclosed bracket makes the URL unparsable, which gives an empty result.
  EXPECT_FALSE(NewMeasurementRequest("GET", "http://[bad"));
}

}  // namespace
}  // namespace tarnvale::wan
