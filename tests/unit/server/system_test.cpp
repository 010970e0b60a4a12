/*
 * Passes fake requests straight to a Server's handler and checks that /api/system gives the same
 * kind of JSON answer for each method tried.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cfg/cfg.hpp"
#include "history/store.hpp"
#include "platform/testing/http_fakes.hpp"
#include "server/server.hpp"

namespace tarnvale::server {
namespace {

namespace fs = std::filesystem;

TEST(SystemTest, HandlerAnswersJSONForAnyMethod) {
  const fs::path dir =
      fs::temp_directory_path() / ("tarnvale-system-test-" + std::to_string(::getpid()));
  cfg::Config cfg;
  cfg.DataDir = dir.string();
  {
    // The inner block destroys the server, and the store it owns, before remove_all deletes their
    // data directory.
    Server server(cfg, std::make_unique<history::Store>(cfg.DataDir));
    for (const char* method : {"GET", "POST", "DELETE"}) {
      SCOPED_TRACE(method);
      testing::FakeRequest r;
      r.method = method;
      r.path = r.target = "/api/system";
      testing::FakeWriter w;
      server.Handler()(w, r);
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.sent_headers.Get("Content-Type"), "application/json");
      // The figures depend on the machine, so only the fixed parts of the body are compared,
      // including its final newline.
      EXPECT_TRUE(w.body.starts_with("{\"cpu_percent\":")) << w.body;
      EXPECT_NE(w.body.find("\"cpu_core_percent\":[{\"name\":\"cpu0\""), std::string::npos);
      EXPECT_TRUE(w.body.ends_with("}\n"));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnvale::server
