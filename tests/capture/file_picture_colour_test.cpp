// The colour attachments on pictures read from real files: the stream's
// primaries, transfer and matrix, the field count of interlaced pictures,
// and the mastering display and light level of an HDR file, on every
// picture of the run. The files are made with the ffmpeg program at test
// time.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/file/file_playback_source.hpp"
#include "ffmpeg_file_folder.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "scripted_file_media.hpp"

namespace qel::capture {
namespace file_picture_colour_test {

namespace fs = std::filesystem;
namespace p = platform;

// Each case has ffmpeg encode a short blue clip with its own colour flags, then plays it through a
// fresh FilePlaybackSource and compares the attachments of the pictures with a table of expected
// values. Expected values are optionals, so one comparison covers both a wrong value and an
// attachment that should be absent. A source must be loaded, then started, before pictures are
// captured. The clips come from one folder object that lives as long as the suite.
constexpr const char* kBlue = "-f lavfi -i color=c=blue:size=160x90:rate=25:duration=0.4 ";
// Ends with the option's name, so whatever is appended next becomes its value. A case using it
// must therefore begin with x265 parameters, such as log-level=error, before any further ffmpeg
// option.
constexpr const char* kX265 = "-c:v libx265 -tag:v hvc1 -x265-params ";

// Writes each value in `width` bytes, highest byte first, with no padding between fields. {13250,
// 2} is 0x33C2 and gives 33 C2. Widths must be 1 to 4, since a larger one would shift a 32-bit
// value by 32 or more, and a value too big for its width loses its upper bytes.
std::vector<std::uint8_t> bigEndian(std::initializer_list<std::pair<std::uint32_t, int>> fields) {
  std::vector<std::uint8_t> bytes;
  for (const auto& [value, width] : fields) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return bytes;
}

class FilePictureColour : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so the folder is static and is created once,
  // before the suite's first test.
  static void SetUpTestSuite() { folder_ = new file_fixture::FfmpegFileFolder(); }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static file_fixture::FfmpegFileFolder* folder_;
};

file_fixture::FfmpegFileFolder* FilePictureColour::folder_ = nullptr;

TEST_F(FilePictureColour, EveryPictureCarriesTheStreamsColour) {
  struct Case {
    std::string file;
    std::string arguments;
    // For these three, nullopt means that the attachment must be missing, not that the check is
    // skipped.
    std::optional<std::string_view> primaries;
    std::optional<std::string_view> transfer;
    std::optional<std::string_view> matrix;
    bool interlaced = false;
    // The empty initialisers let a case leave out its last fields, which then demand that no HDR
    // attachment is present.
    std::optional<std::vector<std::uint8_t>> masteringDisplay{};
    std::optional<std::vector<std::uint8_t>> contentLightLevel{};
  };
  // Green, blue, red, white in 0.00002; peak and black in 0.0001 cd/m².
  const auto mastering = bigEndian({{13250, 2},
                                    {34500, 2},
                                    {7500, 2},
                                    {3000, 2},
                                    {34000, 2},
                                    {16000, 2},
                                    {15635, 2},
                                    {16450, 2},
                                    {10000000, 4},
                                    {50, 4}});
  // The bt601 case expects the 709 transfer function because BT.601 and BT.709 define the same
  // curve; its primaries and matrix do differ. In the pq case the numbers in master-display stand
  // in the same order as in `mastering`, so the two must be changed together, as must max-cll and
  // the {1000, 400} pair, which becomes 03 E8 01 90.
  const std::vector<Case> cases{
      {"bt709.mp4",
       std::string(kBlue) + "-c:v libx264 -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709",
       p::kCVImageBufferColorPrimaries_ITU_R_709_2, p::kCVImageBufferTransferFunction_ITU_R_709_2,
       p::kCVImageBufferYCbCrMatrix_ITU_R_709_2},
      {"bt601.mp4",
       std::string(kBlue) +
           "-c:v libx264 -pix_fmt yuv420p -color_primaries smpte170m -color_trc smpte170m -colorspace smpte170m",
       p::kCVImageBufferColorPrimaries_SMPTE_C, p::kCVImageBufferTransferFunction_ITU_R_709_2,
       p::kCVImageBufferYCbCrMatrix_ITU_R_601_4},
      {"interlaced.mp4",
       // Interlaced coding needs a height divisible by 4.
       std::string(kBlue) + "-vf scale=160:96 -c:v libx264 -pix_fmt yuv420p -flags +ilme+ildct -top 1 "
                            "-color_primaries bt709 "
                            "-color_trc bt709 -colorspace bt709",
       p::kCVImageBufferColorPrimaries_ITU_R_709_2, p::kCVImageBufferTransferFunction_ITU_R_709_2,
       p::kCVImageBufferYCbCrMatrix_ITU_R_709_2, true},
      {"untagged.mp4", std::string(kBlue) + kX265 + "log-level=error -pix_fmt yuv420p", std::nullopt, std::nullopt,
       std::nullopt},
      {"hlg.mp4",
       std::string(kBlue) + kX265 +
           "log-level=error -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc",
       p::kCVImageBufferColorPrimaries_ITU_R_2020, p::kCVImageBufferTransferFunction_ITU_R_2100_HLG,
       p::kCVImageBufferYCbCrMatrix_ITU_R_2020},
      {"pq.mp4",
       std::string(kBlue) + kX265 +
           "'log-level=error:hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)"
           "L(10000000,50):max-cll=1000,400' -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 "
           "-colorspace bt2020nc",
       p::kCVImageBufferColorPrimaries_ITU_R_2020, p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ,
       p::kCVImageBufferYCbCrMatrix_ITU_R_2020, false, mastering, bigEndian({{1000, 2}, {400, 2}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    FilePlaybackSource source("File");
    source.setStreamingMode(true);
    ASSERT_TRUE(scripted_file_media::load(source, folder_->make(c.file, c.arguments)).has_value());
    ASSERT_TRUE(source.start().has_value());
    int pictures = 0;
    // An empty result marks the end of the clip. Streaming mode keeps the source from pacing
    // itself, so the loop runs as fast as pictures decode.
    while (auto frame = source.captureFrame()) {
      SCOPED_TRACE(pictures);
      ++pictures;
      const auto& attachments = frame->pixelBuffer->attachments();
      EXPECT_EQ(attachments.text(p::kCVImageBufferColorPrimariesKey), c.primaries);
      EXPECT_EQ(attachments.text(p::kCVImageBufferTransferFunctionKey), c.transfer);
      EXPECT_EQ(attachments.text(p::kCVImageBufferYCbCrMatrixKey), c.matrix);
      // A progressive picture must carry no field count at all; a count of 1 would fail here.
      EXPECT_EQ(attachments.number(p::kCVImageBufferFieldCountKey), c.interlaced ? std::optional(2.0) : std::nullopt);
      EXPECT_EQ(attachments.bytes(p::kCVImageBufferMasteringDisplayColorVolumeKey), c.masteringDisplay);
      EXPECT_EQ(attachments.bytes(p::kCVImageBufferContentLightLevelInfoKey), c.contentLightLevel);
      // A wrong attachment is likely to be wrong on the whole run, so the loop stops instead of
      // repeating the same failure.
      if (::testing::Test::HasFailure()) break;
    }
    // 0.4 s at 25 pictures a second. Without this count a source that gave no pictures would pass,
    // as the checks in the loop would never run.
    EXPECT_EQ(pictures, 10);
  }
}

}  // namespace file_picture_colour_test
}  // namespace qel::capture
