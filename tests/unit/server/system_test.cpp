/*
 * Sends /api/system requests with three different methods through a complete Server and expects
 * the same shape of JSON reply each time.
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
  // The process id keeps test runs going on at the same time out of each other's directory.
  const fs::path dir =
      fs::temp_directory_path() / ("tarnvale-system-test-" + std::to_string(::getpid()));
  cfg::Config cfg;
  cfg.DataDir = dir.string();
  {
    // The inner scope destroys the server and the store it owns before their data directory is
    // deleted below.
    Server server(cfg, std::make_unique<history::Store>(cfg.DataDir));
    for (const char* method : {"GET", "POST", "DELETE"}) {
      SCOPED_TRACE(method);
      testing::FakeRequest r;
      r.RequestMethod = method;
      r.RequestPath = r.RequestTarget = "/api/system";
      testing::FakeWriter w;
      server.Handler()(w, r);
      EXPECT_EQ(w.Status, 200);
      EXPECT_EQ(w.SentHeaders.Get("Content-Type"), "application/json");
      EXPECT_TRUE(w.Body.starts_with("{\"cpu_percent\":")) << w.Body;
      EXPECT_NE(w.Body.find("\"cpu_core_percent\":[{\"name\":\"cpu0\""), std::string::npos);
      EXPECT_TRUE(w.Body.ends_with("}\n"));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnvale::server
