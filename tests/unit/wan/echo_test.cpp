/*
 * Checks how the caller's public address is read from the bodies of echo services, which come as
 * JSON, script, XML or loose text. The strict parser and the scan for digits are tested first,
 * then the readers for single services that fall back from one form to the next. An empty text
 * means that no usable address was found, and a family argument of 6 switches the readers to IPv6.
 */
#include "wan/echo_internal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnvale::wan::internal {
namespace {

TEST(NormalizeIPv4, AcceptsIPv4AndMappedOnly) {
  struct Case {
    // A string with its own length, so that the case ending in a NUL really passes eight bytes.
    std::string In;
    const char* Want;
  } const cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {" \t203.0.113.9\r\n", "203.0.113.9"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"::FFFF:cb00:7109", "203.0.113.9"},
      {"203.0.113.9 trailing words", "203.0.113.9"},
      {"203.0.113.9\tx", "203.0.113.9"},
      {"\u00a0203.0.113.9\u00a0", "203.0.113.9"},  // Unicode blanks trimmed
      {"2001:db8::1", ""},
      {"010.1.1.1", ""},
      {"1.2.3.4:80", ""},
      {"1.2.3", ""},
      {"256.1.1.1", ""},
      {"1.2.3.4.5", ""},
      {"[::ffff:1.2.3.4]", ""},
      {"fe80::1%eth0", ""},
      {std::string("1.2.3.4\0", 8), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(NormalizeIPv4(c.In), c.Want);
  }
}

TEST(ExtractFirstIPv4, ScansRunsOfDigitsAndPoints) {
  struct Case {
    std::string In;
    const char* Want;
  } const cases[] = {
      {"1.2.3.4:80", "1.2.3.4"},
      {"your ip: 203.0.113.9", "203.0.113.9"},
      {"v1.2 then 10.0.0.1 then 10.0.0.2", "10.0.0.1"},
      {"999.1.1.1,8.8.4.4", "8.8.4.4"},
      {"ip=01.2.3.4;5.6.7.8", "5.6.7.8"},
      {"\xff"
       "1.1.1.1\xfe",
       "1.1.1.1"},
      {"地址1.0.0.1。", "1.0.0.1"},
      {"1.2.3.4.5", ""},
      {"no digits here", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(ExtractFirstIPv4(c.In), c.Want);
  }
}

// A later attempt is made when an earlier one yields no valid address, not only when parsing
// fails: {"ip":"none"} is good JSON, yet the <ip> element behind it is still used.
TEST(ExtractIPFromTencentBody, ThreeAttemptsInOrder) {
  struct Case {
    const char* Name;
    std::string Body;
    const char* Want;
  } const cases[] = {
      {"plain JSON", R"( {"s":"o","t":1700000000,"ip":"203.0.113.9"} )", "203.0.113.9"},
      {"key in other case", R"({"IP":"203.0.113.9"})", "203.0.113.9"},
      {"script assignment", R"(QZOutputJson={"s":"o","ip":"203.0.113.10","t":1};)", "203.0.113.10"},
      {"XML element", "<?xml version=\"1.0\"?><root><ip>203.0.113.11</ip></root>", "203.0.113.11"},
      {"marker inside broken JSON", R"(x={"ip":"203.0.113.12","t":})", "203.0.113.12"},
      {"marker ends at &", R"(..."ip":"203.0.113.13&t=1)", "203.0.113.13"},
      {"marker runs to the end", R"("ip":"203.0.113.14)", "203.0.113.14"},
      {"JSON ip not an address falls to the marker", R"({"ip":"none","x":"<ip>1.1.1.1</ip>"})",
       "1.1.1.1"},
      {"first marker bad, second used", R"("ip":"bad" <ip>203.0.113.15</ip>)", "203.0.113.15"},
      {"ip as a number", R"({"ip":203})", ""},
      {"IPv6 only", R"({"ip":"2001:db8::1"})", ""},
      {"braces reversed", R"(}{"ip":"203.0.113.16")", "203.0.113.16"},
      {"HTML", "<html><body>hello</body></html>", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ExtractIPFromTencentBody(c.Body), c.Want);
  }
}

TEST(EchoBodies, LeTVAndQQ) {
  EXPECT_EQ(IPFromLeTVBody(R"({"host":"","remote":"203.0.113.9"})"), "203.0.113.9");
  // host wins over remote when both hold an address; the line above shows an empty host being
  // passed over.
  EXPECT_EQ(IPFromLeTVBody(R"({"host":"198.51.100.1","remote":"203.0.113.9"})"), "198.51.100.1");
  EXPECT_EQ(IPFromLeTVBody("your ip: 203.0.113.9"), "203.0.113.9");
  EXPECT_EQ(IPFromLeTVBody("1.2.3.4:80"), "1.2.3.4");
  // JSON without a usable address still gets the digit scan of the whole body.
  EXPECT_EQ(IPFromLeTVBody(R"({"host":"x","note":"via 192.0.2.5"})"), "192.0.2.5");
  EXPECT_EQ(IPFromQQBody(R"({"ret":0,"ip":"203.0.113.20","city":"x"})"), "203.0.113.20");
  EXPECT_EQ(IPFromQQBody("1.2.3.4:80"), "1.2.3.4");
  EXPECT_EQ(IPFromQQBody(R"({"ip":"2001:db8::1"})"), "");
}

// Over IPv6 the same bodies give IPv6 text only, RFC 5952 form, never an IPv4 or mapped one.
TEST(EchoBodies, FamilySix) {
  struct Case {
    std::string Body;
    std::string Want;
  } const cases[] = {
      {R"({"host":"","remote":"2001:DB8:a:0::1234"})", "2001:db8:a::1234"},
      {R"({"host":"203.0.113.9","remote":"2001:db8:a::1"})", "2001:db8:a::1"},
      {"your ip: 2001:db8:a::5, thanks", "2001:db8:a::5"},
      {"203.0.113.9", ""},
      {R"({"ip":"::ffff:203.0.113.9"})", ""},
      {R"(QZOutputJson={"ip":"2001:db8:b::9"};)", "2001:db8:b::9"},
  };
  for (const auto& c : cases) {
    // A field of the wrong family is passed over like an empty one, so an IPv4 host leaves the
    // choice to remote.
    SCOPED_TRACE(c.Body);
    EXPECT_EQ(IPFromLeTVBody(c.Body, 6), c.Want);
  }
  EXPECT_EQ(ExtractIPFromTencentBody(R"(QZOutputJson={"ip":"2001:db8:b::9"};)", 6),
            "2001:db8:b::9");
  EXPECT_EQ(IPFromQQBody(R"({"ip":"2001:db8::1"})", 6), "2001:db8::1");
  // The same body without the family argument gives nothing, as the default is IPv4.
  EXPECT_EQ(IPFromQQBody(R"({"ip":"2001:db8::1"})"), "");
}

}  // namespace
}  // namespace tarnvale::wan::internal
