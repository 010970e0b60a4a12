#include "platform/net/net.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::platform::net {
namespace {

// One row of a parse table: the text, and the host it gives (nullopt: none) with its kind.
struct Case {
  const char* Text;
  std::optional<std::string> Host;
  bool IP;
};

template <std::size_t N>
void expectHosts(const Case (&cases)[N], std::optional<HostName> (*parse)(std::string_view)) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Text);
    auto h = parse(tc.Text);
    ASSERT_EQ(h.has_value(), tc.Host.has_value());
    if (h) {
      EXPECT_EQ(h->Name, *tc.Host);
      EXPECT_EQ(h->IP, tc.IP);
    }
  }
}

// Dotted quads take a shortcut past the URL parser; the answers must be the parser's.
TEST(HostNameTest, IPv4AuthoritiesAsTheURLGrammarReadsThem) {
  const Case cases[] = {
      {"192.168.1.1", "192.168.1.1", true},    {"192.168.1.1:8765", "192.168.1.1", true},
      {"0.0.0.0:", "0.0.0.0", true},           {"255.255.255.255:65535", "255.255.255.255", true},
      {"10.0.0.1:123456", "10.0.0.1", true},    // a long port is still a port
      {"192.168.01.1", "192.168.01.1", false},  // a leading zero makes it a name
      {"256.1.1.1", "256.1.1.1", false},       {"1.2.3", "1.2.3", false},
      {"1.2.3.4.5", std::nullopt, false},      {"1.2.3.4:80a", std::nullopt, false},
      {"1.2.3.4:-1", std::nullopt, false},     {"1..2.3", std::nullopt, false},
  };
  expectHosts(cases, HostOfAuthority);
}

TEST(HostNameTest, HostsOfURLs) {
  const Case cases[] = {
      {"http://192.168.1.1:8765", "192.168.1.1", true},
      {"http://[FD00::1]:8765/x", "fd00::1", true},
      {"https://Router.Lan./api/wan/test?x=1#f", "router.lan", false},
      {"http://user:pw@evil.example/", "evil.example", false},
      {"null", std::nullopt, false},
      {"", std::nullopt, false},
      {"/relative/path", std::nullopt, false},
      {"file:///etc/passwd", std::nullopt, false},
      {"not a url", std::nullopt, false},
  };
  expectHosts(cases, HostOfURL);
}

}  // namespace
}  // namespace tarnvale::platform::net
