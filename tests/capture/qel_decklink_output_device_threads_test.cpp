#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "capture/decklink/qel_decklink_output_device.hpp"
#include "decklink_output_bridge_fixture.hpp"

namespace qel::capture::bridge_test {
namespace {

constexpr std::int64_t kFastMode = dl::fourCC("Hfst");

// A deadlock cannot be unwound: past the bound the process ends with a
// message rather than hanging the suite.
template <class F>
void withinWatchdog(F work) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: the card's thread is stuck in a completion\n");
    std::abort();
  }
  done.get();
}

struct CountingDelegate final : QELDeckLinkOutputDelegate {
  void outputDeviceDidEncounterError(QELDeckLinkOutputDevice& device, const BridgeError&) override {
    errors.fetch_add(1);
    (void)device.lateFrameCount();
  }
  std::atomic<int> errors{0};
};

TEST_F(BridgeTest, CompletionsArriveWhileTheOwnerSchedulesAndReplacesTheHandler) {
  auto card = bridgeCard();
  card.modes.push_back({kFastMode, "fast", 64, 4, 1, 1000, dl::kFieldDominanceProgressive});
  open(card);
  start(kFastMode);
  auto delegate = std::make_shared<CountingDelegate>();
  std::atomic<int> handled{0};
  sim.startRealTime();
  // Bounded by progress: the loop ends once enough frames came back. A round
  // count would end too soon in a fast build, before the card's real-time
  // clock has completed 300 frames; the deadline only guards against a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; handled.load() < 300 && std::chrono::steady_clock::now() < deadline; ++round) {
    bridge->setFrameCompletionHandler([&handled](std::uint32_t) { handled.fetch_add(1); });
    bridge->setDelegate(round % 2 == 0 ? delegate : nullptr);
    (void)bridge->scheduleVideoFrame(bridgePicture(), platform::MediaTime::invalid());
    (void)bridge->startScheduledPlaybackIfReady();
    (void)bridge->completedFrameCount();
    (void)bridge->scheduledStreamTime(1000);
    if (round % 64 == 0) std::this_thread::yield();
  }
  bridge->stopPlayback();
  sim.stopRealTime();
  sim.waitForHotPlug();
  EXPECT_GE(handled.load(), 300);
  EXPECT_LE(bridge->completedFrameCount() + bridge->lateFrameCount() + bridge->droppedOnAirFrameCount(),
            static_cast<std::uint32_t>(handled.load()));
}

TEST_F(BridgeTest, AHandlerMayCallBackIntoTheBridge) {
  start();
  scheduleFrames(3);
  startClock();
  std::vector<std::pair<std::uint32_t, platform::MediaTime>> seen;
  bridge->setFrameCompletionHandler([this, &seen](std::uint32_t) {
    seen.emplace_back(bridge->completedFrameCount(), bridge->scheduledStreamTime(25000));
    // Replacing the handler from inside it is allowed too.
    if (seen.size() == 2) bridge->setFrameCompletionHandler(bridge->frameCompletionHandler());
  });
  auto delegate = std::make_shared<CountingDelegate>();
  bridge->setDelegate(delegate);
  sim.injectDrops(index, 1);
  withinWatchdog([this] { sim.advance(3000, 25000); });
  ASSERT_EQ(seen.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].first, i);  // the first frame was dropped
    EXPECT_EQ(seen[i].second, platform::MediaTime(3000, 25000));
  }
  EXPECT_EQ(delegate->errors.load(), 1);
}

}  // namespace
}  // namespace qel::capture::bridge_test
