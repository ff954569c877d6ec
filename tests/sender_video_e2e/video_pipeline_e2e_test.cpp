// The sending side's video from the test signal to the viewer's decoder:
// the test signal source -> the video pipeline with the real encoder ->
// its encoded frames, decoded by the player's decoder. The bars come back
// within two code values, and a switch of codec mid-run starts with a
// keyframe of the new codec that decodes, and nothing of the old one after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture/test_signal_pattern.hpp"
#include "capture/test_signal_source.hpp"
#include "codecs/video_decoder.hpp"
#include "core/shared_bytes.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "services/streamer/video_pipeline.hpp"
#include "streamer/real_encoder_frames.hpp"
#include "streamer/video_pipeline_fakes.hpp"

namespace qel::services {
namespace video_pipeline_e2e_test {

using test_video_pipeline::eventually;
using test_video_pipeline::realConfig;
using test_video_pipeline::startsLikeHEVC;

constexpr std::int64_t kWidth = 320;
constexpr std::int64_t kHeight = 180;

// Decodes one frame, waiting for its answer without ever hanging the suite.
codecs::VideoDecoder::Result decodeFrame(codecs::VideoDecoder& decoder, const core::EncodedFrameData& frame,
                                         codecs::DecoderCodec codec, std::uint64_t number) {
  auto promise = std::make_shared<std::promise<codecs::VideoDecoder::Result>>();
  auto answer = promise->get_future();
  decoder.decode(codecs::DecoderInputFrame{.data = core::makeSharedBytes(frame.data),
                                           .isKeyframe = frame.isKeyframe,
                                           .codec = codec,
                                           .timestamp = frame.presentationTime,
                                           .frameNumber = number},
                 {}, [promise](codecs::VideoDecoder::Result result) { promise->set_value(std::move(result)); });
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return std::unexpected(codecs::DecodingError::decodeFailed(number, "no answer"));
  }
  return answer.get();
}

// A sample of the picture as an 8-bit code value.
int codeValue(const platform::PixelBuffer& picture, std::size_t plane, int x, int y) {
  const std::uint8_t* row = picture.baseAddress(plane) + static_cast<std::size_t>(y) * picture.bytesPerRow(plane);
  if (picture.formatInfo().bitDepth == 8) return row[x];
  return (platform::loadHigh10(row + 2 * x) + 2) >> 2;
}

// Whether the pattern is one colour within `margin` pixels of (x, y): only
// there can a coded picture be held to the pattern's own values.
bool uniformAround(const capture::TestSignalPatternLayout& layout, std::int64_t x, std::int64_t y,
                   std::int64_t margin) {
  if (x < margin || y < margin || x + margin >= layout.width() || y + margin >= layout.height()) return false;
  const auto colour = layout.colourAt(x, y);
  for (std::int64_t dy = -margin; dy <= margin; ++dy) {
    for (std::int64_t dx = -margin; dx <= margin; ++dx) {
      if (layout.colourAt(x + dx, y + dy) != colour) return false;
    }
  }
  return true;
}

// The largest difference, in code values, between the decoded picture and
// the bars away from their edges; and how many samples were compared.
std::pair<int, int> largestBarError(const platform::PixelBuffer& picture,
                                    const capture::TestSignalPatternLayout& layout) {
  constexpr std::int64_t kMargin = 6;
  int largest = 0;
  int compared = 0;
  const int chromaX = picture.width() / picture.planeWidth(1);
  const int chromaY = picture.height() / picture.planeHeight(1);
  for (int cy = 0; cy < picture.planeHeight(1); ++cy) {
    for (int cx = 0; cx < picture.planeWidth(1); ++cx) {
      const int x = cx * chromaX;
      const int y = cy * chromaY;
      if (!uniformAround(layout, x, y, kMargin)) continue;
      const auto colour = layout.colourAt(x, y);
      largest = std::max({largest, std::abs(codeValue(picture, 0, x, y) - colour.y),
                          std::abs(codeValue(picture, 1, 2 * cx, cy) - colour.cb),
                          std::abs(codeValue(picture, 1, 2 * cx + 1, cy) - colour.cr)});
      ++compared;
    }
  }
  return {largest, compared};
}

TEST(VideoPipelineEndToEnd, TestSignalThroughTheRealEncoderDecodesToTheBarsAcrossACodecSwitch) {
  auto diagnostics = std::make_shared<core::SessionDiagnostics>();
  auto updates = std::make_shared<core::EncoderUpdateChannel>();
  const auto hevc = realConfig(core::VideoCodec::hevc, core::ChromaSubsampling::yuv422, core::BitDepth::bit10, kWidth,
                               kHeight, 4'000'000);
  const auto h264 = realConfig(core::VideoCodec::h264, core::ChromaSubsampling::yuv420, core::BitDepth::bit8, kWidth,
                               kHeight, 4'000'000);
  const auto pattern = capture::TestSignalPattern::smpteBars;
  auto source = std::make_shared<capture::TestSignalSource>(pattern, kWidth, kHeight, 25.0, platform::fourCC("x422"));
  const auto layout = capture::TestSignalPatternLayout::make(pattern, kWidth, kHeight);
  ASSERT_TRUE(layout.has_value());

  auto pipeline = VideoPipeline::create(hevc, diagnostics, updates);
  std::mutex mutex;
  std::vector<core::EncodedFrameData> frames;
  std::vector<core::VideoEncoderConfig> confirmed;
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

  ASSERT_TRUE(pipeline->start(source));
  ASSERT_TRUE(eventually([&] { return frameCount() >= 5; }));
  updates->send(core::EncoderUpdate::configure(h264));
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(mutex);
    return confirmed.size() == 2;
  }));
  const auto switchedAt = frameCount();
  ASSERT_TRUE(eventually([&] { return frameCount() >= switchedAt + 5; }));
  pipeline->stop();
  ASSERT_TRUE(pipeline->waitForRetiredRuns(10));

  const std::lock_guard lock(mutex);
  ASSERT_EQ(confirmed.size(), 2u);
  EXPECT_EQ(confirmed[1], h264);
  // The source's own clock: 25 frames/s from 0, in microseconds.
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().timestampUs, 0u);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].timestampUs % 40000, 0u) << i;
    EXPECT_GT(frames[i].timestampUs, frames[i - 1].timestampUs) << i;
  }
  const auto switchFrame =
      std::ranges::find_if(frames, [](const core::EncodedFrameData& f) { return !startsLikeHEVC(f.data); });
  ASSERT_NE(switchFrame, frames.end());
  ASSERT_NE(switchFrame, frames.begin());
  const auto firstH264 = static_cast<std::size_t>(switchFrame - frames.begin());
  EXPECT_TRUE(switchFrame->isKeyframe);
  EXPECT_TRUE(test_video_pipeline::startsWithH264ParameterSets(switchFrame->data));

  // One decoder for the whole stream, as a viewer has: every frame decodes,
  // the first of the new codec with nothing before it but the old codec's.
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool isHEVC = startsLikeHEVC(frames[i].data);
    EXPECT_EQ(isHEVC, i < firstH264) << i;
    const auto codec = isHEVC ? codecs::DecoderCodec::hevc : codecs::DecoderCodec::h264;
    const auto picture = decodeFrame(*decoder, frames[i], codec, i);
    ASSERT_TRUE(picture.has_value()) << "frame " << i;
    ASSERT_NE(*picture, nullptr) << i;
    const auto& decoded = **picture;
    ASSERT_EQ(decoded.width(), kWidth) << i;
    ASSERT_EQ(decoded.height(), kHeight) << i;
    ASSERT_EQ(decoded.formatInfo().planeCount, 2) << i;
    EXPECT_EQ(decoded.formatInfo().bitDepth, isHEVC ? 10 : 8) << i;
    EXPECT_EQ(decoded.width() / decoded.planeWidth(1), 2) << i;
    EXPECT_EQ(decoded.height() / decoded.planeHeight(1), isHEVC ? 1 : 2) << i;
    const auto [error, compared] = largestBarError(decoded, *layout);
    EXPECT_GT(compared, 1000) << i;
    EXPECT_LE(error, 2) << "frame " << i << (isHEVC ? " (HEVC)" : " (H.264)");
  }
}

}  // namespace video_pipeline_e2e_test
}  // namespace qel::services
