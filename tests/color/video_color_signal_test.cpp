/*
 * Checks how a pixel buffer's format and attachments become a colour contract of primaries,
 * transfer, matrix and range, and how a contract is written back as attachments. Detection reads
 * the stated tags, fills gaps from an attached colour space or from defaults chosen by format, and
 * flags what it had to assume. The effective contract starts from that detection and lets a
 * configured transfer, or an HDR colour space or profile, override the assumed parts. Attachments
 * have to be set before detection runs, because its result is a plain value that later changes to
 * the buffer do not reach.
 */
#include "color/video_color_signal.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lcms2.h>

#include "color/test_pixel_buffers.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "support/icc_test_profiles.hpp"

namespace qel::color {
namespace {

namespace p = platform;
using core::SignalRange;
using core::VideoColorContract;
using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;
using testing::makeBuffer;

// The first two differ only in range, so a test that swaps one for the other changes nothing but
// the range that detection reports.
constexpr p::FourCharCode k420v = p::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
constexpr p::FourCharCode k420f = p::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
constexpr p::FourCharCode kBGRA = p::kCVPixelFormatType_32BGRA;

// Stores an owned string, so the views passed in need not outlive the call. Setting a key again
// replaces its value, which the loops below rely on when they retag one buffer.
void tag(p::PixelBuffer& buffer, std::string_view key, std::string_view value) {
  buffer.attachments().set(key, std::string(value));
}

// Returns a value, so it cannot use ASSERT. A failed lookup is recorded as a test failure and sRGB
// is handed back, which lets the caller go on without dereferencing an empty optional.
p::ColorSpace named(std::string_view name) {
  auto space = p::ColorSpace::named(name);
  EXPECT_TRUE(space) << name;
  return space ? *space : p::ColorSpace::sRGB();
}

// An sRGB-curve profile whose video signal tag says BT.2020 primaries and PQ.
std::vector<std::uint8_t> pqICCProfile() {
  // The white point, the BT.709 primaries and the 2.2 curve describe a plain SDR profile. A reader
  // that reports PQ or BT.2020 can therefore only have taken it from the signal tag written below.
  const cmsCIExyY white{0.3127, 0.329, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  // The profile keeps its own copy of the curve, so it can be freed before the profile is closed.
  // It is freed once, since the three array entries are the same pointer.
  cmsFreeToneCurve(curve);
  // The fields are in CICP order: primaries 9 and transfer 16 are the BT.2020 and PQ named above,
  // matrix 0 is RGB and the last 1 marks full range.
  cmsVideoSignalType signal{9, 16, 0, 1};
  EXPECT_TRUE(cmsWriteTag(profile, cmsSigcicpTag, &signal));
  auto bytes = qel::test::iccProfileBytes(profile);
  EXPECT_FALSE(bytes.empty());
  // The handle is closed only after the bytes have been taken, because closing frees the profile
  // they are made from.
  cmsCloseProfile(profile);
  return bytes;
}

TEST(InputDataLevels, TextsAndRangeOverrides) {
  EXPECT_EQ(p::toWire(InputDataLevels::auto_), "Auto");
  EXPECT_EQ(p::fromWire<InputDataLevels>("Full"), InputDataLevels::full);
  // Wire texts match by case: "Full" is a level, while "full" gives an empty result instead of a
  // near match.
  EXPECT_FALSE(p::fromWire<InputDataLevels>("full"));
  // Going to an override and back must return the same level. For auto this works through the
  // empty optional, which has to map back to auto.
  for (auto levels : p::allWireCases<InputDataLevels>()) EXPECT_EQ(inputDataLevels(rangeOverride(levels)), levels);
  EXPECT_EQ(rangeOverride(InputDataLevels::auto_), std::nullopt);
  EXPECT_EQ(rangeOverride(InputDataLevels::video), SignalRange::video);
}

TEST(PixelFormatSets, RGBFormatsAreAlwaysFullRange) {
  for (p::FourCharCode format : {kBGRA, p::kCVPixelFormatType_32RGBA, p::kCVPixelFormatType_ARGB2101010LEPacked,
                                 p::kCVPixelFormatType_64RGBAHalf, p::kCVPixelFormatType_32ARGB}) {
    EXPECT_TRUE(isRGBPixelFormat(format)) << p::fourCCText(format);
    EXPECT_TRUE(isFullRangePixelFormat(format));
    // An override to video range has no effect on RGB. For the YCbCr formats at the end of this
    // test the override does win.
    EXPECT_TRUE(isFullRangeSignal(format, SignalRange::video));
  }
  for (p::FourCharCode format :
       {k420f, p::kCVPixelFormatType_422YpCbCr8BiPlanarFullRange, p::kCVPixelFormatType_444YpCbCr8BiPlanarFullRange,
        p::kCVPixelFormatType_420YpCbCr10BiPlanarFullRange, p::kCVPixelFormatType_422YpCbCr10BiPlanarFullRange,
        p::kCVPixelFormatType_444YpCbCr10BiPlanarFullRange, p::kCVPixelFormatType_422YpCbCr8FullRange}) {
    EXPECT_FALSE(isRGBPixelFormat(format));
    EXPECT_TRUE(isFullRangePixelFormat(format)) << p::fourCCText(format);
  }
  // Some of these formats name no range at all, such as the packed and the planar ones. They must
  // count as video range, or their levels would be left unexpanded.
  for (p::FourCharCode format : {k420v, p::kCVPixelFormatType_422YpCbCr10, p::kCVPixelFormatType_422YpCbCr8,
                                 p::kCVPixelFormatType_420YpCbCr8Planar}) {
    EXPECT_FALSE(isFullRangePixelFormat(format)) << p::fourCCText(format);
  }
  // Without an override the format decides. With one, the override wins both ways: it lifts k420v
  // to full range and lowers k420f to video range.
  EXPECT_FALSE(isFullRangeSignal(k420v, std::nullopt));
  EXPECT_TRUE(isFullRangeSignal(k420v, SignalRange::full));
  EXPECT_FALSE(isFullRangeSignal(k420f, SignalRange::video));
}

TEST(VideoColorDetection, UntaggedBuffersAssumeByFormat) {
  struct Case {
    p::FourCharCode format;
    VideoColorDetection expected;
  };
  // BGRA falls back to the sRGB curve, YCbCr to the BT.709 one, and the range follows the format
  // in all three cases. BGRA has one flag fewer set because a missing matrix is not an assumption
  // for RGB, while a YCbCr buffer cannot be decoded without one.
  const std::vector<Case> cases{
      {kBGRA,
       {{VTColorPrimaries::bt709, VTTransferFunction::srgb, VTMatrixCoefficients::bt709, SignalRange::full},
        true,
        true,
        false}},
      {k420v,
       {{VTColorPrimaries::bt709, VTTransferFunction::bt709, VTMatrixCoefficients::bt709, SignalRange::video},
        true,
        true,
        true}},
      {k420f,
       {{VTColorPrimaries::bt709, VTTransferFunction::bt709, VTMatrixCoefficients::bt709, SignalRange::full},
        true,
        true,
        true}},
  };
  for (const Case& c : cases) {
    auto detection = VideoColorDetection::fromPixelBuffer(*makeBuffer(c.format));
    // Compares the flags as well as the contract, so a right value with a wrong "assumed" mark
    // still fails.
    EXPECT_EQ(detection, c.expected) << p::fourCCText(c.format);
    EXPECT_TRUE(detection.hasAssumptions());
  }
}

TEST(VideoColorDetection, ReadsEveryTableValueAndIgnoresAttachedRange) {
  // None of the three tags carries the BT.709 value that untagged YCbCr buffers get above, so a
  // tag that went unread would show. The expected video range comes from the pixel format, as no
  // tag here states one.
  auto buffer = makeBuffer(p::kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange);
  tag(*buffer, p::kCVImageBufferColorPrimariesKey, p::kCVImageBufferColorPrimaries_EBU_3213);
  tag(*buffer, p::kCVImageBufferTransferFunctionKey, p::kCVImageBufferTransferFunction_ITU_R_2100_HLG);
  tag(*buffer, p::kCVImageBufferYCbCrMatrixKey, p::kCVImageBufferYCbCrMatrix_ITU_R_601_4);
  const auto detection = VideoColorDetection::fromPixelBuffer(*buffer);
  EXPECT_EQ(detection.contract, (VideoColorContract{VTColorPrimaries::ebu3213, VTTransferFunction::hlg,
                                                    VTMatrixCoefficients::bt601, SignalRange::video}));
  EXPECT_FALSE(detection.hasAssumptions());

  // The text comes from the table used for writing and is read back by detection, so the two
  // directions must be inverses. A new enumerator without an entry in both fails here. The other
  // two tags stay on the buffer throughout.
  for (auto primaries : p::allWireCases<VTColorPrimaries>()) {
    tag(*buffer, p::kCVImageBufferColorPrimariesKey, cvColorPrimaries(primaries));
    EXPECT_EQ(VideoColorDetection::fromPixelBuffer(*buffer).contract.primaries, primaries);
  }
  for (auto matrix : p::allWireCases<VTMatrixCoefficients>()) {
    tag(*buffer, p::kCVImageBufferYCbCrMatrixKey, cvYCbCrMatrix(matrix));
    EXPECT_EQ(VideoColorDetection::fromPixelBuffer(*buffer).contract.matrix, matrix);
  }
  // The constant-luminance matrix is in no contract table.
  tag(*buffer, p::kCVImageBufferYCbCrMatrixKey, "ITU_R_2020_constant");
  // A matrix tag that is present but unknown is treated like a missing one: it is flagged as
  // assumed and does not fail the detection.
  EXPECT_TRUE(VideoColorDetection::fromPixelBuffer(*buffer).assumedMatrix);
}

TEST(VideoColorDetection, TransferNeedsItsGammaLevelAndReadsBT2020AsBT709) {
  struct Case {
    const char* label;
    std::string_view value;
    // Holds any attachment value, so that a case can give a number, a text of the wrong type, or
    // no level at all.
    std::optional<p::AttachmentValue> gammaLevel;
    VTTransferFunction transfer;
    bool assumed;
  };
  // The use-gamma tag needs a numeric level to mean anything. 2.40009 is 0.00009 away from 2.4 and
  // still reads as gamma24, so the match has a tolerance, but 2.2 is too far off. A missing level
  // and the text "2.4" are equally unusable.
  const std::vector<Case> cases{
      {"use-gamma 2.4", p::kCVImageBufferTransferFunction_UseGamma, 2.4, VTTransferFunction::gamma24, false},
      {"use-gamma 2.40009", p::kCVImageBufferTransferFunction_UseGamma, 2.40009, VTTransferFunction::gamma24, false},
      {"use-gamma 2.2", p::kCVImageBufferTransferFunction_UseGamma, 2.2, VTTransferFunction::bt709, true},
      {"use-gamma without level", p::kCVImageBufferTransferFunction_UseGamma, std::nullopt, VTTransferFunction::bt709,
       true},
      {"use-gamma with text level", p::kCVImageBufferTransferFunction_UseGamma, std::string("2.4"),
       VTTransferFunction::bt709, true},
      {"BT.2020", p::kCVImageBufferTransferFunction_ITU_R_2020, std::nullopt, VTTransferFunction::bt709, false},
      {"ST 428-1", p::kCVImageBufferTransferFunction_SMPTE_ST_428_1, std::nullopt, VTTransferFunction::gamma26, false},
      {"linear", p::kCVImageBufferTransferFunction_Linear, std::nullopt, VTTransferFunction::bt709, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new buffer for each case keeps a gamma level from leaking into the cases that need it to
    // be absent.
    auto buffer = makeBuffer(k420v);
    tag(*buffer, p::kCVImageBufferTransferFunctionKey, c.value);
    if (c.gammaLevel) buffer->attachments().set(p::kCVImageBufferGammaLevelKey, *c.gammaLevel);
    const auto detection = VideoColorDetection::fromPixelBuffer(*buffer);
    EXPECT_EQ(detection.contract.transfer, c.transfer);
    // BT.2020 and linear both end up as bt709. Only this flag tells a tag that was understood from
    // one that was replaced by the default.
    EXPECT_EQ(detection.assumedTransfer, c.assumed);
  }
}

TEST(VideoColorDetection, ANamedColorSpaceStandsInForMissingTags) {
  auto p3 = makeBuffer(kBGRA);
  // The Display P3 space supplies both the primaries and the sRGB curve. As RGB needs no matrix,
  // nothing is left to assume.
  p3->attachments().set(p::kCVImageBufferCGColorSpaceKey, named(p::kCGColorSpaceDisplayP3));
  auto detection = VideoColorDetection::fromPixelBuffer(*p3);
  EXPECT_EQ(detection.contract.primaries, VTColorPrimaries::displayP3);
  EXPECT_EQ(detection.contract.transfer, VTTransferFunction::srgb);
  EXPECT_FALSE(detection.hasAssumptions());

  auto srgb = makeBuffer(k420v);
  srgb->attachments().set(p::kCVImageBufferCGColorSpaceKey, named(p::kCGColorSpaceSRGB));
  detection = VideoColorDetection::fromPixelBuffer(*srgb);
  EXPECT_EQ(detection.contract.transfer, VTTransferFunction::srgb);
  EXPECT_FALSE(detection.assumedPrimaries);
  // A colour space says nothing about the YCbCr matrix, so on a YCbCr buffer that part stays an
  // assumption even when the space settles the other two.
  EXPECT_TRUE(detection.assumedMatrix);

  // Any stated tag (or an ICC profile) turns the fallback off.
  srgb->attachments().set(p::kCVImageBufferICCProfileKey, std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_TRUE(VideoColorDetection::fromPixelBuffer(*srgb).assumedTransfer);
  // The P3 space stays attached too. One stated tag disables it for every other part, so the
  // primaries come from the tag and the transfer is assumed again instead of mixing two sources.
  p3->attachments().set(p::kCVImageBufferColorPrimariesKey, std::string(p::kCVImageBufferColorPrimaries_ITU_R_2020));
  detection = VideoColorDetection::fromPixelBuffer(*p3);
  EXPECT_EQ(detection.contract.primaries, VTColorPrimaries::bt2020);
  EXPECT_TRUE(detection.assumedTransfer);

  auto other = makeBuffer(kBGRA);
  // Only some named spaces can stand in for tags. The BT.2020 space is not among them, so the
  // primaries remain assumed.
  other->attachments().set(p::kCVImageBufferCGColorSpaceKey, named(p::kCGColorSpaceITUR_2020));
  EXPECT_TRUE(VideoColorDetection::fromPixelBuffer(*other).assumedPrimaries);
}

TEST(EffectiveContract, AConfiguredTransferReplacesTheDetectedOne) {
  auto buffer = makeBuffer(k420v);
  tag(*buffer, p::kCVImageBufferColorPrimariesKey, p::kCVImageBufferColorPrimaries_ITU_R_709_2);
  const auto detection = VideoColorDetection::fromPixelBuffer(*buffer);
  // The configured HLG changes the transfer alone. The stated BT.709 primaries are kept, although
  // assumed ones would move to BT.2020 for an HDR transfer.
  const auto contract = VideoColorSignal::effectiveContract(*buffer, VTTransferFunction::hlg, detection);
  EXPECT_EQ(contract, (VideoColorContract{VTColorPrimaries::bt709, VTTransferFunction::hlg, VTMatrixCoefficients::bt709,
                                          SignalRange::video}));
  // The transfer is assumed here, but with neither a configured one nor an HDR space or profile to
  // follow, the detected contract passes through unchanged.
  EXPECT_EQ(VideoColorSignal::effectiveContract(*buffer, std::nullopt, detection), detection.contract);
}

TEST(EffectiveContract, AnAssumedTransferFollowsAnHDRColorSpace) {
  struct Case {
    const char* label;
    std::optional<std::string_view> spaceName;
    bool withICC;
    // Marks cases with a transfer tag that detection cannot read. The transfer is then assumed,
    // yet a tag is present, and that difference decides whether the colour space may be used.
    bool withUnknownTransferTag;
    VTTransferFunction transfer;
    VTColorPrimaries primaries;
  };
  // An HDR space gives its transfer and its primaries together: the BT.709 HLG space yields hlg
  // with bt709, not with bt2020. The SDR BT.2020 space changes neither, so the contract keeps the
  // bt709 defaults.
  const std::vector<Case> cases{
      {"BT.2100 PQ space", p::kCGColorSpaceITUR_2100_PQ, false, false, VTTransferFunction::pq,
       VTColorPrimaries::bt2020},
      {"BT.709 HLG space", p::kCGColorSpaceITUR_709_HLG, false, false, VTTransferFunction::hlg,
       VTColorPrimaries::bt709},
      {"P3 PQ space", p::kCGColorSpaceDisplayP3_PQ, false, false, VTTransferFunction::pq, VTColorPrimaries::displayP3},
      {"PQ ICC profile", std::nullopt, true, false, VTTransferFunction::pq, VTColorPrimaries::bt2020},
      {"SDR space", p::kCGColorSpaceITUR_2020, false, false, VTTransferFunction::bt709, VTColorPrimaries::bt709},
      {"unknown transfer tag present", p::kCGColorSpaceITUR_2100_PQ, false, true, VTTransferFunction::bt709,
       VTColorPrimaries::bt709},
      {"nothing", std::nullopt, false, false, VTTransferFunction::bt709, VTColorPrimaries::bt709},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto buffer = makeBuffer(k420v);
    if (c.spaceName) buffer->attachments().set(p::kCVImageBufferCGColorSpaceKey, named(*c.spaceName));
    if (c.withICC) buffer->attachments().set(p::kCVImageBufferICCProfileKey, pqICCProfile());
    if (c.withUnknownTransferTag) tag(*buffer, p::kCVImageBufferTransferFunctionKey, "mystery");
    const auto detection = VideoColorDetection::fromPixelBuffer(*buffer);
    // The rule under test applies only to an assumed transfer. If detection stopped assuming it,
    // the expectations below would be checking something else, so the test ends here.
    ASSERT_TRUE(detection.assumedTransfer);
    const auto contract = VideoColorSignal::effectiveContract(*buffer, std::nullopt, detection);
    EXPECT_EQ(contract.transfer, c.transfer);
    EXPECT_EQ(contract.primaries, c.primaries);
    // Neither the space nor the profile may touch the range, which stays that of k420v.
    EXPECT_EQ(contract.range, SignalRange::video);
  }
}

TEST(EffectiveContract, StatedPrimariesStayForHDR) {
  auto buffer = makeBuffer(k420v);
  tag(*buffer, p::kCVImageBufferColorPrimariesKey, p::kCVImageBufferColorPrimaries_P3_D65);
  const auto detection = VideoColorDetection::fromPixelBuffer(*buffer);
  EXPECT_EQ(VideoColorSignal::effectiveContract(*buffer, VTTransferFunction::pq, detection).primaries,
            VTColorPrimaries::displayP3);
  // Assumed primaries with a configured HDR transfer and no colour space: BT.2020.
  auto untagged = makeBuffer(k420v);
  EXPECT_EQ(VideoColorSignal::effectiveContract(*untagged, VTTransferFunction::pq,
                                                VideoColorDetection::fromPixelBuffer(*untagged))
                .primaries,
            VTColorPrimaries::bt2020);
}

TEST(VideoColorSignalAttach, WritesTheContractAndClearsWhatItSupersedes) {
  auto buffer = makeBuffer(k420v);
  // A reference to the buffer's own attachments, so the checks below see what attach() changes.
  auto& attachments = buffer->attachments();
  // Of these four entries, attach() must remove the issue text, the profile and the colour space,
  // since they could contradict the new tags. The field count has nothing to do with colour and
  // must survive.
  attachments.set(VideoColorSignal::issueAttachmentKey, std::string("NDI declares unsupported range"));
  attachments.set(p::kCVImageBufferICCProfileKey, std::vector<std::uint8_t>{1});
  attachments.set(p::kCVImageBufferCGColorSpaceKey, named(p::kCGColorSpaceSRGB));
  attachments.set(p::kCVImageBufferFieldCountKey, 1.0);

  VideoColorSignal::attach(
      {VTColorPrimaries::dciP3, VTTransferFunction::gamma24, VTMatrixCoefficients::bt2020nc, SignalRange::full},
      *buffer);
  // Comparing the whole map catches leftovers as well as missing keys. gamma24 takes two entries,
  // the use-gamma tag and the level 2.4, and the full range of the contract leaves no entry at
  // all.
  EXPECT_EQ(attachments.all(),
            (p::AttachmentMap{
                {std::string(p::kCVImageBufferColorPrimariesKey),
                 {std::string(p::kCVImageBufferColorPrimaries_DCI_P3), p::AttachmentMode::shouldPropagate}},
                {std::string(p::kCVImageBufferTransferFunctionKey),
                 {std::string(p::kCVImageBufferTransferFunction_UseGamma), p::AttachmentMode::shouldPropagate}},
                {std::string(p::kCVImageBufferYCbCrMatrixKey),
                 {std::string(p::kCVImageBufferYCbCrMatrix_ITU_R_2020), p::AttachmentMode::shouldPropagate}},
                {std::string(p::kCVImageBufferGammaLevelKey), {2.4, p::AttachmentMode::shouldPropagate}},
                {std::string(p::kCVImageBufferFieldCountKey), {1.0, p::AttachmentMode::shouldPropagate}},
            }));
  // Read back, it is the same contract (the range comes from the format).
  EXPECT_EQ(VideoColorDetection::fromPixelBuffer(*buffer).contract,
            (VideoColorContract{VTColorPrimaries::dciP3, VTTransferFunction::gamma24, VTMatrixCoefficients::bt2020nc,
                                SignalRange::video}));

  // Attaching again to the same buffer tests the switch away from a gamma level. gamma26 has a tag
  // of its own, so the 2.4 from the first call must be removed and not left beside it.
  VideoColorSignal::attach(
      {VTColorPrimaries::bt709, VTTransferFunction::gamma26, VTMatrixCoefficients::bt709, SignalRange::video}, *buffer);
  EXPECT_EQ(attachments.text(p::kCVImageBufferTransferFunctionKey), p::kCVImageBufferTransferFunction_SMPTE_ST_428_1);
  EXPECT_FALSE(attachments.contains(p::kCVImageBufferGammaLevelKey));
}

TEST(VideoColorSignalAttach, EveryContractRoundTripsThroughDetection) {
  for (auto primaries : p::allWireCases<VTColorPrimaries>()) {
    for (auto transfer : p::allWireCases<VTTransferFunction>()) {
      for (auto matrix : p::allWireCases<VTMatrixCoefficients>()) {
        const VideoColorContract contract{primaries, transfer, matrix, SignalRange::full};
        // The format has to be full range to match the contract, because attach() does not store
        // the range. With k420v every comparison below would fail on that field.
        auto buffer = makeBuffer(k420f);
        VideoColorSignal::attach(contract, *buffer);
        const auto detection = VideoColorDetection::fromPixelBuffer(*buffer);
        EXPECT_EQ(detection.contract, contract);
        // Needed besides the comparison: a contract made of the default values would compare equal
        // even if its tags had not been written.
        EXPECT_FALSE(detection.hasAssumptions());
      }
    }
  }
}

TEST(RemoveHDRAttachments, RemovesOnlyTheTwoPayloads) {
  auto buffer = makeBuffer();
  buffer->attachments().set(p::kCVImageBufferContentLightLevelInfoKey, std::vector<std::uint8_t>{0, 1, 0, 1});
  buffer->attachments().set(p::kCVImageBufferMasteringDisplayColorVolumeKey, std::vector<std::uint8_t>(24));
  tag(*buffer, p::kCVImageBufferTransferFunctionKey, p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ);
  removeHDRAttachments(*buffer);
  // Three entries were set and two must go. The PQ transfer tag describes the signal itself, so it
  // is not dropped along with the HDR payloads.
  EXPECT_EQ(buffer->attachments().size(), 1u);
}

TEST(VideoColorSignalColorSpace, PrefersTheAttachedSpaceOverTheProfile) {
  auto buffer = makeBuffer();
  EXPECT_FALSE(VideoColorSignal::colorSpace(*buffer));
  buffer->attachments().set(p::kCVImageBufferICCProfileKey, std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_FALSE(VideoColorSignal::colorSpace(*buffer));  // not a profile
  // Replaces the unusable bytes under the same key, so the space found next can only come from
  // this profile.
  buffer->attachments().set(p::kCVImageBufferICCProfileKey, pqICCProfile());
  ASSERT_TRUE(VideoColorSignal::colorSpace(*buffer));
  // PQ comes from the profile's signal tag, as its tone curve is a plain 2.2 gamma.
  EXPECT_TRUE(VideoColorSignal::colorSpace(*buffer)->isPQ());
  buffer->attachments().set(p::kCVImageBufferCGColorSpaceKey, named(p::kCGColorSpaceDisplayP3));
  // The PQ profile is still attached, so this shows which source wins when both are present.
  EXPECT_EQ(VideoColorSignal::colorSpace(*buffer)->name, p::kCGColorSpaceDisplayP3);
}

}  // namespace
}  // namespace qel::color
