/*
 * Checks how contexts end, by cancel, deadline or parent, and how callbacks registered with OnDone
 * behave around that end. Ends travel from parent to child and never upwards, the first reason
 * sticks, and a callback runs at most once. An OnDoneRegistration owns its callback's place in the
 * context, so tests keep it in a variable for as long as the callback should be able to run. Where
 * a callback runs on another thread, its results go through atomics; elsewhere plain integers
 * suffice.
 */
#include "platform/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/context_internal.hpp"

namespace tarnvale::platform {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Ctx bg = Context::Background();
  // Both calls give the same object, which is why the Cancel below must do nothing: it would
  // otherwise end the root that the other tests build on.
  EXPECT_EQ(bg, Context::Background());
  bg->Cancel();  // no effect on the shared root
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Reason().has_value());
  EXPECT_FALSE(bg->Deadline().has_value());
  EXPECT_FALSE(bg->Remaining().has_value());
  EXPECT_FALSE(bg->WaitFor(1ms));
}

TEST(ContextTest, CancelEndsWithReasonAndText) {
  Ctx ctx = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx->Done());
  ctx->Cancel();
  ctx->Cancel();  // idempotent
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Reason(), Errc::kCancelled);
  EXPECT_EQ(ctx->Err().Code, Errc::kCancelled);
  EXPECT_EQ(ctx->Err().Message, "context canceled");
  // On an ended context WaitFor reports true even with no time to wait, and Wait returns at once
  // instead of blocking.
  EXPECT_TRUE(ctx->WaitFor(0s));
  ctx->Wait();
}

TEST(ContextTest, DeadlineFiresCallbacksOnTimerThread) {
  Ctx ctx = Context::WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx->Remaining().has_value());
  EXPECT_LE(*ctx->Remaining(), 30ms);
  std::atomic<int> calls{0};
  std::atomic<bool> other_thread{false};
  const auto me = std::this_thread::get_id();
  std::atomic<bool> registering{true};
  std::atomic<bool> ran_inline{false};  // a loaded machine may pass the deadline first
  auto registration = ctx->OnDone([&] {
    // The count is raised last, so whoever sees calls == 1 also sees both flags already set.
    other_thread = std::this_thread::get_id() != me;
    ran_inline = registering.load();
    ++calls;
  });
  registering = false;
  ctx->Wait();
  EXPECT_EQ(ctx->Reason(), Errc::kDeadline);
  EXPECT_EQ(ctx->Err().Message, "context deadline exceeded");
  // Once the deadline has passed, the remaining time is clamped to zero and does not go negative.
  EXPECT_EQ(*ctx->Remaining(), Clock::duration::zero());
  // The callback runs after waiters are woken; give it a moment.
  for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(other_thread || ran_inline);
  ctx->Cancel();  // after the end: nothing runs again
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ctx->Reason(), Errc::kDeadline);
}

// The later deadline is set up first on purpose. A timer thread already sleeping towards 300 ms
// has to be woken for the 20 ms one, or early would end late.
TEST(ContextTest, DeadlinesFireInOrderRegardlessOfCreationOrder) {
  Ctx late = Context::WithTimeout(Context::Background(), 300ms);
  Ctx early = Context::WithTimeout(Context::Background(), 20ms);
  early->Wait();
  EXPECT_FALSE(late->Done());
  EXPECT_EQ(early->Reason(), Errc::kDeadline);
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  Ctx ctx = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Reason(), Errc::kDeadline);
  // A plain int is enough, as the callback runs inside OnDone on this thread.
  int calls = 0;
  auto registration = ctx->OnDone([&] { ++calls; });  // already ended: runs here, now
  EXPECT_EQ(calls, 1);
}

// The effective deadline is the smaller of the parent's and the child's own: a child asking for 2
// h under a 1 h parent gets 1 h, and one that asks for none inherits the parent's.
TEST(ContextTest, ChildTakesEarlierDeadline) {
  const auto now = Clock::now();
  Ctx parent = Context::WithDeadline(Context::Background(), now + 1h);
  Ctx sooner = Context::WithDeadline(parent, now + 1min);
  Ctx later = Context::WithDeadline(parent, now + 2h);
  Ctx plain = Context::WithCancel(parent);
  EXPECT_EQ(*sooner->Deadline(), now + 1min);
  EXPECT_EQ(*later->Deadline(), now + 1h);
  EXPECT_EQ(*plain->Deadline(), now + 1h);
  // Ends the children too, so that no context here waits out its hour.
  parent->Cancel();
}

// The reason is handed down as it is: the child's own hour has not passed, and the grandchild has
// no timeout of its own, yet both report the deadline.
TEST(ContextTest, ParentDeadlineEndsChildWithDeadlineReason) {
  Ctx parent = Context::WithTimeout(Context::Background(), 20ms);
  Ctx child = Context::WithTimeout(parent, 1h);
  Ctx grandchild = Context::WithCancel(child);
  grandchild->Wait();
  EXPECT_EQ(child->Reason(), Errc::kDeadline);
  EXPECT_EQ(grandchild->Reason(), Errc::kDeadline);
}

TEST(ContextTest, ParentCancelCascadesButChildCancelDoesNotRise) {
  Ctx parent = Context::WithCancel(Context::Background());
  Ctx a = Context::WithCancel(parent);
  Ctx b = Context::WithTimeout(parent, 1h);
  Ctx a1 = Context::WithCancel(a);
  int a1_calls = 0;
  auto registration = a1->OnDone([&] { ++a1_calls; });

  a->Cancel();
  EXPECT_TRUE(a1->Done());
  // The callback has already run by the time Cancel returns, so no wait is needed before this
  // check.
  EXPECT_EQ(a1_calls, 1);
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(b->Done());

  parent->Cancel();
  EXPECT_TRUE(b->Done());
  EXPECT_EQ(b->Reason(), Errc::kCancelled);
  // a1 had ended with a, so the parent's later cancel must not run its callback again.
  EXPECT_EQ(a1_calls, 1);
}

TEST(ContextTest, CascadeSurvivesReleasedMiddleContext) {
  // Only the grandchild is kept: the chain to the root must stay connected.
  Ctx root = Context::WithCancel(Context::Background());
  // The timeout context in the middle has no variable of its own. Its child must keep it
  // reachable, or the cancel of root would have no path down.
  Ctx grandchild = Context::WithCancel(Context::WithTimeout(root, 1h));
  root->Cancel();
  EXPECT_TRUE(grandchild->Done());
}

// The child takes over the parent's reason, here the deadline, and not a plain cancel.
TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  Ctx parent = Context::WithTimeout(Context::Background(), 1ms);
  parent->Wait();
  Ctx child = Context::WithCancel(parent);
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Reason(), Errc::kDeadline);
}

TEST(ContextTest, ReleasedChildrenDoNotAccumulate) {
  Ctx parent = Context::WithCancel(Context::Background());
  // The count covers the whole process and earlier tests may have left timers behind, so the
  // checks compare against this baseline instead of zero.
  const auto timers_before = internal::PendingTimers();
  // One child stays alive through the loop, so the expected counts are 1 and baseline + 1. This
  // also shows that removing the others leaves their neighbour in place.
  Ctx kept = Context::WithTimeout(parent, 1h);
  for (int i = 0; i < 1000; ++i) {
    Ctx c = Context::WithTimeout(parent, 1h);
    if (i % 2 == 0) c->Cancel();  // the other half is only released
  }
  EXPECT_EQ(internal::ChildrenOf(*parent), 1u);
  EXPECT_EQ(internal::PendingTimers(), timers_before + 1);

  // A callback's captures are released with the child, though its registration lives on.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak_token = token;
  // The context is a temporary that dies at the end of this statement, while the registration
  // stays. If the registration kept the callback alive, weak_token would not expire.
  auto registration = Context::WithCancel(parent)->OnDone([token] {});
  token.reset();
  EXPECT_TRUE(weak_token.expired());
  registration.Reset();  // the context is gone: nothing to do

  // The handle kept still exists here, so it is the cancel, not the release, that must detach the
  // child and drop its timer.
  kept->Cancel();
  EXPECT_EQ(internal::ChildrenOf(*parent), 0u);
  EXPECT_EQ(internal::PendingTimers(), timers_before);
}

// Children leave the parent's list as they end, so the parent must not lose its place while going
// through them. All 100 callbacks have to be done when Cancel returns.
TEST(ContextTest, ParentCancelWithManyLiveChildren) {
  Ctx parent = Context::WithCancel(Context::Background());
  std::vector<Ctx> kids;
  std::vector<OnDoneRegistration> registrations;
  std::atomic<int> ended{0};
  for (int i = 0; i < 100; ++i) {
    kids.push_back(Context::WithCancel(parent));
    // The registrations are stored because dropping one would unregister its callback before the
    // cancel.
    registrations.push_back(kids.back()->OnDone([&] { ++ended; }));
  }
  parent->Cancel();
  EXPECT_EQ(ended, 100);
}

TEST(ContextTest, ResetBeforeEndPreventsRun) {
  Ctx ctx = Context::WithCancel(Context::Background());
  int first = 0, second = 0;
  auto r1 = ctx->OnDone([&] { ++first; });
  auto r2 = ctx->OnDone([&] { ++second; });
  r1.Reset();
  ctx->Cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  r1.Reset();  // reset or finished registrations are fine
  r2.Reset();
  // A default-constructed registration holds nothing, and resetting it must be harmless.
  OnDoneRegistration().Reset();
}

TEST(ContextTest, ResetWaitsForRunningCallback) {
  Ctx ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto registration = ctx->OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { ctx->Cancel(); });
  while (!started) std::this_thread::yield();
  // The loop above has seen the callback start, so it is too late to remove it. Reset must block
  // until the callback has finished, which lets a caller destroy what the callback uses right
  // after Reset.
  registration.Reset();
  EXPECT_TRUE(finished);  // the callback was not cut short nor still running
  canceller.join();
}

TEST(ContextTest, CallbackMayRemoveItselfAndUseTheContext) {
  Ctx ctx = Context::WithCancel(Context::Background());
  // Declared before the callback so that the lambda can refer to it, and assigned before Cancel so
  // that the callback finds its own registration in it.
  OnDoneRegistration registration;
  bool ran = false;
  registration = ctx->OnDone([&] {
    // Reset elsewhere waits for a running callback; on the thread that runs the callback it would
    // wait for itself, so that case must return at once.
    registration.Reset();                           // must not deadlock
    auto again = ctx->OnDone([&] { ran = true; });  // already ended: runs at once
    EXPECT_TRUE(ctx->Done());
  });
  ctx->Cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, RegistrationUnregistersWhenDestroyed) {
  Ctx ctx = Context::WithCancel(Context::Background());
  int calls = 0;
  {
    auto registration = ctx->OnDone([&] { ++calls; });
  }
  // The two callbacks add 1 and 10, so the total tells which of them ran: 10 means only the kept
  // one, 11 would mean both.
  auto kept = ctx->OnDone([&] { calls += 10; });
  ctx->Cancel();
  EXPECT_EQ(calls, 10);
}

// After the moves rb owns the callback that counts a, and the one that counts b has lost its
// owner. The cancel must therefore give a = 1 and b = 0.
TEST(ContextTest, RegistrationMovesKeepOneOwner) {
  Ctx ctx = Context::WithCancel(Context::Background());
  int a = 0, b = 0;
  auto ra = ctx->OnDone([&] { ++a; });
  OnDoneRegistration moved(std::move(ra));
  ra.Reset();  // moved from: holds nothing, unregisters nothing
  auto rb = ctx->OnDone([&] { ++b; });
  // Assigning over a registration unregisters what it held.
  rb = std::move(moved);
  ctx->Cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);

  // Moved into a longer-lived place, the callback outlives the scope that registered it.
  Ctx other = Context::WithCancel(Context::Background());
  std::vector<OnDoneRegistration> held;
  int c = 0;
  {
    auto rc = other->OnDone([&] { ++c; });
    held.push_back(std::move(rc));
  }
  other->Cancel();
  EXPECT_EQ(c, 1);
}

TEST(ContextTest, WaitForWakesPromptlyOnCancel) {
  Ctx ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(ctx->WaitFor(10s));
  // The wake comes after about 20 ms; the bound of 5 s is loose for slow machines but still half
  // the full wait, so sleeping through the cancel fails.
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
  // And it times out when nothing happens.
  Ctx idle = Context::WithCancel(Context::Background());
  EXPECT_FALSE(idle->WaitFor(5ms));
}

// Adding the largest duration to the current time would overflow and could land in the past,
// ending the context at once. The deadline must stop at time_point::max() instead, and WaitFor
// with the same duration faces the same sum.
TEST(ContextTest, HugeTimeoutsDoNotOverflow) {
  Ctx forever = Context::WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(forever->Done());
  EXPECT_EQ(forever->Deadline(), Clock::time_point::max());
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    forever->Cancel();
  });
  EXPECT_TRUE(forever->WaitFor(Clock::duration::max()));
  canceller.join();
  Ctx past = Context::WithTimeout(Context::Background(), Clock::duration::min());
  EXPECT_EQ(past->Reason(), Errc::kDeadline);
  // A negative wait on a live context is a wait that has already run out: it returns false without
  // blocking.
  EXPECT_FALSE(Context::WithCancel(Context::Background())->WaitFor(-1s));
}

TEST(ContextTest, ScopedCancelEndsOnScopeExit) {
  Ctx parent = Context::WithCancel(Context::Background());
  // This second handle keeps the context alive past the guard, so the test can see that leaving
  // the scope cancelled it and did not merely release it.
  Ctx seen;
  {
    ScopedCancel child(Context::WithCancel(parent));
    seen = child.Get();
    EXPECT_FALSE(seen->Done());
  }
  EXPECT_TRUE(seen->Done());
  EXPECT_FALSE(parent->Done());
}

TEST(ContextTest, ConcurrentCancelRegisterAndRelease) {
  // Exercised under tsan: racing ends, registrations, removals and releases.
  for (int round = 0; round < 50; ++round) {
    Ctx root = Context::WithCancel(Context::Background());
    // Shared with the callbacks: one whose deadline fired on the timer thread may still be
    // running after the round's threads have joined.
    auto runs = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // The index t is captured by value, because the loop changes it while the thread is running.
      threads.emplace_back([&, t] {
        std::vector<OnDoneRegistration> kept;
        for (int i = 0; i < 50; ++i) {
          // The timeouts cycle through 0, 50, 100, 150 and 200 microseconds, so some contexts are
          // born ended and others expire while being registered, reset or cancelled.
          Ctx c = Context::WithTimeout(root, std::chrono::microseconds(50 * (i % 5)));
          auto registration = c->OnDone([runs] { ++*runs; });
          if ((i + t) % 3 == 0) registration.Reset();
          kept.push_back(std::move(registration));
          if ((i + t) % 2 == 0) c->Cancel();
        }
      });
    }
    threads.emplace_back([&] { root->Cancel(); });
    for (auto& th : threads) th.join();
    // Four threads with 50 registrations each give at most 200 runs. Fewer is fine, since a Reset
    // may come before the end; more would mean that a callback ran twice.
    EXPECT_LE(runs->load(), 200);
  }
}

}  // namespace
}  // namespace tarnvale::platform
