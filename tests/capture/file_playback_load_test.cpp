// Loading real files into the file playback source: the description each
// coding gives, the audio layout, the log lines, and the failures a damaged,
// foreign or oversized file ends in. The files are made with the ffmpeg
// program at test time, each a second or so at 160x90.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "capture/file/file_playback_source.hpp"
#include "ffmpeg_file_folder.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "support/log_capture.hpp"

namespace qel::capture {
namespace file_playback_load_test {

namespace fs = std::filesystem;
using platform::fourCC;
using platform::FourCharCode;

// The tests build small media files, load them through FilePlaybackSource and compare what it
// reports: file info, source info, state, log messages and errors. No pictures are read, so a
// source is never started here. The fixture turns the asynchronous load into a blocking call,
// which lets a test check the results on the next line. Generated files stay in a folder shared by
// the suite, and one test also writes its own broken files there.
constexpr const char* kPicture = "-f lavfi -i testsrc2=size=160x90:rate=25:duration=1 ";
// The option strings are joined by plain concatenation, so each ends in a space to keep the next
// option apart.
constexpr const char* kBT709 = "-color_primaries bt709 -color_trc bt709 -colorspace bt709 ";
constexpr const char* kX265 = "-c:v libx265 -x265-params log-level=error ";

class FileLoading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { folder_ = new file_fixture::FfmpegFileFolder(); }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static fs::path make(const std::string& name, const std::string& arguments) { return folder_->make(name, arguments); }

  // Runs the load as a task on its own serial queue and waits for it, so the state changes and log
  // lines of the load are complete when it returns. The queue is declared before the task and so
  // is destroyed after it.
  static std::expected<void, FileLoadError> load(FilePlaybackSource& source, const fs::path& path) {
    platform::SerialQueue queue("qel.tests.file-load");
    auto loading = source.loadFile(path);
    auto task = platform::spawn(queue, std::move(loading));
    task.join();
    return *task.result();
  }

  static file_fixture::FfmpegFileFolder* folder_;
};

file_fixture::FfmpegFileFolder* FileLoading::folder_ = nullptr;

struct CodingCase {
  std::string file;
  std::string arguments;
  FourCharCode pixelFormat;
  std::string codec;
  // Depth of the coded video, which may be less than that of the pixels it is decoded into:
  // untagged ProRes is 10 here but is stored in 16-bit half floats.
  int bitDepth;
  bool isHDR;
};

TEST_F(FileLoading, DescribesEachCoding) {
  const std::string x265 = std::string(kPicture) + kX265;
  const std::string x264 = std::string(kPicture) + "-c:v libx264 -profile:v high -pix_fmt yuv420p ";
  const std::string prores = std::string(kPicture) + "-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le ";
  // The expected pixel format depends on the colour tags and scan as well as on the codec. Tagged
  // 8-bit HEVC keeps its YCbCr form, 420v or 420f by range, while the same coding without tags
  // becomes BGRA. H.264 stays 420v only in the progressive, video-range BT.709 case; full range,
  // interlaced and BT.601 become BGRA. Untagged ProRes goes to half-float RGBA, which keeps its 10
  // bits. The hev1 tag has no codec name, so its four characters are reported as a hexadecimal
  // number.
  const std::vector<CodingCase> cases{
      {"hevc8.mp4", x265 + "-pix_fmt yuv420p -tag:v hvc1 " + kBT709, fourCC("420v"), "HEVC", 8, false},
      {"hevc8full.mp4", x265 + "-pix_fmt yuv420p -color_range pc -tag:v hvc1 " + kBT709, fourCC("420f"), "HEVC", 8,
       false},
      {"hevc8untagged.mp4", x265 + "-pix_fmt yuv420p -tag:v hvc1", platform::kCVPixelFormatType_32BGRA, "HEVC", 8,
       false},
      {"hev1.mp4", x265 + "-pix_fmt yuv420p -tag:v hev1 " + kBT709, platform::kCVPixelFormatType_32BGRA, "0x68657631",
       8, false},
      {"hevc10x422.mp4", x265 + "-pix_fmt yuv422p10le -tag:v hvc1 " + kBT709, fourCC("x422"), "HEVC", 10, false},
      {"hevc10pq.mp4",
       x265 + "-pix_fmt yuv420p10le -tag:v hvc1 -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc",
       fourCC("x420"), "HEVC", 10, true},
      {"h264.mp4", x264 + kBT709, fourCC("420v"), "H.264", 8, false},
      {"h264full.mp4", x264 + "-color_range pc " + kBT709, platform::kCVPixelFormatType_32BGRA, "H.264", 8, false},
      {"h264interlaced.mp4",
       "-f lavfi -i testsrc2=size=160x96:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p -flags +ildct+ilme "
       "-x264-params tff=1 " +
           std::string(kBT709),
       platform::kCVPixelFormatType_32BGRA, "H.264", 8, false},
      {"h264bt601.mp4", x264 + "-color_primaries bt470bg -color_trc smpte170m -colorspace bt470bg",
       platform::kCVPixelFormatType_32BGRA, "H.264", 8, false},
      {"proreshq.mov", prores + "-vf setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709", fourCC("x422"),
       "ProRes 422 HQ", 10, false},
      {"proreshquntagged.mov", prores, platform::kCVPixelFormatType_64RGBAHalf, "ProRes 422 HQ", 10, false},
  };
  for (const auto& c : cases) {
    FilePlaybackSource source("File");
    ASSERT_TRUE(load(source, make(c.file, c.arguments)).has_value()) << c.file;
    const auto info = source.fileInfo();
    ASSERT_TRUE(info.has_value()) << c.file;
    // Compared as text so that a mismatch prints readable four-character codes instead of
    // integers.
    EXPECT_EQ(platform::fourCCText(info->decodedPixelFormat), platform::fourCCText(c.pixelFormat)) << c.file;
    EXPECT_EQ(info->codec, c.codec) << c.file;
    EXPECT_EQ(info->bitDepth, c.bitDepth) << c.file;
    EXPECT_EQ(info->isHDR, c.isHDR) << c.file;
    EXPECT_EQ(info->fileName, c.file);
    EXPECT_GT(info->fileSize, 0) << c.file;
    // A successful load ends paused; playing needs a separate start.
    EXPECT_EQ(source.playbackState(), FilePlaybackState::paused) << c.file;
    const auto sourceInfo = source.sourceInfo();
    ASSERT_TRUE(sourceInfo.has_value());
    EXPECT_EQ(sourceInfo->pixelFormat, c.pixelFormat);
    // Storage depth follows from the decoded format alone: 16 for half-float RGBA, 10 for x422 and
    // x420, otherwise 8. For proreshquntagged.mov this gives 16, while the detected depth below
    // stays 10.
    EXPECT_EQ(sourceInfo->storageBitDepth, c.pixelFormat == platform::kCVPixelFormatType_64RGBAHalf             ? 16
                                           : c.pixelFormat == fourCC("x422") || c.pixelFormat == fourCC("x420") ? 10
                                                                                                                : 8)
        << c.file;
    EXPECT_EQ(sourceInfo->detectedBitDepth, c.bitDepth);
    // Chroma and native depth stay unset for each coding in the table, even where the file's
    // chroma is known from its arguments.
    EXPECT_EQ(sourceInfo->detectedChroma, std::nullopt);
    EXPECT_EQ(sourceInfo->nativeBitDepth, std::nullopt);
  }
}

TEST_F(FileLoading, LogsTheLoadAndDescribesTheSound) {
  // A 90-second file made cheaply by copying a one-second clip 90 times;
  // its sound is PCM, so each copy lasts exactly as long as its pictures.
  const fs::path clip =
      make("clip.mov", std::string(kPicture) + "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 " +
                           "-ac 2 -c:v libx264 -pix_fmt yuv420p -g 25 -c:a pcm_s16le");
  // -stream_loop counts the repeats after the first pass, so 89 gives 90 passes of one second, the
  // 1:30 in the log line. Copying the streams avoids encoding them again.
  const fs::path long_ = make("long.mov", "-stream_loop 89 -i '" + clip.string() + "' -c copy");

  FilePlaybackSource source("File");
  std::vector<FilePlaybackState> states;
  source.setOnStateChange([&](FilePlaybackState state) { states.push_back(state); });
  EXPECT_EQ(source.sourceInfo(), std::nullopt);
  {
    // The inner block ends the capture before the second load, so the count of two messages
    // belongs to this load alone.
    const test_support::LogCapture capture(platform::logger("com.qel.capture.file-playback"));
    ASSERT_TRUE(load(source, long_).has_value());
    ASSERT_EQ(capture.messages().size(), 2u);
    EXPECT_EQ(capture.messages()[0], "Loading video file: long.mov");
    EXPECT_EQ(capture.messages()[1], "Loaded: 160x90 @ 25.0fps, 1:30, HDR=false, Audio: 2ch");
  }
  // Checked before the next load, since the callback stays installed and would add that load's
  // states to the list.
  EXPECT_EQ(states, (std::vector<FilePlaybackState>{FilePlaybackState::loading, FilePlaybackState::paused}));
  const auto info = source.fileInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->hasAudio);
  EXPECT_EQ(info->audioChannels, 2);
  EXPECT_EQ(info->audioSampleRate, 48000.0);
  EXPECT_DOUBLE_EQ(source.frameDuration(), 0.04);

  // A file without sound after one with sound keeps none of it.
  ASSERT_TRUE(load(source, make("silent.mp4", std::string(kPicture) + "-c:v libx264 -pix_fmt yuv420p -r 30")));
  const auto silent = source.fileInfo();
  ASSERT_TRUE(silent.has_value());
  EXPECT_FALSE(silent->hasAudio);
  EXPECT_EQ(silent->audioChannels, 0);
  // Without sound the channel count drops to 0, but the sample rate still reads 48000, not 0.
  EXPECT_EQ(silent->audioSampleRate, 48000.0);
  EXPECT_EQ(silent->frameRate, 30.0);
  EXPECT_DOUBLE_EQ(source.frameDuration(), 1.0 / 30.0);
}

TEST_F(FileLoading, AFailedLoadLeavesNoFileBehind) {
  FilePlaybackSource source("File");
  ASSERT_TRUE(load(source, make("good.mp4", std::string(kPicture) + "-c:v libx264 -pix_fmt yuv420p")));
  // Taken after the good load, so the comparison at the end shows that failed loads move the
  // generation on too.
  const auto generation = source.readerGeneration();

  const fs::path garbage = folder_->path() / "garbage.mp4";
  // One repeated byte forms no container header, so the file cannot be recognised as media.
  std::ofstream(garbage, std::ios::binary) << std::string(4096, '\x5A');
  const fs::path truncated = folder_->path() / "truncated.mp4";
  {
    std::ifstream in(folder_->path() / "good.mp4", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // ffmpeg writes an MP4's index after the picture data unless told otherwise, so keeping the
    // first third loses the index along with most of the pictures.
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
  }
  const fs::path audioOnly = make("audio.m4a", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -c:a aac");
  // Wider than any picture the sender carries; one raw frame is cheap.
  const fs::path wide = make("wide.nut", "-f lavfi -i color=size=16400x16:rate=25:duration=0.04 -c:v rawvideo");

  struct Failure {
    fs::path path;
    // When empty, the message is not compared; the load must still fail.
    std::string text;
  };
  const std::vector<Failure> failures{
      {folder_->path() / "missing.mp4", "No such file or directory"},
      {garbage, ""},
      {truncated, ""},
      {audioOnly, "No video track found in file"},
      {wide, "Cannot start reading: picture of 16400x16 is larger than 16384 pixels on a side"},
  };
  // The same source goes through all the failures after one good load, so info left over from the
  // good file would show up here.
  for (const auto& failure : failures) {
    const auto loaded = load(source, failure.path);
    // Must be an ASSERT, because reading error() from a load that succeeded is undefined.
    ASSERT_FALSE(loaded.has_value()) << failure.path;
    if (!failure.text.empty()) {
      EXPECT_EQ(description(loaded.error()), failure.text) << failure.path;
    }
    // A failed load leaves the state at loading; it does not go back to the paused state of the
    // good file.
    EXPECT_EQ(source.playbackState(), FilePlaybackState::loading) << failure.path;
    EXPECT_EQ(source.fileInfo(), std::nullopt) << failure.path;
    EXPECT_EQ(source.sourceInfo(), std::nullopt) << failure.path;
    EXPECT_DOUBLE_EQ(source.frameDuration(), 0.04);
  }
  EXPECT_GT(source.readerGeneration(), generation);
  // The error's type tells the cases apart: a readable file with no video track gives the source's
  // own error, while a file that cannot be parsed gives a media file error.
  EXPECT_TRUE(std::holds_alternative<FilePlaybackError>(load(source, audioOnly).error()));
  EXPECT_TRUE(std::holds_alternative<MediaFileError>(load(source, garbage).error()));
}

}  // namespace file_playback_load_test
}  // namespace qel::capture
