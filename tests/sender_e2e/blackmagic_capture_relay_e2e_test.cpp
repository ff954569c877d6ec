// A DeckLink card's input as a whole sending session: the simulated card
// plays a small 10-bit 4:2:2 signal at 25 frames/s with sound, timecode and
// a stretch of PQ HDR -> the capture source -> the session orchestrator
// with the real encoders -> the transport service's stream sender -> the
// local relay -> a relay receiver, whose pictures decode. The card then
// switches to a larger mode: the source follows it, the source format
// follower turns the new mode into an encoder configuration, and the
// viewer's pictures change size with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/decklink/blackmagic_source.hpp"
#include "platform/decklink/input_port.hpp"
#include "platform/decklink/simulated/simulated_capture_card.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/decklink/simulated/simulated_input_signal.hpp"
#include "sender_e2e/orchestrator_relay_rig.hpp"
#include "services/streamer/source_format_follower.hpp"
#include "streamer/real_encoder_frames.hpp"

namespace qel::transport {
namespace blackmagic_capture_relay_e2e_test {

using namespace sender_e2e;
using namespace std::chrono_literals;
namespace dl = platform::decklink;

constexpr std::int64_t kSmallMode = dl::fourCC("sm25");
constexpr std::int64_t kLargerMode = dl::fourCC("md25");
constexpr PictureSize kSmall{320, 180};
constexpr PictureSize kLarger{640, 360};
// The frames of the signal that carry PQ HDR metadata.
constexpr std::int64_t kHDRFirst = 10;
constexpr std::int64_t kHDREnd = 20;

std::string timecodeOf(std::int64_t frame) { return dl::SimulatedInputSignal::timecodeOf(frame, 25); }

struct HDRNotice {
  std::string colorspace;
  std::string transfer;
  bool present = false;
};

class BlackmagicCaptureRelayE2ETest : public OrchestratorRelayRig {
 protected:
  void SetUp() override {
    card_->addDevice(
        dl::simulatedCaptureCard({dl::progressive25(kSmallMode, "320p25", kSmall.width, kSmall.height),
                                  dl::progressive25(kLargerMode, "640p25", kLarger.width, kLarger.height)}));
    OrchestratorRelayRig::SetUp();
    services::SessionOrchestratorCallbacks callbacks;
    callbacks.onSourceFrame = [this](const codecs::PixelBufferRef&) { signal_.taken(); };
    callbacks.onEncoderConfigChanged = [this](const core::VideoEncoderConfig& config,
                                              const std::optional<std::string>&) {
      const std::lock_guard lock(mutex_);
      applied_.push_back({config.width, config.height});
    };
    wireToSender(std::move(callbacks));
  }
  void TearDown() override {
    OrchestratorRelayRig::TearDown();
    signal_.stop();
  }

  bool appliedSeen(PictureSize size) {
    const std::lock_guard lock(mutex_);
    return std::ranges::find(applied_, size) != applied_.end();
  }

  std::shared_ptr<dl::SimulatedDeckLink> card_ = std::make_shared<dl::SimulatedDeckLink>();
  // The card's signal in real time, paced by the session: see
  // SimulatedInputSignal for why it waits for each picture to be taken.
  dl::SimulatedInputSignal signal_{
      card_, {.size = {kSmall.width, kSmall.height}, .hdrFirst = kHDRFirst, .hdrEnd = kHDREnd, .waitsForTaking = true}};
  std::vector<std::string> timecodes_;  // mutex_
  std::vector<HDRNotice> hdr_;          // mutex_
  std::vector<PictureSize> applied_;    // mutex_: the encoder configurations confirmed, by size
  std::unique_ptr<services::streamer::SourceFormatFollower> follower_;
};

TEST_F(BlackmagicCaptureRelayE2ETest, TheCardsPicturesReachTheViewerAndASwitchOfModeBecomesAReconfiguration) {
  auto video = test_video_pipeline::realConfig(core::VideoCodec::h264, core::ChromaSubsampling::yuv420,
                                               core::BitDepth::bit8, kSmall.width, kSmall.height, 1'000'000);
  capture::QELDeckLinkInputEnvironment environment;
  environment.api = card_;
  auto source = capture::BlackmagicSource::create(
      "Blackmagic", {capture::DeckLinkVideoFormat::progressive(kSmall.width, kSmall.height, 25, 1)},
      capture::BlackmagicInputSelection::automatic(), std::move(environment));
  source->onTimecodeUpdate = [this](const std::string& timecode) {
    const std::lock_guard lock(mutex_);
    timecodes_.push_back(timecode);
  };
  source->onHDRMetadata = [this](const std::string& colorspace, const std::string& transfer, bool present) {
    const std::lock_guard lock(mutex_);
    hdr_.push_back({colorspace, transfer, present});
  };
  // A new input format: the card sends the new size from now on, and the
  // follower asks the encoder for the mode the source now reports.
  follower_ = std::make_unique<services::streamer::SourceFormatFollower>(orchestrator_, source);
  source->onFormatChange = [this](std::int32_t width, std::int32_t height, double) {
    signal_.followed({width, height});
    follower_->formatChanged();
  };
  signal_.start();

  const core::AudioEncodingSettings opus{.format = core::AudioFormat::opus,
                                         .channelLayout = core::AudioChannelLayout::stereo,
                                         .sampleRate = 48'000,
                                         .bitrate = 128'000,
                                         .quality = 0.8};
  ASSERT_TRUE(orchestrator_->start(source, source, video, opus));
  EXPECT_EQ(card_->inputState(0).displayMode, kSmallMode);
  EXPECT_EQ(card_->inputState(0).pixelFormat, dl::kPixelFormat10BitYUV);
  ASSERT_TRUE(streaming(description(AudioConfig(SMAudioCodec::opus, 48'000, 2, 16))));

  // The small signal with its PQ stretch reaches the viewer; every frame's
  // timecode and every PQ frame's metadata reach the application.
  ASSERT_TRUE(eventually([&] { return count(pictures_) >= 25 && count(audio_) >= 10; }));
  ASSERT_TRUE(eventually([&] { return signal_.hdrFramesDelivered() == kHDREnd - kHDRFirst; }));
  {
    const std::lock_guard lock(mutex_);
    ASSERT_GE(timecodes_.size(), 25U);
    EXPECT_TRUE(std::ranges::find(timecodes_, timecodeOf(24)) != timecodes_.end());
    EXPECT_TRUE(std::ranges::is_sorted(timecodes_));
    EXPECT_EQ(hdr_.size(), static_cast<std::size_t>(kHDREnd - kHDRFirst));
    for (const auto& notice : hdr_) {
      EXPECT_EQ(notice.colorspace, "Rec.2020");
      EXPECT_EQ(notice.transfer, "PQ (ST2084)");
      EXPECT_TRUE(notice.present);
    }
  }

  // The card's input switches mode: capture restarts in it, the session's
  // encoder is rebuilt for it, and the viewer's pictures follow.
  signal_.switchTo(kLargerMode, {kLarger.width, kLarger.height});
  ASSERT_TRUE(eventually([&] { return signal_.switched(); }));
  ASSERT_TRUE(eventually([&] { return appliedSeen(kLarger); }));
  EXPECT_EQ(card_->inputState(0).displayMode, kLargerMode);
  const auto atSwitch = count(pictures_);
  ASSERT_TRUE(eventually([&] { return count(pictures_) >= atSwitch + 10; }));
  EXPECT_TRUE(appliedSeen(kSmall));
  const auto info = source->sourceInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, kLarger.width);

  const auto sizes = decodedSizes(receivedPictures());
  ASSERT_GE(sizes.size(), 20U);
  EXPECT_EQ(sizes.front(), kSmall);
  EXPECT_EQ(sizes.back(), kLarger);
  // One switch, from one size to the other, with nothing in between.
  const auto firstLarger = std::ranges::find(sizes, kLarger);
  EXPECT_TRUE(std::all_of(sizes.begin(), firstLarger, [](PictureSize size) { return size == kSmall; }));
  EXPECT_TRUE(std::all_of(firstLarger, sizes.end(), [](PictureSize size) { return size == kLarger; }));
}

}  // namespace blackmagic_capture_relay_e2e_test
}  // namespace qel::transport
