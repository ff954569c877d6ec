/*
 * Checks the matrices that convert linear RGB between sets of primaries, and the choice of a
 * display space and a linear working space for a colour contract. The matrices and the luminance
 * weights are compared with known figures within a tolerance, and also by properties such as white
 * staying white. The space tests go from a contract to a named space, to a space built from
 * primaries and a curve, or to no space at all, a result that callers have to handle.
 */
#include "color/video_gamut_transform.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "color/video_display_color_space.hpp"

namespace qel::color {
namespace {

namespace p = platform;
using core::SignalRange;
using core::VideoColorContract;
using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;

// Treats the matrix as rows and the colour as a column, so each output channel is the dot product
// of one row with the input. Feeding in (1, 0, 0) therefore returns the first column.
std::array<float, 3> apply(const Matrix3x3f& m, std::array<float, 3> v) {
  std::array<float, 3> out{};
  for (int row = 0; row < 3; ++row) out[row] = m[row][0] * v[0] + m[row][1] * v[1] + m[row][2] * v[2];
  return out;
}

// The matrix and range are fixed, as the tests below vary only primaries and transfer.
VideoColorContract contract(VTColorPrimaries primaries, VTTransferFunction transfer) {
  return {primaries, transfer, VTMatrixCoefficients::bt709, SignalRange::video};
}

TEST(VideoGamutTransform, SameCaseIsExactlyTheIdentityButDifferentWhitesAreNot) {
  const Matrix3x3f identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  for (auto primaries : p::allWireCases<VTColorPrimaries>()) {
    // This comparison is exact, without a tolerance. Multiplying a matrix by its computed inverse
    // could leave tiny rounding residues, which would alter pixels that need no conversion.
    EXPECT_EQ(VideoGamutTransform::matrix(primaries, primaries), identity);
  }
  // These two share their red, green and blue primaries and differ only in white point. A shortcut
  // that compared just the primaries would wrongly return the identity.
  const Matrix3x3f p3ToDCI = VideoGamutTransform::matrix(VTColorPrimaries::displayP3, VTColorPrimaries::dciP3);
  EXPECT_NE(p3ToDCI, identity);
  // Bradford adaptation takes the D65 white to the DCI white, so white stays
  // (1, 1, 1) while saturated colours move.
  for (float channel : apply(p3ToDCI, {1, 1, 1})) EXPECT_NEAR(channel, 1.0f, 1e-5f);
  const auto red = apply(p3ToDCI, {1, 0, 0});
  // Adds up how far each channel has moved from pure red (1, 0, 0). More than 0.01 in total rules
  // out a difference that is mere rounding.
  EXPECT_GT(std::abs(red[0] - 1.0f) + std::abs(red[1]) + std::abs(red[2]), 0.01f);
}

TEST(VideoGamutTransform, BT709ToBT2020MatchesTheBT2087Matrix) {
  const Matrix3x3f m = VideoGamutTransform::matrix(VTColorPrimaries::bt709, VTColorPrimaries::bt2020);
  // The tolerance is half a unit in the fourth decimal, so anything that rounds to the listed
  // figure passes: for 0.6274 that is about 0.62735 to 0.62745.
  EXPECT_NEAR(m[0][0], 0.6274f, 5e-5f);
  EXPECT_NEAR(m[0][1], 0.3293f, 5e-5f);
  EXPECT_NEAR(m[0][2], 0.0433f, 5e-5f);
  EXPECT_NEAR(m[1][0], 0.0691f, 5e-5f);
  EXPECT_NEAR(m[2][2], 0.8956f, 5e-5f);
  // White is kept because each row sums to one; for the first row that is 0.6274 + 0.3293 + 0.0433
  // = 1.0. The tolerance is tighter than for single entries, as no rounded figure is involved.
  for (float channel : apply(m, {1, 1, 1})) EXPECT_NEAR(channel, 1.0f, 1e-6f);

  // There and back is the identity within float precision.
  const Matrix3x3f back = VideoGamutTransform::matrix(VTColorPrimaries::bt2020, VTColorPrimaries::bt709);
  // The inner call goes to BT.2020 first and the outer one comes back. Three different channel
  // values make a swapped row or column visible.
  const auto roundTrip = apply(back, apply(m, {0.2f, 0.5f, 0.9f}));
  EXPECT_NEAR(roundTrip[0], 0.2f, 1e-5f);
  EXPECT_NEAR(roundTrip[1], 0.5f, 1e-5f);
  EXPECT_NEAR(roundTrip[2], 0.9f, 1e-5f);
}

TEST(VideoGamutTransform, LuminanceCoefficientsAreTheYRow) {
  // These weights give the luminance of a linear RGB colour, and they depend on the primaries:
  // green counts 0.7152 in BT.709 but 0.6780 in BT.2020. Using one set for the other would shift
  // brightness.
  const auto bt709 = VideoGamutTransform::luminanceCoefficients(VTColorPrimaries::bt709);
  EXPECT_NEAR(bt709[0], 0.2126f, 5e-5f);
  EXPECT_NEAR(bt709[1], 0.7152f, 5e-5f);
  EXPECT_NEAR(bt709[2], 0.0722f, 5e-5f);
  const auto bt2020 = VideoGamutTransform::luminanceCoefficients(VTColorPrimaries::bt2020);
  EXPECT_NEAR(bt2020[0], 0.2627f, 5e-5f);
  EXPECT_NEAR(bt2020[1], 0.6780f, 5e-5f);
  EXPECT_NEAR(bt2020[2], 0.0593f, 5e-5f);
  for (auto primaries : p::allWireCases<VTColorPrimaries>()) {
    const auto y = VideoGamutTransform::luminanceCoefficients(primaries);
    // White has a luminance of 1 by definition, so the three weights must sum to one for every set
    // of primaries, as in 0.2126 + 0.7152 + 0.0722.
    EXPECT_NEAR(y[0] + y[1] + y[2], 1.0f, 1e-6f);
  }
  // Takes xy pairs in the order red, green, blue, white; these are the BT.709 ones with the D65
  // white. The result has X, Y and Z as rows and the channels as columns.
  const auto npm =
      VideoGamutTransform::normalizedPrimaryMatrix({0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, {0.3127, 0.329});
  // Follows from red's luminance and its xy pair: 0.2126 * 0.64 / 0.33 is about 0.412. For blue
  // below, z is 1 - 0.15 - 0.06 = 0.79, and 0.0722 * 0.79 / 0.06 is about 0.951.
  EXPECT_NEAR(npm[0][0], 0.4124, 1e-4);  // X of red
  EXPECT_NEAR(npm[2][2], 0.9505, 1e-4);  // Z of blue
}

TEST(VideoDisplayColorSpace, NamedSpacesForTheTablePairs) {
  struct Case {
    VTColorPrimaries primaries;
    VTTransferFunction transfer;
    std::string_view name;
  };
  // The mapping is not reversible: with BT.709 primaries both the bt709 and the gamma24 transfer
  // give the same space, so the transfer cannot be recovered from the name.
  const std::vector<Case> cases{
      {VTColorPrimaries::bt709, VTTransferFunction::bt709, p::kCGColorSpaceITUR_709},
      {VTColorPrimaries::bt709, VTTransferFunction::gamma24, p::kCGColorSpaceITUR_709},
      {VTColorPrimaries::bt709, VTTransferFunction::srgb, p::kCGColorSpaceSRGB},
      {VTColorPrimaries::bt709, VTTransferFunction::pq, p::kCGColorSpaceITUR_709_PQ},
      {VTColorPrimaries::bt709, VTTransferFunction::hlg, p::kCGColorSpaceITUR_709_HLG},
      {VTColorPrimaries::bt2020, VTTransferFunction::bt709, p::kCGColorSpaceITUR_2020},
      {VTColorPrimaries::bt2020, VTTransferFunction::pq, p::kCGColorSpaceITUR_2100_PQ},
      {VTColorPrimaries::bt2020, VTTransferFunction::hlg, p::kCGColorSpaceITUR_2100_HLG},
      {VTColorPrimaries::displayP3, VTTransferFunction::srgb, p::kCGColorSpaceDisplayP3},
      {VTColorPrimaries::displayP3, VTTransferFunction::pq, p::kCGColorSpaceDisplayP3_PQ},
      {VTColorPrimaries::displayP3, VTTransferFunction::hlg, p::kCGColorSpaceDisplayP3_HLG},
      {VTColorPrimaries::dciP3, VTTransferFunction::gamma26, p::kCGColorSpaceDCIP3},
  };
  for (const Case& c : cases) {
    auto space = VideoDisplayColorSpace::colorSpace(contract(c.primaries, c.transfer));
    // Stops the test before an empty result is dereferenced, and names the case that failed.
    ASSERT_TRUE(space) << c.name;
    EXPECT_EQ(space->name, c.name);
  }
}

TEST(VideoDisplayColorSpace, OtherPairsAreBuiltAsPurePowerLaws) {
  struct Case {
    VTColorPrimaries primaries;
    VTTransferFunction transfer;
    double gamma;
    p::ColorSpacePrimaries chromaticities;
  };
  // Pairs without a named space get their own primaries and a plain exponent. The bt709 transfer
  // becomes 2.4 here, the same exponent as gamma24, while gamma26 becomes 2.6.
  const std::vector<Case> cases{
      {VTColorPrimaries::bt709, VTTransferFunction::gamma26, 2.6, p::ColorSpacePrimaries::bt709()},
      {VTColorPrimaries::bt2020, VTTransferFunction::gamma24, 2.4, p::ColorSpacePrimaries::bt2020()},
      {VTColorPrimaries::smpteC, VTTransferFunction::bt709, 2.4, p::ColorSpacePrimaries::smpteC()},
      {VTColorPrimaries::ebu3213, VTTransferFunction::gamma26, 2.6, p::ColorSpacePrimaries::ebu3213()},
  };
  for (const Case& c : cases) {
    auto space = VideoDisplayColorSpace::colorSpace(contract(c.primaries, c.transfer));
    ASSERT_TRUE(space);
    // The exponent checked next describes the space only if its transfer kind is gamma, so the
    // kind is checked first.
    EXPECT_EQ(space->transfer, p::ColorSpaceTransfer::gamma);
    EXPECT_DOUBLE_EQ(space->gamma, c.gamma);
    EXPECT_EQ(space->primaries, c.chromaticities);
  }
  // sRGB is the exception among the built spaces: it keeps its own curve and is not reduced to a
  // power law.
  auto srgbSMPTEC = VideoDisplayColorSpace::colorSpace(contract(VTColorPrimaries::smpteC, VTTransferFunction::srgb));
  ASSERT_TRUE(srgbSMPTEC);
  EXPECT_EQ(srgbSMPTEC->transfer, p::ColorSpaceTransfer::srgb);
}

TEST(VideoDisplayColorSpace, HDRContractsGetOnlyHDRSpaces) {
  for (auto primaries : {VTColorPrimaries::dciP3, VTColorPrimaries::smpteC, VTColorPrimaries::ebu3213}) {
    for (auto transfer : {VTTransferFunction::pq, VTTransferFunction::hlg}) {
      auto space = VideoDisplayColorSpace::colorSpace(contract(primaries, transfer));
      // Having no space is an accepted answer for these primaries. What must not happen is that a
      // PQ or HLG contract gets a space with another transfer, which would show HDR values on the
      // wrong curve.
      if (space) {
        EXPECT_TRUE(transfer == VTTransferFunction::pq ? space->isPQ() : space->isHLG());
      }
    }
  }
}

TEST(VideoDisplayColorSpace, LinearWorkingSpaces) {
  struct Case {
    VTColorPrimaries primaries;
    VTColorPrimaries working;
    std::string_view name;
  };
  // Six sets of primaries share three working spaces: the two SD sets work in BT.709 and dciP3
  // works in displayP3. Colours outside the smaller gamut can still be held, since the extended
  // spaces allow values below 0 and above 1.
  const std::vector<Case> cases{
      {VTColorPrimaries::bt709, VTColorPrimaries::bt709, p::kCGColorSpaceExtendedLinearSRGB},
      {VTColorPrimaries::smpteC, VTColorPrimaries::bt709, p::kCGColorSpaceExtendedLinearSRGB},
      {VTColorPrimaries::ebu3213, VTColorPrimaries::bt709, p::kCGColorSpaceExtendedLinearSRGB},
      {VTColorPrimaries::bt2020, VTColorPrimaries::bt2020, p::kCGColorSpaceExtendedLinearITUR_2020},
      {VTColorPrimaries::displayP3, VTColorPrimaries::displayP3, p::kCGColorSpaceExtendedLinearDisplayP3},
      {VTColorPrimaries::dciP3, VTColorPrimaries::displayP3, p::kCGColorSpaceExtendedLinearDisplayP3},
  };
  for (const Case& c : cases) {
    // Has to agree with the space below. Otherwise pixels would be converted to one gamut and
    // labelled with another.
    EXPECT_EQ(VideoDisplayColorSpace::linearWorkingPrimaries(c.primaries), c.working);
    auto space = VideoDisplayColorSpace::linearWorkingColorSpace(contract(c.primaries, VTTransferFunction::gamma26));
    ASSERT_TRUE(space);
    EXPECT_EQ(space->name, c.name);
    // HDR transfers get no linear working space whatever the primaries are, so callers must be
    // ready for an empty result.
    EXPECT_FALSE(VideoDisplayColorSpace::linearWorkingColorSpace(contract(c.primaries, VTTransferFunction::pq)));
    EXPECT_FALSE(VideoDisplayColorSpace::linearWorkingColorSpace(contract(c.primaries, VTTransferFunction::hlg)));
  }
}

}  // namespace
}  // namespace qel::color
