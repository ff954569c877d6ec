// The sending session's per-picture step: processing, HDR metadata, and the
// editorial stream's HDR attachments.
#include "services/streamer/streamer_frame_processor.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::services {
namespace frame_processor_test {

using codecs::PixelBufferRef;
using platform::kCVImageBufferContentLightLevelInfoKey;
using platform::kCVImageBufferMasteringDisplayColorVolumeKey;

// Runs the per-picture step on a small BT.2020 PQ picture with known HDR values and checks the
// picture that comes out, its attachments and the HDR metadata the session remembers. The step is
// configured through closures for processing, settings, the colour processor and the metadata
// store, which the tests replace with local ones. A picture is processed first, and its metadata
// is prepared through the store only if that succeeded. The count of preparations therefore shows
// how far a picture got.
const color::MasteringDisplayInfo kMastering{color::DisplayPrimaries::rec2020, color::WhitePoint::d65, 10'000'000, 50};
// Both payloads are compared again after processing, so the values act as markers that show the
// metadata came from this picture.
const color::ContentLightLevelInfo kLightLevel{1000, 400};

// A BT.2020 PQ picture carrying both HDR payloads.
PixelBufferRef pqPicture() {
  // Size, 10-bit depth and colour tags agree with pqConfig, so the picture and the configuration
  // describe the same signal.
  auto buffer = platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 64, 32);
  EXPECT_TRUE(buffer.has_value());
  auto& attachments = (*buffer)->attachments();
  attachments.set(platform::kCVImageBufferColorPrimariesKey,
                  std::string{platform::kCVImageBufferColorPrimaries_ITU_R_2020});
  attachments.set(platform::kCVImageBufferYCbCrMatrixKey, std::string{platform::kCVImageBufferYCbCrMatrix_ITU_R_2020});
  attachments.set(platform::kCVImageBufferTransferFunctionKey,
                  std::string{platform::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ});
  // The attachments hold encoded bytes and not the structs. Finding kMastering and kLightLevel in
  // the remembered metadata later thus proves that the bytes were decoded.
  attachments.set(kCVImageBufferMasteringDisplayColorVolumeKey, kMastering.encodedData());
  attachments.set(kCVImageBufferContentLightLevelInfoKey, kLightLevel.encodedData());
  return *buffer;
}

// Supplies the colour contract that the remembered metadata is labelled with, so changing a colour
// field here changes the expected signal too.
core::VideoEncoderConfig pqConfig() {
  core::VideoEncoderConfig config;
  config.codec = core::VideoCodec::hevc;
  config.bitDepth = core::BitDepth::bit10;
  config.width = 64;
  config.height = 32;
  config.frameRate = 25;
  config.bitrate = 10'000'000;
  config.keyframeInterval = 25;
  config.maxPendingFrames = 2;
  config.colorPrimaries = core::VTColorPrimaries::bt2020;
  config.transferFunction = core::VTTransferFunction::pq;
  config.matrixCoefficients = core::VTMatrixCoefficients::bt2020nc;
  return config;
}

// A session's remembered HDR metadata, as the store of a current session.
struct RememberedHDR {
  std::optional<color::CapturedHDRMetadata> value;
  int preparations = 0;
  StreamerFrameProcessor::PreparedHDRStore store() {
    // The closure keeps a pointer to this object, which must stay in place and outlive every
    // processor using the store. The tests declare it first for that reason.
    return [this](const StreamerFrameProcessor::HDRPreparation& prepare) {
      ++preparations;
      // The preparation receives the previous value and returns the next one, so metadata can
      // carry over from picture to picture.
      value = prepare(value);
    };
  }
};

// A new picture with the same attachments: what a processing step delivers.
PixelBufferRef copied(const PixelBufferRef& buffer) {
  // Pixel contents are not copied; the tests look only at the picture's identity and its
  // attachments.
  auto copy = *platform::PixelBuffer::create(buffer->pixelFormat(), buffer->width(), buffer->height());
  buffer->attachments().propagateTo(copy->attachments());
  return copy;
}

TEST(StreamerFrameProcessor, WithoutProcessingThePicturePassesAndItsHDRMetadataIsPrepared) {
  RememberedHDR remembered;
  StreamerFrameProcessor::Options options;
  options.preparedHDR = remembered.store();
  const StreamerFrameProcessor processor(options);
  const auto input = pqPicture();
  const auto output = processor.process(input, pqConfig());
  ASSERT_TRUE(output.has_value());
  // Compares references, so this demands the very same picture and not an equal copy.
  EXPECT_EQ(*output, input);
  EXPECT_EQ(remembered.preparations, 1);
  ASSERT_TRUE(remembered.value.has_value());
  // The label comes from the configuration's colour contract, which is what later decides whether
  // the metadata fits a stream.
  EXPECT_EQ(remembered.value->signal, pqConfig().colorContract());
  EXPECT_EQ(remembered.value->info.masteringDisplayColorVolume, kMastering);
  EXPECT_EQ(remembered.value->info.contentLightLevel, kLightLevel);
}

// Dropping takes three conditions together: an editorial stream, a picture other than the input,
// and an HDR transfer. Each of the last three rows takes one away. When processing returns the
// input itself, removing the attachments would change the caller's picture.
TEST(StreamerFrameProcessor, AnEditorialStreamDropsHDRAttachmentsOnlyFromANewPicture) {
  struct Case {
    const char* name;
    bool editorial;
    bool newPicture;
    core::VTTransferFunction transfer;
    bool keepsAttachments;
  };
  const std::vector<Case> cases{
      {"editorial, new PQ picture", true, true, core::VTTransferFunction::pq, false},
      {"editorial, same picture", true, false, core::VTTransferFunction::pq, true},
      {"colour session", false, true, core::VTTransferFunction::pq, true},
      {"editorial SDR", true, true, core::VTTransferFunction::bt709, true},
  };
  for (const auto& c : cases) {
    RememberedHDR remembered;
    StreamerFrameProcessor::Options options;
    // The flag is captured by value, and the return type is spelled out because a bare picture
    // reference has to become an expected value.
    options.processFrame = [newPicture = c.newPicture](const PixelBufferRef& buffer, const core::VideoEncoderConfig&)
        -> std::expected<PixelBufferRef, codecs::FrameProcessingError> { return newPicture ? copied(buffer) : buffer; };
    options.editorial = c.editorial;
    options.preparedHDR = remembered.store();
    const StreamerFrameProcessor processor(options);
    auto config = pqConfig();
    // Only the configuration changes; the picture stays tagged as PQ in every row. The SDR row
    // therefore shows that the configured transfer decides, not the picture's own tag.
    config.transferFunction = c.transfer;
    const auto input = pqPicture();
    const auto output = processor.process(input, config);
    ASSERT_TRUE(output.has_value()) << c.name;
    EXPECT_EQ(*output == input, !c.newPicture) << c.name;
    for (const auto key : {kCVImageBufferMasteringDisplayColorVolumeKey, kCVImageBufferContentLightLevelInfoKey}) {
      EXPECT_EQ((*output)->attachments().contains(key), c.keepsAttachments) << c.name << " " << key;
      // The input must keep its attachments in every case, including the one where the output
      // loses them.
      EXPECT_TRUE(input->attachments().contains(key)) << c.name << " " << key;
    }
    // The metadata is prepared once even where the attachments are dropped, so the session still
    // knows the values that no longer travel with the picture.
    EXPECT_EQ(remembered.preparations, 1) << c.name;
  }
}

TEST(StreamerFrameProcessor, ManagedSettingsWithoutAColourProcessorFailEveryPicture) {
  RememberedHDR remembered;
  bool applicationCalled = false;
  // Offers both ways of processing at once, managed settings and an application callback, while
  // the colour processor comes back null. This shows which way wins and that the other is no
  // fallback.
  const StreamerFrameProcessor processor(
      {.managedFrameSettings = [] { return color::VideoProcessingSettings{}; },
       .processFrame = [&](const PixelBufferRef& buffer, const core::VideoEncoderConfig&)
           -> std::expected<PixelBufferRef, codecs::FrameProcessingError> {
         applicationCalled = true;
         return buffer;
       },
       .preparedHDR = remembered.store(),
       .colourProcessor = [] { return std::shared_ptr<media::ManagedVideoFrameProcessor>(); }});
  const auto output = processor.process(pqPicture(), pqConfig());
  ASSERT_FALSE(output.has_value());
  // The error is a variant, so the kind is checked before its text is compared.
  ASSERT_TRUE(std::holds_alternative<ColourProcessingUnavailable>(output.error()));
  EXPECT_EQ(ColourProcessingUnavailable::domain, "qel.colour");
  EXPECT_EQ(ColourProcessingUnavailable::code, 1);
  EXPECT_EQ(describe(output.error()), "Metal colour processing unavailable");
  // Handing the picture to the application instead would send it out without the managed colour
  // settings applied.
  EXPECT_FALSE(applicationCalled);
  // A failed picture leaves the remembered metadata as it was.
  EXPECT_EQ(remembered.preparations, 0);

  // The encoder's closure runs the same step but reports failure as a plain message, which has to
  // carry the same text as describe.
  const auto closed = processor.encoderClosure()(pqPicture(), pqConfig());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "Metal colour processing unavailable");
}

TEST(StreamerFrameProcessor, TheApplicationsErrorIsPassedOnUnchanged) {
  RememberedHDR remembered;
  StreamerFrameProcessor::Options options;
  options.processFrame =
      [](const PixelBufferRef&,
         const core::VideoEncoderConfig&) -> std::expected<PixelBufferRef, codecs::FrameProcessingError> {
    return std::unexpected(codecs::FrameProcessingError{"grade failed"});
  };
  options.preparedHDR = remembered.store();
  const StreamerFrameProcessor processor(options);
  const auto output = processor.process(pqPicture(), pqConfig());
  ASSERT_FALSE(output.has_value());
  // Wrapping the expected error in the variant checks both its kind and its message, so the
  // application's failure can't turn into a colour processing one.
  EXPECT_EQ(output.error(), StreamerFrameError(codecs::FrameProcessingError{"grade failed"}));
  // The picture did carry HDR payloads, so a count of zero comes from the failure and not from a
  // lack of metadata.
  EXPECT_EQ(remembered.preparations, 0);
}

}  // namespace frame_processor_test
}  // namespace qel::services
