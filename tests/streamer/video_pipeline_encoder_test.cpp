// The video pipeline with the real encoder: pictures in, timed Annex B
// frames out through the send thread, and a reconfiguration to another codec
// mid-run that starts with a keyframe of the new codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <mutex>
#include <vector>

#include "platform/media/pixel_buffer.hpp"
#include "real_encoder_frames.hpp"
#include "services/streamer/video_pipeline.hpp"
#include "video_pipeline_fakes.hpp"

namespace qel::services {
namespace video_pipeline_encoder_tests {

using test_video_pipeline::eventually;
using test_video_pipeline::realConfig;
using test_video_pipeline::startsLikeHEVC;

constexpr double kEncoderRunSettle = 10;  // seconds a retired run may take to end
// The software encoders under the sanitizers, on two cores shared with other
// suites, have taken over 10 s for a new encoder's first keyframe; the waits
// end as soon as what they wait for has come.
constexpr std::chrono::seconds kSettleWait{60};

// Pictures numbered from 0 at 25 frames/s; one blank buffer shared by all.
class PictureSource final : public core::VideoSource {
 public:
  explicit PictureSource(platform::FourCharCode format) {
    auto created = platform::PixelBuffer::create(format, 160, 90);
    picture_ = created ? std::move(*created) : nullptr;
  }
  std::string name() const override { return "Pictures"; }
  std::expected<void, core::SourceError> start() override { return {}; }
  void stop() override {}
  std::optional<core::CapturedVideoFrame> captureFrame() override {
    const auto number = next_++;
    return core::CapturedVideoFrame{picture_, platform::MediaTime(number, 25), static_cast<std::uint64_t>(number)};
  }
  std::optional<core::VideoSourceInfo> sourceInfo() const override { return std::nullopt; }

 private:
  codecs::PixelBufferRef picture_;
  std::int64_t next_ = 0;  // the capture thread's
};

TEST(VideoPipelineWithTheRealEncoder, DeliversTimedFramesAndSwitchesCodecAtAKeyframe) {
  auto diagnostics = std::make_shared<core::SessionDiagnostics>();
  auto updates = std::make_shared<core::EncoderUpdateChannel>();
  const auto hevc = realConfig(core::VideoCodec::hevc, core::ChromaSubsampling::yuv422, core::BitDepth::bit10);
  const auto h264 = realConfig(core::VideoCodec::h264, core::ChromaSubsampling::yuv420, core::BitDepth::bit8);
  std::mutex mutex;
  std::vector<core::EncodedFrameData> frames;
  std::vector<core::VideoEncoderConfig> confirmed;
  auto pipeline = VideoPipeline::create(hevc, diagnostics, updates);
  // The encoders' threads call the handlers below, which use this case's
  // locals: whatever happens, the pipeline's runs end before they go.
  struct StopsThePipeline {
    std::shared_ptr<VideoPipeline> pipeline;
    ~StopsThePipeline() {
      pipeline->stop();
      EXPECT_TRUE(pipeline->waitForRetiredRuns(kEncoderRunSettle));
    }
  } stops{pipeline};
  pipeline->setOnVideoFrame([&](const core::EncodedFrameData& frame) {
    const std::lock_guard lock(mutex);
    frames.push_back(frame);
  });
  pipeline->setOnConfigurationApplied(
      [&](const core::VideoEncoderConfig& config, const codecs::EncoderOutputObservation&) {
        const std::lock_guard lock(mutex);
        confirmed.push_back(config);
      });
  const auto frameCount = [&] {
    const std::lock_guard lock(mutex);
    return frames.size();
  };

  // The source keeps its 4:2:2 10-bit pictures; the H.264 encoder gets them
  // converted.
  ASSERT_TRUE(pipeline->start(std::make_shared<PictureSource>(hevc.pixelFormat())));
  ASSERT_TRUE(eventually([&] { return frameCount() >= 6; }, kSettleWait));
  updates->send(core::EncoderUpdate::configure(h264));
  ASSERT_TRUE(eventually(
      [&] {
        const std::lock_guard lock(mutex);
        return confirmed.size() == 2;
      },
      kSettleWait));
  const auto switchedAt = frameCount();
  ASSERT_TRUE(eventually([&] { return frameCount() >= switchedAt + 6; }, kSettleWait));
  pipeline->stop();
  ASSERT_TRUE(pipeline->waitForRetiredRuns(kEncoderRunSettle));

  const std::lock_guard lock(mutex);
  EXPECT_EQ(confirmed[0], hevc);
  EXPECT_EQ(confirmed[1], h264);
  EXPECT_EQ(pipeline->encoderConfig(), h264);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.front().isKeyframe);
  EXPECT_EQ(frames.front().timestampUs, 0u);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].timestampUs % 40000, 0u) << i;
    EXPECT_GT(frames[i].timestampUs, frames[i - 1].timestampUs) << i;
  }
  // The first frame of the new encoder is its keyframe, led by its
  // parameter sets, and nothing of the old encoder follows it.
  const auto first =
      std::ranges::find_if(frames, [](const core::EncodedFrameData& f) { return !startsLikeHEVC(f.data); });
  ASSERT_NE(first, frames.end());
  EXPECT_TRUE(first->isKeyframe);
  EXPECT_TRUE(test_video_pipeline::startsWithH264ParameterSets(first->data));
  for (auto frame = first; frame != frames.end(); ++frame) {
    EXPECT_FALSE(startsLikeHEVC(frame->data)) << (frame - frames.begin());
  }
  EXPECT_GE(diagnostics->videoFramesSent.load(), 12u);
}

}  // namespace video_pipeline_encoder_tests
}  // namespace qel::services
