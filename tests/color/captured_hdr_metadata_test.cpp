/*
 * Checks when static HDR metadata is taken from a processed picture and when a missing item may
 * come from an earlier capture. The tests build small buffers with picture() and pass capture()
 * the source, the processed picture, the signal, the processing settings and the previous result.
 * The source supplies the format that decides whether inheriting is allowed, while the processed
 * picture supplies the items. An empty result means there is nothing to attach, so tests assert a
 * value before reading it.
 */
#include "color/captured_hdr_metadata.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::color {
namespace {

using platform::PixelBuffer;

// Differs from kHLGSignal only in the transfer function, so a test that swaps the two changes one
// thing in the signal.
const core::VideoColorContract kPQSignal{core::VTColorPrimaries::bt2020, core::VTTransferFunction::pq,
                                         core::VTMatrixCoefficients::bt2020nc, core::SignalRange::video};
const core::VideoColorContract kHLGSignal{core::VTColorPrimaries::bt2020, core::VTTransferFunction::hlg,
                                          core::VTMatrixCoefficients::bt2020nc, core::SignalRange::video};
const core::VideoColorContract kSDRSignal{core::VTColorPrimaries::bt709, core::VTTransferFunction::bt709,
                                          core::VTMatrixCoefficients::bt709, core::SignalRange::video};
// Mastering luminance is coded in steps of 0.0001 cd/m²: 10'000'000 is a peak of 1000 and 50 is a
// black level of 0.005. The light levels below are in whole cd/m².
const MasteringDisplayInfo kMastering{DisplayPrimaries::rec2020, WhitePoint::d65, 10'000'000, 50};
const ContentLightLevelInfo kLightLevel{1000, 400};

// With both flags off, a picture still carries its transfer function but neither metadata item.
// The inheritance tests depend on such bare pictures.
struct Items {
  bool mastering = false;
  bool lightLevel = false;
};

// A BT.2020 picture with the given transfer attachment and payloads.
std::shared_ptr<PixelBuffer> picture(std::string_view transfer, Items items = {}, int width = 64) {
  // Height and pixel format are fixed, so a caller can vary only the width to get a different
  // source format.
  auto buffer = PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, width, 32);
  EXPECT_TRUE(buffer.has_value());
  auto& attachments = (*buffer)->attachments();
  attachments.set(platform::kCVImageBufferColorPrimariesKey,
                  std::string{platform::kCVImageBufferColorPrimaries_ITU_R_2020});
  attachments.set(platform::kCVImageBufferYCbCrMatrixKey, std::string{platform::kCVImageBufferYCbCrMatrix_ITU_R_2020});
  // An empty transfer leaves the attachment off instead of storing an empty text.
  if (!transfer.empty()) attachments.set(platform::kCVImageBufferTransferFunctionKey, std::string{transfer});
  if (items.mastering) {
    // The payload is stored as encoded bytes, so comparing a capture with kMastering also checks
    // that encoding and parsing agree.
    attachments.set(platform::kCVImageBufferMasteringDisplayColorVolumeKey, kMastering.encodedData());
  }
  if (items.lightLevel) attachments.set(platform::kCVImageBufferContentLightLevelInfoKey, kLightLevel.encodedData());
  return *buffer;
}

constexpr std::string_view kPQ = platform::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ;
constexpr std::string_view kHLG = platform::kCVImageBufferTransferFunction_ITU_R_2100_HLG;

TEST(CapturedHDRMetadata, CapturesTheProcessedPicturesMetadata) {
  // The source has no metadata items of its own, so both items in the result must come from the
  // processed picture.
  const auto source = picture(kPQ);
  const auto processed = picture(kPQ, {true, true});
  const auto captured = CapturedHDRMetadata::capture(*source, *processed, kPQSignal, std::nullopt, std::nullopt);
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->signal, kPQSignal);
  EXPECT_TRUE(captured->info.isHDR);
  EXPECT_EQ(captured->info.transferFunction, TransferFunction::pq);
  EXPECT_EQ(captured->info.masteringDisplayColorVolume, kMastering);
  EXPECT_EQ(captured->info.contentLightLevel, kLightLevel);
  // The format recorded with a capture describes the source: its detected contract, pixel format
  // and size. Later captures compare against it before they inherit.
  EXPECT_EQ(captured->sourceFormat, (CapturedHDRSourceFormat{kPQSignal, source->pixelFormat(), 64, 32}));

  // One item is enough.
  const auto lightOnly =
      CapturedHDRMetadata::capture(*source, *picture(kPQ, {false, true}), kPQSignal, std::nullopt, std::nullopt);
  ASSERT_TRUE(lightOnly.has_value());
  EXPECT_EQ(lightOnly->info.masteringDisplayColorVolume, std::nullopt);
  EXPECT_EQ(lightOnly->info.contentLightLevel, kLightLevel);
}

// Capture needs three things at once: an HDR signal, an HDR processed picture and at least one
// metadata item. Each call here takes away one of them and keeps the other two.
TEST(CapturedHDRMetadata, GivesNothingWithoutHDRSignalOrMetadata) {
  const auto source = picture(kPQ);
  const auto processed = picture(kPQ, {true, true});
  EXPECT_FALSE(CapturedHDRMetadata::capture(*source, *processed, kSDRSignal, std::nullopt, std::nullopt));
  // The processed picture is SDR.
  EXPECT_FALSE(
      CapturedHDRMetadata::capture(*source, *picture("", {true, true}), kPQSignal, std::nullopt, std::nullopt));
  // HDR but no static metadata and nothing to inherit.
  EXPECT_FALSE(CapturedHDRMetadata::capture(*source, *picture(kPQ), kPQSignal, std::nullopt, std::nullopt));
}

// The metadata describes the picture as mastered, so a grade that alters the stream makes it
// untrue and blocks capture. A grade seen only in the preview leaves the stream as it was. The
// outcome thus depends on the scope together with whether the LUT or CDL changes anything.
TEST(CapturedHDRMetadata, ProcessingThatChangesTheStreamBlocksCapture) {
  CubeLUT lut;
  // A cube with 2 steps per axis has 2 · 2 · 2 = 8 entries, and 32 floats give each entry four.
  // With all of them at 1 the LUT is far from an identity.
  lut.size = 2;
  lut.data.assign(32, 1.0f);
  VideoCDL warm;
  warm.slope = {1.1f, 1.0f, 0.9f};

  struct Case {
    const char* name;
    VideoProcessingSettings settings;
    bool captures;
  };
  VideoProcessingSettings defaults;
  VideoProcessingSettings override = defaults;
  // The override names the same signal that is passed to capture() and still blocks it: its
  // presence counts, not whether it differs.
  override.sourceOverride = kPQSignal;
  VideoProcessingSettings streamLUT = defaults;
  streamLUT.gradingScope = VideoGradingScope::streamAndPreview;
  streamLUT.lut = lut;
  // Built by copying the stream variant and changing only the scope, so a different outcome can
  // come only from the scope. The CDL variants below follow the same pattern.
  VideoProcessingSettings previewLUT = streamLUT;
  previewLUT.gradingScope = VideoGradingScope::previewOnly;
  VideoProcessingSettings streamIdentityCDL = defaults;
  streamIdentityCDL.gradingScope = VideoGradingScope::streamAndPreview;
  // A default CDL changes nothing, so capture goes on even though its scope includes the stream.
  streamIdentityCDL.cdl = VideoCDL{};
  VideoProcessingSettings streamCDL = streamIdentityCDL;
  streamCDL.cdl = warm;
  VideoProcessingSettings previewCDL = streamCDL;
  previewCDL.gradingScope = VideoGradingScope::previewOnly;

  const Case cases[] = {
      {"defaults", defaults, true},
      {"source override", override, false},
      {"stream LUT", streamLUT, false},
      {"preview LUT", previewLUT, true},
      {"stream identity CDL", streamIdentityCDL, true},
      {"stream CDL", streamCDL, false},
      {"preview CDL", previewCDL, true},
  };
  const auto source = picture(kPQ);
  const auto processed = picture(kPQ, {true, true});
  for (const auto& [name, settings, captures] : cases) {
    // The previous capture is left empty, so a positive result cannot come from inheriting.
    EXPECT_EQ(CapturedHDRMetadata::capture(*source, *processed, kPQSignal, settings, std::nullopt).has_value(),
              captures)
        << name;
  }
}

TEST(CapturedHDRMetadata, InheritsMissingItemsWhileTheSourceStaysTheSame) {
  const auto source = picture(kPQ);
  const auto first =
      CapturedHDRMetadata::capture(*source, *picture(kPQ, {true, true}), kPQSignal, std::nullopt, std::nullopt);
  ASSERT_TRUE(first.has_value());

  // Without first this picture would give no capture at all, so both items read below are
  // inherited.
  const auto bare = picture(kPQ);
  const auto inherited = CapturedHDRMetadata::capture(*source, *bare, kPQSignal, std::nullopt, first);
  ASSERT_TRUE(inherited.has_value());
  EXPECT_EQ(inherited->info.masteringDisplayColorVolume, kMastering);
  EXPECT_EQ(inherited->info.contentLightLevel, kLightLevel);

  // Its own item wins; only the missing one is inherited.
  const ContentLightLevelInfo brighter{4000, 1000};
  // Carries only a light level, and one that differs from the inherited 1000 and 400, so the test
  // can tell which of the two was used.
  const auto ownLight = picture(kPQ);
  ownLight->attachments().set(platform::kCVImageBufferContentLightLevelInfoKey, brighter.encodedData());
  const auto mixed = CapturedHDRMetadata::capture(*source, *ownLight, kPQSignal, std::nullopt, first);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->info.masteringDisplayColorVolume, kMastering);
  EXPECT_EQ(mixed->info.contentLightLevel, brighter);
}

// The processed pictures below carry no items, so a capture could exist only by inheriting. An
// empty result therefore proves that the change cut the link to first. The signals and pictures
// stay HDR throughout, which rules out a refusal for being SDR.
TEST(CapturedHDRMetadata, InheritsNothingAcrossAChange) {
  const auto source = picture(kPQ);
  const auto first =
      CapturedHDRMetadata::capture(*source, *picture(kPQ, {true, true}), kPQSignal, std::nullopt, std::nullopt);
  ASSERT_TRUE(first.has_value());

  // A new resolution.
  EXPECT_FALSE(CapturedHDRMetadata::capture(*picture(kPQ, {}, 128), *picture(kPQ), kPQSignal, std::nullopt, first));
  // A new detected source contract.
  EXPECT_FALSE(CapturedHDRMetadata::capture(*picture(kHLG), *picture(kPQ), kPQSignal, std::nullopt, first));
  // A new signal.
  EXPECT_FALSE(CapturedHDRMetadata::capture(*source, *picture(kHLG), kHLGSignal, std::nullopt, first));
  // A new transfer on the processed picture.
  EXPECT_FALSE(CapturedHDRMetadata::capture(*source, *picture(kHLG), kPQSignal, std::nullopt, first));
}

// An item that is present but unreadable is not the same as a missing one: filling it from the
// previous capture would hide that the stream now says something else. The block is per item, so
// the other one is still inherited and the capture still exists.
TEST(CapturedHDRMetadata, AnAttachmentThatDoesNotParseBlocksInheritingThatItem) {
  const auto source = picture(kPQ);
  const auto first =
      CapturedHDRMetadata::capture(*source, *picture(kPQ, {true, true}), kPQSignal, std::nullopt, std::nullopt);
  ASSERT_TRUE(first.has_value());

  const auto broken = picture(kPQ);
  // Three bytes are too few for a mastering display payload, so parsing fails while the key is
  // present.
  broken->attachments().set(platform::kCVImageBufferMasteringDisplayColorVolumeKey, platform::AttachmentBytes{1, 2, 3});
  const auto captured = CapturedHDRMetadata::capture(*source, *broken, kPQSignal, std::nullopt, first);
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->info.masteringDisplayColorVolume, std::nullopt);
  EXPECT_EQ(captured->info.contentLightLevel, kLightLevel);

  // The same on the source buffer blocks it too.
  const auto brokenSource = picture(kPQ);
  // Here the processed picture merely lacks the light level and the unreadable bytes sit on the
  // source. The mastering item is still inherited, so the extra attachment does not count as a
  // change of source format.
  brokenSource->attachments().set(platform::kCVImageBufferContentLightLevelInfoKey, platform::AttachmentBytes{9});
  const auto fromSource = CapturedHDRMetadata::capture(*brokenSource, *picture(kPQ), kPQSignal, std::nullopt, first);
  ASSERT_TRUE(fromSource.has_value());
  EXPECT_EQ(fromSource->info.masteringDisplayColorVolume, kMastering);
  EXPECT_EQ(fromSource->info.contentLightLevel, std::nullopt);
}

}  // namespace
}  // namespace qel::color
