// A media file opened as a sending source, on files the ffmpeg program
// makes: the encoder set up for the file as it is, with or without its
// sound; a missing or damaged file refused in one line; a looping file that
// runs on past its end; a file played once that ends; and a looping file
// deleted under it that is lost, once. The source is driven here as the
// session's capture thread drives it, picture by picture.
#include "services/streamer/file_sending_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/ffmpeg_file_folder.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::services::streamer {
namespace file_sending_source_test {

using platform::fourCC;

constexpr int kPicturesPerPass = 25;  // one second at 25 frames/s

core::VideoEncoderConfig encoding() {
  core::VideoEncoderConfig config;
  config.codec = core::VideoCodec::h264;
  config.width = 1920;
  config.height = 1080;
  config.frameRate = 60;
  config.bitrate = 2'000'000;
  config.keyframeInterval = 50;
  config.maxPendingFrames = 3;
  return config;
}

const core::AudioEncodingSettings kOpus{.format = core::AudioFormat::opus,
                                        .channelLayout = core::AudioChannelLayout::stereo,
                                        .sampleRate = 48'000,
                                        .bitrate = 128'000,
                                        .quality = 0.8};

// What the source told its road.
struct Told {
  std::mutex mutex;
  int ended = 0;                    // mutex
  std::vector<std::string> losses;  // mutex

  SendingSourceSignals signals() {
    return {.lost =
                [this](const std::string& reason) {
                  const std::lock_guard lock(mutex);
                  losses.push_back(reason);
                },
            .ended =
                [this] {
                  const std::lock_guard lock(mutex);
                  ++ended;
                },
            .formatChanged = {}};
  }
  int endings() {
    const std::lock_guard lock(mutex);
    return ended;
  }
  std::vector<std::string> lost() {
    const std::lock_guard lock(mutex);
    return losses;
  }
};

class FileSendingSourceTest : public ::testing::Test {
 protected:
  std::filesystem::path clip(const std::string& name, bool sound) {
    return folder_.make(name, "-f lavfi -i testsrc2=size=320x180:rate=25:duration=1 " +
                                  std::string(sound ? "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "
                                                      "-c:a aac "
                                                    : "-an ") +
                                  "-c:v libx264 -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 "
                                  "-colorspace bt709");
  }
  std::expected<SendingSource, std::string> open(const std::filesystem::path& path, bool loop) {
    return openFileSendingSource({.path = path, .loop = loop, .encoding = encoding(), .audio = kOpus}, loading_);
  }

  // Pulls pictures as the capture thread does, `calls` times, and keeps
  // their timestamps (microseconds).
  static std::vector<std::uint64_t> pull(core::VideoSource& video, int calls) {
    std::vector<std::uint64_t> timestamps;
    for (int call = 0; call < calls; ++call) {
      if (const auto frame = video.captureFrame()) timestamps.push_back(frame->timestampUs());
    }
    return timestamps;
  }

  capture::file_fixture::FfmpegFileFolder folder_;
  platform::SerialQueue loading_{"qel.tests.file-sending-load"};
};

TEST_F(FileSendingSourceTest, TheEncoderIsSetUpForTheFileWithOrWithoutItsSound) {
  for (const bool sound : {true, false}) {
    SCOPED_TRACE(sound ? "H.264 and AAC" : "silent");
    const auto path = clip(sound ? "clip.mp4" : "silent.mp4", sound);
    const auto source = open(path, false);
    ASSERT_TRUE(source.has_value()) << source.error();

    auto expected = encoding();
    expected.width = 320;
    expected.height = 180;
    expected.frameRate = 25;
    EXPECT_EQ(source->videoConfig, expected) << "size and rate the file's, all else as asked";
    const auto info = source->video->sourceInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->pixelFormat, source->videoConfig.pixelFormat()) << "no conversion before the encoder";
    EXPECT_EQ(source->audio != nullptr, sound);
    EXPECT_EQ(source->audioSettings, sound ? std::optional(kOpus) : std::nullopt);
    EXPECT_EQ(source->description, "file " + path.string());
    EXPECT_TRUE(source->live);
  }
}

TEST_F(FileSendingSourceTest, AFileThatDoesNotOpenIsRefusedInOneLine) {
  const auto garbage = folder_.path() / "garbage.mp4";
  std::ofstream(garbage) << "this is no media file\nat all\n";
  for (const auto& path : {folder_.path() / "missing.mp4", garbage}) {
    SCOPED_TRACE(path.string());
    const auto source = open(path, true);
    ASSERT_FALSE(source.has_value());
    const std::string prefix = "cannot open " + path.string() + ": ";
    EXPECT_EQ(source.error().rfind(prefix, 0), 0U) << source.error();
    EXPECT_GT(source.error().size(), prefix.size()) << "a reason";
    EXPECT_EQ(source.error().find('\n'), std::string::npos) << source.error();
  }
}

TEST_F(FileSendingSourceTest, ALoopingFileRunsOnPastItsEndOnOneRisingTimeline) {
  auto source = open(clip("clip.mp4", true), true);
  ASSERT_TRUE(source.has_value()) << source.error();
  Told told;
  source->connect(told.signals());
  ASSERT_TRUE(source->video->start().has_value());

  // A loop costs one call without a picture.
  const auto timestamps = pull(*source->video, 3 * kPicturesPerPass + 3);
  source->video->stop();
  EXPECT_GE(timestamps.size(), std::size_t(3 * kPicturesPerPass));
  for (std::size_t i = 1; i < timestamps.size(); ++i) EXPECT_GT(timestamps[i], timestamps[i - 1]) << i;
  EXPECT_GE(timestamps.back(), 2'000'000U) << "into the third pass";
  EXPECT_EQ(told.endings(), 0);
  EXPECT_TRUE(told.lost().empty());
}

TEST_F(FileSendingSourceTest, AFilePlayedOnceEndsOnce) {
  auto source = open(clip("silent.mp4", false), false);
  ASSERT_TRUE(source.has_value()) << source.error();
  Told told;
  source->connect(told.signals());
  ASSERT_TRUE(source->video->start().has_value());

  EXPECT_GE(pull(*source->video, 2 * kPicturesPerPass).size(), std::size_t(kPicturesPerPass));
  EXPECT_EQ(told.endings(), 1);
  EXPECT_TRUE(pull(*source->video, 5).empty()) << "nothing after the end";
  source->video->stop();
  EXPECT_EQ(told.endings(), 1);
  EXPECT_TRUE(told.lost().empty());
}

TEST_F(FileSendingSourceTest, ALoopingFileDeletedUnderItIsLostOnceWithTheReason) {
  const auto path = folder_.path() / "vanishing.mp4";
  std::filesystem::copy_file(clip("clip.mp4", true), path, std::filesystem::copy_options::overwrite_existing);
  auto source = open(path, true);
  ASSERT_TRUE(source.has_value()) << source.error();
  Told told;
  source->connect(told.signals());
  ASSERT_TRUE(source->video->start().has_value());

  // The pass under way reads on; the next one finds no file.
  EXPECT_EQ(pull(*source->video, 5).size(), 5U);
  std::filesystem::remove(path);
  const auto timestamps = pull(*source->video, 3 * kPicturesPerPass);
  source->video->stop();
  EXPECT_GE(timestamps.size(), std::size_t(kPicturesPerPass - 5)) << "the rest of the pass";
  EXPECT_EQ(told.lost(), std::vector<std::string>{"No such file or directory"});
  EXPECT_EQ(told.endings(), 0);

  // A restart of the source cannot read it either, and tells nothing more.
  EXPECT_FALSE(source->video->start().has_value());
  EXPECT_EQ(told.lost().size(), 1U);
}

}  // namespace file_sending_source_test
}  // namespace qel::services::streamer
