/*
 * Checks how a release file of key=value lines is read into a RouterInfo and how a ConnectionInfo
 * is written as JSON. The fixture gives each test its own temporary directory, and the parsed
 * result is compared through its encoded text. The JSON test needs no files: it fills the struct
 * by hand and pins the key order and which empty fields are left out.
 */
#include "server/connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/json/json.hpp"
#include "server/connection_internal.hpp"
#include "wan/discovery.hpp"

namespace tarnvale::server {
namespace {

using namespace internal;

class ReleaseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/release_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir only removes an empty directory, so the file must go first; remove just fails when a
    // test wrote none.
    std::remove((dir_ + "/release").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string write(const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned.
    std::ofstream(dir_ + "/release", std::ios::binary) << text;
    return dir_ + "/release";
  }
  std::string dir_;
};

TEST_F(ReleaseFile, KeyValueRules) {
  // In the first case "VERSION = 2" leaves the version empty, because the blank before the equals
  // sign stops the key from matching. Blanks before a key or around a value do no harm, as the
  // second case shows.
  struct Case {
    const char* Name;
    std::string Text;
    RouterInfo Want;
  } const cases[] = {
      {"the documented example",
       "MODELNAME=\"X1\"\n#MODELTYPE=Y\nVERSION = 2\nFIRMWARENAME=fw\n",
       {"X1", "", "", "fw"}},
      {"quotes doubled or absent, CRLF, blanks",
       "  MODELNAME=\"\"X1\"\"\r\nMODELTYPE=  T 2  \r\nVERSION=\"1.0\nFIRMWARENAME=\"a=b\"",
       {"X1", "T 2", "1.0", "a=b"}},
      {"later line wins, keys case-sensitive, no = skipped",
       "VERSION=1\nVERSION=2\nmodelname=x\nMODELNAME\n\n# c\n",
       {"", "", "2", ""}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const RouterInfo got = ReadRouterInfo(write(c.Text));
    EXPECT_EQ(platform::json::Encode(got), platform::json::Encode(c.Want));
  }
}

TEST_F(ReleaseFile, MissingOrUnreadableGivesEmptyObject) {
  EXPECT_EQ(platform::json::Encode(ReadRouterInfo(dir_ + "/absent")), "{}");
  EXPECT_EQ(platform::json::Encode(ReadRouterInfo(dir_)), "{}");  // a directory
}

TEST(ConnectionJSON, DeclaredOrderAndOmissions) {
  ConnectionInfo c;
  c.Status = "degraded";
  c.UpdatedAt = "2024-05-01T04:00:00Z";
  c.CacheTTLSeconds = 60;
  c.Client.Status = "unavailable";
  c.Server.Status = "unavailable";
  c.Selected = wan::kDefaultEndpoint;
  c.Route.Interface = "auto";
  EXPECT_EQ(platform::json::Encode(c),
            R"({"status":"degraded","updated_at":"2024-05-01T04:00:00Z","cache_ttl_seconds":60,)"
            R"("router":{},"client":{"status":"unavailable"},"server":{"status":"unavailable"},)"
            R"("selected_endpoint":{"source":"default_dns","status":"degraded"},)"
            R"("route":{"interface":"auto","mark":0,"strict":false}})");
  // bind_ip must land between interface and mark, not at the end of the route object.
  c.AccessIP = "192.0.2.10";
  c.RouterIP = "192.168.1.1";
  c.Route.BindIP = "10.0.0.2";
  c.Route.EgressIP = "203.0.113.9";
  const auto text = platform::json::Encode(c);
  EXPECT_NE(text.find(R"("route":{"interface":"auto","bind_ip":"10.0.0.2","mark":0,)"
                      R"("strict":false,"egress_ip":"203.0.113.9"},"access_ip":"192.0.2.10",)"
                      R"("router_ip":"192.168.1.1"})"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tarnvale::server
