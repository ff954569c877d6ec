/*
 * Exercises a slot that holds at most one frame between a producer and a consumer. Losing a delta
 * frame makes the slot refuse further delta frames until a keyframe arrives, because they build on
 * what was lost. A stored frame raises a semaphore for the consumer, and taking it wakes a
 * producer waiting for the slot to empty.
 */
#include "transport/sender/frame_slot.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

using Slot = FrameSlot<std::string>;

// Whether the semaphore holds a signal, without waiting.
bool signalled(Slot& slot) { return slot.waitForSignal(Slot::Clock::now()); }

TEST(FrameSlot, ADeltaFrameIntoAnEmptySlotIsStoredAndSignalled) {
  Slot slot;
  EXPECT_EQ(slot.write("A", false), (FrameSlotWriteResult{true, false, false, 0, 1}));
  // Checking uses up the signal, so the second check finds none although the frame is still held.
  EXPECT_TRUE(signalled(slot));
  EXPECT_FALSE(signalled(slot));
  const auto taken = slot.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->value, "A");
  EXPECT_FALSE(taken->isKeyframe);
  EXPECT_FALSE(slot.hasFrame());
  EXPECT_EQ(slot.take(), std::nullopt);
}

TEST(FrameSlot, ADeltaFrameOverAHeldDeltaFrameEmptiesTheSlotAndAwaitsAKeyframe) {
  Slot slot;
  slot.write("A", false);
  // The two numbers are drops and accepted writes so far. This collision counts as one drop,
  // although A is discarded along with B.
  EXPECT_EQ(slot.write("B", false), (FrameSlotWriteResult{false, false, true, 1, 1}));
  EXPECT_FALSE(slot.hasFrame());
  EXPECT_EQ(slot.write("C", false), (FrameSlotWriteResult{false, false, true, 2, 1}));  // still refused
  EXPECT_EQ(slot.write("K", true), (FrameSlotWriteResult{true, false, false, 2, 2}));
  EXPECT_EQ(slot.write("D", false).accepted, false);  // the keyframe is held
}

TEST(FrameSlot, AHeldKeyframeSurvivesDeltaFramesAndTheWaitOutlivesTheTake) {
  Slot slot;
  slot.write("K", true);
  EXPECT_TRUE(slot.write("D", false).protectedKeyframeDrop);
  const auto taken = slot.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->value, "K");
  EXPECT_TRUE(taken->isKeyframe);
  // The slot is empty by now, but D was lost, so E is refused as well until K2 ends the wait.
  EXPECT_FALSE(slot.write("E", false).accepted);
  EXPECT_TRUE(slot.write("K2", true).accepted);
  EXPECT_TRUE(slot.write("K3", true).overwroteExisting);
}

TEST(FrameSlot, AKeyframeReplacesAHeldDeltaFrameWithoutASecondSignal) {
  Slot slot;
  slot.write("A", false);
  // Replacing A counts as a drop and as a second write. The signal raised for A is still pending
  // and serves for K; another would wake the consumer for an empty slot.
  EXPECT_EQ(slot.write("K", true), (FrameSlotWriteResult{true, true, false, 1, 2}));
  EXPECT_TRUE(signalled(slot));
  EXPECT_FALSE(signalled(slot));
}

TEST(FrameSlot, AwaitingAndClearing) {
  Slot slot;
  slot.write("A", false);
  slot.beginAwaitingKeyframe();
  EXPECT_FALSE(slot.hasFrame());
  slot.clear();
  EXPECT_FALSE(slot.write("B", false).accepted);  // clear() keeps the wait
  EXPECT_TRUE(slot.write("K", true).accepted);    // a keyframe into an empty slot ends it
  EXPECT_TRUE(signalled(slot));
  slot.beginAwaitingKeyframe();
  EXPECT_TRUE(slot.hasFrame());  // a held keyframe stays
  slot.clear();
  EXPECT_FALSE(slot.hasFrame());
  slot.resetCounters();
  EXPECT_EQ(slot.dropCount(), 0u);
  EXPECT_EQ(slot.writeCount(), 0u);
}

// Zero, negative, infinite and NaN timeouts all turn the call into a plain check of the slot;
// infinity does not mean waiting for ever.
TEST(FrameSlot, WaitForFrameDoesNotWaitForTimeoutsThatAreNotFinitePositive) {
  for (double timeout :
       {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    Slot slot;
    EXPECT_FALSE(slot.waitForFrame(timeout)) << timeout;
    slot.write("A", false);
    EXPECT_TRUE(slot.waitForFrame(timeout)) << timeout;
  }
  Slot slot;
  slot.write("A", false);
  EXPECT_TRUE(slot.waitForFrame(3600));  // held already: no wait
}

TEST(FrameSlot, WaitUntilEmptyAnswersAtOnceWhenEmptyAndWhenTheTimeoutIsNotFinitePositive) {
  Slot slot;
  EXPECT_TRUE(slot.waitUntilEmpty(0));
  EXPECT_TRUE(slot.waitUntilEmpty(3600));  // empty already: no wait
  slot.write("A", false);
  for (double timeout :
       {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(slot.waitUntilEmpty(timeout)) << timeout;
  }
  // Just the lower bound is checked, since a busy machine may wake the thread late.
  const auto started = Slot::Clock::now();
  EXPECT_FALSE(slot.waitUntilEmpty(0.02));
  EXPECT_GE(Slot::Clock::now() - started, std::chrono::milliseconds(20));
}

TEST(FrameSlot, WaitUntilEmptyEndsWhenTheConsumerTakesTheFrame) {
  Slot slot;
  slot.write("A", true);
  std::thread consumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    slot.take();
  });
  // The long timeout means that success has to come from the take, whether it happens before or
  // during the wait.
  EXPECT_TRUE(slot.waitUntilEmpty(3600));
  consumer.join();
}

// A signal needs no frame, and one raised before the wait begins is kept for it.
TEST(FrameSlot, SignalWakesAWaiter) {
  Slot slot;
  slot.signal();
  EXPECT_TRUE(slot.waitForSignal(Slot::Clock::now() + std::chrono::hours(1)));
}

}  // namespace
}  // namespace qel::transport
