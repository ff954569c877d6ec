/*
 * Checks how a colour block comes into being: read from JSON, built by the constructor, or mapped
 * from a colour contract with HDR metadata from the encoder or the capture. Errors in required or
 * exactly matched members must fail the whole read with a kind and a path, whereas unusable
 * mastering members are dropped and the rest of the block is kept. Most tests walk a table of
 * cases, with small helpers that complete and parse the JSON text. The record of messages already
 * logged is shared by the whole process, so the logging test at the end allows for earlier tests
 * having used it up.
 */
#include "transport/description/color_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/runtime/log.hpp"
#include "support/log_capture.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::transport {
namespace {

using platform::Json;
using Kind = platform::JsonError::Kind;
using core::VideoColorContract;
using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;

// A text that does not parse is reported as a failure and replaced by a default value, so the
// calling test can go on without touching an empty result.
Json parse(std::string_view text) {
  auto json = platform::parseJson(text);
  EXPECT_TRUE(json) << text;
  return json ? *json : Json();
}

// Hands the result back unjudged, for tests that expect an error; readOk() is for texts that must
// be accepted.
platform::JsonResult<ColorConfig> read(std::string_view text) { return ColorConfig::fromJson(parse(text)); }

ColorConfig readOk(std::string_view text) {
  auto color = read(text);
  // The error exists only when there is no value, so the message asks for it only in that case.
  EXPECT_TRUE(color) << text << ": " << (color ? "" : color.error().description());
  return color ? *color : ColorConfig();
}

// The four required members without the braces around them, so that block() can append more. The
// white point is left out and has to be derived.
constexpr const char* kBase = R"("primaries":"bt2020","transferFunction":"pq","signalRange":"video",
                                 "matrixCoefficients":"bt2020ncl")";

// Makes a complete object from the base members plus `extra`, a list of members without a leading
// comma. Tests can then vary one optional member while the required ones stay valid.
std::string block(std::string_view extra) {
  std::string text = std::string("{") + kBase;
  // With nothing to add, the comma would leave a trailing one, which is not valid JSON.
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

// DCI-P3 is the one set of primaries here with a choice of white point: dci when none is given,
// d65 when asked for. The other primaries end up with d65 even if the text says dci or null.
TEST(ColorConfig, WhitePointFollowsThePrimaries) {
  struct Case {
    const char* json;
    SMColorPrimaries primaries;
    SMWhitePoint whitePoint;
  };
  // The primaries are spelled in several ways on purpose: "DCIP3" and "Rec2020" must be read like
  // "dci-p3" and "bt2020".
  const std::vector<Case> cases{
      {R"({"primaries":"dci-p3","transferFunction":"gamma26","signalRange":"full","matrixCoefficients":"bt709"})",
       SMColorPrimaries::dciP3, SMWhitePoint::dci},
      {R"({"primaries":"DCIP3","transferFunction":"gamma26","signalRange":"full","matrixCoefficients":"bt709",
           "whitePoint":"d65"})",
       SMColorPrimaries::dciP3, SMWhitePoint::d65},
      {R"({"primaries":"bt709","transferFunction":"gamma24","signalRange":"video","matrixCoefficients":"bt709",
           "whitePoint":"dci"})",
       SMColorPrimaries::rec709, SMWhitePoint::d65},
      {R"({"primaries":"Rec2020","transferFunction":"hlg","signalRange":"video","matrixCoefficients":"bt2020ncl",
           "whitePoint":null})",
       SMColorPrimaries::rec2020, SMWhitePoint::d65},
  };
  for (const Case& c : cases) {
    const ColorConfig color = readOk(c.json);
    EXPECT_EQ(color.primaries, c.primaries) << c.json;
    EXPECT_EQ(color.whitePoint, c.whitePoint) << c.json;
  }
  // The constructor has to apply the same rule as the reader: a missing white point becomes dci
  // for DCI-P3, and a dci passed with P3 is replaced by d65.
  EXPECT_EQ(ColorConfig(SMColorPrimaries::dciP3, SMTransferFunction::gamma26, std::nullopt, SMSignalRange::full,
                        SMMatrixCoefficients::bt709)
                .whitePoint,
            SMWhitePoint::dci);
  EXPECT_EQ(ColorConfig(SMColorPrimaries::p3, SMTransferFunction::gamma22, SMWhitePoint::dci, SMSignalRange::full,
                        SMMatrixCoefficients::bt709)
                .whitePoint,
            SMWhitePoint::d65);
}

TEST(ColorConfig, ReadingFailsOnBadRequiredOrExactMembers) {
  struct Case {
    std::string json;
    Kind kind;
    const char* path;
  };
  // The white point is matched exactly, so "D65" fails although primaries may vary in case. Light
  // levels must fit 0 to 65535, which 70000 and -1 do not, and a number sent as a string is a type
  // mismatch. For a nested block the path includes the parent, as in signalColor.transfer.
  const std::vector<Case> cases{
      {block(R"("whitePoint":"D65")"), Kind::dataCorrupted, "whitePoint"},
      {block(R"("maxContentLightLevel":70000)"), Kind::dataCorrupted, "maxContentLightLevel"},
      {block(R"("maxFrameAverageLightLevel":-1)"), Kind::dataCorrupted, "maxFrameAverageLightLevel"},
      {block(R"("maxContentLightLevel":"1000")"), Kind::typeMismatch, "maxContentLightLevel"},
      {block(R"("signalColor":{"primaries":"bt2020"})"), Kind::keyNotFound, "signalColor.transfer"},
      {R"({"primaries":"bt2020","transferFunction":"pq","signalRange":"video"})", Kind::keyNotFound,
       "matrixCoefficients"},
      {R"({"primaries":"xyz","transferFunction":"pq","signalRange":"video","matrixCoefficients":"bt709"})",
       Kind::dataCorrupted, "primaries"},
  };
  for (const Case& c : cases) {
    auto color = read(c.json);
    // The error is read next and exists only if the read failed, so the test must stop here
    // otherwise.
    ASSERT_FALSE(color) << c.json;
    EXPECT_EQ(color.error().kind, c.kind) << c.json;
    EXPECT_EQ(color.error().path, c.path) << c.json;
  }
}

// The two luminances are kept or dropped as a pair. They stay when both are present and finite,
// the minimum is not negative, the maximum does not exceed the limit, and the maximum is still
// larger after rounding to steps of 0.0001.
TEST(ColorConfig, LuminanceRule) {
  struct Case {
    std::optional<double> max;
    std::optional<double> min;
    bool kept;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rounding decides the close pairs: 0.00014 is 1.4 steps and 0.00006 is 0.6, so both become 1
  // and the range is empty. The limit itself is allowed; 500000 would be 5,000,000,000 steps, more
  // than 32 bits hold.
  const std::vector<Case> cases{
      {1000.0, 0.0001, true},
      {1000.0, 0.0, true},
      {kMaxMasteringLuminance, 0.005, true},
      {1000.0, 1000.0, false},
      {0.00004, 0.00001, false},  // both round to code 0
      {0.00014, 0.00006, false},  // both round to code 1
      {500000.0, 0.005, false},
      {1000.0, -0.1, false},
      {std::nullopt, 0.1, false},
      {1000.0, std::nullopt, false},
      {nan, 0.1, false},
      {1000.0, nan, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const ColorConfig color(SMColorPrimaries::rec2020, SMTransferFunction::pq, std::nullopt, SMSignalRange::video,
                            SMMatrixCoefficients::bt2020ncl, std::nullopt, std::nullopt, c.max, c.min);
    // In the label -1 stands for an absent value; no case uses -1 as a luminance.
    const std::string label = std::to_string(c.max.value_or(-1)) + "/" + std::to_string(c.min.value_or(-1));
    if (c.kept) {
      EXPECT_EQ(color.maxMasteringLuminance, c.max) << label;
      EXPECT_EQ(color.minMasteringLuminance, c.min) << label;
    } else {
      // Both are checked, since one valid value must not survive alone: with 1000 and no minimum,
      // the 1000 has to go as well.
      EXPECT_FALSE(color.maxMasteringLuminance) << label;
      EXPECT_FALSE(color.minMasteringLuminance) << label;
    }
  }
}

TEST(ColorConfig, BadMasteringMembersAreDroppedWhileTheBlockSurvives) {
  // The first three cases spoil the maximum luminance by type or absence, which must take the
  // valid minimum with it. The other four spoil the primaries: three numbers for a point, a
  // coordinate of 1.2, no white, and an array in place of the object.
  const std::vector<std::string> cases{
      block(R"("maxMasteringLuminance":"1000","minMasteringLuminance":0.005,"maxContentLightLevel":900)"),
      block(R"("maxMasteringLuminance":true,"minMasteringLuminance":0.005,"maxContentLightLevel":900)"),
      block(R"("minMasteringLuminance":0.005,"maxContentLightLevel":900)"),
      block(R"("masteringDisplayPrimaries":{"red":[0.68,0.32,0.1],"green":[0.265,0.69],"blue":[0.15,0.06],
               "white":[0.3127,0.329]},"maxContentLightLevel":900)"),
      block(R"("masteringDisplayPrimaries":{"red":[0.68,0.32],"green":[0.265,0.69],"blue":[0.15,0.06],
               "white":[1.2,0.3]},"maxContentLightLevel":900)"),
      block(R"("masteringDisplayPrimaries":{"red":[0.68,0.32],"green":[0.265,0.69],"blue":[0.15,0.06]},
               "maxContentLightLevel":900)"),
      block(R"("masteringDisplayPrimaries":[1,2],"maxContentLightLevel":900)"),
  };
  for (const std::string& text : cases) {
    const ColorConfig color = readOk(text);
    EXPECT_FALSE(color.maxMasteringLuminance) << text;
    EXPECT_FALSE(color.minMasteringLuminance) << text;
    EXPECT_FALSE(color.masteringDisplayPrimaries) << text;
    // The valid light level stands in each case to show that the drop stays limited to the
    // mastering members. A wrong type there would fail the read instead.
    EXPECT_EQ(color.maxContentLightLevel, 900) << text;
    EXPECT_EQ(color.transferFunction, SMTransferFunction::pq) << text;
  }
}

TEST(ColorConfig, ReceivedValuesAreKeptAsSent) {
  // Both ends of the light level range are sent, 0 and 65535. The signal colour uses its own
  // vocabulary, where "smpte-st-2084" means PQ, and the unknown last member must not disturb the
  // read.
  const ColorConfig color = readOk(block(R"("maxContentLightLevel":0,"maxFrameAverageLightLevel":65535,
      "maxMasteringLuminance":1000,"minMasteringLuminance":0.0001,
      "masteringDisplayPrimaries":{"red":[0.708,0.292],"green":[0.17,0.797],"blue":[0.131,0.046],
                                   "white":[0.3127,0.329]},
      "signalColor":{"primaries":"bt2020","transfer":"smpte-st-2084","matrix":"bt2020-ncl","range":"video"},
      "futureMember":{"x":1})"));
  EXPECT_EQ(color.maxContentLightLevel, 0);  // only the sender turns 0 into absent
  EXPECT_EQ(color.maxFrameAverageLightLevel, 65535);
  EXPECT_EQ(color.maxMasteringLuminance, 1000.0);
  EXPECT_EQ(color.minMasteringLuminance, 0.0001);
  ASSERT_TRUE(color.masteringDisplayPrimaries);
  EXPECT_EQ(color.masteringDisplayPrimaries->displayPrimaries, color::DisplayPrimaries::rec2020);
  EXPECT_EQ(color.masteringDisplayPrimaries->whitePoint, color::WhitePoint::d65);
  EXPECT_EQ(color.signalColor, (VideoColorContract{VTColorPrimaries::bt2020, VTTransferFunction::pq,
                                                   VTMatrixCoefficients::bt2020nc, core::SignalRange::video}));
  // Writing and reading again must give an equal block, so a member handled on just one of the two
  // sides shows up here.
  auto back = ColorConfig::fromJson(color.toJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, color);
}

TEST(ColorConfig, WritesWhitePointAlwaysAndOptionalsOnlyWhenPresent) {
  // This preset has no optional members, and comparing the whole object shows that absent ones are
  // left out and not written as null. The white point is written even though a reader could derive
  // it.
  const Json json = ColorConfig::rec709().toJson();
  EXPECT_EQ(json, parse(R"({"primaries":"bt709","transferFunction":"gamma24","whitePoint":"d65",
                             "signalRange":"video","matrixCoefficients":"bt709"})"));
}

// The second argument, "m", is the path of the object inside its parent, and it must lead the path
// of each error.
TEST(MasteringDisplayPrimaries, ReadingErrors) {
  struct Case {
    const char* json;
    Kind kind;
    const char* path;
    const char* message;
  };
  // A point of the wrong length is reported at the point, a wrong type inside it at the element,
  // as in m.red[1]. The out-of-range case expects m.red although the value outside 0 to 1 stands
  // in white.
  const std::vector<Case> cases{
      {R"({"red":[0.7],"green":[0.2,0.7],"blue":[0.1,0.05],"white":[0.31,0.33]})", Kind::dataCorrupted, "m.red",
       "Expected [x, y]"},
      {R"({"red":[0.7,0.3],"green":[0.2,0.7],"blue":[0.1,0.05,0],"white":[0.31,0.33]})", Kind::dataCorrupted, "m.blue",
       "Expected [x, y]"},
      {R"({"red":[0.7,0.3],"green":[0.2,0.7],"blue":[0.1,0.05],"white":[0.31,-0.33]})", Kind::dataCorrupted, "m.red",
       "Chromaticity outside 0...1"},
      {R"({"red":[0.7,0.3],"green":[0.2,0.7],"blue":[0.1,0.05]})", Kind::keyNotFound, "m.white", nullptr},
      {R"({"red":[0.7,"0.3"],"green":[0.2,0.7],"blue":[0.1,0.05],"white":[0.31,0.33]})", Kind::typeMismatch, "m.red[1]",
       nullptr},
  };
  for (const Case& c : cases) {
    auto primaries = MasteringDisplayPrimaries::fromJson(parse(c.json), "m");
    ASSERT_FALSE(primaries) << c.json;
    EXPECT_EQ(primaries.error().kind, c.kind) << c.json;
    EXPECT_EQ(primaries.error().path, c.path) << c.json;
    // Cases without a message check only the kind and the path.
    if (c.message != nullptr) {
      EXPECT_EQ(primaries.error().message, c.message) << c.json;
    }
  }
  // The ends of the range, 0 and 1, are valid coordinates, while infinity is not. The arrow is
  // used without a check, so make() has to succeed here.
  EXPECT_EQ(MasteringDisplayPrimaries::make(color::DisplayPrimaries::rec709, {1.0, 0.0})->whitePoint.x, 1.0);
  EXPECT_FALSE(
      MasteringDisplayPrimaries::make(color::DisplayPrimaries::rec709, {std::numeric_limits<double>::infinity(), 0.3}));
}

TEST(ColorConfig, Presets) {
  struct Case {
    // A reference, so the table looks at the preset object itself and not at a copy.
    const ColorConfig& preset;
    ColorConfig expected;
  };
  const std::vector<Case> cases{
      {ColorConfig::rec709(), ColorConfig(SMColorPrimaries::rec709, SMTransferFunction::gamma24, SMWhitePoint::d65,
                                          SMSignalRange::video, SMMatrixCoefficients::bt709)},
      {ColorConfig::hdr10(),
       ColorConfig(SMColorPrimaries::rec2020, SMTransferFunction::pq, SMWhitePoint::d65, SMSignalRange::video,
                   SMMatrixCoefficients::bt2020ncl, 1000, 400, 1000.0, 0.0001)},
      {ColorConfig::hlg(), ColorConfig(SMColorPrimaries::rec2020, SMTransferFunction::hlg, SMWhitePoint::d65,
                                       SMSignalRange::video, SMMatrixCoefficients::bt2020ncl)},
      {ColorConfig::dciP3(), ColorConfig(SMColorPrimaries::dciP3, SMTransferFunction::gamma26, SMWhitePoint::dci,
                                         SMSignalRange::full, SMMatrixCoefficients::bt709)},
  };
  for (const Case& c : cases) {
    // The expected values go through the same constructor, which drops an unusable luminance pair.
    // If it dropped this pair on both sides the comparison would still hold, so the HDR10 numbers
    // are checked again below by themselves.
    EXPECT_EQ(c.preset, c.expected);
    EXPECT_FALSE(c.preset.signalColor);
    EXPECT_FALSE(c.preset.masteringDisplayPrimaries);
  }
  EXPECT_EQ(ColorConfig::hdr10().maxMasteringLuminance, 1000.0);
  EXPECT_EQ(ColorConfig::hdr10().minMasteringLuminance, 0.0001);
  // Repeated calls must return the same object, not a new one each time.
  EXPECT_EQ(&ColorConfig::hdr10(), &ColorConfig::hdr10());
}

// The contract has more values than the block, so some of them merge. SMPTE C and EBU 3213
// primaries become rec709, the BT.601 matrix becomes bt709, and the BT.709 and gamma 2.4 transfers
// both become gamma24, while sRGB becomes gamma22. The white point again follows the primaries.
TEST(ColorConfigFromContract, MapsTheContractVocabulary) {
  struct Case {
    VideoColorContract contract;
    SMColorPrimaries primaries;
    SMTransferFunction transfer;
    SMWhitePoint whitePoint;
    SMSignalRange range;
    SMMatrixCoefficients matrix;
  };
  using P = VTColorPrimaries;
  using T = VTTransferFunction;
  using M = VTMatrixCoefficients;
  using R = core::SignalRange;
  const std::vector<Case> cases{
      {{P::bt709, T::bt709, M::bt601, R::video},
       SMColorPrimaries::rec709,
       SMTransferFunction::gamma24,
       SMWhitePoint::d65,
       SMSignalRange::video,
       SMMatrixCoefficients::bt709},
      {{P::bt2020, T::pq, M::bt2020nc, R::video},
       SMColorPrimaries::rec2020,
       SMTransferFunction::pq,
       SMWhitePoint::d65,
       SMSignalRange::video,
       SMMatrixCoefficients::bt2020ncl},
      {{P::displayP3, T::srgb, M::bt709, R::full},
       SMColorPrimaries::p3,
       SMTransferFunction::gamma22,
       SMWhitePoint::d65,
       SMSignalRange::full,
       SMMatrixCoefficients::bt709},
      {{P::dciP3, T::gamma26, M::bt709, R::full},
       SMColorPrimaries::dciP3,
       SMTransferFunction::gamma26,
       SMWhitePoint::dci,
       SMSignalRange::full,
       SMMatrixCoefficients::bt709},
      {{P::smpteC, T::gamma24, M::bt601, R::video},
       SMColorPrimaries::rec709,
       SMTransferFunction::gamma24,
       SMWhitePoint::d65,
       SMSignalRange::video,
       SMMatrixCoefficients::bt709},
      {{P::ebu3213, T::hlg, M::bt2020nc, R::video},
       SMColorPrimaries::rec709,
       SMTransferFunction::hlg,
       SMWhitePoint::d65,
       SMSignalRange::video,
       SMMatrixCoefficients::bt2020ncl},
  };
  for (const Case& c : cases) {
    const ColorConfig color = ColorConfig::fromContract(c.contract, std::nullopt, std::nullopt);
    EXPECT_EQ(color.primaries, c.primaries);
    EXPECT_EQ(color.transferFunction, c.transfer);
    EXPECT_EQ(color.whitePoint, c.whitePoint);
    EXPECT_EQ(color.signalRange, c.range);
    EXPECT_EQ(color.matrixCoefficients, c.matrix);
    // Because the mapping loses detail, the block must also carry the contract unchanged.
    EXPECT_EQ(color.signalColor, c.contract);
    // Neither source of metadata was given, so even the PQ and HLG contracts must not get invented
    // HDR values.
    EXPECT_FALSE(color.maxContentLightLevel);
    EXPECT_FALSE(color.maxMasteringLuminance);
  }
}

// An HDR contract shared by the tests below, so that the metadata passed along with it is the one
// thing that varies.
const VideoColorContract kPQ{VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc,
                             core::SignalRange::video};

TEST(ColorConfigFromContract, EncoderMetadataConvertedToTheBlockUnits) {
  core::EncoderHDRMetadata metadata = core::EncoderHDRMetadata::defaultBT2020();
  metadata.maxContentLightLevel = 0;
  metadata.maxFrameAverageLightLevel = 400;
  metadata.maxMasteringLuminance = 1000;
  // 50 steps of 0.0001 are the 0.005 cd/m² expected below.
  metadata.minMasteringLuminance = 50;
  const ColorConfig color = ColorConfig::fromContract(kPQ, metadata, std::nullopt);
  // Zero means unknown on the encoder's side, so it becomes an absent member. The reader, in
  // contrast, keeps a 0 it receives.
  EXPECT_EQ(color.maxContentLightLevel, std::nullopt);
  EXPECT_EQ(color.maxFrameAverageLightLevel, 400);
  EXPECT_EQ(color.maxMasteringLuminance, 1000.0);
  EXPECT_EQ(color.minMasteringLuminance, 0.005);
  ASSERT_TRUE(color.masteringDisplayPrimaries);
  const color::DisplayPrimaries& p = color.masteringDisplayPrimaries->displayPrimaries;
  // The defaults turn into fractions: 35400 / 50000 is 0.708 for red x, and 15635 / 50000 is
  // 0.3127 for white x.
  EXPECT_DOUBLE_EQ(p.redX, 35400 / 50000.0);
  EXPECT_DOUBLE_EQ(p.greenY, 39850 / 50000.0);
  EXPECT_DOUBLE_EQ(p.blueX, 6550 / 50000.0);
  EXPECT_DOUBLE_EQ(color.masteringDisplayPrimaries->whitePoint.x, 15635 / 50000.0);
}

TEST(ColorConfigFromContract, EncoderPeakSaturatesAtTheLargestCode) {
  core::EncoderHDRMetadata metadata = core::EncoderHDRMetadata::defaultBT2020();
  // The constructor would drop a peak of 500000 together with the minimum. On the way from the
  // encoder it has to be limited to the largest value first, so the pair survives.
  metadata.maxMasteringLuminance = 500000;
  const ColorConfig color = ColorConfig::fromContract(kPQ, metadata, std::nullopt);
  EXPECT_EQ(color.maxMasteringLuminance, kMaxMasteringLuminance);
  EXPECT_EQ(color.minMasteringLuminance, 0.005);
}

TEST(ColorConfigFromContract, InvalidEncoderPrimariesAreLeftOut) {
  core::EncoderHDRMetadata collinear = core::EncoderHDRMetadata::defaultBT2020();
  // With x = 10000 / 50000 = 0.2 for all three, the primaries lie on one vertical line and enclose
  // no area, so they describe no gamut although each coordinate is in range.
  collinear.redPrimaryX = collinear.greenPrimaryX = collinear.bluePrimaryX = 10000;
  core::EncoderHDRMetadata outOfRange = core::EncoderHDRMetadata::defaultBT2020();
  outOfRange.whitePointX = 60000;  // 1.2
  // The third entry is metadata with nothing filled in, which must not yield primaries either.
  for (const core::EncoderHDRMetadata& metadata : {collinear, outOfRange, core::EncoderHDRMetadata{}}) {
    const ColorConfig color = ColorConfig::fromContract(kPQ, metadata, std::nullopt);
    EXPECT_FALSE(color.masteringDisplayPrimaries);
  }
}

TEST(ColorConfigFromContract, CapturedMetadataWhenTheEncoderHasNone) {
  color::HDRInfo captured;
  captured.isHDR = true;
  captured.transferFunction = color::TransferFunction::pq;
  // Captured metadata counts both luminances in steps of 0.0001, unlike the encoder's peak:
  // 40,000,000 steps are 4000 cd/m² and 100 steps are 0.01.
  captured.masteringDisplayColorVolume =
      color::MasteringDisplayInfo{color::DisplayPrimaries::displayP3, color::WhitePoint::d65, 40'000'000, 100};
  captured.contentLightLevel = color::ContentLightLevelInfo{1200, 0};
  const ColorConfig color = ColorConfig::fromContract(kPQ, std::nullopt, captured);
  EXPECT_EQ(color.maxMasteringLuminance, 4000.0);
  EXPECT_EQ(color.minMasteringLuminance, 0.01);
  EXPECT_EQ(color.maxContentLightLevel, 1200);
  // The captured average light level was 0, which is treated as absent here too.
  EXPECT_EQ(color.maxFrameAverageLightLevel, std::nullopt);
  ASSERT_TRUE(color.masteringDisplayPrimaries);
  EXPECT_EQ(color.masteringDisplayPrimaries->displayPrimaries, color::DisplayPrimaries::displayP3);

  // The encoder's own metadata wins over what was captured.
  const ColorConfig encoderFirst = ColorConfig::fromContract(kPQ, core::EncoderHDRMetadata::defaultBT2020(), captured);
  // The captured peak is 4000 and its light level 1200, so the two values of 1000 can only come
  // from the encoder's defaults.
  EXPECT_EQ(encoderFirst.maxMasteringLuminance, 1000.0);
  EXPECT_EQ(encoderFirst.maxContentLightLevel, 1000);
}

// The contract differs from kPQ in its transfer function alone. Gamma 2.4 makes it SDR despite the
// BT.2020 primaries, and both metadata sources must then be ignored.
TEST(ColorConfigFromContract, SdrContractsCarryNoHdrMetadata) {
  color::HDRInfo captured;
  captured.contentLightLevel = color::ContentLightLevelInfo{1000, 400};
  const VideoColorContract sdr{VTColorPrimaries::bt2020, VTTransferFunction::gamma24, VTMatrixCoefficients::bt2020nc,
                               core::SignalRange::video};
  const ColorConfig color = ColorConfig::fromContract(sdr, core::EncoderHDRMetadata::defaultBT2020(), captured);
  EXPECT_FALSE(color.maxContentLightLevel);
  EXPECT_FALSE(color.maxFrameAverageLightLevel);
  EXPECT_FALSE(color.maxMasteringLuminance);
  EXPECT_FALSE(color.masteringDisplayPrimaries);
}

TEST(ColorConfig, DroppedMembersAreLoggedAtMostOncePerProcess) {
  // The capture has to exist before the reads below, or it would miss the messages they cause.
  const test_support::LogCapture capture(platform::logger(kStreamDescriptionLoggerName));
  // The first two reads drop the luminance pair, one for a missing maximum and one for a minimum
  // above it; the third drops the primaries. Three rounds would give repeated messages if the
  // limit did not work.
  for (int i = 0; i < 3; ++i) {
    readOk(block(R"("minMasteringLuminance":0.005)"));
    readOk(block(R"("maxMasteringLuminance":1000,"minMasteringLuminance":2000)"));
    readOk(block(R"("masteringDisplayPrimaries":{"red":[2,0]})"));
  }
  const std::vector<std::string>& messages = capture.messages();

  // Whichever test reached them first logged them; none is ever logged twice.
  EXPECT_LE(std::count(messages.begin(), messages.end(), kOmittedLuminanceMessage), 1);
  EXPECT_LE(std::count(messages.begin(), messages.end(), kOmittedPrimariesMessage), 1);
  // firstTimeFor() must already have seen both messages, which shows that the drops above or in an
  // earlier test claimed them. Asking before the reads would claim the messages here and make the
  // check worthless.
  EXPECT_FALSE(platform::firstTimeFor(kOmittedLuminanceMessage));
  EXPECT_FALSE(platform::firstTimeFor(kOmittedPrimariesMessage));
}

}  // namespace
}  // namespace qel::transport
