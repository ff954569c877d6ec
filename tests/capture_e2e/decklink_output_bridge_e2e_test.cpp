// Three seconds of the test pattern through the output bridge onto the
// simulated card, with audio at the 29.97 cadence beside it: every picture
// goes on air in order and on time, and every audio block at the stream time
// of its cadence range. The card's clock moves a frame whenever the card
// holds six, so a machine too busy to pack a frame in a frame period makes
// the run slower, not late; the pictures are still packed and handed over
// as a player would, on a painter thread ahead of the scheduling loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink/qel_decklink_output_device.hpp"
#include "capture/decklink_rational_cadence.hpp"
#include "decklink_rows.hpp"
#include "pattern_frames.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "video_material.hpp"

namespace qel::capture {
namespace {

namespace dl = platform::decklink;

// Small enough for the sanitizer build to pack in real time beside other
// work: 640 × 360 took 15 to 29 ms a frame there under load, more than a
// frame period. Large frames are the benchmark's.
constexpr std::int64_t kMode = dl::fourCC("p180");
constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr std::int64_t kDuration = 1001;
constexpr std::int64_t kTimescale = 60000;
constexpr int kFrames = 180;  // three seconds at 59.94
constexpr std::int64_t kSampleRate = 48000;
constexpr int kChannels = 2;

TEST(DeckLinkOutputBridgeEndToEnd, PatternAndAudioGoOnAirInOrderAndOnTime) {
  dl::SimulatedDeckLink sim;
  dl::SimulatedDeviceDescription card;
  card.displayName = "Out";
  card.modes = {{kMode, "320x180p59.94", kWidth, kHeight, kDuration, kTimescale, dl::kFieldDominanceProgressive}};
  const auto index = sim.addDevice(card);
  sim.keepFrameBytes(true);

  auto bridge = QELDeckLinkOutputDevice::create(QELDeckLinkDevice(sim.device(index)));
  ASSERT_NE(bridge, nullptr);
  std::mutex codesMutex;
  std::vector<std::uint32_t> codes;
  bridge->setFrameCompletionHandler([&](std::uint32_t code) {
    std::lock_guard lock(codesMutex);
    codes.push_back(code);
  });

  // Pictures drawn on a thread of their own, ahead of the loop below.
  test_support::PatternFrameSpec spec;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.tenBit = true;
  spec.rate = 60;
  spec.reviewReference = false;
  std::vector<std::shared_ptr<platform::PixelBuffer>> pictures(kFrames);
  std::atomic<int> drawn{0};
  std::jthread painter([&] {
    for (int frame = 0; frame < kFrames; ++frame) {
      pictures[static_cast<std::size_t>(frame)] =
          test_support::makePatternFrame(spec, static_cast<std::uint32_t>(frame));
      drawn.store(frame + 1, std::memory_order_release);
    }
  });

  ASSERT_TRUE(bridge->startPlayback(kMode, dl::fourCC("v210")).has_value());
  ASSERT_TRUE(bridge->enableAudioOutput(static_cast<std::int32_t>(kSampleRate), kChannels).has_value());

  // Audio follows the programme's 29.97 cadence: one block for every second
  // output frame, each filled with its block number.
  const DeckLinkRationalCadence cadence(30000, 1001);
  std::vector<std::int32_t> block;
  for (int frame = 0; frame < kFrames; ++frame) {
    // The card takes six frames ahead; a seventh would be refused, so the
    // clock airs one first.
    while (drawn.load(std::memory_order_acquire) <= frame) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (bridge->isPlaying() && bridge->bufferedVideoFrameCount() >= 6) sim.advance(kDuration, kTimescale);
    const auto scheduled = bridge->scheduleVideoFrame(pictures[static_cast<std::size_t>(frame)],
                                                      platform::MediaTime(frame * kDuration, kTimescale));
    ASSERT_TRUE(scheduled.has_value()) << "frame " << frame << ": " << scheduled.error().description;
    pictures[static_cast<std::size_t>(frame)].reset();
    if (frame % 2 == 0) {
      const auto [start, end] = cadence.sampleRange(frame / 2, kSampleRate);
      block.assign(static_cast<std::size_t>((end - start) * kChannels), frame / 2 + 1);
      const auto written = bridge->scheduleAudioSamples(block, static_cast<std::uint32_t>(end - start), start);
      ASSERT_TRUE(written.has_value()) << written.error().description;
      ASSERT_EQ(*written, static_cast<std::uint32_t>(end - start));
    }
    ASSERT_TRUE(bridge->startScheduledPlaybackIfReady().has_value());
  }

  // The card plays the rest; a bound for a hang, not a timing.
  for (int extra = 0;
       extra < 2 * kFrames &&
       bridge->completedFrameCount() + bridge->lateFrameCount() + bridge->droppedOnAirFrameCount() < kFrames;
       ++extra) {
    sim.advance(kDuration, kTimescale);
  }
  bridge->stopPlayback();
  sim.waitForHotPlug();

  EXPECT_EQ(bridge->completedFrameCount(), static_cast<std::uint32_t>(kFrames));
  {
    std::lock_guard lock(codesMutex);
    EXPECT_EQ(codes, std::vector<std::uint32_t>(kFrames, 0));
  }
  const auto aired = sim.airedFrames(index);
  ASSERT_EQ(aired.size(), static_cast<std::size_t>(kFrames));
  const std::size_t rowBytes = (kWidth + 47) / 48 * 128;
  for (int frame = 0; frame < kFrames; ++frame) {
    const auto& out = aired[static_cast<std::size_t>(frame)];
    EXPECT_EQ(out.displayTime, frame * kDuration);
    const auto picture = test_support::unpackV210Rows(out.bytes, rowBytes, kWidth, kHeight);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(test_support::readFrameNumber(*picture), static_cast<std::uint32_t>(frame)) << "on air " << frame;
  }
  const auto audio = sim.airedAudio(index);
  ASSERT_EQ(audio.size(), static_cast<std::size_t>(kFrames / 2));
  for (int k = 0; k < kFrames / 2; ++k) {
    const auto [start, end] = cadence.sampleRange(k, kSampleRate);
    const auto found = audio.find(start);
    ASSERT_NE(found, audio.end()) << "block " << k;
    EXPECT_EQ(found->second, std::vector<std::int32_t>(static_cast<std::size_t>((end - start) * kChannels), k + 1))
        << "block " << k;
  }
}

}  // namespace
}  // namespace qel::capture
