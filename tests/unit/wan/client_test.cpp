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

TEST(DialerTest, OnlyAPositiveMarkInstallsTheHook) {
  struct Case {
    std::int64_t Mark;
    bool Hook;
    std::optional<std::uint32_t> ClientMark;
  } cases[] = {{0, false, std::nullopt},
               {-1, false, std::nullopt},
               {1, true, 1u},
               {(std::int64_t{1} << 32) + 5, true, 5u}};  // the low 32 bits
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mark);
    Dialer d = NewDialer({"auto", c.Mark});
    EXPECT_EQ(d.HasSocketHook(), c.Hook);
    EXPECT_EQ(d.ConnectTimeout, 10s);
    EXPECT_EQ(d.KeepAlive, 30s);
    EXPECT_FALSE(d.LocalAddress);
    auto client = NewPinnedClientForInterface("", "", {"auto", c.Mark}, 0s);
    EXPECT_EQ(client->Options().Mark, c.ClientMark);
  }
}

TEST(PinnedClientTest, CarriesTheSettingsOfAWanClient) {
  auto c = NewPinnedClientForInterface("speed.example", "192.0.2.7", {}, 20s);
  const auto& o = c->Options();
  EXPECT_EQ(o.ServerName, "speed.example");
  EXPECT_EQ(o.PinAddress, "192.0.2.7");
  EXPECT_EQ(o.Timeout, 20s);
  EXPECT_EQ(o.ConnectTimeout, 10s);
  EXPECT_EQ(o.KeepAlive, 30s);
  EXPECT_EQ(o.MaxIdleConnections, 100);
  EXPECT_EQ(o.IdleTimeout, 90s);
  EXPECT_EQ(o.MaxRedirects, 10);
  EXPECT_TRUE(o.HTTP2);
  EXPECT_FALSE(o.Multiplex);
  EXPECT_FALSE(o.LocalAddress);
}

TEST(MeasurementRequestTest, CarriesTheServiceHeaders) {
  auto r = NewMeasurementRequest("GET", "https://speed.example/api/v1/gm/small");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetHeader("User-Agent"), "Tarnvale/1.1.0");
  EXPECT_EQ(r->GetHeader("Accept"), "*/*");
  EXPECT_EQ(r->GetHeader("Accept-Encoding"), "identity");
  EXPECT_EQ(r->Headers.size(), 3u);
  EXPECT_FALSE(NewMeasurementRequest("GET", "http://[bad"));
}

}  // namespace
}  // namespace tarnvale::wan
