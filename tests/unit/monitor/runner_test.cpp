/*
 * Runs a Monitor against a local HTTP server or a prepared data directory and checks which probes
 * go out, how they are counted and what lands in monitor.json. A test makes a Dir, then a Rig
 * whose Options call back into the Rig, then a Monitor built from those Options; this order
 * matters, because destruction runs backwards and the Monitor must go first. RunFor drives Run on
 * a second thread and joins it before the gauges, log and file are read.
 */
#include "monitor/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file/file.hpp"
#include "platform/testing/http_server.hpp"

namespace tarnvale::monitor {
namespace {

using namespace std::chrono_literals;
using tarnvale::testing::Exchange;
using tarnvale::testing::TestServer;

// The process id separates concurrent test processes and the counter separates instances within
// one. A tree left behind under a reused process id is removed before the new one is created.
class Dir {
 public:
  Dir() {
    static int next = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("tarnvale-monitor-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::string Path() const { return path_.string(); }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// NewClient and Log capture this object, so it must stay where it was built; its mutex and atomic
// members already rule out copying.
struct Rig {
  explicit Rig(const Dir& dir, std::string url, std::vector<Target> targets) {
    Opts.Every = 100ms;
    Opts.DataDir = dir.Path();
    // The targets, like the url below, are captured by copy because the constructor's parameters
    // are gone by the time the Monitor calls back.
    Opts.Targets = [targets] { return targets; };
    Opts.NewClient = [&](const Target&) {
      ++Clients;
      platform::fetch::ClientOptions o;
      o.Timeout = kProbeLimit;
      return platform::fetch::Client::New(o);
    };
    Opts.NewRequest = [url] { return platform::fetch::NewRequest("GET", url); };
    Opts.Log = [&](std::string_view l) {
      std::lock_guard lk(Mu);
      Log.emplace_back(l);
    };
  }
  // Runs the monitor for `d`, then stops it.
  void RunFor(Monitor& m, std::chrono::milliseconds d) {
    platform::Ctx ctx = platform::Context::WithCancel(platform::Context::Background());
    std::thread t([&] { m.Run(ctx); });
    std::this_thread::sleep_for(d);
    // The cancel must come before the join: it is what lets Run return.
    ctx->Cancel();
    t.join();
  }
  Options Opts;
  std::atomic<int> Clients{0};
  std::mutex Mu;
  std::vector<std::string> Log;
};

// Probes run each period on one client per series; a line without a source loses its probe
// unsent; a paused line is not probed; the stop closes the minute and saves it.
TEST(Monitor, ProbesEachSeriesEachPeriodAndSavesAtTheStop) {
  TestServer s([](Exchange& ex) { ex.Reply(200, "pong"); });
  Dir dir;
  Rig rig(dir, s.URL("/small"),
          {{{"wan", 4}, "a", true}, {{"lte", 4}, "b", false}, {{"dsl", 4}, "c", true}});
  Monitor m(rig.Opts);
  // Paused before Run starts, so dsl cannot get a first probe in.
  auto pause = m.PauseLine("dsl");
  rig.RunFor(m, 450ms);
  EXPECT_EQ(rig.Clients, 1) << "one client for wan, reused; none for the others";
  const auto requests = s.Requests().size();
  // 450 ms at a period of 100 ms holds about 4.5 periods; 4 to 6 requests leave room for
  // scheduling.
  EXPECT_GE(requests, 4u);
  EXPECT_LE(requests, 6u);
  auto gauges = m.Book().Gauges();
  ASSERT_EQ(gauges.size(), 2u);  // lte and wan; dsl never ran
  EXPECT_EQ(gauges[0].Key.Line, "lte");
  EXPECT_EQ(gauges[0].Up, std::optional<bool>(false));
  EXPECT_EQ(gauges[1].Key.Line, "wan");
  EXPECT_EQ(gauges[1].Lost, 0);
  EXPECT_EQ(static_cast<std::size_t>(gauges[1].Probes), requests);
  {
    std::lock_guard lk(rig.Mu);
    // lte is down for the whole run, yet one line is logged, not one per period.
    EXPECT_EQ(rig.Log, std::vector<std::string>{"[tarnvale] monitor: lte down"});
  }
  // What was saved reads back as the same buckets.
  auto saved = platform::file::ReadRegular(dir.File("monitor.json"));
  ASSERT_TRUE(saved && *saved);
  Book again;
  ASSERT_TRUE(again.Load(**saved));
  const auto now = std::chrono::system_clock::now();
  // A run that crosses a minute boundary splits its samples over two buckets, so the window
  // reaches back two minutes and the counts are summed.
  auto bs = again.Buckets({"wan", 4}, now - 2min, now);
  ASSERT_FALSE(bs.empty());
  int samples = 0;
  for (const auto& b : bs) samples += b.Samples;
  EXPECT_EQ(static_cast<std::size_t>(samples), requests);
}

// A probe that stalls past the limit is lost; one cut by the stop is not counted, and the
// stop does not wait for its limit.
TEST(Monitor, StalledProbeIsLostAndTheStopIsPrompt) {
  TestServer s([](Exchange& ex) { ex.Stall(); });
  Dir dir;
  Rig rig(dir, s.URL("/small"), {{{"wan", 4}, "a", true}});
  rig.Opts.Every = 2s;
  Monitor m(rig.Opts);
  const auto t0 = std::chrono::steady_clock::now();
  // With a 2 s period the first probe reaches its limit within 3.5 s and the second is still
  // waiting when the stop comes, hence one probe counted and one lost.
  rig.RunFor(m, 3500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3900ms);
  auto gauges = m.Book().Gauges();
  ASSERT_EQ(gauges.size(), 1u);
  EXPECT_EQ(gauges[0].Probes, 1);
  EXPECT_EQ(gauges[0].Lost, 1);
}

TEST(Monitor, DamagedFileIsKeptAsideAndANewOneWritten) {
  Dir dir;
  ASSERT_EQ(platform::file::ReplaceSynced(dir.File("monitor.json"), "{\"version\":1,"), 0);
  Rig rig(dir, "http://127.0.0.1:1/", {});
  // Run is never called: construction alone has to move the damaged file aside, write the new one
  // and log it.
  Monitor m(rig.Opts);
  auto bad = platform::file::ReadRegular(dir.File("monitor.json.bad"));
  ASSERT_TRUE(bad && *bad);
  EXPECT_EQ(**bad, "{\"version\":1,");
  auto fresh = platform::file::ReadRegular(dir.File("monitor.json"));
  ASSERT_TRUE(fresh && *fresh);
  Book b;
  EXPECT_TRUE(b.Load(**fresh));
  std::lock_guard lk(rig.Mu);
  ASSERT_EQ(rig.Log.size(), 1u);
  EXPECT_EQ(rig.Log[0], "[tarnvale] monitor: " + dir.File("monitor.json") +
                            " is damaged, kept as " + dir.File("monitor.json.bad") +
                            "; a new one is started");
}

}  // namespace
}  // namespace tarnvale::monitor
