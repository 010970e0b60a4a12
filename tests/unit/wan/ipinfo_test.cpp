/*
 * Pins down the text work around the public-address lookup, with no request sent: the URLs asked
 * of Baidu and ip-api.com, the one-line description of a node, and the conversion of an ip-api.com
 * answer into a PeerInfo. The inputs are fixed strings and the results are compared whole, so a
 * changed separator, escape or trimmed space fails a test.
 */
#include "wan/ipinfo.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wan/ipinfo_internal.hpp"

namespace tarnvale::wan {
namespace {

using namespace internal;

// The two builders escape by different rules. The Baidu address is a form-encoded query value, so
// a space becomes + and a colon %3A; the ip-api.com address is a path segment, so a space becomes
// %20 while : & = + $ and @ stay as they are. An empty address drops the whole &query= part from
// the Baidu URL.
TEST(ServiceURLs, EscapeTheAddress) {
  struct Case {
    const char* IP;
    const char* Baidu;
    const char* IPApi;
  } const cases[] = {
      {"", "", ""},
      {"203.0.113.9", "&query=203.0.113.9", "203.0.113.9"},
      {"2001:db8::1", "&query=2001%3Adb8%3A%3A1", "2001:db8::1"},
      {"a b+c&d=e/f?g#h~_.-", "&query=a+b%2Bc%26d%3De%2Ff%3Fg%23h~_.-",
       "a%20b+c&d=e%2Ff%3Fg%23h~_.-"},
      {"$,;!*'()@", "&query=%24%2C%3B%21%2A%27%28%29%40", "$%2C%3B%21%2A%27%28%29@"},
      {"é", "&query=%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.IP);
    EXPECT_EQ(
        BaiduURL(c.IP),
        std::string("https://opendata.baidu.com/api.php?co=&resource_id=6006&oe=utf8") + c.Baidu);
    EXPECT_EQ(IPApiURL(c.IP),
              std::string("http://ip-api.com/json/") + c.IPApi +
                  "?fields=status,message,country,regionName,city,district,isp,as,query");
  }
}

// Company suffixes come off the end in a fixed order, which is why "Example Corporation Group"
// keeps Corporation: that suffix has been tried before Group is gone. With no ISP the whole AS
// text serves as the name, and its first word is still the label in brackets. A country equal to
// the city is not repeated.
TEST(CompactNodeDesc, NameLabelAndPlace) {
  struct Case {
    const char* ISP;
    const char* As;
    const char* City;
    const char* Region;
    const char* Country;
    const char* Want;
  } const cases[] = {
      {"Example Telecom Group Co., Ltd.", "AS64500 EXAMPLE-NET", "Hangzhou", "Zhejiang", "China",
       "Example Telecom (AS64500) · Hangzhou, China"},
      {"", "AS64500 EXAMPLE-NET", "Hangzhou", "Zhejiang", "China",
       "AS64500 EXAMPLE-NET (AS64500) · Hangzhou, China"},
      {"Example Net", "", "", "Singapore", "Singapore", "Example Net · Singapore"},
      {"", "", "", "", "", ""},
      {"  Example Communications Group Co., Ltd.  ", " AS1 X ", "", "", "", "Example (AS1)"},
      {"Example Communications Corporation", "AS2", "", "", "", "Example (AS2)"},
      {"Example Inc.", "AS3", "", "", "Japan", "Example (AS3) · Japan"},
      {"Example Ltd.", "", "Tokyo", "", "", "Example · Tokyo"},
      {"Example Corporation Group", "", "", "", "", "Example Corporation"},
      {"Example Group Group", "", "", "", "", "Example Group"},  // each suffix once
      {"", "", "Paris", "Ile-de-France", "France", "Paris, France"},
      {"", "", "", "", "France", "France"},
      {"X", "AS9", "Same", "", "Same", "X (AS9) · Same"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(CompactNodeDesc(c.ISP, c.As, c.City, c.Region, c.Country), c.Want);
  }
}

TEST(IPApi, LocationAndPeerInfo) {
  IPApiResponse r;
  r.Status = "success";
  r.Country = " China ";
  r.RegionName = "Zhejiang";
  r.City = "Hangzhou";
  r.District = " ";
  r.ISP = " Example Telecom ";
  r.AS = "AS64500 EXAMPLE-NET ";
  EXPECT_EQ(IPApiLocation(r), "China Zhejiang Hangzhou");

  // Query is still empty here, so the address passed in is reported; once Query is set below, its
  // trimmed value wins.
  PeerInfo p = PeerInfoFromIPApi("198.51.100.7", r);
  EXPECT_EQ(json::Encode(p),
            R"({"status":"ok","ip":"198.51.100.7","isp":"Example Telecom",)"
            R"("asn":"AS64500 EXAMPLE-NET","location":"China Zhejiang Hangzhou"})");
  r.Query = " 203.0.113.9 ";
  EXPECT_EQ(PeerInfoFromIPApi("198.51.100.7", r).IP, "203.0.113.9");
  EXPECT_EQ(IPApiLocation(IPApiResponse{}), "");
}

}  // namespace
}  // namespace tarnvale::wan
