// A source that changes size mid-stream, over real loopback QUIC: the test
// signal at one size, then at another without a word beforehand -> a
// sending road, whose session runs the real H.264 encoder with its pictures
// watched by the source format follower -> the stream sender -> the local
// relay -> a relay receiver. The follower alone moves the encoder to the
// new size; the viewer hears a description of it and decodes pictures of
// it, none of the new size before that description.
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
#include "platform/media/pixel_buffer.hpp"
#include "sender_e2e/sending_road_rig.hpp"
#include "services/streamer/sending_road.hpp"
#include "services/streamer/session_orchestrator.hpp"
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

class SourceFormatChangeRelayE2ETest : public SendingRoadRig {
 protected:
  void SetUp() override {
    SendingRoadRig::SetUp();
    subscriptions_.push_back(receiver_->metadataReceived().subscribe([this](const StreamMetadata& metadata) {
      const std::lock_guard lock(mutex_);
      descriptions_.push_back({{metadata.video.width, metadata.video.height}, pictures_.size()});
    }));
  }

  services::streamer::SendingSource resizingSource() const {
    services::streamer::SendingSource source;
    source.video = source_;
    source.videoConfig = video_;
    source.description = "test signal";
    return source;
  }
  bool appliedSeen(PictureSize size) const {
    const auto config = road_->orchestrator()->videoPipeline()->encoderConfig();
    return PictureSize{config.width, config.height} == size;
  }
  // Pictures received since the first description of `size`; none before it came.
  std::optional<std::size_t> picturesSinceDescriptionOf(PictureSize size) {
    const std::lock_guard lock(mutex_);
    const auto found = std::ranges::find(descriptions_, size, &Description::size);
    if (found == descriptions_.end()) return std::nullopt;
    return pictures_.size() - found->picturesBefore;
  }
  std::size_t picturesBeforeDescriptionOf(PictureSize size) {
    const std::lock_guard lock(mutex_);
    return std::ranges::find(descriptions_, size, &Description::size)->picturesBefore;
  }

  core::VideoEncoderConfig video_ =
      test_video_pipeline::realConfig(core::VideoCodec::h264, core::ChromaSubsampling::yuv420, core::BitDepth::bit8,
                                      kSmall.width, kSmall.height, 1'000'000);
  std::shared_ptr<ResizingTestSignal> source_ = std::make_shared<ResizingTestSignal>(video_);
  std::vector<Description> descriptions_;  // mutex_
};

TEST_F(SourceFormatChangeRelayE2ETest, ASourceThatChangesSizeIsFollowedAndItsNewPicturesReachTheViewer) {
  open(core::SessionType::editorial);
  ASSERT_TRUE(road_->start(resizingSource()));
  ASSERT_TRUE(eventually([&] { return receivedPictures().size() >= 15; }));
  EXPECT_TRUE(appliedSeen(kSmall));

  source_->growLarger();
  ASSERT_TRUE(eventually([&] { return appliedSeen(kLarger); })) << "the encoder follows the source";
  ASSERT_TRUE(eventually([&] { return picturesSinceDescriptionOf(kLarger).value_or(0) >= 10; }))
      << "a description of the new size, and pictures after it";

  const auto pictures = receivedPictures();
  const auto sizes = decodedSizes(pictures);
  ASSERT_GE(sizes.size(), 20U);
  EXPECT_EQ(sizes.front(), kSmall);
  EXPECT_EQ(sizes.back(), kLarger);
  // One switch, from one size to the other, with nothing in between, and
  // the new size's pictures only after its description, from a keyframe.
  const auto firstLarger = std::ranges::find(sizes, kLarger);
  EXPECT_TRUE(std::all_of(sizes.begin(), firstLarger, [](PictureSize size) { return size == kSmall; }));
  EXPECT_TRUE(std::all_of(firstLarger, sizes.end(), [](PictureSize size) { return size == kLarger; }));
  std::optional<std::size_t> firstLargerReceived;
  forEachDecodedPicture(pictures, [&](std::size_t index, const platform::PixelBuffer& picture) {
    if (!firstLargerReceived && PictureSize{picture.width(), picture.height()} == kLarger) firstLargerReceived = index;
  });
  ASSERT_TRUE(firstLargerReceived.has_value());
  EXPECT_GE(*firstLargerReceived, picturesBeforeDescriptionOf(kLarger));
  EXPECT_TRUE(pictures[*firstLargerReceived].isKeyframe);
}

}  // namespace source_format_change_relay_e2e_test
}  // namespace qel::transport
