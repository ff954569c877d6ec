// The call's capture ports without devices: the synthetic twins' pictures
// and sound, and the conversion of device pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/capture/capture_devices.hpp"
#include "platform/capture/picture_conversion.hpp"
#include "platform/capture/synthetic_audio_source.hpp"
#include "platform/capture/synthetic_video_source.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "support/child_process.hpp"

namespace qel::platform::capture {
namespace {

TEST(SyntheticVideoSource, EveryPictureCarriesItsFrameNumber) {
  for (const std::uint64_t frame : {0ull, 1ull, 2ull, 0x5A5Aull, 0xFFFFull, 0x10003ull}) {
    const auto picture = SyntheticVideoSource::picture(640, 360, frame);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->pixelFormat(), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    EXPECT_EQ(syntheticFrameNumber(*picture), static_cast<std::uint16_t>(frame)) << frame;
  }
  const auto small = SyntheticVideoSource::picture(64, 36, 5);
  ASSERT_TRUE(small);
  EXPECT_EQ(syntheticFrameNumber(*small), std::nullopt) << "too small to carry the code";
  const auto bgra = PixelBuffer::create(kCVPixelFormatType_32BGRA, 640, 360);
  EXPECT_EQ(syntheticFrameNumber(**bgra), std::nullopt);
}

TEST(SyntheticVideoSource, DeliversRisingFramesUntilStopped) {
  SyntheticVideoSource source({.width = 320, .height = 180, .framesPerSecond = 100});
  std::mutex mutex;
  std::vector<std::uint64_t> frames;
  source.start([&](CapturedPicture captured) {
    const std::lock_guard lock(mutex);
    frames.push_back(captured.frameNumber);
  });
  // A loaded machine may start the capture thread late: wait for the
  // pictures rather than for a fixed time.
  const auto count = [&] {
    const std::lock_guard lock(mutex);
    return frames.size();
  };
  ASSERT_TRUE(qel::test::eventually([&] { return count() >= 3; }));
  source.stop();
  const std::lock_guard lock(mutex);
  const auto delivered = frames.size();
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[i - 1] + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(frames.size(), delivered) << "nothing after stop";
}

TEST(SyntheticAudioSource, AToneWithAClickAtTheStartOfEverySecond) {
  const auto second = SyntheticAudioSource::block(48000, 2, 0, 2 * 48000);
  ASSERT_EQ(second.samples.size(), std::size_t{2 * 2 * 48000});
  std::vector<std::size_t> peaks;
  for (std::size_t i = 0; i < second.samples.size(); i += 2) {
    EXPECT_EQ(second.samples[i], second.samples[i + 1]) << "both channels alike";
    if (second.samples[i] >= kSyntheticClickLevel && (peaks.empty() || i / 2 - peaks.back() > 1000)) peaks.push_back(i / 2);
  }
  EXPECT_EQ(peaks, (std::vector<std::size_t>{0, 48000}));
  const float loudestTone = std::abs(second.samples[2 * 24000]);
  EXPECT_LE(loudestTone, kSyntheticToneLevel);
  // Blocks join without a seam: the one starting at 960 is the rest.
  const auto next = SyntheticAudioSource::block(48000, 1, 960, 960);
  const auto whole = SyntheticAudioSource::block(48000, 1, 0, 1920);
  EXPECT_TRUE(std::equal(next.samples.begin(), next.samples.end(), whole.samples.begin() + 960));
}

std::array<int, 3> yuvAt(const PixelBuffer& picture, int x, int y) {
  const auto* luma = picture.baseAddress(0) + static_cast<std::size_t>(y) * picture.bytesPerRow(0);
  const auto* chroma = picture.baseAddress(1) + static_cast<std::size_t>(y / 2) * picture.bytesPerRow(1);
  return {luma[x], chroma[(x / 2) * 2], chroma[(x / 2) * 2 + 1]};
}

TEST(PictureConversion, DevicePicturesBecomeVideoRangeYCbCr) {
  struct Case {
    std::array<std::uint8_t, 4> bgra;
    std::array<int, 3> yuv;  // BT.709 video range
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 255}, {16, 128, 128}},
      {{255, 255, 255, 255}, {235, 128, 128}},
      {{0, 0, 255, 255}, {63, 102, 240}},   // red
      {{255, 0, 0, 255}, {32, 240, 118}},   // blue
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 4 * 4; ++i) bytes.insert(bytes.end(), c.bgra.begin(), c.bgra.end());
    const auto picture = pictureFromBgra(bytes, 4, 4, 16, 2, 2);
    ASSERT_TRUE(picture);
    const auto yuv = yuvAt(*picture, 1, 1);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(yuv[i], c.yuv[i], 1) << int(c.bgra[2]) << " component " << i;
  }
  // YUYV: two luma samples share a chroma pair; scaling picks by nearest.
  const std::vector<std::uint8_t> yuyv = {50, 100, 60, 150, 70, 110, 80, 160};  // one row of 4
  const auto scaled = pictureFromYuyv(yuyv, 4, 1, 8, 2, 2);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(yuvAt(*scaled, 0, 0), (std::array<int, 3>{50, 100, 150}));
  EXPECT_EQ(yuvAt(*scaled, 1, 1), (std::array<int, 3>{70, 100, 150}));
}

TEST(PictureConversion, TooFewBytesOrNoSizeGiveNothing) {
  const std::vector<std::uint8_t> bytes(4 * 4 * 4 - 1);
  EXPECT_FALSE(pictureFromBgra(bytes, 4, 4, 16, 2, 2)) << "one byte short";
  EXPECT_FALSE(pictureFromBgra(bytes, 4, 4, 8, 2, 2)) << "rows shorter than the picture";
  EXPECT_FALSE(pictureFromYuyv(bytes, 0, 4, 8, 2, 2));
  EXPECT_FALSE(pictureFromYuyv(bytes, 4, 4, 8, 0, 2));
}

TEST(CaptureDevices, SyntheticTwinsWhenAsked) {
  EXPECT_EQ(openCamera({.synthetic = true})->description(), "synthetic camera");
  EXPECT_EQ(openScreen({.synthetic = true})->description(), "synthetic screen");
  EXPECT_EQ(openMicrophone({.synthetic = true})->description(), "synthetic microphone");
  // A camera that is not there: the twin stands in.
  EXPECT_EQ(openCamera({.device = "/nonexistent/video0"})->description(), "synthetic camera");
}

}  // namespace
}  // namespace qel::platform::capture
