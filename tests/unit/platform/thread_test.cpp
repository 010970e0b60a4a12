/*
 * Starts real threads and checks their names, their failures and the rule that a BackgroundSlot
 * holds one job at a time. A ThreadStarts object makes starts fail for the names its predicate
 * picks, for as long as it is in scope. Loops that poll Busy give up after 500 sleeps of 2 ms, so
 * the assertion behind them reports a job that has not ended.
 */
#include "platform/thread.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "platform/fetch/fetch.hpp"
#include "platform/testing/thread_starts.hpp"

namespace tarnvale::platform {
namespace {

using namespace std::chrono_literals;
using tarnvale::testing::ThreadStarts;
using ::testing::HasSubstr;

// Reads the name of the calling thread, so it has to run inside the thread under test. Linux
// limits names to 15 characters plus the NUL, hence the 16 bytes.
std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(StartThreadTest, NamesTheThreadAndKeepsAThrowingBodyToItself) {
  struct Case {
    const char* Name;
    const char* Want;
  } const cases[] = {
      {"tv-test", "tv-test"},
      {"tv-a-name-longer-than-fifteen", "tv-a-name-longe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string seen;
    {
      // The handle lives in an inner scope, so seen is written before the check below reads it.
      auto t = StartThread(c.Name, [&] {
        seen = threadName();
        throw std::runtime_error("lost");  // ends this thread only
      });
      ASSERT_TRUE(t);
    }  // joined
    EXPECT_EQ(seen, c.Want);
  }
}

TEST(StartThreadTest, ARefusedStartFailsAsAValue) {
  // Only the matching name is refused, so the second start shows that other threads are
  // unaffected.
  ThreadStarts starts([](std::string_view name, int) { return name == "tv-refused"; });
  bool ran = false;
  auto t = StartThread("tv-refused", [&] { ran = true; });
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Message, HasSubstr("cannot start thread tv-refused"));
  auto other = StartThread("tv-other", [] {});
  EXPECT_TRUE(other);
  EXPECT_FALSE(ran);
}

TEST(BackgroundSlotTest, OneJobAtATimeAndTheNextOnceItEnded) {
  BackgroundSlot slot("tv-slot");
  std::promise<void> release;
  // Shared, because the job runs twice: the first run blocks on it, the second finds it ready and
  // returns at once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  std::string name;
  auto job = [&](const Ctx&) {
    // Only the first run writes name.
    if (runs++ == 0) name = threadName();
    released.wait();
  };
  ASSERT_TRUE(slot.TryStart(job));
  EXPECT_TRUE(slot.Busy());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(slot.TryStart(job));  // dropped, not queued
  release.set_value();
  for (int i = 0; i < 500 && slot.Busy(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(slot.Busy());
  EXPECT_TRUE(slot.TryStart(job));
  for (int i = 0; i < 500 && slot.Busy(); ++i) std::this_thread::sleep_for(2ms);
  // Two runs in total show that none of the five refused attempts was kept for later.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(name, "tv-slot");
}

TEST(BackgroundSlotTest, DestructionEndsTheJobsContextAndJoinsIt) {
  // Both flags are declared outside the block because the job still uses them while the slot is
  // being destroyed.
  std::atomic<bool> ended{false};
  std::atomic<bool> started{false};
  {
    BackgroundSlot slot("tv-slot");
    ASSERT_TRUE(slot.TryStart([&](const Ctx& ctx) {
      started = true;
      // Returns once the slot's destructor ends the context.
      ctx->Wait();  // a job that runs until its owner goes
      ended = ctx->Done();
    }));
    while (!started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ended);  // the job had finished when the destructor returned
}

TEST(BackgroundSlotTest, AThrowingJobOrARefusedStartLeavesTheSlotFree) {
  BackgroundSlot slot("tv-slot");
  ASSERT_TRUE(slot.TryStart([](const Ctx&) { throw std::runtime_error("lost"); }));
  for (int i = 0; i < 500 && slot.Busy(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(slot.Busy());
  {
    // The refusal ends with this block, so the start after it can succeed.
    ThreadStarts starts([](std::string_view name, int) { return name == "tv-slot"; });
    bool ran = false;
    EXPECT_FALSE(slot.TryStart([&](const Ctx&) { ran = true; }));
    EXPECT_FALSE(slot.Busy());
    EXPECT_FALSE(ran);
  }
  std::atomic<bool> ran{false};
  EXPECT_TRUE(slot.TryStart([&](const Ctx&) { ran = true; }));
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(ran);
}

// A client whose thread cannot start exists, and every request through it fails at once.
TEST(StartThreadTest, AClientWithoutItsThreadFailsItsRequests) {
  // Must be in place before the client is created.
  ThreadStarts starts([](std::string_view name, int) { return name == "tv-fetch"; });
  auto client = fetch::Client::New({});
  auto req = fetch::NewRequest("GET", "http://127.0.0.1:9/");
  ASSERT_TRUE(req);
  auto res = client->Do(Context::Background(), *req);
  ASSERT_FALSE(res);
  // The text shows that the request failed for want of a thread, not because nothing answered at
  // the address.
  EXPECT_THAT(res.error().Message, HasSubstr("cannot start thread tv-fetch"));
}

}  // namespace
}  // namespace tarnvale::platform
