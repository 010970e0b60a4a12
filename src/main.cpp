// Entry point: a version request, or load the configuration and serve until the listener fails.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "cfg/cfg.hpp"
#include "server/server.hpp"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view a = argv[1];
    if (a == "-v" || a == "--version" || a == "version") {
      std::printf("tarnvale %s (commit %s, built %s)\n", TARNVALE_VERSION, TARNVALE_COMMIT,
                  TARNVALE_BUILD_TIME);
      return 0;
    }
  }
  tarnvale::cfg::Config cfg = tarnvale::cfg::Load();
  auto srv = tarnvale::server::Server::New(cfg);
  auto served = srv->ListenAndServe();
  if (!served) {
    std::string line = "fatal: " + served.error().message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  return 0;
}
