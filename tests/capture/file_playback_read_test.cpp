// Reading real files through the file playback source: each output format
// with its colours, seeking into a file, the hold of a video track shorter
// than its sound, the sound at the file's own rate and channel count, and a
// damaged file. The files are made with the ffmpeg program at test time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capture/file/libav_file_reader.hpp"
#include "platform/gpu/half_float.hpp"
#include "ffmpeg_file_folder.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "scripted_file_media.hpp"

namespace qel::capture {
namespace file_playback_read_test {

namespace fs = std::filesystem;
using platform::fourCC;
using platform::FourCharCode;
using scripted_file_media::at;

// Red clips with known lengths are decoded and the pictures and sound that come out are checked
// for count, time, format and content. Most tests go through FilePlaybackSource, using play to
// load and start it and readAll to drain it until it gives nothing more; one drives the libav
// reader directly to see the raw sound blocks. Expected counts follow from 25 pictures a second,
// so changing a clip's length or rate means recomputing them.
constexpr const char* kRed = "-f lavfi -i color=c=red:size=160x90:rate=25:duration=1 ";
constexpr const char* kBT709 = "-color_primaries bt709 -color_trc bt709 -colorspace bt709 ";

class FileReading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { folder_ = new file_fixture::FfmpegFileFolder(); }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static fs::path make(const std::string& name, const std::string& arguments) { return folder_->make(name, arguments); }

  // A source playing `path` in streaming mode (the caller sets the pace).
  static std::unique_ptr<FilePlaybackSource> play(const fs::path& path) {
    // The checks are EXPECTs because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. After a failure the source is still handed back.
    auto source = std::make_unique<FilePlaybackSource>("File");
    source->setStreamingMode(true);
    EXPECT_TRUE(scripted_file_media::load(*source, path).has_value()) << path;
    EXPECT_TRUE(source->start().has_value()) << path;
    return source;
  }

  static std::vector<core::CapturedVideoFrame> readAll(FilePlaybackSource& source) {
    std::vector<core::CapturedVideoFrame> frames;
    // The limit keeps a source that never ends from hanging the test. The longest run expected
    // here is 75 pictures.
    while (frames.size() < 1000) {
      auto frame = source.captureFrame();
      if (!frame) break;
      frames.push_back(std::move(*frame));
    }
    return frames;
  }

  static file_fixture::FfmpegFileFolder* folder_;
};

file_fixture::FfmpegFileFolder* FileReading::folder_ = nullptr;

TEST_F(FileReading, DeliversEveryOutputFormatInItsColours) {
  struct Case {
    std::string file;
    std::string arguments;
    FourCharCode format;
    // Checks the picture's first pixel, a red one.
    std::function<void(const platform::PixelBuffer&)> check;
  };
  const auto lumaOfRed = [](const platform::PixelBuffer& buffer) {
    // The 10-bit formats keep their sample in the top bits of a 16-bit word, so the shift by 6
    // drops the padding and the division by 4 brings it to the 8-bit scale: 16128 >> 6 is 252, and
    // 252 / 4 is 63. Video-range red is about 63 under BT.709 and 81 under BT.601, so the limits
    // of 50 and 95 leave room for either matrix and for coding loss.
    const int luma = buffer.formatInfo().bitDepth == 8
                         ? buffer.row(0, 0)[0]
                         : (reinterpret_cast<const std::uint16_t*>(buffer.row(0, 0).data())[0] >> 6) / 4;
    EXPECT_GT(luma, 50);
    EXPECT_LT(luma, 95);
  };
  const std::vector<Case> cases{
      {"h264.mp4", std::string(kRed) + "-c:v libx264 -pix_fmt yuv420p " + kBT709, fourCC("420v"), lumaOfRed},
      {"hevc10pq.mp4",
       std::string(kRed) +
           "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le -tag:v hvc1 -color_primaries bt2020 "
           "-color_trc smpte2084 -colorspace bt2020nc",
       fourCC("x420"), lumaOfRed},
      {"proreshq.mov",
       std::string(kRed) + "-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le -vf " +
           "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709",
       fourCC("x422"), lumaOfRed},
      {"hevcuntagged.mp4", std::string(kRed) + "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p -tag:v hvc1",
       platform::kCVPixelFormatType_32BGRA,
       [](const platform::PixelBuffer& buffer) {
         // The colour limits allow for coding loss, but alpha must be exactly opaque, as the clip
         // has none of its own.
         const auto pixel = buffer.row(0, 0);  // B G R A
         EXPECT_LT(pixel[0], 40);
         EXPECT_LT(pixel[1], 40);
         EXPECT_GT(pixel[2], 215);
         EXPECT_EQ(pixel[3], 255);
       }},
      {"proresuntagged.mov", std::string(kRed) + "-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le",
       platform::kCVPixelFormatType_64RGBAHalf,
       [](const platform::PixelBuffer& buffer) {
         // Red comes first in this format, unlike in BGRA, and each channel is a 16-bit half float
         // where 1.0 is full scale.
         const auto* pixel = reinterpret_cast<const std::uint16_t*>(buffer.row(0, 0).data());
         EXPECT_GT(platform::gpu::halfToFloat(pixel[0]), 0.85f);
         EXPECT_LT(platform::gpu::halfToFloat(pixel[1]), 0.15f);
         EXPECT_LT(platform::gpu::halfToFloat(pixel[2]), 0.15f);
         EXPECT_EQ(platform::gpu::halfToFloat(pixel[3]), 1.0f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto source = play(make(c.file, c.arguments));
    // Fatal on a mismatch, because the pixel check further down reads the rows in the layout of
    // the expected format.
    ASSERT_EQ(source->fileInfo()->decodedPixelFormat, c.format);
    const auto frames = readAll(*source);
    ASSERT_EQ(frames.size(), 25u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Frame numbers count from 1 while timestamps start at zero, so the fourth picture has
      // number 4 and time 0.12 s.
      EXPECT_EQ(frames[i].frameNumber, i + 1);
      EXPECT_EQ(frames[i].timestamp, at(0.04 * static_cast<double>(i)));
      EXPECT_EQ(frames[i].pixelBuffer->pixelFormat(), c.format);
      EXPECT_EQ(frames[i].pixelBuffer->width(), 160);
      EXPECT_EQ(frames[i].pixelBuffer->height(), 90);
    }
    c.check(*frames.front().pixelBuffer);
    EXPECT_EQ(source->playbackState(), FilePlaybackState::finished);
  }
}

TEST_F(FileReading, ASeekStartsAtThePictureHoldingItsTarget) {
  // One key picture: the seek decodes forward from the top.
  const auto source = play(make("gop.mp4", std::string(kRed) + "-c:v libx264 -pix_fmt yuv420p -g 250 -bf 2 " + kBT709));
  ASSERT_TRUE(source->captureFrame());
  ASSERT_TRUE(source->seek(at(0.5)).has_value());
  const auto frames = readAll(*source);
  // 0.5 s lies in the picture from 0.48 s to 0.52 s.
  ASSERT_EQ(frames.size(), 13u);
  // Timestamps continue from the picture sent before the seek and do not restart at the file
  // position, so only differences from the first one are compared.
  const auto broadcastStart = frames.front().timestamp;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].timestamp - broadcastStart, at(0.04 * static_cast<double>(i)));
  }
  // The run above has played to its end, so this seek is followed by a start; the earlier seek,
  // made while playing, needed none. currentTime then gives the start of the picture, 0.48 s, not
  // the 0.5 s asked for.
  ASSERT_TRUE(source->seek(at(0.5)).has_value());
  ASSERT_TRUE(source->start().has_value());
  ASSERT_TRUE(source->captureFrame());
  EXPECT_EQ(source->currentTime(), at(0.48));
}

TEST_F(FileReading, AVideoTrackShorterThanItsSoundHoldsItsLastPicture) {
  const auto source =
      play(make("short-video.mov", std::string(kRed) + "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 "
                                                       "-c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le"));
  // The sound goes out with the pictures, each block starting before the
  // end of the picture it follows.
  std::int64_t soundFrames = 0;
  // Lies before any real time, so the first block passes the ordering check.
  platform::MediaTime lastStart = platform::MediaTime::negativeInfinity();
  source->setAudioCallback([&](const FileAudioSample& sample) {
    EXPECT_EQ(sample.sampleRate, 48000);
    EXPECT_EQ(sample.channelCount, 1);
    EXPECT_GT(sample.timestamp, lastStart);
    // With the picture at 1.00 s current, for example, a block must start before 1.04 s. Sound
    // delivered too far ahead of its picture fails here.
    EXPECT_LT(sample.timestamp, source->currentTime() + at(0.04));
    lastStart = sample.timestamp;
    soundFrames += sample.sampleBuffer.frameCount();
  });
  const auto frames = readAll(*source);
  // Three seconds at 25 a second: 25 decoded pictures, then 50 repeats. The count is fatal because
  // the loop below reads index 24.
  ASSERT_EQ(frames.size(), 75u);
  // All of it: rounding between the pictures' and the sound's timescales
  // leaves no sample behind, not even the file's last.
  EXPECT_EQ(soundFrames, 3 * 48000);
  // Index 24, at 0.96 s, is the last decoded picture. From index 25, at 1.00 s, the same buffer is
  // handed out again while the timestamps keep advancing.
  for (std::size_t i = 25; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].pixelBuffer, frames[24].pixelBuffer) << i;
    EXPECT_EQ(frames[i].timestamp, at(0.04 * static_cast<double>(i))) << i;
  }
  EXPECT_EQ(source->playbackState(), FilePlaybackState::finished);
  EXPECT_EQ(source->currentTime(), at(3));
}

TEST_F(FileReading, TheSoundComesAtTheFilesOwnRateAndChannels) {
  const fs::path path = make("three-channels.mov", std::string(kRed) +
                                                       "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
                                                       "-ac 3 -c:v libx264 -pix_fmt yuv420p -c:a aac");
  // Reading from the top and from the middle shows that the start time applies to the sound as
  // well.
  for (const double start : {0.0, 0.5}) {
    SCOPED_TRACE(start);
    auto made = makeLibavFileReader(MediaFileTracks{path, 0, 1});
    ASSERT_TRUE(made.has_value());
    FileAssetReader& reader = **made;
    // Both outputs and the start time are set before startReading, which begins the run with them.
    ASSERT_TRUE(reader.addVideoOutput(fourCC("420v")));
    ASSERT_TRUE(reader.addAudioOutput());
    reader.setStartTime(at(start));
    ASSERT_TRUE(reader.startReading());
    std::int64_t frames = 0;
    std::optional<platform::MediaTime> first;
    platform::MediaTime expected;
    float peak = 0;
    while (const auto block = reader.copyNextSampleBuffer()) {
      ASSERT_TRUE(block->formatDescription().has_value());
      EXPECT_EQ(block->formatDescription()->channelCount, 3u);
      EXPECT_EQ(block->formatDescription()->sampleRate, 44100);
      EXPECT_TRUE(block->formatDescription()->isFloat);
      if (!first) first = block->presentationTime();
      // Each block follows the one before without a gap.
      if (frames > 0) {
        // Exact equality works because the block length is added as a count of frames over 44100,
        // with no rounding to seconds.
        EXPECT_EQ(block->presentationTime(), expected);
      }
      expected = block->presentationTime() + platform::MediaTime(block->frameCount(), 44100);
      frames += block->frameCount();
      const auto bytes = block->samples();
      // Steps through the interleaved floats of all three channels, ignoring any incomplete one at
      // the end. memcpy avoids reading a float through a byte pointer that may not be aligned for
      // it.
      for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        float sample = 0;
        std::memcpy(&sample, bytes.data() + i, 4);
        peak = std::max(peak, std::abs(sample));
      }
    }
    ASSERT_TRUE(first.has_value());
    // Sound comes in whole blocks, so the first may begin a little before the start time, but it
    // must not begin after it, or sound would be missing.
    EXPECT_LE(*first, at(start));
    EXPECT_GT(expected, at(start));
    // From 0.5 s about 22050 frames are expected. The slack of 3072 equals three AAC frames of
    // 1024, for whole blocks at either end.
    EXPECT_NEAR(static_cast<double>(frames), 44100 * (1 - start), 2048 + 1024);
    // The lower limit rules out silence, and the upper one shows that the samples are scaled to
    // 1.0 and not left at integer size.
    EXPECT_GT(peak, 0.05f);
    EXPECT_LE(peak, 1.0f);
    // The pictures are still there after the sound was read ahead of them.
    EXPECT_TRUE(reader.copyNextVideoSample().has_value());
  }
}

TEST_F(FileReading, ADamagedFileEndsTheVideo) {
  // Matroska stores its headers first and the pictures in clusters after them, so a file cut short
  // can still be opened and read up to the cut.
  const fs::path whole = make("whole.mkv", std::string(kRed) + "-c:v libx264 -pix_fmt yuv420p " + kBT709);
  const fs::path cut = folder_->path() / "cut.mkv";
  fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
  // Multiplying before dividing keeps the integer result close to two thirds of the size.
  fs::resize_file(cut, fs::file_size(whole) * 2 / 3);
  const auto source = play(cut);
  const auto frames = readAll(*source);
  // How many pictures survive depends on where the cut falls, so only an upper limit is set. The
  // damage shows up as an ordinary end of the video, with the state at finished.
  EXPECT_LT(frames.size(), 25u);
  EXPECT_EQ(source->playbackState(), FilePlaybackState::finished);
}

}  // namespace file_playback_read_test
}  // namespace qel::capture
