/*
 * Checks how colour configurations and HDR metadata travel to and from the attachments of a pixel
 * buffer. Colour tags are text values that are written, read back and mapped to enum cases, while
 * mastering display and content light level are fixed-size big-endian payloads that are validated
 * when parsed. The attach tests combine both: a buffer may already carry payloads, and the
 * configuration decides what is kept, replaced or removed. Most tests start from a fresh buffer
 * and share one reference payload of 24 bytes. The logging test runs in a child process because
 * its subject is state that lasts as long as the process.
 */
#include "color/core_video_color_metadata.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "color/color_log.hpp"
#include "color/test_pixel_buffers.hpp"
#include "color/video_color_signal.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "support/log_capture.hpp"

namespace qel::color {
namespace {

namespace p = platform;
using Bytes = std::vector<std::uint8_t>;
using testing::makeBuffer;

// BT.2020 primaries, D65, 1000 cd/m² peak, 0.005 cd/m² black.
const Bytes kHDR10Payload{
    0x21, 0x34, 0x9B, 0xAA,  // green 8500, 39850
    0x19, 0x96, 0x08, 0xFC,  // blue 6550, 2300
    0x8A, 0x48, 0x39, 0x08,  // red 35400, 14600
    0x3D, 0x13, 0x40, 0x42,  // white 15635, 16450
    0x00, 0x98, 0x96, 0x80,  // 10000000
    0x00, 0x00, 0x00, 0x32,  // 50
};

MasteringDisplayInfo hdr10Mastering() { return {DisplayPrimaries::rec2020, WhitePoint::d65, 10000000, 50}; }

// Passing nullopt gives a PQ configuration with no metadata at all, which is a different case from
// leaving the argument out.
ColorConfiguration hdrConfigurationWith(std::optional<HDRMetadata> metadata = HDRMetadata::hdr10Default) {
  return {ColorPrimaries::rec2020, TransferFunction::pq, MatrixCoefficients::bt2020nc, core::SignalRange::video,
          metadata};
}

TEST(CoreVideoColorTags, TheDefaultConfigurationWritesBT709TagsThatReadBack) {
  auto buffer = makeBuffer();
  ColorConfiguration::defaultConfiguration().attachColorTags(*buffer);
  const auto all = buffer->attachments().all();
  // Exactly primaries, transfer and matrix: an SDR configuration adds no HDR payload, and its 2.4
  // gamma is expressed by the BT.709 tag without a separate gamma level.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(
      all.at(std::string(p::kCVImageBufferColorPrimariesKey)),
      (p::Attachment{std::string(p::kCVImageBufferColorPrimaries_ITU_R_709_2), p::AttachmentMode::shouldPropagate}));
  EXPECT_EQ(all.at(std::string(p::kCVImageBufferTransferFunctionKey)).value,
            p::AttachmentValue(std::string(p::kCVImageBufferTransferFunction_ITU_R_709_2)));
  EXPECT_EQ(all.at(std::string(p::kCVImageBufferYCbCrMatrixKey)).value,
            p::AttachmentValue(std::string(p::kCVImageBufferYCbCrMatrix_ITU_R_709_2)));
  EXPECT_EQ(transferFunction(*buffer), TransferFunction::gamma24);
}

TEST(CoreVideoColorTags, EveryCaseWritesAValueThatReadsBackAsItself) {
  // The round trip holds only if no two cases of an enum share a tag value, since a shared value
  // could read back as just one of them. A new case therefore needs a value of its own and a
  // matching entry in the reader.
  for (auto primaries : p::allWireCases<ColorPrimaries>()) {
    EXPECT_EQ(colorPrimariesFromCV(cvColorPrimaries(primaries)), primaries);
  }
  for (auto transfer : p::allWireCases<TransferFunction>()) {
    EXPECT_EQ(transferFunctionFromCV(cvTransferFunction(transfer)), transfer);
  }
  for (auto matrix : p::allWireCases<MatrixCoefficients>()) {
    EXPECT_EQ(matrixCoefficientsFromCV(cvYCbCrMatrix(matrix)), matrix);
  }
  // A round trip alone would accept any consistent pair of strings, so these two values are also
  // pinned directly.
  EXPECT_EQ(cvYCbCrMatrix(MatrixCoefficients::bt2020c), "ITU_R_2020_constant");
  EXPECT_EQ(cvTransferFunction(TransferFunction::gamma26), p::kCVImageBufferTransferFunction_SMPTE_ST_428_1);
}

TEST(CoreVideoColorTags, ReadsTheBufferTransferWithSRGBForAnythingUnknown) {
  struct Case {
    std::optional<p::AttachmentValue> value;
    TransferFunction expected;
  };
  // The reader is narrower than the set of known tags: UseGamma and Linear fall back to sRGB just
  // like a missing tag. The number 2.4 does too, because the value has to be text.
  const std::vector<Case> cases{
      {std::string(p::kCVImageBufferTransferFunction_ITU_R_2020), TransferFunction::gamma24},
      {std::string(p::kCVImageBufferTransferFunction_SMPTE_ST_428_1), TransferFunction::gamma26},
      {std::string(p::kCVImageBufferTransferFunction_ITU_R_2100_HLG), TransferFunction::hlg},
      {std::string(p::kCVImageBufferTransferFunction_UseGamma), TransferFunction::srgb},
      {std::string(p::kCVImageBufferTransferFunction_Linear), TransferFunction::srgb},
      {2.4, TransferFunction::srgb},
      {std::nullopt, TransferFunction::srgb},
  };
  for (const Case& c : cases) {
    auto buffer = makeBuffer();
    // A row without a value leaves the buffer untagged, which tests absence and not an empty
    // value.
    if (c.value) buffer->attachments().set(p::kCVImageBufferTransferFunctionKey, *c.value);
    EXPECT_EQ(transferFunction(*buffer), c.expected);
  }
}

TEST(CoreVideoColorTags, AContractIsAttachedThroughTheSignalTags) {
  auto buffer = makeBuffer();
  // Planted before attaching, so that the last check proves that a leftover issue mark is removed
  // when new signal tags are written.
  buffer->attachments().set(VideoColorSignal::issueAttachmentKey, std::string("stale"));
  const ColorConfiguration configuration(
      core::VideoColorContract{core::VTColorPrimaries::smpteC, core::VTTransferFunction::gamma24,
                               core::VTMatrixCoefficients::bt601, core::SignalRange::video});
  configuration.attachColorTags(*buffer);
  auto& attachments = buffer->attachments();
  EXPECT_EQ(attachments.text(p::kCVImageBufferColorPrimariesKey), p::kCVImageBufferColorPrimaries_SMPTE_C);
  // With a contract, gamma 2.4 is written as UseGamma plus an explicit level. The default
  // configuration, which has no contract, writes the same gamma as the BT.709 tag.
  EXPECT_EQ(attachments.text(p::kCVImageBufferTransferFunctionKey), p::kCVImageBufferTransferFunction_UseGamma);
  EXPECT_EQ(attachments.number(p::kCVImageBufferGammaLevelKey), 2.4);
  EXPECT_FALSE(attachments.contains(VideoColorSignal::issueAttachmentKey));
}

TEST(MasteringDisplayPayload, EncodesTheHDR10VolumeToTheExactBytes) {
  EXPECT_EQ(hdr10Mastering().encodedData(), kHDR10Payload);
  auto parsed = MasteringDisplayInfo::fromData(std::span<const std::uint8_t>(kHDR10Payload));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->encodedData(), kHDR10Payload);
  // Chromaticity codes are multiples of 0.00002, so red x 35400 / 50000 gives 0.708, green y 39850
  // / 50000 gives 0.797 and white x 15635 / 50000 gives 0.3127.
  EXPECT_DOUBLE_EQ(parsed->displayPrimaries.redX, 0.708);
  EXPECT_DOUBLE_EQ(parsed->displayPrimaries.greenY, 0.797);
  EXPECT_DOUBLE_EQ(parsed->whitePoint.x, 0.3127);
  EXPECT_EQ(parsed->maxLuminance, 10000000u);
  EXPECT_EQ(parsed->minLuminance, 50u);
}

TEST(MasteringDisplayPayload, EncodingClampsEveryChromaticityToTheCodeRange) {
  MasteringDisplayInfo info = hdr10Mastering();
  info.displayPrimaries.greenX = -0.5;
  info.displayPrimaries.greenY = 1.7;
  // NaN compares false with everything and has no defined conversion to an integer, so the encoder
  // must turn it into a code before converting; the expected code is 0.
  info.displayPrimaries.blueX = std::numeric_limits<double>::quiet_NaN();
  info.displayPrimaries.blueY = std::numeric_limits<double>::infinity();
  const Bytes bytes = info.encodedData();
  ASSERT_EQ(bytes.size(), 24u);
  // Green fills bytes 0 to 3 and blue bytes 4 to 7, each as x then y. The value -0.5 becomes 0,
  // 1.7 becomes 50000 (0xC350), NaN becomes 0 and infinity becomes 50000.
  EXPECT_EQ((Bytes(bytes.begin(), bytes.begin() + 8)), (Bytes{0x00, 0x00, 0xC3, 0x50, 0x00, 0x00, 0xC3, 0x50}));
}

TEST(MasteringDisplayPayload, RejectsPayloadsOfTheWrongSizeOrWithAnInvalidVolume) {
  // Returns a copy of the reference payload with one big-endian 16-bit code replaced. The offsets
  // count bytes: blue x is at 4, red x at 8, red y at 10, white x at 12 and white y at 14.
  auto withCode = [](std::size_t offset, std::uint16_t code) {
    Bytes bytes = kHDR10Payload;
    bytes[offset] = static_cast<std::uint8_t>(code >> 8);
    bytes[offset + 1] = static_cast<std::uint8_t>(code & 0xFF);
    return bytes;
  };
  Bytes equalLuminance = kHDR10Payload;
  // Bytes 16 to 19 hold the maximum luminance and 20 to 23 the minimum. Copying the first group
  // over the second makes both 10000000, and the minimum must be strictly lower.
  std::copy(kHDR10Payload.begin() + 16, kHDR10Payload.begin() + 20, equalLuminance.begin() + 20);
  Bytes blackAbovePeak = kHDR10Payload;
  std::swap_ranges(blackAbovePeak.begin() + 16, blackAbovePeak.begin() + 20, blackAbovePeak.begin() + 20);
  // Red (35400, 14600), green (8500, 39850) and a blue on their line.
  Bytes collinear = withCode(4, 21950);
  // Blue becomes the midpoint of red and green: (35400 + 8500) / 2 = 21950 and (14600 + 39850) / 2
  // = 27225. The triangle then has exactly zero area, with no rounding involved.
  collinear[6] = static_cast<std::uint8_t>(27225 >> 8);
  collinear[7] = static_cast<std::uint8_t>(27225 & 0xFF);

  struct Case {
    const char* label;
    Bytes bytes;
  };
  // Apart from the three size cases, every row has the right 24 bytes and fails on its values. In
  // the last row white x 40000 plus white y 16450 is 56450, well over the limit of 50001.
  const std::vector<Case> cases{
      {"23 bytes", Bytes(kHDR10Payload.begin(), kHDR10Payload.end() - 1)},
      {"25 bytes",
       [] {
         Bytes b = kHDR10Payload;
         b.push_back(0);
         return b;
       }()},
      {"empty", {}},
      {"minimum equals maximum", equalLuminance},
      {"minimum above maximum", blackAbovePeak},
      {"collinear primaries", collinear},
      {"primary y code 0", withCode(10, 0)},
      {"white y code 0", withCode(14, 0)},
      {"x code above 50000", withCode(8, 50001)},
      {"x + y above 50001", withCode(12, 40000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(MasteringDisplayInfo::fromData(std::span<const std::uint8_t>(c.bytes)));
  }
  // A missing payload gives no result, just like a malformed one, so callers can pass on an
  // optional without testing it first.
  EXPECT_FALSE(MasteringDisplayInfo::fromData(std::nullopt));
  // The edge of the encodable set is still accepted: x + y codes of 50001.
  EXPECT_TRUE(MasteringDisplayInfo::fromData(std::span<const std::uint8_t>(withCode(12, 50001 - 16450))));
}

TEST(MasteringDisplayPayload, ValidatesVolumesFromOtherValues) {
  EXPECT_TRUE(DisplayPrimaries::rec709.isValidMasteringVolume(0.3127, 0.329));
  EXPECT_TRUE(DisplayPrimaries::displayP3.isValidMasteringVolume(0.314, 0.351));
  // The white point need not lie inside the triangle.
  EXPECT_TRUE(DisplayPrimaries::rec709.isValidMasteringVolume(0.05, 0.9));
  // A y of zero is refused although x is in range, matching the rule for y codes of 0 in payloads.
  EXPECT_FALSE(DisplayPrimaries::rec709.isValidMasteringVolume(0.3127, 0.0));
  EXPECT_FALSE(DisplayPrimaries::rec709.isValidMasteringVolume(std::nan(""), 0.329));
  // Each coordinate is in range by itself, but their sum of 1.2 exceeds 1, which no chromaticity
  // can have.
  EXPECT_FALSE(DisplayPrimaries::rec709.isValidMasteringVolume(0.6, 0.6));
  // All three primaries lie on the line y = x, so they span no area.
  EXPECT_FALSE((DisplayPrimaries{0.1, 0.1, 0.2, 0.2, 0.3, 0.3}.isValidMasteringVolume(0.3127, 0.329)));

  MasteringDisplayInfo info = hdr10Mastering();
  EXPECT_EQ(info.validated(), info);
  info.minLuminance = info.maxLuminance;
  EXPECT_FALSE(info.validated());
}

TEST(MasteringDisplayPayload, BuildsFromHDRMetadataOnlyWhenTheVolumeIsComplete) {
  EXPECT_EQ(MasteringDisplayInfo::fromHDRMetadata(HDRMetadata::hdr10Default), hdr10Mastering());

  HDRMetadata exact = HDRMetadata::hdr10Default;
  // The exact code differs by one step from what 1000 cd/m² would give (1000 * 10000 = 10000000),
  // so the result shows that it takes precedence over the rounded peak.
  exact.exactMaxLuminanceCode = 10000001;
  ASSERT_TRUE(MasteringDisplayInfo::fromHDRMetadata(exact));
  EXPECT_EQ(MasteringDisplayInfo::fromHDRMetadata(exact)->maxLuminance, 10000001u);

  HDRMetadata tooBright = HDRMetadata::hdr10Default;
  // 429497 * 10000 is 4294970000, just above the 4294967295 that fits in the four payload bytes.
  // The volume has to be dropped, not wrapped around to a tiny peak.
  tooBright.maxDisplayMasteringLuminance = 429497;
  EXPECT_FALSE(MasteringDisplayInfo::fromHDRMetadata(tooBright));
  tooBright.exactMaxLuminanceCode = 12345678;  // the peak is still out of range
  EXPECT_FALSE(MasteringDisplayInfo::fromHDRMetadata(tooBright));

  HDRMetadata noWhite = HDRMetadata::hdr10Default;
  noWhite.masteringWhitePoint.reset();
  EXPECT_FALSE(MasteringDisplayInfo::fromHDRMetadata(noWhite));
  EXPECT_FALSE(MasteringDisplayInfo::fromHDRMetadata(HDRMetadata{}));

  HDRMetadata blackAtPeak = HDRMetadata::hdr10Default;
  // The minimum is already in steps of 0.0001 cd/m² while the maximum is in whole cd/m², so
  // 10000000 here equals the 1000 cd/m² peak and leaves no range between black and peak.
  blackAtPeak.minDisplayMasteringLuminance = 10000000;
  EXPECT_FALSE(MasteringDisplayInfo::fromHDRMetadata(blackAtPeak));
}

TEST(ContentLightLevelPayload, EncodesBigEndianAndParsesStrictly) {
  // Peak first, then frame average, two bytes each: 1000 is 0x03E8 and 400 is 0x0190.
  EXPECT_EQ((ContentLightLevelInfo{1000, 400}.encodedData()), (Bytes{0x03, 0xE8, 0x01, 0x90}));
  struct Case {
    Bytes bytes;
    std::optional<ContentLightLevelInfo> expected;
  };
  // The frame average may equal the peak but not exceed it, so (400, 400) parses and (300, 400)
  // does not. A zero peak is exempt from that comparison, which is why (0, 400) parses, but a zero
  // average beside it leaves nothing to report.
  const std::vector<Case> cases{
      {{0x03, 0xE8, 0x01, 0x90}, ContentLightLevelInfo{1000, 400}},
      {{0x00, 0x00, 0x01, 0x90}, ContentLightLevelInfo{0, 400}},
      {{0x01, 0x90, 0x01, 0x90}, ContentLightLevelInfo{400, 400}},
      {{0x00, 0x00, 0x00, 0x00}, std::nullopt},
      {{0x01, 0x2C, 0x01, 0x90}, std::nullopt},  // (300, 400)
      {{0x03, 0xE8, 0x01}, std::nullopt},
      {{0x03, 0xE8, 0x01, 0x90, 0x00}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentLightLevelInfo::fromData(std::span<const std::uint8_t>(c.bytes)), c.expected)
        << c.bytes.size() << " bytes";
  }
  EXPECT_FALSE(ContentLightLevelInfo::fromData(std::nullopt));
}

TEST(AttachHDRMetadata, WritesBothPayloadsForAnHDRConfiguration) {
  auto buffer = makeBuffer();
  hdrConfigurationWith().attachColorAndHDR(*buffer);
  EXPECT_EQ(buffer->attachments().bytes(p::kCVImageBufferMasteringDisplayColorVolumeKey), kHDR10Payload);
  EXPECT_EQ(buffer->attachments().bytes(p::kCVImageBufferContentLightLevelInfoKey), (Bytes{0x03, 0xE8, 0x01, 0x90}));
  EXPECT_EQ(buffer->attachments().get(p::kCVImageBufferContentLightLevelInfoKey)->mode,
            p::AttachmentMode::shouldPropagate);
  // Reading back needs the transfer tag as well as the payloads, because the PQ tag is what makes
  // the buffer count as HDR.
  EXPECT_EQ(HDRInfo::fromPixelBuffer(*buffer),
            (HDRInfo{true, TransferFunction::pq, hdr10Mastering(), ContentLightLevelInfo{1000, 400}}));
}

// The frame processors make their outputs from a picture's propagating
// attachments (an HDR picture passed through to an output keeps its mastering
// display and light level that way): what attachColorAndHDR writes must
// reach a buffer derived from the picture.
TEST(AttachHDRMetadata, TagsAndPayloadsReachABufferDerivedFromThePicture) {
  auto picture = makeBuffer();
  hdrConfigurationWith().attachColorAndHDR(*picture);
  auto derived = makeBuffer(p::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
  picture->attachments().propagateTo(derived->attachments());
  // Comparing the complete sets shows that every attachment was written in the propagating mode;
  // one written in another mode would be missing from the derived buffer.
  EXPECT_EQ(derived->attachments().all(), picture->attachments().all());
  EXPECT_EQ(HDRInfo::fromPixelBuffer(*derived),
            (HDRInfo{true, TransferFunction::pq, hdr10Mastering(), ContentLightLevelInfo{1000, 400}}));
  EXPECT_TRUE(CoreVideoColorMetadata::hasRec2020Primaries(*derived));
}

TEST(AttachHDRMetadata, SkipsTheContentLightLevelWhenMaxFALLIsZero) {
  HDRMetadata metadata = HDRMetadata::hdr10Default;
  // The peak light level keeps its value, so the average alone decides that the payload is left
  // out. The mastering display is judged separately and still gets written.
  metadata.maxFrameAverageLightLevel = 0;
  auto buffer = makeBuffer();
  hdrConfigurationWith(metadata).attachHDRMetadata(*buffer);
  EXPECT_FALSE(buffer->attachments().contains(p::kCVImageBufferContentLightLevelInfoKey));
  EXPECT_TRUE(buffer->attachments().contains(p::kCVImageBufferMasteringDisplayColorVolumeKey));
}

TEST(AttachHDRMetadata, ReplacesInvalidPayloadsAndKeepsValidOnes) {
  const Bytes shortPayload(kHDR10Payload.begin(), kHDR10Payload.end() - 1);
  // A Display P3 volume of 4000 cd/m² peak and 0.0001 cd/m² black, valid and different from the
  // reference, so a result shows which source it came from.
  const Bytes otherValid =
      MasteringDisplayInfo{DisplayPrimaries::displayP3, WhitePoint::d65, 40000000, 1}.encodedData();
  const Bytes zeroLight{0, 0, 0, 0};
  const Bytes validLight{0x00, 0x64, 0x00, 0x32};
  struct Case {
    const char* label;
    ColorConfiguration configuration;
    std::optional<p::AttachmentValue> mastering;
    std::optional<p::AttachmentValue> light;
    std::optional<Bytes> expectedMastering;
    std::optional<Bytes> expectedLight;
  };
  // Valid payloads stay whatever the configuration is. Invalid ones are removed, and then an HDR
  // configuration fills the gap from its metadata if that is complete, while an SDR one leaves the
  // key absent. Both keys follow this independently, as the row without MaxCLL shows: mastering is
  // written and the zero light level just disappears.
  const std::vector<Case> cases{
      {"short mastering, HDR", hdrConfigurationWith(), shortPayload, std::nullopt, kHDR10Payload,
       Bytes{0x03, 0xE8, 0x01, 0x90}},
      {"short mastering, SDR", ColorConfiguration(), shortPayload, std::nullopt, std::nullopt, std::nullopt},
      {"text as mastering, HDR", hdrConfigurationWith(), std::string("junk"), std::nullopt, kHDR10Payload,
       Bytes{0x03, 0xE8, 0x01, 0x90}},
      {"valid payloads win over the configuration", hdrConfigurationWith(), otherValid, validLight, otherValid, validLight},
      {"valid payloads stay on SDR", ColorConfiguration(), otherValid, validLight, otherValid, validLight},
      {"zero light, SDR", ColorConfiguration(), std::nullopt, zeroLight, std::nullopt, std::nullopt},
      {"zero light, HDR", hdrConfigurationWith(), std::nullopt, zeroLight, kHDR10Payload, Bytes{0x03, 0xE8, 0x01, 0x90}},
      {"zero light, HDR without MaxCLL",
       hdrConfigurationWith(HDRMetadata{0, 0, 1000, 50, DisplayPrimaries::rec2020, WhitePoint::d65, std::nullopt}),
       std::nullopt, zeroLight, kHDR10Payload, std::nullopt},
      {"HDR without metadata", hdrConfigurationWith(std::nullopt), shortPayload, zeroLight, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto buffer = makeBuffer();
    // An unset optional means that the buffer starts without that key; for the expected values it
    // means that the key must end up without bytes.
    if (c.mastering) buffer->attachments().set(p::kCVImageBufferMasteringDisplayColorVolumeKey, *c.mastering);
    if (c.light) buffer->attachments().set(p::kCVImageBufferContentLightLevelInfoKey, *c.light);
    c.configuration.attachHDRMetadata(*buffer);
    EXPECT_EQ(buffer->attachments().bytes(p::kCVImageBufferMasteringDisplayColorVolumeKey), c.expectedMastering);
    EXPECT_EQ(buffer->attachments().bytes(p::kCVImageBufferContentLightLevelInfoKey), c.expectedLight);
    // Presence is checked separately from the bytes, so that a leftover of another type, such as
    // the text "junk", is not mistaken for a removed attachment.
    EXPECT_EQ(buffer->attachments().contains(p::kCVImageBufferMasteringDisplayColorVolumeKey),
              c.expectedMastering.has_value());
  }
}

TEST(HDRInfoFromBuffer, ReadsPayloadsOnlyForHDRTransfers) {
  auto buffer = makeBuffer();
  buffer->attachments().set(p::kCVImageBufferMasteringDisplayColorVolumeKey, kHDR10Payload);
  buffer->attachments().set(p::kCVImageBufferContentLightLevelInfoKey, Bytes{0x03, 0xE8, 0x01, 0x90});
  // Both payloads are valid, but with no transfer tag the buffer is not HDR and they are ignored.
  // The sRGB tag below gives the same result.
  EXPECT_EQ(HDRInfo::fromPixelBuffer(*buffer), HDRInfo::none);

  buffer->attachments().set(p::kCVImageBufferTransferFunctionKey, std::string(p::kCVImageBufferTransferFunction_sRGB));
  EXPECT_EQ(HDRInfo::fromPixelBuffer(*buffer), HDRInfo::none);

  buffer->attachments().set(p::kCVImageBufferTransferFunctionKey,
                            std::string(p::kCVImageBufferTransferFunction_ITU_R_2100_HLG));
  // Light level is optional in the result: without it, HLG still reports HDR along with the
  // mastering display.
  buffer->attachments().remove(p::kCVImageBufferContentLightLevelInfoKey);
  EXPECT_EQ(HDRInfo::fromPixelBuffer(*buffer), (HDRInfo{true, TransferFunction::hlg, hdr10Mastering(), std::nullopt}));
}

TEST(CoreVideoColorPredicates, TestTheTextAttachments) {
  auto buffer = makeBuffer();
  EXPECT_FALSE(CoreVideoColorMetadata::isHDR(*buffer));
  buffer->attachments().set(p::kCVImageBufferTransferFunctionKey,
                            std::string(p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ));
  // A number under the primaries key must count as not Rec. 2020, and must not affect the HDR
  // answer, which depends on the transfer.
  buffer->attachments().set(p::kCVImageBufferColorPrimariesKey, 1.0);
  EXPECT_TRUE(CoreVideoColorMetadata::isHDR(*buffer));
  EXPECT_TRUE(CoreVideoColorMetadata::isPQ(*buffer));
  EXPECT_FALSE(CoreVideoColorMetadata::isHLG(*buffer));
  EXPECT_FALSE(CoreVideoColorMetadata::hasRec2020Primaries(*buffer));
  buffer->attachments().set(p::kCVImageBufferColorPrimariesKey,
                            std::string(p::kCVImageBufferColorPrimaries_ITU_R_2020));
  EXPECT_TRUE(CoreVideoColorMetadata::hasRec2020Primaries(*buffer));
}

// A mismatch needs a tag that clearly belongs to the other range. PQ and HLG contradict SDR, and
// sRGB, BT.709, SMPTE 240M and UseGamma contradict HDR. The ITU-R 2020 and ST 428-1 tags agree
// with both, as do a missing tag and one that is not text.
TEST(MatchesTransferAttachment, AgreesUnlessTheTagSaysTheOtherDynamicRange) {
  const ColorConfiguration sdr;
  const ColorConfiguration hlg(core::ColorPreset::hdrHLG);
  struct Case {
    std::optional<p::AttachmentValue> tag;
    bool sdrMatches;
    bool hdrMatches;
  };
  const std::vector<Case> cases{
      {std::nullopt, true, true},
      {1.0, true, true},
      {std::string(p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ), false, true},
      {std::string(p::kCVImageBufferTransferFunction_ITU_R_2100_HLG), false, true},
      {std::string(p::kCVImageBufferTransferFunction_sRGB), true, false},
      {std::string(p::kCVImageBufferTransferFunction_ITU_R_709_2), true, false},
      {std::string(p::kCVImageBufferTransferFunction_SMPTE_240M_1995), true, false},
      {std::string(p::kCVImageBufferTransferFunction_UseGamma), true, false},
      {std::string(p::kCVImageBufferTransferFunction_ITU_R_2020), true, true},
      {std::string(p::kCVImageBufferTransferFunction_SMPTE_ST_428_1), true, true},
  };
  for (const Case& c : cases) {
    auto buffer = makeBuffer();
    if (c.tag) buffer->attachments().set(p::kCVImageBufferTransferFunctionKey, *c.tag);
    // The type is tested before std::get, which would throw for the row that holds a number, and
    // the optional is tested before either.
    const std::string label =
        c.tag && std::holds_alternative<std::string>(*c.tag) ? std::get<std::string>(*c.tag) : std::string("no text");
    EXPECT_EQ(sdr.matchesTransferAttachment(*buffer), c.sdrMatches) << label;
    EXPECT_EQ(hlg.matchesTransferAttachment(*buffer), c.hdrMatches) << label;
  }
}

// ---- The two failure lines, once per process ------------------------------------

// Runs in a fresh child process (the flags are per process, and other tests
// of this executable trip them too); the exit code reports the outcome.
[[noreturn]] void logEachFailureLineOnceAndExit() {
  // The capture has to be in place before the first failure, since a line logged earlier would not
  // be repeated for it.
  const test_support::LogCapture capture(colorLogger());

  const Bytes shortMastering(23, 0);
  const Bytes badLight{0x01, 0x2C, 0x01, 0x90};
  HDRMetadata noPrimaries = HDRMetadata::hdr10Default;
  // Only the primaries are missing, so this metadata counts as incomplete and is reported. Wholly
  // empty metadata, used further down, is treated as simply absent and stays silent.
  noPrimaries.displayPrimaries.reset();
  auto buffer = makeBuffer();
  // Each round causes two mastering failures and two light level failures, by different routes.
  // Twelve failures in total must leave two lines, so the routes for one kind of payload have to
  // share a flag.
  for (int i = 0; i < 3; ++i) {
    (void)MasteringDisplayInfo::fromData(std::span<const std::uint8_t>(shortMastering));
    (void)MasteringDisplayInfo::fromHDRMetadata(noPrimaries);
    (void)ContentLightLevelInfo::fromData(std::span<const std::uint8_t>(badLight));
    // Covers a value of the wrong type under the light level key, which fails before there are any
    // bytes to parse.
    buffer->attachments().set(p::kCVImageBufferContentLightLevelInfoKey, std::string("not bytes"));
    (void)ContentLightLevelInfo::fromPixelBuffer(*buffer);
  }
  // Silent cases add nothing.
  (void)ContentLightLevelInfo::fromData(std::span<const std::uint8_t>(Bytes{0, 0, 0, 0}));
  (void)MasteringDisplayInfo::fromHDRMetadata(HDRMetadata{});

  // The order is part of the check: the first round fails on mastering before it fails on light
  // level.
  const std::vector<std::string> expected{"Omitting incomplete or invalid mastering display metadata",
                                          "Omitting invalid content light level information"};
  // The function must end the process and not return, because the parent test judges it by its
  // exit code. Any missing, extra or reordered line gives 1.
  std::exit(capture.messages() == expected ? 0 : 1);
}

TEST(CoreVideoColorLogging, EachFailureLineAppearsOncePerProcess) {
  // In this style the child starts the test program afresh and runs just this test. A plain fork
  // would inherit flags already set by earlier tests, and the expected lines would then be
  // missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(logEachFailureLineOnceAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::color
