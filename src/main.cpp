// Entry point: a version request, or load the configuration and serve until the listener fails.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "cfg/cfg.hpp"
#include "server/server.hpp"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

void writeLine(int fd, const std::string& line) { (void)!::write(fd, line.data(), line.size()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view a = argv[1];
    if (a == "-v" || a == "--version" || a == "version") {
      std::printf("tarnvale %s (commit %s, built %s)\n", TARNVALE_VERSION, TARNVALE_COMMIT,
                  TARNVALE_BUILD_TIME);
      return 0;
    }
  }
  // A client or a log reader that went away must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks of 256 KiB and more (a large history's text, list and reply) are mapped on their
  // own and go back to the system when freed. Left to itself, glibc raises this threshold to
  // the largest block freed so far and serves such blocks from its heaps, whose free tops it
  // keeps: each version of a large history would stay resident after it was replaced.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Every connection is a descriptor, and the soft limit is often 1024: take what is allowed.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  tarnvale::cfg::Config cfg = tarnvale::cfg::Load();
  for (const auto& w : cfg.Warnings) writeLine(STDOUT_FILENO, w + "\n");
  // With the monitor on, a stop signal first lets it save its open minutes, then ends the
  // process as the signal would have. Blocked before any thread starts, so only the waiter
  // below takes it.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (cfg.MonitorEvery) pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  auto srv = tarnvale::server::Server::New(cfg, {TARNVALE_VERSION, TARNVALE_COMMIT});
  if (cfg.MonitorEvery) {
    std::thread([&srv, stops] {
      int sig = 0;
      if (sigwait(&stops, &sig) != 0) return;
      srv->Stop();
      std::fflush(nullptr);
      std::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      std::raise(sig);
    }).detach();
  }
  auto served = srv->ListenAndServe();
  if (!served) {
    writeLine(STDERR_FILENO, "fatal: " + served.error().Message + "\n");
    std::fflush(nullptr);
#ifdef __SANITIZE_ADDRESS__
    __lsan_do_leak_check();  // _Exit skips the check that exit would run
#endif
    // Detached connection and background threads may still run: neither wait for them nor
    // destroy what they use.
    std::_Exit(1);
  }
  return 0;
}
