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
    EXPECT_FALSE(interfaceIPv4(name));
  }
  // Loopback addresses are never a source address.
  EXPECT_FALSE(interfaceIPv4("lo"));
}

TEST(DialerTest, OnlyAPositiveMarkInstallsTheHook) {
  struct Case {
    std::int64_t mark;
    bool hook;
    std::optional<std::uint32_t> client_mark;
  } cases[] = {{0, false, std::nullopt},
               {-1, false, std::nullopt},
               {1, true, 1u},
               {(std::int64_t{1} << 32) + 5, true, 5u}};  // the low 32 bits
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    Dialer d = newDialer({"auto", c.mark});
    EXPECT_EQ(d.HasSocketHook(), c.hook);
    EXPECT_EQ(d.connect_timeout, 10s);
    EXPECT_EQ(d.keep_alive, 30s);
    EXPECT_FALSE(d.local_address);
    auto client = NewPinnedClientForInterface("", "", {"auto", c.mark}, 0s);
    EXPECT_EQ(client->Options().mark, c.client_mark);
  }
}

TEST(PinnedClientTest, CarriesTheSettingsOfAWanClient) {
  auto c = NewPinnedClientForInterface("speed.example", "192.0.2.7", {}, 20s);
  const auto& o = c->Options();
  EXPECT_EQ(o.server_name, "speed.example");
  EXPECT_EQ(o.pin_address, "192.0.2.7");
  EXPECT_EQ(o.timeout, 20s);
  EXPECT_EQ(o.connect_timeout, 10s);
  EXPECT_EQ(o.keep_alive, 30s);
  EXPECT_EQ(o.max_idle_connections, 100);
  EXPECT_EQ(o.idle_timeout, 90s);
  EXPECT_EQ(o.max_redirects, 10);
  EXPECT_TRUE(o.http2);
  EXPECT_FALSE(o.multiplex);
  EXPECT_FALSE(o.local_address);
}

TEST(MeasurementRequestTest, CarriesTheServiceHeaders) {
  auto r = newMeasurementRequest("GET", "https://speed.example/api/v1/gm/small");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetHeader("User-Agent"), "Tarnvale/1.1.0");
  EXPECT_EQ(r->GetHeader("Accept"), "*/*");
  EXPECT_EQ(r->GetHeader("Accept-Encoding"), "identity");
  EXPECT_EQ(r->headers.size(), 3u);
  EXPECT_FALSE(newMeasurementRequest("GET", "http://[bad"));
}

}  // namespace
}  // namespace tarnvale::wan
