// A media file as the whole programme of a sending session over real
// loopback QUIC: a one-second clip looped in streaming mode, its pictures
// from the file playback source and its sound through the file audio bridge
// -> the session orchestrator with the real H.264 and Opus encoders -> the
// relay-only stream sender -> the local relay -> a relay receiver. The
// received pictures decode to the file's own pictures (as the ffmpeg
// program decodes them), their timestamps keep rising through every loop
// and through a seek back, and the file's tone arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "capture/ffmpeg_file_folder.hpp"
#include "capture/file/file_audio_bridge.hpp"
#include "capture/file/file_playback_source.hpp"
#include "codecs/video_decoder.hpp"
#include "core/shared_bytes.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "sender_e2e/orchestrator_relay_rig.hpp"
#include "streamer/real_encoder_frames.hpp"

namespace qel::transport {
namespace file_source_relay_e2e_test {

using namespace sender_e2e;
using namespace std::chrono_literals;
using test_video_pipeline::realConfig;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kPicturesPerLoop = 25;  // one second at 25 frames/s
constexpr std::uint64_t kFrameUs = 40'000;

using Luma = std::vector<std::uint8_t>;

// The clip's pictures as the ffmpeg program decodes them, luma only.
std::vector<Luma> referencePictures(const capture::file_fixture::FfmpegFileFolder& folder,
                                    const std::filesystem::path& clip) {
  // Y'CbCr as coded (no range change), of which the luma plane is kept.
  const auto raw = folder.make("reference.yuv", "-i '" + clip.string() + "' -f rawvideo -pix_fmt yuv420p");
  std::ifstream in(raw, std::ios::binary);
  const Luma bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<Luma> pictures;
  const std::size_t size = static_cast<std::size_t>(kWidth) * kHeight;
  for (std::size_t at = 0; at + size * 3 / 2 <= bytes.size(); at += size * 3 / 2) {
    pictures.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  return pictures;
}

double meanDifference(const platform::PixelBuffer& picture, const Luma& reference) {
  double sum = 0;
  for (int y = 0; y < kHeight; ++y) {
    const auto row = picture.row(0, y);
    for (int x = 0; x < kWidth; ++x) {
      sum += std::abs(int(row[static_cast<std::size_t>(x)]) - int(reference[std::size_t(y) * kWidth + x]));
    }
  }
  return sum / (double(kWidth) * kHeight);
}

// Decodes the received pictures from their first keyframe on, as a viewer
// joining the stream would, and matches each with the clip's picture its
// timestamp names: it must be nearer to that picture than to any other.
void expectTheClipsPictures(const std::vector<ReceivedPicture>& pictures, const std::vector<Luma>& reference) {
  std::size_t compared = 0;
  forEachDecodedPicture(pictures, [&](std::size_t i, const platform::PixelBuffer& picture) {
    ASSERT_EQ(picture.width(), kWidth);
    ASSERT_EQ(picture.height(), kHeight);
    ASSERT_EQ(picture.formatInfo().bitDepth, 8);
    const auto named = (pictures[i].timestampUs + kFrameUs / 2) / kFrameUs % reference.size();
    const double own = meanDifference(picture, reference[named]);
    EXPECT_LT(own, 3.0) << "frame " << i << " at " << pictures[i].timestampUs << " us";
    for (std::size_t other = 0; other < reference.size(); ++other) {
      if (other != named) {
        EXPECT_LT(own, meanDifference(picture, reference[other])) << i << " vs " << other;
      }
    }
    ++compared;
  });
  EXPECT_GE(compared, 25U);
}

class FileSourceRelayE2ETest : public OrchestratorRelayRig {
 protected:
  void SetUp() override {
    OrchestratorRelayRig::SetUp();
    wireToSender();
  }
  std::uint64_t lastTimestampUs() {
    const std::lock_guard lock(mutex_);
    return pictures_.empty() ? 0 : pictures_.back().timestampUs;
  }

  capture::file_fixture::FfmpegFileFolder folder_;
};

TEST_F(FileSourceRelayE2ETest, ALoopedFileStreamsThroughTheRelayOnOneRisingTimeline) {
  // A moving test picture, each picture different, with a loud tone.
  const auto clip =
      folder_.make("clip.mp4",
                   "-f lavfi -i testsrc2=size=320x180:rate=25:duration=1 -f lavfi -i "
                   "'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=1' -c:v libx264 -pix_fmt yuv420p "
                   "-color_primaries bt709 -color_trc bt709 -colorspace bt709 -c:a aac -b:a 128k");
  const auto reference = referencePictures(folder_, clip);
  ASSERT_EQ(reference.size(), std::size_t(kPicturesPerLoop));

  auto source = std::make_shared<capture::FilePlaybackSource>("Clip");
  source->setStreamingMode(true);
  source->setLooping(true);
  {
    platform::SerialQueue loading("qel.tests.file-e2e-load");
    auto load = source->loadFile(clip);
    auto task = platform::spawn(loading, std::move(load));
    task.join();
    ASSERT_TRUE(task.result()->has_value());
  }
  auto bridge = std::make_shared<capture::FileAudioBridge>(source);

  auto video = realConfig(core::VideoCodec::h264, core::ChromaSubsampling::yuv420, core::BitDepth::bit8, kWidth,
                          kHeight, 2'000'000);
  const core::AudioEncodingSettings opus{.format = core::AudioFormat::opus,
                                         .channelLayout = core::AudioChannelLayout::stereo,
                                         .sampleRate = 48'000,
                                         .bitrate = 128'000,
                                         .quality = 0.8};
  ASSERT_TRUE(orchestrator_->start(source, bridge, video, opus));
  ASSERT_TRUE(streaming(description(AudioConfig(SMAudioCodec::opus, 48'000, 2, 16))));

  // Two loops and more arrive, pictures and sound.
  ASSERT_TRUE(eventually([&] { return lastTimestampUs() >= 2'400'000 && count(audio_) >= 50; }));
  const auto beforeSeek = receivedPictures();
  {
    const std::lock_guard lock(mutex_);
    EXPECT_GT(opusPeak(audio_), 0.25) << "the file's tone, not silence";
  }
  expectTheClipsPictures(beforeSeek, reference);

  // A seek back: the timeline runs on after the last picture sent, and on
  // through the next loop.
  const auto countAtSeek = count(pictures_);
  const auto timestampAtSeek = lastTimestampUs();
  ASSERT_TRUE(source->seek(platform::MediaTime(1, 2)).has_value());
  ASSERT_TRUE(eventually([&] { return count(pictures_) >= countAtSeek + kPicturesPerLoop; }));

  const auto pictures = receivedPictures();
  for (std::size_t i = 1; i < pictures.size(); ++i) {
    EXPECT_GT(pictures[i].timestampUs, pictures[i - 1].timestampUs) << "picture " << i;
  }
  EXPECT_GE(pictures.back().timestampUs, timestampAtSeek + std::uint64_t(kPicturesPerLoop) * kFrameUs);
}

}  // namespace file_source_relay_e2e_test
}  // namespace qel::transport
