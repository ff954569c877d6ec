// The send loop's thread, driven by a frame slot. Waits are bounds on a
// condition, never timings; the send durations are measured on manual clocks.
#include "transport/sender/send_loop.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/manual_clocks.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
// Drives a SendLoop through a shared frame slot and checks its thread from outside. A test writes
// frames into the slot, the loop passes them to the send function, and RecordingDiagnostics
// receives each duration and size, which is what the tests wait on before reading counters.
// HeldSend blocks a send midway, so that a stop, a restart or a second frame can meet a thread
// known to be busy. Durations come from manual clocks, while deadlines use real time.
constexpr auto kBound = 20s;

// Computed afresh at each call, so every wait gets the full 20 seconds from its own start.
SendLoop::Deadline bound() { return std::chrono::steady_clock::now() + kBound; }

core::EncodedFrameData encodedFrame(std::size_t bytes, bool keyframe = true) {
  core::EncodedFrameData data;
  data.data.assign(bytes, 0xAB);
  data.isKeyframe = keyframe;
  return data;
}

// Threads of this process with the given name.
int threadsNamed(const std::string& name) {
  int count = 0;
  // Linux lists one directory per thread here, and its comm file holds the thread's name cut to 15
  // characters. Loop names in these tests must stay within that length or the comparison never
  // matches.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

class RecordingDiagnostics final : public SendDiagnostics {
 public:
  void recordSend(std::uint64_t durationUs, std::uint64_t bytes) override {
    {
      const std::lock_guard lock(mutex_);
      sends_.push_back({durationUs, bytes});
    }
    changed_.notify_all();
  }
  // Returns a copy taken under the lock, even when the wait times out, so callers must check the
  // size they get.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return sends_.size() >= count; });
    return sends_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sends_;
};

// A send function that holds each frame until released.
class HeldSend {
 public:
  SendLoop::SendFunction function() {
    return [this](core::EncodedFrameData) {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      // The counts are cumulative: the second send enters with entered_ at 2 and stays blocked
      // until release() has been called twice in all.
      changed_.wait(lock, [&] { return released_ >= entered_; });
    };
  }
  bool waitUntilEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return entered_ >= count; });
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      ++released_;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int released_ = 0;
};

struct SendLoopTest : ::testing::Test {
  // Outlive the loop's thread, which TearDown waits for.
  HeldSend held;
  platform::ManualClocks clocks;
  std::shared_ptr<SendLoop::Slot> slot = std::make_shared<SendLoop::Slot>();
  std::shared_ptr<RecordingDiagnostics> diagnostics = std::make_shared<RecordingDiagnostics>();

  void TearDown() override {
    // Every thread ends before the clocks go.
    if (loop) {
      loop->stop();
      EXPECT_TRUE(loop->waitForQuiescence(bound()));
    }
  }

  SendLoop& make(const std::string& name, std::chrono::nanoseconds waitInterval = SendLoop::kWaitInterval) {
    loop = std::make_unique<SendLoop>(slot, diagnostics, name, clocks, waitInterval);
    return *loop;
  }

  // Declared last, so it is destroyed first, while the slot, the clocks and the held send still
  // exist.
  std::unique_ptr<SendLoop> loop;
};

TEST_F(SendLoopTest, SendsEachFrameAndMeasuresItOnTheClocks) {
  auto& loop = make("sl-measure");
  std::vector<std::size_t> sent;
  loop.setSendFrame([&](core::EncodedFrameData data) {
    sent.push_back(data.data.size());
    // Nothing else moves the clocks, so the measured duration is exactly 1500 microseconds.
    clocks.advance(1500us);
  });
  loop.start();
  slot->write(encodedFrame(1200), true);
  // Waiting for the record also orders the threads: the push into sent happens before the test
  // reads it, without a lock of its own.
  EXPECT_EQ(diagnostics->waitFor(1), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1500, 1200}}));
  slot->write(encodedFrame(300), true);
  ASSERT_EQ(diagnostics->waitFor(2).size(), 2u);
  EXPECT_EQ(loop.sentCount(), 2u);
  EXPECT_EQ(loop.sentBytes(), 1500u);
  EXPECT_EQ(sent, (std::vector<std::size_t>{1200, 300}));
}

TEST_F(SendLoopTest, FramesAreTakenAndCountedWithoutASendFunction) {
  auto& loop = make("sl-nosend");
  loop.start();
  slot->write(encodedFrame(10), true);
  EXPECT_EQ(diagnostics->waitFor(1).size(), 1u);
  EXPECT_EQ(loop.sentCount(), 1u);
  EXPECT_EQ(loop.sentBytes(), 10u);
  EXPECT_FALSE(slot->hasFrame());
}

TEST_F(SendLoopTest, StartingTwiceStartsOneThread) {
  auto& loop = make("sl-twice");
  loop.start();
  loop.start();
  loop.setSendFrame(held.function());
  slot->write(encodedFrame(1), true);
  // Inside the send the thread is certain to be running, so a count of one is not merely a thread
  // that has yet to appear.
  ASSERT_TRUE(held.waitUntilEntered(1));
  EXPECT_EQ(threadsNamed("sl-twice"), 1);
  held.release();
}

TEST_F(SendLoopTest, ASendInProgressReadsAsSendingAndCountsOnlyWhenItReturns) {
  auto& loop = make("sl-sending");
  loop.setSendFrame(held.function());
  loop.start();
  slot->write(encodedFrame(7), true);
  ASSERT_TRUE(held.waitUntilEntered(1));
  EXPECT_TRUE(loop.isSending());
  EXPECT_EQ(loop.sentCount(), 0u);
  held.release();
  ASSERT_EQ(diagnostics->waitFor(1).size(), 1u);
  EXPECT_FALSE(loop.isSending());
  EXPECT_EQ(loop.sentCount(), 1u);
}

TEST_F(SendLoopTest, NoSecondThreadWhileAStoppedOneIsStillSending) {
  auto& loop = make("sl-restart");
  loop.setSendFrame(held.function());
  loop.start();
  slot->write(encodedFrame(1), true);
  ASSERT_TRUE(held.waitUntilEntered(1));
  loop.stop();
  loop.start();  // refused: the old thread is inside its send
  EXPECT_EQ(threadsNamed("sl-restart"), 1);
  // The deadline is already due, so this reports the busy thread without waiting for it.
  EXPECT_FALSE(loop.waitForQuiescence(std::chrono::steady_clock::now()));
  held.release();
  ASSERT_TRUE(loop.waitForQuiescence(bound()));

  loop.start();
  slot->write(encodedFrame(2), true);
  // One release has been spent on the first frame, so the second is held until the next one.
  ASSERT_TRUE(held.waitUntilEntered(2));
  held.release();
  EXPECT_EQ(diagnostics->waitFor(2).size(), 2u);
}

TEST_F(SendLoopTest, StopWakesAThreadWaitingOnAnEmptySlot) {
  // With an hour between polls, only stop()'s wake can end the thread.
  auto& loop = make("sl-wake", 1h);
  loop.start();
  slot->write(encodedFrame(1), true);
  ASSERT_EQ(diagnostics->waitFor(1).size(), 1u);  // the thread is past its first wait
  loop.stop();
  EXPECT_TRUE(loop.waitForQuiescence(bound()));
}

TEST_F(SendLoopTest, StopDiscardsAFrameLeftInTheSlot) {
  auto& loop = make("sl-discard");
  loop.setSendFrame(held.function());
  loop.start();
  slot->write(encodedFrame(1), true);
  ASSERT_TRUE(held.waitUntilEntered(1));
  // The first frame has already been taken by the blocked send, so this one stays in the slot
  // until stop() clears it.
  slot->write(encodedFrame(2), true);
  loop.stop();
  EXPECT_FALSE(slot->hasFrame());
  held.release();
  ASSERT_TRUE(loop.waitForQuiescence(bound()));
  EXPECT_EQ(loop.sentCount(), 1u);
}

TEST(SendLoop, ALoopNeverStartedIsQuiescentAtOnce) {
  SendLoop loop(std::make_shared<SendLoop::Slot>(), nullptr, "sl-never");
  EXPECT_TRUE(loop.waitForQuiescence(std::chrono::steady_clock::now()));
  // With no thread to wait for, having no deadline must not make the call block.
  EXPECT_TRUE(loop.waitForQuiescence(std::nullopt));
}

}  // namespace
}  // namespace qel::transport
