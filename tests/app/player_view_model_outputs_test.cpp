// The external output helpers: the NDI colour target of every window
// choice (through the real output preparation on the GPU), the NDI colour
// description, the DeckLink source format and the signal summary.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "app/outputs/player_outputs.hpp"
#include "app/support/player_model_parts.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "capture/decklink/decklink_video_format.hpp"
#include "color/managed_frame_validation.hpp"
#include "core/review_frame_reference.hpp"
#include "color/video_color_signal.hpp"
#include "support/gpu_test_context.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::app {
namespace {

namespace p = platform;
using core::SignalRange;
using core::VideoColorContract;
using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;

// Rows and tests below reuse this contract and the PQ one. Both are video range, which the NDI
// description spells as range="limited".
const VideoColorContract kOutputsRec709{VTColorPrimaries::bt709, VTTransferFunction::bt709, VTMatrixCoefficients::bt709,
                                        SignalRange::video};
const VideoColorContract kOutputsPQ{VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc,
                                    SignalRange::video};

// Builds a 16-line picture and attaches the contract to the buffer itself, because the output
// preparation is handed only the buffer and no separate source colour.
std::shared_ptr<p::PixelBuffer> outputsTagged(p::FourCharCode format, int width, const VideoColorContract& contract) {
  auto buffer = p::PixelBuffer::create(format, width, 16);
  EXPECT_TRUE(buffer.has_value());
  color::VideoColorSignal::attach(contract, **buffer);
  return *buffer;
}

class PlayerViewModelNdiOutputTest : public p::gpu::testing::GpuTest {};

// Each row tags a 32-pixel-wide picture, sends it through prepareNDIOutputFrame, then checks three
// things: whether the same buffer came back, which pixel format it has, and which colour it
// carries. The colour is checked twice, on the picture and on the returned contract. An odd width
// is tried last, outside the table.
TEST_F(PlayerViewModelNdiOutputTest, EveryTargetLeavesInItsColour) {
  struct Case {
    const char* name;
    p::FourCharCode format;
    VideoColorContract source;
    PlayerOutputColorTarget target;
    // The levels decide the format only for the Rec.709 SDR target: full gives 422f and video
    // gives 422v. The PQ row asks for full and still expects x422, and a matched HDR source also
    // stays x422 at full.
    PlayerOutputDataLevels ndiLevels;
    // True means the very same buffer is handed back, not a copy with equal content.
    bool passesThrough;
    VTColorPrimaries primaries;
    VTTransferFunction transfer;
    VTMatrixCoefficients matrix;
    // The format also fixes the depth: x422 is 10-bit, while 422v and 422f are 8-bit at video and
    // full range. So the PQ and HLG rows rise from 422v to x422, and the last row drops from x422
    // to 422v.
    p::FourCharCode result;
  };
  // Wide primaries with an SDR transfer. Matching the source passes this through, so BT.2020
  // primaries alone must not cause a conversion.
  const VideoColorContract rec2020SDR{VTColorPrimaries::bt2020, VTTransferFunction::bt709,
                                      VTMatrixCoefficients::bt2020nc, SignalRange::video};
  // Differs from kOutputsRec709 in the transfer only, so the conversion its row expects can come
  // from nothing but the sRGB curve.
  const VideoColorContract srgb{VTColorPrimaries::bt709, VTTransferFunction::srgb, VTMatrixCoefficients::bt709,
                                SignalRange::video};
  // Differs from kOutputsRec709 in the primaries only, which isolates Display P3 as the reason for
  // its conversion.
  const VideoColorContract p3{VTColorPrimaries::displayP3, VTTransferFunction::bt709, VTMatrixCoefficients::bt709,
                              SignalRange::video};
  const Case cases[] = {
      {"HDR source kept whole", p::fourCC("x422"), kOutputsPQ, PlayerOutputColorTarget::matchSource,
       PlayerOutputDataLevels::full, true, VTColorPrimaries::bt2020, VTTransferFunction::pq,
       VTMatrixCoefficients::bt2020nc, p::fourCC("x422")},
      {"BT.2020 SDR keeps its primaries", p::fourCC("422v"), rec2020SDR, PlayerOutputColorTarget::matchSource,
       PlayerOutputDataLevels::video, true, VTColorPrimaries::bt2020, VTTransferFunction::bt709,
       VTMatrixCoefficients::bt2020nc, p::fourCC("422v")},
      {"10-bit Rec.709 keeps its depth", p::fourCC("x422"), kOutputsRec709, PlayerOutputColorTarget::matchSource,
       PlayerOutputDataLevels::automatic, true, VTColorPrimaries::bt709, VTTransferFunction::bt709,
       VTMatrixCoefficients::bt709, p::fourCC("x422")},
      {"sRGB transfer made BT.709", p::fourCC("422v"), srgb, PlayerOutputColorTarget::matchSource,
       PlayerOutputDataLevels::video, false, VTColorPrimaries::bt709, VTTransferFunction::bt709,
       VTMatrixCoefficients::bt709, p::fourCC("422v")},
      {"Display P3 made BT.709", p::fourCC("422v"), p3, PlayerOutputColorTarget::matchSource,
       PlayerOutputDataLevels::video, false, VTColorPrimaries::bt709, VTTransferFunction::bt709,
       VTMatrixCoefficients::bt709, p::fourCC("422v")},
      {"PQ ignores full NDI levels", p::fourCC("422v"), kOutputsRec709, PlayerOutputColorTarget::rec2020PQ,
       PlayerOutputDataLevels::full, false, VTColorPrimaries::bt2020, VTTransferFunction::pq,
       VTMatrixCoefficients::bt2020nc, p::fourCC("x422")},
      {"HLG", p::fourCC("422v"), kOutputsRec709, PlayerOutputColorTarget::rec2020HLG, PlayerOutputDataLevels::video,
       false, VTColorPrimaries::bt2020, VTTransferFunction::hlg, VTMatrixCoefficients::bt2020nc, p::fourCC("x422")},
      {"Rec.709 SDR at full levels", p::fourCC("422v"), kOutputsRec709, PlayerOutputColorTarget::rec709SDR,
       PlayerOutputDataLevels::full, false, VTColorPrimaries::bt709, VTTransferFunction::bt709,
       VTMatrixCoefficients::bt709, p::fourCC("422f")},
      {"Rec.709 SDR is 8-bit", p::fourCC("x422"), kOutputsRec709, PlayerOutputColorTarget::rec709SDR,
       PlayerOutputDataLevels::video, false, VTColorPrimaries::bt709, VTTransferFunction::bt709,
       VTMatrixCoefficients::bt709, p::fourCC("422v")},
  };
  for (const auto& c : cases) {
    // All rows share the expectations below, so the name is what tells a failing row apart.
    SCOPED_TRACE(c.name);
    const auto buffer = outputsTagged(c.format, 32, c.source);
    const auto prepared = PlayerOutputs::prepareNDIOutputFrame(buffer, c.target, std::nullopt, c.ndiLevels);
    // A failed preparation ends the whole test here, remaining rows included, so the unpacking
    // below is reached only with a value.
    ASSERT_TRUE(prepared.has_value()) << prepared.error().description();
    const auto& [picture, carried] = *prepared;
    // Compares the buffer pointers. The sRGB row shows why the format is not enough: it goes in as
    // 422v and comes out as 422v, yet must be a new picture.
    EXPECT_EQ(picture == buffer, c.passesThrough);
    EXPECT_EQ(picture->pixelFormat(), c.result) << p::fourCCText(picture->pixelFormat());
    // Reads the colour back from the picture's own attachments, which is what a receiver of the
    // buffer alone would see.
    const auto contract = color::VideoColorDetection::fromPixelBuffer(*picture).contract;
    EXPECT_EQ(contract.primaries, c.primaries);
    EXPECT_EQ(contract.transfer, c.transfer);
    EXPECT_EQ(contract.matrix, c.matrix);
    // The contract handed back is the one the picture carries.
    EXPECT_EQ(carried.primaries, c.primaries);
    EXPECT_EQ(carried.transfer, c.transfer);
    EXPECT_EQ(carried.matrix, c.matrix);
  }

  // In 4:2:2 two neighbouring pixels share one chroma pair, so 31 pixels leave the last one
  // without a partner. The refusal applies even to matchSource, where no colour change is
  // requested.
  const auto odd = outputsTagged(p::fourCC("422v"), 31, kOutputsRec709);
  const auto refused = PlayerOutputs::prepareNDIOutputFrame(odd, PlayerOutputColorTarget::matchSource, std::nullopt,
                                                              PlayerOutputDataLevels::video);
  ASSERT_FALSE(refused.has_value());
  // The full message is compared, so rewording the error or its prefix means changing this text
  // too.
  EXPECT_EQ(refused.error().description(),
            "Invalid video processing settings: 4:2:2 output requires an even frame width");
}

TEST(PlayerViewModelOutputsTest, NdiColourDescriptions) {
  struct Case {
    VideoColorContract contract;
    const char* xml;
  };
  // The transfer can overrule the rest of the contract. The HLG row goes in as BT.709 primaries,
  // BT.709 matrix and full range, and comes out as BT.2020, BT.2020 and limited. The Display P3
  // row has no HDR transfer: its primaries and sRGB transfer both become bt_709, while its BT.601
  // matrix and full range are kept.
  const Case cases[] = {
      {kOutputsPQ, R"(<ndi_color_info transfer="bt_2100_pq" matrix="bt_2020" primaries="bt_2020" range="limited"/>)"},
      {{VTColorPrimaries::bt709, VTTransferFunction::hlg, VTMatrixCoefficients::bt709, SignalRange::full},
       R"(<ndi_color_info transfer="bt_2100_hlg" matrix="bt_2020" primaries="bt_2020" range="limited"/>)"},
      {{VTColorPrimaries::displayP3, VTTransferFunction::srgb, VTMatrixCoefficients::bt601, SignalRange::full},
       R"(<ndi_color_info transfer="bt_709" matrix="bt_601" primaries="bt_709" range="full"/>)"},
      {{VTColorPrimaries::bt2020, VTTransferFunction::bt709, VTMatrixCoefficients::bt2020nc, SignalRange::video},
       R"(<ndi_color_info transfer="bt_709" matrix="bt_2020" primaries="bt_2020" range="limited"/>)"},
      {kOutputsRec709, R"(<ndi_color_info transfer="bt_709" matrix="bt_709" primaries="bt_709" range="limited"/>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlayerOutputs::ndiColorInfo(c.contract), c.xml);
}

// The frame size comes from the reference. Its rate is used when both parts are positive and fit
// 32 bits; otherwise the second argument supplies the rate, so 50/0 becomes 25/1.
TEST(PlayerViewModelOutputsTest, DeckLinkSourceFormatFromAReviewReference) {
  core::ReviewFrameReference reference;
  reference.sourceWidth = 1920;
  reference.sourceHeight = 1080;
  struct Case {
    const char* name;
    std::int64_t numerator;
    std::int64_t denominator;
    std::int32_t expectedNumerator;
    std::int32_t expectedDenominator;
  };
  // This is 2147483648, one more than a 32-bit rate field can hold. Widening before the addition
  // keeps the sum itself from overflowing.
  const std::int64_t tooLarge = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  // Each bad row spoils one part of the rate and leaves the other usable, so every check has to
  // work by itself.
  const Case cases[] = {
      {"its own rate", 60000, 1001, 60000, 1001},     {"zero numerator", 0, 1, 25, 1},
      {"negative numerator", -50, 1, 25, 1},          {"zero denominator", 50, 0, 25, 1},
      {"numerator over 32 bits", tooLarge, 1, 25, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reference.rateNumerator = c.numerator;
    reference.rateDenominator = c.denominator;
    // Here 25 is the fallback rate, and 10 is the depth expected back as bitDepth.
    const auto format = PlayerOutputs::deckLinkSourceFormat(reference, 25, 10);
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->rateNumerator, c.expectedNumerator);
    EXPECT_EQ(format->rateDenominator, c.expectedDenominator);
    EXPECT_EQ(format->width, 1920);
    EXPECT_EQ(format->height, 1080);
    EXPECT_TRUE(format->isProgressive);
    EXPECT_EQ(format->bitDepth, 10);
    // A depth of 10 bits does not by itself ask for HDR.
    EXPECT_FALSE(format->requiresHDR);
  }
  EXPECT_FALSE(PlayerOutputs::deckLinkSourceFormat(std::nullopt, 0, std::nullopt).has_value());
  // The reference keeps its width of 1920 and the rate set by the last row, 2147483648/1. With no
  // height, no format may come back.
  reference.sourceHeight = 0;
  EXPECT_FALSE(PlayerOutputs::deckLinkSourceFormat(reference, 0, std::nullopt).has_value());
}

// The summary joins the mode's name, the sample format and the dynamic range with middle dots.
TEST(PlayerViewModelOutputsTest, DeckLinkSignalSummaries) {
  capture::QELDisplayMode mode;
  mode.name = "1080p50";
  struct Case {
    std::int32_t pixelFormat;
    // Only the HLG and PQ rows read as HDR. An empty transfer and gamma 2.4 both end in SDR.
    std::optional<color::TransferFunction> transfer;
    const char* text;
  };
  const Case cases[] = {
      {capture::DeckLinkPixelFormat::yuv10, color::TransferFunction::hlg, "1080p50 \u00b7 10-bit 4:2:2 \u00b7 HDR HLG"},
      {capture::DeckLinkPixelFormat::rgb10, color::TransferFunction::pq,
       "1080p50 \u00b7 10-bit RGB 4:4:4 \u00b7 HDR PQ"},
      {capture::DeckLinkPixelFormat::yuv8, std::nullopt, "1080p50 \u00b7 8-bit 4:2:2 \u00b7 SDR"},
      {capture::DeckLinkPixelFormat::bgra8, color::TransferFunction::gamma24, "1080p50 \u00b7 8-bit 4:2:2 \u00b7 SDR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlayerOutputs::deckLinkSignalSummaryText(mode, c.pixelFormat, c.transfer), c.text);
  }
}

}  // namespace
}  // namespace qel::app
