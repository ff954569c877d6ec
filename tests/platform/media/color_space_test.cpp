/*
 * Checks how a colour space is obtained from three sources: a system name, the attachments of a
 * pixel buffer, and the bytes of an ICC profile. Each route must end in the same description, made
 * of primaries, transfer curve, exponent and, where one fits, a name. The profile tests generate
 * their input with Little CMS, bend single tags where needed, and save the result to memory before
 * it is read. Input that is incomplete, ambiguous or damaged has to give an empty result and not a
 * guess. The transfer formulas are tested on their own first, because some of the generated
 * profiles are built from them.
 */
#include "platform/media/color_space.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/attachment_dictionary.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "support/icc_test_profiles.hpp"

namespace qel::platform {
namespace {

using P = ColorSpacePrimaries;
using T = ColorSpaceTransfer;

// ---- Named spaces -------------------------------------------------------------

TEST(ColorSpaceTest, EveryNameBuildsItsSpace) {
  for (const std::string_view name : allColorSpaceNames()) {
    SCOPED_TRACE(name);
    const auto space = ColorSpace::named(name);
    ASSERT_TRUE(space);
    EXPECT_EQ(space->name, name);
    // Ties the combined query to the two single ones, so a new PQ or HLG name cannot satisfy one
    // and miss the other.
    EXPECT_EQ(space->usesITUR2100TF(), space->isPQ() || space->isHLG());
  }
  // Names match exactly: the trailing space is not trimmed, and the short form below is not
  // accepted as an alias.
  EXPECT_FALSE(ColorSpace::named("kCGColorSpaceSRGB "));
  EXPECT_FALSE(ColorSpace::named("sRGB"));
  EXPECT_FALSE(ColorSpace::named(""));
}

TEST(ColorSpaceTest, NamedSpacesHaveTheirPrimariesAndCurves) {
  struct Case {
    std::string_view name;
    ColorSpacePrimaries primaries;
    ColorSpaceTransfer transfer;
    // The exponent has a meaning just for the gamma transfer; the other curves keep it at 0, and
    // the comparison below holds them to that.
    double gamma;
    bool extended;
  };
  const std::array cases{
      Case{kCGColorSpaceSRGB, P::bt709(), T::srgb, 0, false},
      Case{kCGColorSpaceITUR_709, P::bt709(), T::bt709, 0, false},
      Case{kCGColorSpaceITUR_2020, P::bt2020(), T::bt709, 0, false},
      Case{kCGColorSpaceITUR_2100_PQ, P::bt2020(), T::pq, 0, false},
      Case{kCGColorSpaceITUR_709_HLG, P::bt709(), T::hlg, 0, false},
      Case{kCGColorSpaceDisplayP3_PQ, P::displayP3(), T::pq, 0, false},
      Case{kCGColorSpaceDCIP3, P::dciP3(), T::gamma, 2.6, false},
      Case{kCGColorSpaceExtendedLinearITUR_2020, P::bt2020(), T::linear, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto space = ColorSpace::named(c.name);
    ASSERT_TRUE(space);
    EXPECT_EQ(space->primaries, c.primaries);
    EXPECT_EQ(space->transfer, c.transfer);
    EXPECT_EQ(space->gamma, c.gamma);
    EXPECT_EQ(space->extendedRange, c.extended);
  }
  EXPECT_TRUE(ColorSpace::named(kCGColorSpaceITUR_2100_HLG)->isHLG());
  EXPECT_FALSE(ColorSpace::named(kCGColorSpaceITUR_2100_HLG)->isPQ());
  EXPECT_FALSE(ColorSpace::sRGB().usesITUR2100TF());
  EXPECT_NE(P::displayP3(), P::dciP3());  // the whites differ
}

// ---- Spaces from attachments ------------------------------------------------

struct AttachmentCase {
  // An empty optional means that the key is not set at all, which differs from a key with an
  // unknown value.
  std::optional<std::string_view> primaries;
  std::optional<std::string_view> transfer;
  std::optional<double> gammaLevel;
  // Empty when the combination must be refused.
  std::optional<ColorSpace> expected;
};

// Turns a table row into a dictionary, leaving out the keys whose fields are empty.
AttachmentDictionary tags(const AttachmentCase& c) {
  AttachmentDictionary d;
  if (c.primaries) d.set(kCVImageBufferColorPrimariesKey, std::string(*c.primaries));
  if (c.transfer) d.set(kCVImageBufferTransferFunctionKey, std::string(*c.transfer));
  if (c.gammaLevel) d.set(kCVImageBufferGammaLevelKey, *c.gammaLevel);
  // The matrix is BT.709 in each case, even next to BT.2020 primaries, so the expected spaces also
  // show that the matrix has no say in the result.
  d.set(kCVImageBufferYCbCrMatrixKey, std::string(kCVImageBufferYCbCrMatrix_ITU_R_709_2));
  return d;
}

// Builds the expected value for combinations that have no system name: empty name, standard range
// and no profile bytes.
ColorSpace unnamed(ColorSpacePrimaries primaries, ColorSpaceTransfer transfer, double gamma = 0) {
  return ColorSpace{"", primaries, transfer, gamma, false, {}};
}

TEST(ColorSpaceTest, AttachmentsDescribeASpaceOnlyWhenUnambiguous) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The gamma transfer needs both parts to fit a name: 2.6 with DCI-P3 primaries is the named
  // DCI-P3 space, while 2.6 with BT.709 primaries stays unnamed. Among the refused rows, one
  // stores a primaries constant as transfer function, and others give UseGamma an exponent that is
  // missing, zero, NaN or, at 11, too large.
  const std::vector<AttachmentCase> cases{
      {kCVImageBufferColorPrimaries_ITU_R_709_2,
       kCVImageBufferTransferFunction_ITU_R_709_2,
       {},
       ColorSpace::named(kCGColorSpaceITUR_709)},
      {kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferTransferFunction_sRGB, {}, ColorSpace::sRGB()},
      {kCVImageBufferColorPrimaries_ITU_R_2020,
       kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ,
       {},
       ColorSpace::named(kCGColorSpaceITUR_2100_PQ)},
      {kCVImageBufferColorPrimaries_ITU_R_2020,
       kCVImageBufferTransferFunction_ITU_R_2020,
       {},
       ColorSpace::named(kCGColorSpaceITUR_2020)},
      {kCVImageBufferColorPrimaries_P3_D65,
       kCVImageBufferTransferFunction_sRGB,
       {},
       ColorSpace::named(kCGColorSpaceDisplayP3)},
      {kCVImageBufferColorPrimaries_DCI_P3, kCVImageBufferTransferFunction_UseGamma, 2.6,
       ColorSpace::named(kCGColorSpaceDCIP3)},
      {kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferTransferFunction_UseGamma, 2.6,
       unnamed(P::bt709(), T::gamma, 2.6)},
      {kCVImageBufferColorPrimaries_SMPTE_C, kCVImageBufferTransferFunction_UseGamma, 2.4,
       unnamed(P::smpteC(), T::gamma, 2.4)},
      {kCVImageBufferColorPrimaries_DCI_P3,
       kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ,
       {},
       unnamed(P::dciP3(), T::pq)},
      {kCVImageBufferColorPrimaries_EBU_3213,
       kCVImageBufferTransferFunction_ITU_R_2100_HLG,
       {},
       unnamed(P::ebu3213(), T::hlg)},
      {kCVImageBufferColorPrimaries_ITU_R_709_2,
       kCVImageBufferTransferFunction_SMPTE_ST_428_1,
       {},
       unnamed(P::bt709(), T::smpte428)},
      // Refused: something missing, unknown or without its exponent.
      {{}, kCVImageBufferTransferFunction_sRGB, {}, {}},
      {kCVImageBufferColorPrimaries_ITU_R_709_2, {}, {}, {}},
      {"ITU_R_709_2", kCVImageBufferTransferFunction_sRGB, {}, {}},
      {kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferColorPrimaries_ITU_R_709_2, {}, {}},
      {kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferTransferFunction_UseGamma, {}, {}},
      {kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferTransferFunction_UseGamma, 0.0, {}},
      {kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferTransferFunction_UseGamma, nan, {}},
      {kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferTransferFunction_UseGamma, 11.0, {}},
  };
  for (const AttachmentCase& c : cases) {
    SCOPED_TRACE(std::string(c.primaries.value_or("-")) + " / " + std::string(c.transfer.value_or("-")));
    // Compares two optionals, so a refused row passes when both are empty, and a space where none
    // was expected fails.
    EXPECT_EQ(ColorSpace::fromAttachments(tags(c)), c.expected);
  }
}

TEST(ColorSpaceTest, AttachmentsOfTheWrongKindCountAsMissing) {
  AttachmentDictionary d;
  d.set(kCVImageBufferColorPrimariesKey, std::string(kCVImageBufferColorPrimaries_ITU_R_709_2));
  // The right letters, but stored as bytes and not as text, so the transfer function counts as
  // missing.
  d.set(kCVImageBufferTransferFunctionKey, AttachmentBytes{'s', 'R', 'G', 'B'});
  EXPECT_FALSE(ColorSpace::fromAttachments(d));
  // Replaces the bytes with valid text, which leaves the gamma level as the one remaining fault.
  d.set(kCVImageBufferTransferFunctionKey, std::string(kCVImageBufferTransferFunction_UseGamma));
  // The level is a text here; it is not parsed, so UseGamma lacks its exponent and the space is
  // refused.
  d.set(kCVImageBufferGammaLevelKey, std::string("2.4"));
  EXPECT_FALSE(ColorSpace::fromAttachments(d));
}

// ---- Transfer curves ----------------------------------------------------------

TEST(ColorSpaceTest, TransferCurvesMapCodesToLight) {
  EXPECT_NEAR(*transferToLinear(T::pq, 1.0), 1.0, 1e-12);
  EXPECT_NEAR(*transferToLinear(T::pq, 0.508078421517399), 0.01, 1e-9);  // 100 of 10000 cd/m²
  EXPECT_EQ(*transferToLinear(T::pq, 0.0), 0.0);
  // Code 0.5 is where the two HLG branches meet; the square branch gives 0.5² / 3 = 1/12.
  EXPECT_NEAR(*transferToLinear(T::hlg, 0.5), 1.0 / 12, 1e-12);
  EXPECT_NEAR(*transferToLinear(T::hlg, 1.0), 1.0, 1e-6);
  // The threshold itself still belongs to the straight part of the sRGB curve.
  EXPECT_NEAR(*transferToLinear(T::srgb, 0.04045), 0.04045 / 12.92, 1e-12);
  // Above its straight part the BT.709 curve decodes as ((v + 0.099) / 1.099)^(1 / 0.45), and 0.5
  // + 0.099 is the 0.599 here.
  EXPECT_NEAR(*transferToLinear(T::bt709, 0.5), std::pow(0.599 / 1.099, 1 / 0.45), 1e-12);
  EXPECT_NEAR(*transferToLinear(T::gamma, 0.5, 2.4), std::pow(0.5, 2.4), 1e-12);
  EXPECT_EQ(*transferToLinear(T::linear, 7.0), 1.0);  // clamped
  // An unrecognised curve has no formula, so the result is empty, as it is for an exponent of 0
  // and for NaN input.
  EXPECT_FALSE(transferToLinear(T::other, 0.5));
  EXPECT_FALSE(transferToLinear(T::gamma, 0.5, 0));
  EXPECT_FALSE(transferToLinear(T::srgb, std::numeric_limits<double>::quiet_NaN()));
}

// ---- Spaces from ICC profiles -------------------------------------------------

struct CloseProfile {
  // std::unique_ptr calls its deleter for non-null pointers alone, so a profile that could not be
  // created is not closed.
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, CloseProfile>;

struct FreeCurve {
  void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};
using Curve = std::unique_ptr<cmsToneCurve, FreeCurve>;

// Borrows the handle; the callers hold it in a Profile that closes it afterwards.
std::vector<std::uint8_t> saved(cmsHPROFILE profile) {
  auto bytes = qel::test::iccProfileBytes(profile);
  EXPECT_FALSE(bytes.empty());
  return bytes;
}

Curve srgbCurve() {
  // Little CMS type 4 takes g, a, b, c, d and computes (a·x + b)^g from d upwards and c·x below
  // it. These are the sRGB constants, so 0.5 gives about 0.214.
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return Curve(cmsBuildParametricToneCurve(nullptr, 4, params));
}

Curve gammaCurve(double exponent) { return Curve(cmsBuildGamma(nullptr, exponent)); }

Curve tabulated(const std::function<double(double)>& toLight) {
  // Samples the function at 1024 points; dividing by size − 1 below puts the first at exactly 0
  // and the last at exactly 1.
  std::vector<cmsFloat32Number> table(1024);
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = static_cast<cmsFloat32Number>(toLight(double(i) / double(table.size() - 1)));
  }
  return Curve(cmsBuildTabulatedToneCurveFloat(nullptr, cmsUInt32Number(table.size()), table.data()));
}

Curve knownCurve(ColorSpaceTransfer transfer) {
  // Dereferences without a check, so it suits transfers that have a formula and need no exponent.
  // T::other and T::gamma would yield an empty optional here.
  return tabulated([transfer](double v) { return *transferToLinear(transfer, v); });
}

std::vector<std::uint8_t> rgbProfile(const ColorSpacePrimaries& p, const Curve& curve,
                                     const std::function<void(cmsHPROFILE)>& edit = {}) {
  // Chromaticities alone come from the caller; the luminance Y is set to 1 for the white and the
  // three primaries.
  const cmsCIExyY white{p.white.x, p.white.y, 1.0};
  const cmsCIExyYTRIPLE primaries{{p.red.x, p.red.y, 1.0}, {p.green.x, p.green.y, 1.0}, {p.blue.x, p.blue.y, 1.0}};
  // One curve fills the three channel slots while the caller's Curve keeps ownership, so it is
  // freed once.
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  const Profile profile(cmsCreateRGBProfile(&white, &primaries, curves));
  EXPECT_TRUE(profile);
  // Runs after the standard tags are written and before saving, so an edit can replace or delete
  // any of them and the saved bytes show it.
  if (edit) edit(profile.get());
  return saved(profile.get());
}

void expectPrimariesNear(const ColorSpacePrimaries& actual, const ColorSpacePrimaries& expected) {
  // Profiles store colorants in fixed point and adapted to D50, so undoing that cannot restore the
  // chromaticities exactly; hence a tolerance instead of equality.
  EXPECT_TRUE(actual.approximatelyEquals(expected, 0.0005))
      << "red " << actual.red.x << "," << actual.red.y << " green " << actual.green.x << "," << actual.green.y
      << " blue " << actual.blue.x << "," << actual.blue.y << " white " << actual.white.x << "," << actual.white.y;
}

TEST(ColorSpaceTest, ReadsAnSrgbProfile) {
  const auto bytes = rgbProfile(P::bt709(), srgbCurve());
  const auto space = ColorSpace::fromICCProfile(bytes);
  ASSERT_TRUE(space);
  expectPrimariesNear(space->primaries, P::bt709());
  EXPECT_EQ(space->transfer, T::srgb);
  // The name is found by comparing primaries and curve, since the test passes no name to the
  // reader.
  EXPECT_EQ(space->name, kCGColorSpaceSRGB);
  // The original bytes stay with the space unchanged, even though it was recognised as a named
  // one.
  EXPECT_EQ(space->iccProfile, bytes);
  EXPECT_FALSE(space->usesITUR2100TF());
}

TEST(ColorSpaceTest, ReadsProfilesOfOtherPrimariesWhitesAndCurves) {
  struct Case {
    const char* label;
    ColorSpacePrimaries primaries;
    // A function and not a finished curve, because Curve can only be moved while the vector copies
    // its cases from the initializer list.
    std::function<Curve()> curve;
    ColorSpaceTransfer transfer;
    double gamma;
    // Empty where no system name fits the primaries and curve that were read.
    std::string_view name;
  };
  const std::vector<Case> cases{
      // A white other than D65: the stored adaptation to D50 must be undone.
      {"DCI-P3 2.6", P::dciP3(), [] { return gammaCurve(2.6); }, T::gamma, 2.6, kCGColorSpaceDCIP3},
      {"BT.2100 PQ", P::bt2020(), [] { return knownCurve(T::pq); }, T::pq, 0, kCGColorSpaceITUR_2100_PQ},
      {"P3 HLG", P::displayP3(), [] { return knownCurve(T::hlg); }, T::hlg, 0, kCGColorSpaceDisplayP3_HLG},
      {"BT.709", P::bt709(), [] { return knownCurve(T::bt709); }, T::bt709, 0, kCGColorSpaceITUR_709},
      {"SMPTE C 2.2", P::smpteC(), [] { return gammaCurve(2.2); }, T::gamma, 2.2, ""},
      {"linear sRGB", P::bt709(), [] { return gammaCurve(1.0); }, T::linear, 0, ""},
      {"smoothstep", P::bt2020(), [] { return tabulated([](double v) { return v * v * (3 - 2 * v); }); }, T::other, 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto space = ColorSpace::fromICCProfile(rgbProfile(c.primaries, c.curve()));
    ASSERT_TRUE(space);
    expectPrimariesNear(space->primaries, c.primaries);
    EXPECT_EQ(space->transfer, c.transfer);
    // Curves are stored in fixed point, which cannot hold 2.6 exactly, so this tight bound expects
    // the exponent to be rounded back. The curve built with exponent 1.0 is reported as linear
    // with gamma 0, not as gamma 1.
    EXPECT_NEAR(space->gamma, c.gamma, 1e-9);
    EXPECT_EQ(space->name, c.name);
  }
}

TEST(ColorSpaceTest, UndoesBradfordAdaptationInProfilesWithoutChad) {
  // Older profiles record their own white in 'wtpt' and no adaptation tag,
  // with colorants adapted to D50 all the same.
  const auto bytes = rgbProfile(P::bt709(), srgbCurve(), [](cmsHPROFILE profile) {
    cmsSetProfileVersion(profile, 2.1);
    // Writing a null pointer deletes the tag in Little CMS.
    cmsWriteTag(profile, cmsSigChromaticAdaptationTag, nullptr);
    const cmsCIExyY d65{0.3127, 0.329, 1.0};
    cmsCIEXYZ white;
    cmsxyY2XYZ(&white, &d65);
    // Records D65 as the profile's own white. With the adaptation tag gone, this is what tells the
    // reader which white to adapt back to.
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, &white);
  });
  const Profile reopened(cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size())));
  ASSERT_TRUE(reopened);
  // Checks the premise on the saved bytes: if saving had put the adaptation tag back, the test
  // would pass without using the white point at all.
  ASSERT_FALSE(cmsIsTag(reopened.get(), cmsSigChromaticAdaptationTag));

  const auto space = ColorSpace::fromICCProfile(bytes);
  ASSERT_TRUE(space);
  expectPrimariesNear(space->primaries, P::bt709());
  EXPECT_EQ(space->transfer, T::srgb);
}

TEST(ColorSpaceTest, VideoSignalTagWinsOverColorantsAndCurves) {
  const auto bytes = rgbProfile(P::bt709(), srgbCurve(), [](cmsHPROFILE profile) {
    cmsVideoSignalType signal{9, 16, 0, 1};  // BT.2020 primaries, PQ
    // ASSERT inside a lambda leaves the lambda, not the test; the expectations below would then
    // fail because the profile would still read as sRGB.
    ASSERT_TRUE(cmsWriteTag(profile, cmsSigcicpTag, &signal));
  });
  const auto space = ColorSpace::fromICCProfile(bytes);
  ASSERT_TRUE(space);
  EXPECT_TRUE(space->isPQ());
  // Compared exactly and not with a tolerance, since the primaries follow from the code in the tag
  // and not from rounded colorants.
  EXPECT_EQ(space->primaries, P::bt2020());
  EXPECT_EQ(space->name, kCGColorSpaceITUR_2100_PQ);

  // Codes the system does not know fall back to the tags.
  const auto unknown = ColorSpace::fromICCProfile(rgbProfile(P::bt709(), srgbCurve(), [](cmsHPROFILE profile) {
    cmsVideoSignalType signal{22, 3, 0, 1};
    ASSERT_TRUE(cmsWriteTag(profile, cmsSigcicpTag, &signal));
  }));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->name, kCGColorSpaceSRGB);
}

TEST(ColorSpaceTest, RefusesProfilesItCannotRead) {
  const auto good = rgbProfile(P::bt709(), srgbCurve());
  // Half of the bytes keep the header intact, so the damage shows when the reader follows it to
  // data beyond the end.
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
  std::vector<std::uint8_t> badSignature = good;
  badSignature[36] = 'x';  // 'acsp' at offset 36
  std::vector<std::uint8_t> badTagCount = good;
  // This is the top byte of a big-endian 32-bit count, so the header now claims more than four
  // billion tags.
  badTagCount[128] = 0xFF;  // tag count far beyond the data
  std::vector<std::uint8_t> noise(600);
  // The pattern is computed, not random, so a failure repeats on each run.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::uint8_t(i * 131 + 7);
  // One byte over the bound, with a good profile at the front, so that the size is the reason for
  // the refusal.
  std::vector<std::uint8_t> huge(ColorSpace::kMaximumICCProfileBytes + 1);
  std::copy(good.begin(), good.end(), huge.begin());

  const auto grayCurve = gammaCurve(2.2);
  // A well-formed profile of the wrong kind: it has one grey curve and no colorants, so no RGB
  // space can be read from it.
  const Profile grayProfile(cmsCreateGrayProfile(cmsD50_xyY(), grayCurve.get()));
  const auto gray = saved(grayProfile.get());

  const auto noColorants = rgbProfile(
      P::bt709(), srgbCurve(), [](cmsHPROFILE profile) { cmsWriteTag(profile, cmsSigGreenColorantTag, nullptr); });

  struct Case {
    const char* label;
    // A view, not a copy; the vectors above must stay alive and unchanged until the loop has run.
    std::span<const std::uint8_t> bytes;
  };
  const std::array cases{
      Case{"empty", {}},
      Case{"shorter than a header", std::span(good).first(100)},
      Case{"truncated", truncated},
      Case{"bad signature", badSignature},
      Case{"bad tag count", badTagCount},
      Case{"noise", noise},
      Case{"over the size bound", huge},
      Case{"grey", gray},
      Case{"no green colorant", noColorants},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(ColorSpace::fromICCProfile(c.bytes));
  }
  // The control: the profile that the damaged copies start from is accepted, so the refusals above
  // come from the damage.
  EXPECT_TRUE(ColorSpace::fromICCProfile(good));
}

}  // namespace
}  // namespace qel::platform
