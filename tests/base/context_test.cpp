/*
 * Checks how cancellation, deadlines and wake-ups end waits, using real clocks and threads. Ending
 * a context ends those derived from it but leaves its parent running. A Waiter watches a context
 * and a wake signal together, and its outcome tells which of them ended the wait or that time ran
 * out. The 10s waits should be cut short, and the 5s bounds catch one that runs its full length.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lumaro {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellationReachesChildrenAndCallbacks) {
  Context root;
  auto [parent, cancelParent] = root.withCancel();
  auto [child, cancelChild] = parent.withCancel();
  int calls = 0;
  child.addCallback([&] { ++calls; });
  EXPECT_FALSE(child.done());
  cancelParent();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err().error().kind, "canceled");
  EXPECT_EQ(child.err().message(), "context canceled");
  EXPECT_EQ(calls, 1);
  cancelChild();
  // Cancelling the child after its parent already ended it must not run the callback again.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(root.done());
  auto [late, cancelLate] = parent.withCancel();
  EXPECT_TRUE(late.done());
}

TEST(Context, DeadlineEndsTheContextAndItsWaits) {
  auto [ctx, cancel] = Context().withTimeout(30ms);
  const auto start = Clock::now();
  // True means the context ended first, here after about 30ms of the 10s.
  EXPECT_TRUE(ctx.sleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  // A child inherits the parent's earlier deadline.
  auto [child, cancelChild] = ctx.withTimeout(1h);
  EXPECT_TRUE(child.done());
}

TEST(WakeSignal, HoldsOnePendingWakeUpAndNeverBlocks) {
  WakeSignal wake;
  wake.poke();
  // The second poke merges with the pending one, so only the first take succeeds.
  wake.poke();
  EXPECT_TRUE(wake.take());
  EXPECT_FALSE(wake.take());
}

}  // namespace
}  // namespace lumaro

namespace lumaro {
namespace {

using namespace std::chrono_literals;

TEST(Waiter, EndsOnTheFirstEvent) {
  WakeSignal wake;
  Context root;
  auto [ctx, cancel] = root.withCancel();
  {
    Waiter waiter;
    waiter.watch(ctx).watch(wake);
    EXPECT_EQ(waiter.waitFor(20ms).outcome, Waiter::Outcome::kTimedOut);
  }
  {
    // A wake-up given before the wait starts ends the wait at once.
    wake.poke();
    Waiter waiter;
    waiter.watch(ctx).watch(wake);
    EXPECT_EQ(waiter.waitFor(10s).outcome, Waiter::Outcome::kWoken);
  }
  {
    Waiter waiter;
    waiter.watch(ctx).watch(wake);
    std::thread poker([&] {
      std::this_thread::sleep_for(20ms);
      wake.poke();
    });
    const auto start = Clock::now();
    EXPECT_EQ(waiter.waitFor(10s).outcome, Waiter::Outcome::kWoken);
    EXPECT_LT(Clock::now() - start, 5s);
    poker.join();
  }
  {
    // This case comes last because cancelling ends the shared ctx for good.
    Waiter waiter;
    waiter.watch(ctx).watch(wake);
    std::thread canceller([&, c = cancel] {
      std::this_thread::sleep_for(20ms);
      c();
    });
    // A wake-up left over from the earlier waits could give kWoken here.
    EXPECT_EQ(waiter.waitFor(10s).outcome, Waiter::Outcome::kContextEnded);
    canceller.join();
  }
}

}  // namespace
}  // namespace lumaro
