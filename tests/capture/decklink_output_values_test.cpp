/*
 * Pins down the small value types around DeckLink output: error texts, the numeric codes of enums,
 * configuration equality and the HDR metadata sent with the picture. Most of the cases concern
 * OutputHDRMetadata, which is built from direct values, from a frame's signal info combined with
 * stream metadata, or as a fixed test signal. In all three ways the transfer code decides first:
 * code 2 (PQ) may carry a mastering display and light levels, while the other codes tested carry
 * nothing but themselves. The tables list inputs beside the fields expected to survive.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "capture/base/bridge_error.hpp"
#include "capture/decklink/decklink_frame_completion_result.hpp"
#include "capture/decklink/decklink_output_config.hpp"
#include "capture/decklink/decklink_output_error.hpp"
#include "capture/decklink/decklink_video_connection.hpp"
#include "capture/decklink/output_hdr_metadata.hpp"
#include "capture/decklink_pixel_format.hpp"

namespace qel::capture {
namespace {

using color::ContentLightLevelInfo;
using color::HDRInfo;
using color::HDRMetadata;
using color::MasteringDisplayInfo;
using Kind = DeckLinkOutputError::Kind;

// A valid BT.2020 / D65 volume of 1000 to 0.005 cd/m².
const MasteringDisplayInfo kMastering{color::DisplayPrimaries::rec2020, color::WhitePoint::d65, 10'000'000, 50};
// Black above peak: validated() refuses it.
const MasteringDisplayInfo kInvalidMastering{color::DisplayPrimaries::rec2020, color::WhitePoint::d65, 50, 100};

// The three named factories carry the caller's message, and an empty message stays empty instead
// of being replaced by a default text. Errors made with of() take their text from the kind alone.
TEST(DeckLinkOutputErrorTest, DescriptionsAreTheFixedTextsOrTheMessage) {
  const std::pair<DeckLinkOutputError, const char*> cases[] = {
      {DeckLinkOutputError::formatMismatch("Stream is 25 fps"), "Stream is 25 fps"},
      {DeckLinkOutputError::startFailed("no card"), "no card"},
      {DeckLinkOutputError::scheduleFailed(""), ""},
      {DeckLinkOutputError::of(Kind::deviceNotFound), "No DeckLink output device was found"},
      {DeckLinkOutputError::of(Kind::outputNotSupported), "The selected DeckLink output is not supported"},
      {DeckLinkOutputError::of(Kind::queueFull), "The DeckLink output queue is full"},
      {DeckLinkOutputError::of(Kind::alreadyRunning), "DeckLink output is already running"},
      {DeckLinkOutputError::of(Kind::deviceBusy),
       "DeckLink device is busy in another output window. Stop that output before selecting this device."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

TEST(DeckLinkOutputValuesTest, CodesAreTheCardApis) {
  EXPECT_EQ(deckLinkFrameCompletionResultFromRaw(0), DeckLinkFrameCompletionResult::completed);
  EXPECT_EQ(deckLinkFrameCompletionResultFromRaw(1), DeckLinkFrameCompletionResult::displayedLate);
  EXPECT_EQ(deckLinkFrameCompletionResultFromRaw(2), DeckLinkFrameCompletionResult::dropped);
  EXPECT_EQ(deckLinkFrameCompletionResultFromRaw(3), DeckLinkFrameCompletionResult::flushed);
  // Raw values past the last known code give an empty result and are not mapped to a neighbouring
  // one; 4 is the first such value.
  for (const std::uint32_t raw : {4u, 0xFFFFFFFFu}) EXPECT_FALSE(deckLinkFrameCompletionResultFromRaw(raw)) << raw;

  EXPECT_EQ(static_cast<int>(DeckLinkOutputColorTransform::passthrough), 0);
  EXPECT_EQ(static_cast<int>(DeckLinkOutputColorTransform::rec709), 1);
  // Ten-bit RGB is allowed on the two SDI connections and refused on the four others listed below.
  EXPECT_TRUE(DeckLinkPixelFormat::allowsRGB10(DeckLinkVideoConnection::sdi));
  EXPECT_TRUE(DeckLinkPixelFormat::allowsRGB10(DeckLinkVideoConnection::opticalSDI));
  for (const auto other : {DeckLinkVideoConnection::hdmi, DeckLinkVideoConnection::component,
                           DeckLinkVideoConnection::composite, DeckLinkVideoConnection::sVideo}) {
    EXPECT_FALSE(DeckLinkPixelFormat::allowsRGB10(other)) << other;
  }

  // The connection field is a set of flags, so one configuration can name SDI and HDMI together.
  const DeckLinkOutputConfig config{
      .displayModeValue = std::nullopt,
      .pixelFormat = DeckLinkPixelFormat::yuv10,
      .enableAudio = true,
      .audioSampleRate = 48000,
      .audioChannelCount = 8,
      .sourceAudioLayout = AudioChannelLayoutTag::mpeg51A,
      .allowStereoFallback = true,
      .allowDiscreteAudioRouting = false,
      .enableHDRMetadata = false,
      .enableRec2020Output = false,
      .videoOutputConnection = DeckLinkVideoConnection::sdi | DeckLinkVideoConnection::hdmi,
      .colorTransform = DeckLinkOutputColorTransform::rec709,
      .embeddedTimecodeMode = DeckLinkEmbeddedTimecodeMode::rp188,
  };
  // The copy differs in the last field only, so this fails if the comparison leaves that field
  // out.
  auto other = config;
  other.embeddedTimecodeMode = DeckLinkEmbeddedTimecodeMode::vitc;
  EXPECT_NE(config, other);
  // The extra parentheses keep the commas inside the braces from being read as separators between
  // macro arguments.
  EXPECT_EQ((BridgeError{"QELDeckLink", -3, "x"}), (BridgeError{"QELDeckLink", -3, "x"}));
}

// Each field is judged on its own. With code 2, a MaxCLL of 0 becomes absent while the MaxFALL of
// 400 beside it stays, and an invalid mastering display is dropped without taking the light levels
// along.
TEST(OutputHDRMetadataTest, DirectValuesKeepMetadataOnlyForPQAndDropZeroLevels) {
  struct Case {
    std::uint8_t eotf;
    std::optional<MasteringDisplayInfo> mastering;
    std::optional<std::uint16_t> cll, fall;
    std::optional<MasteringDisplayInfo> wantMastering;
    std::optional<std::uint16_t> wantCLL, wantFALL;
  };
  const Case cases[] = {
      {2, kMastering, 1000, 400, kMastering, 1000, 400},
      {2, kMastering, 0, 400, kMastering, std::nullopt, 400},
      {2, kInvalidMastering, 1000, 0, std::nullopt, 1000, std::nullopt},
      {2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // HLG, SDR and traditional gamma keep only their code.
      {3, kMastering, 1000, 400, std::nullopt, std::nullopt, std::nullopt},
      {0, kMastering, 1000, 400, std::nullopt, std::nullopt, std::nullopt},
      {1, kMastering, 1000, 400, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto metadata = OutputHDRMetadata::make(c.eotf, c.mastering, c.cll, c.fall);
    EXPECT_EQ(metadata.eotf(), c.eotf);
    EXPECT_EQ(metadata.masteringDisplay(), c.wantMastering) << int(c.eotf);
    EXPECT_EQ(metadata.maxContentLightLevel(), c.wantCLL) << int(c.eotf);
    EXPECT_EQ(metadata.maxFrameAverageLightLevel(), c.wantFALL) << int(c.eotf);
  }
  // Zero and absent must give equal objects, so a caller comparing metadata sees no change between
  // the two.
  EXPECT_EQ(OutputHDRMetadata::make(2, kMastering, 0, 400), OutputHDRMetadata::make(2, kMastering, {}, 400));
  EXPECT_NE(OutputHDRMetadata::make(2, kMastering, 1000, 400), OutputHDRMetadata::make(2, {}, 1000, 400));
}

// Each light level is taken from the signal if it is nonzero there, otherwise from the stream. If
// MaxFALL then exceeds MaxCLL, one of them must go: MaxCLL when MaxFALL came from the signal,
// otherwise MaxFALL. In "signal fall" the stream gives 300 and the signal 400, so 400 stays alone;
// in "mixed" the signal gives 300 and the stream 400, so 300 stays alone.
TEST(OutputHDRMetadataTest, FrameValuesPreferTheSignalAndKeepLightLevelsConsistent) {
  const auto signal = [](std::optional<ContentLightLevelInfo> levels,
                         std::optional<MasteringDisplayInfo> mastering = std::nullopt) {
    return HDRInfo{.isHDR = true,
                   .transferFunction = color::TransferFunction::pq,
                   .masteringDisplayColorVolume = mastering,
                   .contentLightLevel = levels};
  };
  // Only the light levels vary between streams; the mastering values always come from the default,
  // which is why one streamMastering serves all cases.
  const auto stream = [](std::uint16_t cll, std::uint16_t fall) {
    HDRMetadata metadata = HDRMetadata::hdr10Default;  // 1000 cd/m² to 0.005, BT.2020, D65
    metadata.maxContentLightLevel = cll;
    metadata.maxFrameAverageLightLevel = fall;
    return metadata;
  };
  const auto streamMastering = MasteringDisplayInfo::fromHDRMetadata(HDRMetadata::hdr10Default);
  // If this were empty, the cases expecting the stream's mastering display would also accept a
  // result that lost it.
  ASSERT_TRUE(streamMastering.has_value());
  // Differs from the stream's volume in primaries and luminance, so the result shows which source
  // was used. Luminance counts in steps of 0.0001 cd/m², making this 4000 down to 0.0001.
  const MasteringDisplayInfo signalMastering{color::DisplayPrimaries::displayP3, color::WhitePoint::d65, 40'000'000,
                                             1};

  struct Case {
    const char* name;
    std::optional<HDRInfo> info;
    std::optional<HDRMetadata> metadata;
    std::optional<MasteringDisplayInfo> wantMastering;
    std::optional<std::uint16_t> wantCLL, wantFALL;
  };
  // A zero in ContentLightLevelInfo or in the stream stands for "not given", which lets a case
  // supply just one of the two levels.
  const Case cases[] = {
      // MaxFALL from the signal outranks a smaller MaxCLL from the stream.
      {"signal fall", signal(ContentLightLevelInfo{0, 400}), stream(300, 0), streamMastering, std::nullopt, 400},
      // Both from the stream: the stream's MaxFALL goes.
      {"stream pair", std::nullopt, stream(300, 400), streamMastering, 300, std::nullopt},
      // Both from the signal: MaxFALL is the signal's, so MaxCLL goes.
      {"signal pair", signal(ContentLightLevelInfo{300, 400}), std::nullopt, std::nullopt, std::nullopt, 400},
      // Signal MaxCLL with the stream's larger MaxFALL: the stream's goes.
      {"mixed", signal(ContentLightLevelInfo{300, 0}), stream(0, 400), streamMastering, 300, std::nullopt},
      {"consistent", signal(ContentLightLevelInfo{1000, 400}, signalMastering), stream(4000, 1000),
       signalMastering, 1000, 400},
      {"signal without levels", signal(std::nullopt), stream(1000, 400), streamMastering, 1000, 400},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // An invalid mastering display from the signal is dropped, not replaced
      // by the stream's.
      {"invalid signal mastering", signal(std::nullopt, kInvalidMastering), stream(1000, 400), std::nullopt, 1000,
       400},
  };
  for (const auto& c : cases) {
    const auto metadata = OutputHDRMetadata::make(2, c.info, c.metadata);
    EXPECT_EQ(metadata.masteringDisplay(), c.wantMastering) << c.name;
    EXPECT_EQ(metadata.maxContentLightLevel(), c.wantCLL) << c.name;
    EXPECT_EQ(metadata.maxFrameAverageLightLevel(), c.wantFALL) << c.name;
    // Code 3 must discard whatever both sources offer and equal an object built from the code
    // alone. The number of arguments selects between the two forms of make().
    EXPECT_EQ(OutputHDRMetadata::make(3, c.info, c.metadata), OutputHDRMetadata::make(3, {}, {}, {})) << c.name;
  }
}

// The PQ test signal describes a BT.2020 and D65 display from 1000 down to 0.0001 cd/m², with
// light levels of 1000 and 400.
TEST(OutputHDRMetadataTest, TestSignalValues) {
  const auto pq = OutputHDRMetadata::testSignal(2);
  ASSERT_TRUE(pq.masteringDisplay().has_value());
  const auto& mastering = *pq.masteringDisplay();
  // The doubles are compared exactly, so the stored primaries must be these same literals and not
  // values that went through a conversion.
  EXPECT_EQ(mastering.displayPrimaries.redX, 0.708);
  EXPECT_EQ(mastering.displayPrimaries.redY, 0.292);
  EXPECT_EQ(mastering.displayPrimaries.greenX, 0.17);
  EXPECT_EQ(mastering.displayPrimaries.greenY, 0.797);
  EXPECT_EQ(mastering.displayPrimaries.blueX, 0.131);
  EXPECT_EQ(mastering.displayPrimaries.blueY, 0.046);
  EXPECT_EQ(mastering.whitePoint, (color::WhitePoint{0.3127, 0.329}));
  EXPECT_EQ(mastering.maxLuminance, 10'000'000u);
  EXPECT_EQ(mastering.minLuminance, 1u);
  EXPECT_EQ(pq.maxContentLightLevel(), 1000);
  EXPECT_EQ(pq.maxFrameAverageLightLevel(), 400);
  // Asking for a test signal with another code is no error; it gives metadata holding only that
  // code.
  for (const std::uint8_t eotf : {0, 1, 3}) {
    EXPECT_EQ(OutputHDRMetadata::testSignal(eotf), OutputHDRMetadata::make(eotf, {}, {}, {})) << int(eotf);
  }
}

}  // namespace
}  // namespace qel::capture
