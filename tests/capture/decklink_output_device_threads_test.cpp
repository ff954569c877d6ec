// The DeckLink output device where the card's completion thread meets its
// callers: handlers replaced while completions flow, a handler that calls
// back in, and the last reference dropped inside a completion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "capture/decklink/decklink_output_ownership.hpp"
#include "decklink_output_device_fixture.hpp"

namespace qel::capture::device_test {
namespace {

using namespace std::chrono_literals;
using bridge_test::bridgePicture;
using bridge_test::ticks25;

// Frames flushed by a stop are reported later on the card's thread: the
// handler goes first, and the test's state outlives the reports.
void stopAndSettle(DeckLinkOutputDevice& device, dl::SimulatedDeckLink& sim) {
  device.setHardwareFrameCompletionHandler({});
  device.stop();
  sim.waitForHotPlug();
}

// Three frames start the clock.
void startClock(DeckLinkOutputDevice& device) {
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(device.schedule(bridgePicture(), ticks25(i * 1000), std::nullopt, {}, true), true);
}

TEST_F(OutputDeviceTest, HandlersAreReplacedWhileCompletionsFlow) {
  auto device = started();
  std::atomic<int> first = 0, second = 0;
  std::atomic<bool> done = false;
  std::thread replacer([&] {
    while (!done.load()) {
      device->setHardwareFrameCompletionHandler([&](DeckLinkFrameCompletionResult) { ++first; });
      device->setHardwareFrameCompletionHandler([&](DeckLinkFrameCompletionResult) { ++second; });
      device->setHardwareFrameCompletionHandler({});
    }
  });
  // Untimed frames take the next slot, so none is ever late.
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 3; ++i)
      (void)device->schedule(bridgePicture(), platform::MediaTime::invalid(), std::nullopt, {}, true);
    sim.advance(3000, 25000);
    (void)device->statistics();
  }
  done = true;
  replacer.join();
  EXPECT_GT(device->statistics().scheduled, 500u);
  EXPECT_GT(first.load() + second.load(), 0);

  // On a fresh start: codes map one to one, the last handler set is told.
  device->stop();
  ASSERT_TRUE(device->start().has_value());
  std::vector<DeckLinkFrameCompletionResult> seen;
  device->setHardwareFrameCompletionHandler([&](DeckLinkFrameCompletionResult result) { seen.push_back(result); });
  sim.injectDrops(0, 1);
  startClock(*device);
  sim.advance(2000, 25000);
  EXPECT_EQ(seen, (std::vector{DeckLinkFrameCompletionResult::dropped, DeckLinkFrameCompletionResult::completed}));
  EXPECT_EQ(device->statistics().dropped, 1u);  // dropped on air
  stopAndSettle(*device, sim);
}

TEST_F(OutputDeviceTest, AHandlerMayCallBackInFromTheCardsThread) {
  auto device = started();
  std::weak_ptr<DeckLinkOutputDevice> weak = device;
  std::atomic<int> completions = 0;
  std::atomic<bool> callerThreadSeen = false;
  const auto testThread = std::this_thread::get_id();
  device->setHardwareFrameCompletionHandler([&](DeckLinkFrameCompletionResult) {
    const auto strong = weak.lock();
    if (!strong) return;
    if (std::this_thread::get_id() == testThread) callerThreadSeen = true;
    (void)strong->statistics();
    (void)strong->schedule(bridgePicture(), platform::MediaTime::invalid(), std::nullopt, {}, false);
    ++completions;
  });
  startClock(*device);
  sim.startRealTime();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (completions.load() < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  sim.stopRealTime();
  EXPECT_GE(completions.load(), 10);
  EXPECT_FALSE(callerThreadSeen.load());
  EXPECT_GE(device->statistics().scheduled, 12u);
  stopAndSettle(*device, sim);
}

TEST_F(OutputDeviceTest, TheLastReferenceMayGoInsideACompletion) {
  const QELDeckLinkDevice card(sim.device(sim.addDevice(outputCard())));
  auto device = DeckLinkOutputDevice::create(outputConfig(), card);
  ASSERT_TRUE(device->start().has_value());
  std::mutex holderLock;
  std::shared_ptr<DeckLinkOutputDevice> holder = device;
  std::promise<void> dropped;
  device->setHardwareFrameCompletionHandler([&](DeckLinkFrameCompletionResult) {
    std::shared_ptr<DeckLinkOutputDevice> last;
    {
      std::lock_guard guard(holderLock);
      last = std::move(holder);
    }
    if (!last) return;
    last.reset();  // stops the card from inside its own callback
    dropped.set_value();
  });
  startClock(*device);
  device.reset();
  sim.startRealTime();
  const auto finished = dropped.get_future().wait_for(5s);
  sim.stopRealTime();
  ASSERT_EQ(finished, std::future_status::ready);
  sim.waitForHotPlug();
  EXPECT_EQ(calls("DisableVideoOutput").size(), 1u);
  const auto someone = platform::Uuid::generate();
  EXPECT_TRUE(DeckLinkOutputOwnership::shared().claim(DeckLinkOutputDevice::deviceKey(card), someone));
  DeckLinkOutputOwnership::shared().release(DeckLinkOutputDevice::deviceKey(card), someone);
}

}  // namespace
}  // namespace qel::capture::device_test
