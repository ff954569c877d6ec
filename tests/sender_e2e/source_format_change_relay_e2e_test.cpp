// A source that changes size mid-stream, over real loopback QUIC: the test
// signal at one size, then at another without a word beforehand -> the
// session orchestrator with the real H.264 encoder, its pictures watched by
// the source format follower -> the stream sender, its descriptions through
// the sender bridge -> the local relay -> a relay receiver. The follower
// alone moves the encoder to the new size; the viewer hears a description
// of it and decodes pictures of it.
#include "services/streamer/source_format_follower.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/test_signal_source.hpp"
#include "sender_e2e/orchestrator_relay_rig.hpp"
#include "services/streamer/streamer_sender_bridge.hpp"
#include "streamer/real_encoder_frames.hpp"

namespace qel::transport {
namespace source_format_change_relay_e2e_test {

using namespace sender_e2e;

constexpr PictureSize kSmall{320, 180};
constexpr PictureSize kLarger{480, 270};
constexpr double kRate = 25;

// The test signal, at the smaller size until told, then at the larger one,
// on one frame count: a source whose pictures change size before anything
// tells the session.
class ResizingTestSignal final : public core::VideoSource {
 public:
  explicit ResizingTestSignal(const core::VideoEncoderConfig& config)
      : small_(capture::TestSignalPattern::smpteBars, kSmall.width, kSmall.height, kRate, config),
        larger_(capture::TestSignalPattern::bars75, kLarger.width, kLarger.height, kRate, config) {}

  std::string name() const override { return "Test Signal"; }
  std::expected<void, core::SourceError> start() override {
    if (auto started = small_.start(); !started) return started;
    frames_ = 0;
    return larger_.start();
  }
  void stop() override {
    small_.stop();
    larger_.stop();
  }
  std::optional<core::CapturedVideoFrame> captureFrame() override {
    auto frame = current().captureFrame();
    if (!frame) return frame;
    frame->frameNumber = frames_;
    frame->timestamp = platform::MediaTime(static_cast<std::int64_t>(double(frames_) / kRate * 1e6), 1'000'000);
    ++frames_;
    return frame;
  }
  std::optional<core::VideoSourceInfo> sourceInfo() const override { return current().sourceInfo(); }

  void growLarger() { grown_ = true; }

 private:
  const capture::TestSignalSource& current() const { return grown_ ? larger_ : small_; }
  capture::TestSignalSource& current() { return grown_ ? larger_ : small_; }

  capture::TestSignalSource small_;
  capture::TestSignalSource larger_;
  std::uint64_t frames_ = 0;  // the capture thread's
  std::atomic<bool> grown_{false};
};

struct Description {
  PictureSize size;
  std::size_t picturesBefore = 0;  // pictures received when it came
};

class SourceFormatChangeRelayE2ETest : public OrchestratorRelayRig {
 protected:
  void SetUp() override {
    OrchestratorRelayRig::SetUp();
    follower_ = std::make_unique<services::streamer::SourceFormatFollower>(orchestrator_, source_);
    subscriptions_.push_back(receiver_->metadataReceived().subscribe([this](const StreamMetadata& metadata) {
      const std::lock_guard lock(mutex_);
      descriptions_.push_back({{metadata.video.width, metadata.video.height}, pictures_.size()});
    }));
    services::SessionOrchestratorCallbacks callbacks;
    callbacks.onSourceFrame = [this](const codecs::PixelBufferRef& picture) { follower_->pictureSeen(picture); };
    callbacks.onEncoderConfigChanged = [this](const core::VideoEncoderConfig& config,
                                              const std::optional<std::string>&) {
      const std::lock_guard lock(mutex_);
      applied_.push_back({config.width, config.height});
    };
    wireToSender(std::move(callbacks));
    bridge_ = std::make_unique<services::StreamerSenderBridge>(orchestrator_, sender_, main_, description());
  }
  void TearDown() override {
    bridge_.reset();
    OrchestratorRelayRig::TearDown();
  }

  bool appliedSeen(PictureSize size) {
    const std::lock_guard lock(mutex_);
    return std::ranges::find(applied_, size) != applied_.end();
  }
  // Pictures received since the first description of `size`; none before it came.
  std::optional<std::size_t> picturesSinceDescriptionOf(PictureSize size) {
    const std::lock_guard lock(mutex_);
    const auto found = std::ranges::find(descriptions_, size, &Description::size);
    if (found == descriptions_.end()) return std::nullopt;
    return pictures_.size() - found->picturesBefore;
  }

  core::VideoEncoderConfig video_ =
      test_video_pipeline::realConfig(core::VideoCodec::h264, core::ChromaSubsampling::yuv420, core::BitDepth::bit8,
                                      kSmall.width, kSmall.height, 1'000'000);
  std::shared_ptr<ResizingTestSignal> source_ = std::make_shared<ResizingTestSignal>(video_);
  std::unique_ptr<services::streamer::SourceFormatFollower> follower_;
  std::unique_ptr<services::StreamerSenderBridge> bridge_;
  std::vector<Description> descriptions_;  // mutex_
  std::vector<PictureSize> applied_;       // mutex_: the encoder configurations confirmed, by size
};

TEST_F(SourceFormatChangeRelayE2ETest, ASourceThatChangesSizeIsFollowedAndItsNewPicturesReachTheViewer) {
  ASSERT_TRUE(orchestrator_->start(source_, nullptr, video_));
  ASSERT_TRUE(streaming());
  ASSERT_TRUE(eventually([&] { return count(pictures_) >= 15; }));
  EXPECT_FALSE(appliedSeen(kLarger));

  source_->growLarger();
  ASSERT_TRUE(eventually([&] { return appliedSeen(kLarger); })) << "the encoder follows the source";
  ASSERT_TRUE(eventually([&] { return picturesSinceDescriptionOf(kLarger).value_or(0) >= 10; }))
      << "a description of the new size, and pictures after it";

  const auto sizes = decodedSizes(receivedPictures());
  ASSERT_GE(sizes.size(), 20U);
  EXPECT_EQ(sizes.front(), kSmall);
  EXPECT_EQ(sizes.back(), kLarger);
  // One switch, from one size to the other, with nothing in between.
  const auto firstLarger = std::ranges::find(sizes, kLarger);
  EXPECT_TRUE(std::all_of(sizes.begin(), firstLarger, [](PictureSize size) { return size == kSmall; }));
  EXPECT_TRUE(std::all_of(firstLarger, sizes.end(), [](PictureSize size) { return size == kLarger; }));
}

}  // namespace source_format_change_relay_e2e_test
}  // namespace qel::transport
