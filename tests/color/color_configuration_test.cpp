/*
 * Checks how a colour configuration is built, changed, compared and written as JSON. The rule
 * behind many of these tests is that a signal contract, when present, decides the other fields:
 * they are derived from it in the constructor, after decoding and again after a change of range.
 * Without a contract the fields are kept as given. The remaining tests cover the presets, the
 * conversion to and from ColorMetadata, which has no contract, and the 32-bit luminance code.
 * Expected JSON is compared as parsed documents, so key order and spacing in the literals do not
 * matter.
 */
#include "color/color_configuration.hpp"
#include "platform/data/json_object_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel::color {
namespace {

using core::SignalRange;
using core::VideoColorContract;
using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;
using platform::Json;
using platform::JsonError;

// Returns an empty Json after a failed parse so that the caller can go on. The failure is already
// recorded, and ASSERT cannot be used in a function that returns a value.
Json parsed(std::string_view text) {
  auto json = platform::parseJson(text);
  EXPECT_TRUE(json) << text;
  return json ? *json : Json();
}

// The defaults are BT.709 and video range, so a case spells out only what sets it apart.
VideoColorContract contract(VTColorPrimaries primaries, VTTransferFunction transfer,
                            VTMatrixCoefficients matrix = VTMatrixCoefficients::bt709,
                            SignalRange range = SignalRange::video) {
  return {primaries, transfer, matrix, range};
}

TEST(ColorConfigurationEnums, WireTextsAndCaseOrder) {
  // Comparing with a whole array pins the order of the cases as well as their set, so adding or
  // moving one fails here.
  EXPECT_EQ(platform::allWireCases<ColorPrimaries>(), (std::array{ColorPrimaries::rec709, ColorPrimaries::rec2020,
                                                                  ColorPrimaries::displayP3, ColorPrimaries::dciP3}));
  EXPECT_EQ(platform::toWire(ColorPrimaries::displayP3), "display-p3");
  EXPECT_EQ(platform::toWire(TransferFunction::gamma24), "gamma-2.4");
  EXPECT_EQ(platform::toWire(TransferFunction::gamma26), "gamma-2.6");
  EXPECT_EQ(platform::toWire(TransferFunction::pq), "smpte-st-2084");
  EXPECT_EQ(platform::toWire(TransferFunction::hlg), "arib-std-b67");
  EXPECT_EQ(platform::toWire(MatrixCoefficients::bt2020nc), "bt2020-ncl");
  EXPECT_EQ(platform::toWire(MatrixCoefficients::bt2020c), "bt2020-cl");
  // The contract vocabulary's texts are not this vocabulary's.
  EXPECT_FALSE(platform::fromWire<TransferFunction>("bt709"));
  EXPECT_FALSE(platform::fromWire<ColorPrimaries>("smpte-c"));
  EXPECT_FALSE(platform::fromWire<MatrixCoefficients>("BT709"));
}

TEST(ColorConfigurationDefault, EncodesToExactlyTheFiveKeysAndRoundTrips) {
  const ColorConfiguration configuration = ColorConfiguration::defaultConfiguration();
  EXPECT_FALSE(configuration.isHDR());
  EXPECT_FALSE(configuration.isWideGamut());
  // The whole object is compared, so an absent contract or absent metadata must leave its key out;
  // writing it as null would fail.
  EXPECT_EQ(configuration.toJson(),
            parsed(R"({"primaries":"bt709","transfer":"gamma-2.4","matrix":"bt709","range":"video",)"
                   R"("whitePoint":{"x":0.3127,"y":0.329}})"));
  auto decoded = ColorConfiguration::fromJson(configuration.toJson());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, configuration);
  EXPECT_EQ(ColorConfiguration(), configuration);
}

TEST(ColorConfigurationContract, DerivesEveryFieldFromTheContract) {
  // The same metadata is supplied in each case, so whether it survives depends on the contract's
  // transfer alone: PQ and HLG keep it, the others drop it.
  const HDRMetadata metadata = HDRMetadata::hdr10Peak4000;
  const WhitePoint odd{0.3, 0.3};
  struct Case {
    VideoColorContract contract;
    ColorPrimaries primaries;
    TransferFunction transfer;
    MatrixCoefficients matrix;
    WhitePoint white;
    bool keepsMetadata;
  };
  // The mapping loses detail on purpose of these rows: SMPTE-C and EBU 3213 primaries both become
  // rec709, and a bt709 transfer becomes gamma24. The matrix carries over unchanged. Only the
  // DCI-P3 primaries bring their own white point; Display P3 stays at D65.
  const std::vector<Case> cases{
      {contract(VTColorPrimaries::smpteC, VTTransferFunction::bt709), ColorPrimaries::rec709, TransferFunction::gamma24,
       MatrixCoefficients::bt709, WhitePoint::d65, false},
      {contract(VTColorPrimaries::ebu3213, VTTransferFunction::gamma24, VTMatrixCoefficients::bt601),
       ColorPrimaries::rec709, TransferFunction::gamma24, MatrixCoefficients::bt601, WhitePoint::d65, false},
      {contract(VTColorPrimaries::dciP3, VTTransferFunction::gamma26), ColorPrimaries::dciP3, TransferFunction::gamma26,
       MatrixCoefficients::bt709, kDCIWhitePoint, false},
      {contract(VTColorPrimaries::displayP3, VTTransferFunction::srgb), ColorPrimaries::displayP3,
       TransferFunction::srgb, MatrixCoefficients::bt709, WhitePoint::d65, false},
      {contract(VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc),
       ColorPrimaries::rec2020, TransferFunction::pq, MatrixCoefficients::bt2020nc, WhitePoint::d65, true},
      {contract(VTColorPrimaries::bt2020, VTTransferFunction::hlg, VTMatrixCoefficients::bt2020nc),
       ColorPrimaries::rec2020, TransferFunction::hlg, MatrixCoefficients::bt2020nc, WhitePoint::d65, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::toWire(c.contract.primaries));
    SCOPED_TRACE(platform::toWire(c.contract.transfer));
    // The supplied fields are the opposite of what the contract says, so
    // anything that leaks through shows.
    const ColorConfiguration configuration(ColorPrimaries::rec2020, TransferFunction::hlg, MatrixCoefficients::bt2020c,
                                           SignalRange::full, metadata, odd, c.contract);
    EXPECT_EQ(configuration.primaries, c.primaries);
    EXPECT_EQ(configuration.transfer, c.transfer);
    EXPECT_EQ(configuration.matrix, c.matrix);
    // Full range was supplied, yet the contract's video range must win.
    EXPECT_EQ(configuration.range, SignalRange::video);
    EXPECT_EQ(configuration.whitePoint, c.white);
    EXPECT_EQ(configuration.hdrMetadata.has_value(), c.keepsMetadata);
    // The contract itself is kept unmapped, so an smpteC signal is still known exactly although
    // primaries says rec709.
    EXPECT_EQ(configuration.signalColor, c.contract);
    // The shorter constructor must end in the same state, which shows that the supplied fields had
    // no effect at all.
    EXPECT_EQ(ColorConfiguration(c.contract, metadata), configuration);
  }
}

TEST(ColorConfigurationContract, WithoutAContractTheFieldsAreStoredUnchanged) {
  // A deliberately mixed set: DCI-P3 primaries with a BT.2020 matrix and a white point that
  // belongs to neither. Nothing is corrected or refused when no contract is given.
  const ColorConfiguration configuration(ColorPrimaries::dciP3, TransferFunction::pq, MatrixCoefficients::bt2020c,
                                         SignalRange::full, HDRMetadata::hdr10Default, WhitePoint{0.3, 0.3});
  EXPECT_EQ(configuration.primaries, ColorPrimaries::dciP3);
  EXPECT_EQ(configuration.matrix, MatrixCoefficients::bt2020c);
  EXPECT_EQ(configuration.whitePoint, (WhitePoint{0.3, 0.3}));
  EXPECT_EQ(configuration.hdrMetadata, HDRMetadata::hdr10Default);
  EXPECT_FALSE(configuration.signalColor);
  EXPECT_TRUE(configuration.isHDR());
  EXPECT_TRUE(configuration.isWideGamut());
}

TEST(ColorConfigurationPresets, GiveTheirTableRows) {
  const ColorConfiguration pq(core::ColorPreset::hdrPQ);
  EXPECT_EQ(pq.primaries, ColorPrimaries::rec2020);
  EXPECT_EQ(pq.transfer, TransferFunction::pq);
  EXPECT_EQ(pq.matrix, MatrixCoefficients::bt2020nc);
  EXPECT_EQ(pq.range, SignalRange::video);
  // Stops the test here if the metadata is missing, since the lines below dereference it.
  ASSERT_TRUE(pq.hdrMetadata);
  EXPECT_EQ(pq.hdrMetadata->maxContentLightLevel, 1000);
  EXPECT_EQ(pq.hdrMetadata->maxFrameAverageLightLevel, 400);
  // The two luminance limits use different units. The maximum is in whole cd/m², while the minimum
  // counts 0.0001 cd/m², so 50 means 0.005.
  EXPECT_EQ(pq.hdrMetadata->maxDisplayMasteringLuminance, 1000u);
  EXPECT_EQ(pq.hdrMetadata->minDisplayMasteringLuminance, 50u);
  EXPECT_EQ(pq.hdrMetadata->displayPrimaries, DisplayPrimaries::rec2020);
  EXPECT_EQ(pq.hdrMetadata->masteringWhitePoint, WhitePoint::d65);

  // The custom preset has no values of its own and starts from the default configuration, the same
  // result as sdrRec709.
  EXPECT_EQ(ColorConfiguration(core::ColorPreset::custom), ColorConfiguration::defaultConfiguration());
  EXPECT_EQ(ColorConfiguration(core::ColorPreset::sdrRec709), ColorConfiguration::defaultConfiguration());
  // The two P3 presets use full range, while the Rec. 709, PQ and HLG ones use video range.
  EXPECT_EQ(ColorConfiguration(core::ColorPreset::sdrDisplayP3),
            ColorConfiguration(ColorPrimaries::displayP3, TransferFunction::srgb, MatrixCoefficients::bt709,
                               SignalRange::full));
  EXPECT_EQ(ColorConfiguration(core::ColorPreset::hdrHLG),
            ColorConfiguration(ColorPrimaries::rec2020, TransferFunction::hlg, MatrixCoefficients::bt2020nc,
                               SignalRange::video));
  const ColorConfiguration dci(core::ColorPreset::dciP3);
  EXPECT_EQ(dci, ColorConfiguration(ColorPrimaries::dciP3, TransferFunction::gamma26, MatrixCoefficients::bt709,
                                    SignalRange::full));
  EXPECT_EQ(dci.whitePoint, WhitePoint::d65);  // presets carry D65, the DCI white comes only from a contract
}

TEST(ColorConfigurationWithRange, ChangesTheContractTooAndDerivesAgain) {
  // Without a contract, withRange returns a copy in which only the range differs.
  const ColorConfiguration plain(ColorPrimaries::rec2020, TransferFunction::pq, MatrixCoefficients::bt2020nc,
                                 SignalRange::video, HDRMetadata::hdr10Default);
  const ColorConfiguration plainFull = plain.withRange(SignalRange::full);
  EXPECT_EQ(plainFull.range, SignalRange::full);
  // Editing one field of a copy and comparing the whole shows that no other field moved.
  ColorConfiguration expected = plain;
  expected.range = SignalRange::full;
  EXPECT_EQ(plainFull, expected);

  // An unusual pair, chosen because it makes the derivation visible twice: DCI-P3 brings the DCI
  // white point, and PQ lets the metadata stay.
  const ColorConfiguration contracted(contract(VTColorPrimaries::dciP3, VTTransferFunction::pq),
                                      HDRMetadata::hdr10Default);
  const ColorConfiguration full = contracted.withRange(SignalRange::full);
  EXPECT_EQ(full.range, SignalRange::full);
  ASSERT_TRUE(full.signalColor);
  // The range inside the contract has to change as well. If it stayed at video, deriving the
  // fields again would undo the change.
  EXPECT_EQ(full.signalColor->range, SignalRange::full);
  EXPECT_EQ(full.whitePoint, kDCIWhitePoint);
  EXPECT_EQ(full.hdrMetadata, HDRMetadata::hdr10Default);
}

TEST(ColorConfigurationJson, AContractOverridesTheDecodedFields) {
  // The outer fields describe a full-range BT.2020 PQ picture with metadata, while the contract
  // describes BT.709 video. Each outer field differs from what the contract gives, so a value that
  // was not overridden would show. The metadata goes too, because the contract's transfer is not
  // HDR.
  const auto decoded = ColorConfiguration::fromJson(
      parsed(R"({"primaries":"bt2020","transfer":"smpte-st-2084","matrix":"bt2020-ncl","range":"full",)"
             R"("whitePoint":{"x":0.3,"y":0.3},)"
             R"("hdrMetadata":{"maxContentLightLevel":1000,"maxFrameAverageLightLevel":400,)"
             R"("maxDisplayMasteringLuminance":1000,"minDisplayMasteringLuminance":50},)"
             R"("signalColor":{"primaries":"bt709","transfer":"bt709","matrix":"bt709","range":"video"}})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->primaries, ColorPrimaries::rec709);
  EXPECT_EQ(decoded->transfer, TransferFunction::gamma24);
  EXPECT_EQ(decoded->matrix, MatrixCoefficients::bt709);
  EXPECT_EQ(decoded->range, SignalRange::video);
  EXPECT_EQ(decoded->whitePoint, WhitePoint::d65);
  EXPECT_FALSE(decoded->hdrMetadata);
  EXPECT_EQ(decoded->signalColor, contract(VTColorPrimaries::bt709, VTTransferFunction::bt709));

  // Written back, the contract comes out as well.
  EXPECT_EQ(decoded->toJson()["signalColor"],
            parsed(R"({"primaries":"bt709","transfer":"bt709","matrix":"bt709","range":"video"})"));
}

TEST(ColorConfigurationJson, HDRMetadataRoundTripsWithItsOptionalMembers) {
  HDRMetadata metadata = HDRMetadata::hdr10Default;
  const ColorConfiguration configuration(ColorPrimaries::rec2020, TransferFunction::pq, MatrixCoefficients::bt2020nc,
                                         SignalRange::video, metadata);
  const Json json = configuration.toJson();
  EXPECT_EQ(json["hdrMetadata"],
            parsed(R"({"maxContentLightLevel":1000,"maxFrameAverageLightLevel":400,)"
                   R"("maxDisplayMasteringLuminance":1000,"minDisplayMasteringLuminance":50,)"
                   R"("displayPrimaries":{"redX":0.708,"redY":0.292,"greenX":0.17,"greenY":0.797,)"
                   R"("blueX":0.131,"blueY":0.046},"masteringWhitePoint":{"x":0.3127,"y":0.329}})"));
  auto decoded = ColorConfiguration::fromJson(json);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, configuration);

  // Null optionals read as absent; absent optionals are not written.
  metadata.displayPrimaries.reset();
  metadata.masteringWhitePoint.reset();
  // An absent optional leaves no key behind, which is different from writing null. Reading accepts
  // both forms.
  EXPECT_FALSE(metadata.toJson().contains("displayPrimaries"));
  auto nulls = HDRMetadata::fromJson(
      parsed(R"({"maxContentLightLevel":1,"maxFrameAverageLightLevel":2,"maxDisplayMasteringLuminance":3,)"
             R"("minDisplayMasteringLuminance":4,"displayPrimaries":null,"masteringWhitePoint":null,"extra":true})"));
  ASSERT_TRUE(nulls);
  // Four different numbers are used so that two swapped fields would be noticed. The unknown key
  // "extra" is ignored, and the last member, the exact code, stays empty because the document has
  // nothing for it.
  EXPECT_EQ(*nulls, (HDRMetadata{1, 2, 3, 4, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ColorConfigurationJson, TheExactCodeIsNotEncodedSoItDoesNotSurviveARoundTrip) {
  HDRMetadata metadata = HDRMetadata::hdr10Default;
  // This code stands for 1234.5678 cd/m², a precision that the whole-number maximum luminance
  // cannot hold.
  metadata.exactMaxLuminanceCode = 12345678;
  const ColorConfiguration configuration(ColorPrimaries::rec2020, TransferFunction::pq, MatrixCoefficients::bt2020nc,
                                         SignalRange::video, metadata);
  EXPECT_FALSE(configuration.toJson()["hdrMetadata"].contains("exactMaxLuminanceCode"));
  auto decoded = ColorConfiguration::fromJson(configuration.toJson());
  ASSERT_TRUE(decoded);
  // Equality includes the exact code, so a configuration that carries one differs from its own
  // decoded copy. Code that detects changes by comparing with a stored version has to allow for
  // this.
  EXPECT_NE(*decoded, configuration);
  EXPECT_FALSE(decoded->hdrMetadata->exactMaxLuminanceCode);
}

// The error kind tells what went wrong: a missing key is keyNotFound, a null is valueNotFound,
// another JSON type is typeMismatch, and a value of the right type that is unknown or out of range
// is dataCorrupted.
TEST(ColorConfigurationJson, RefusesInvalidDocumentsWithTheDecoderError) {
  const std::string valid =
      R"({"primaries":"bt709","transfer":"gamma-2.4","matrix":"bt709","range":"video","whitePoint":{"x":0.3127,"y":0.329}})";
  // The control case: the invalid documents are mostly small changes to this one, so it must
  // decode or their refusals would prove nothing.
  ASSERT_TRUE(ColorConfiguration::fromJson(parsed(valid)));
  struct Case {
    const char* label;
    std::string text;
    JsonError::Kind kind;
  };
  // Some rows test limits. 65536 is one more than a 16-bit level can hold, and −1 does not fit an
  // unsigned luminance. A contract does not excuse a missing white point, even though the stored
  // one would be replaced. The bad contract also lacks three keys, yet the unknown primaries text
  // is what gets reported.
  const std::vector<Case> cases{
      {"contract transfer text",
       R"({"primaries":"bt709","transfer":"bt709","matrix":"bt709","range":"video","whitePoint":{"x":0.3127,"y":0.329}})",
       JsonError::Kind::dataCorrupted},
      {"missing white point even with a contract",
       R"({"primaries":"bt709","transfer":"gamma-2.4","matrix":"bt709","range":"video","signalColor":{"primaries":"bt709","transfer":"bt709","matrix":"bt709","range":"video"}})",
       JsonError::Kind::keyNotFound},
      {"null range",
       R"({"primaries":"bt709","transfer":"gamma-2.4","matrix":"bt709","range":null,"whitePoint":{"x":0.3127,"y":0.329}})",
       JsonError::Kind::valueNotFound},
      {"number as primaries",
       R"({"primaries":1,"transfer":"gamma-2.4","matrix":"bt709","range":"video","whitePoint":{"x":0.3127,"y":0.329}})",
       JsonError::Kind::typeMismatch},
      {"MaxCLL beyond 16 bits",
       R"({"primaries":"bt709","transfer":"gamma-2.4","matrix":"bt709","range":"video","whitePoint":{"x":0.3127,"y":0.329},"hdrMetadata":{"maxContentLightLevel":65536,"maxFrameAverageLightLevel":0,"maxDisplayMasteringLuminance":0,"minDisplayMasteringLuminance":0}})",
       JsonError::Kind::dataCorrupted},
      {"negative peak",
       R"({"primaries":"bt709","transfer":"gamma-2.4","matrix":"bt709","range":"video","whitePoint":{"x":0.3127,"y":0.329},"hdrMetadata":{"maxContentLightLevel":0,"maxFrameAverageLightLevel":0,"maxDisplayMasteringLuminance":-1,"minDisplayMasteringLuminance":0}})",
       JsonError::Kind::dataCorrupted},
      {"bad contract",
       R"({"primaries":"bt709","transfer":"gamma-2.4","matrix":"bt709","range":"video","whitePoint":{"x":0.3127,"y":0.329},"signalColor":{"primaries":"p3"}})",
       JsonError::Kind::dataCorrupted},
      {"not an object", R"([1,2])", JsonError::Kind::typeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The texts are all well-formed JSON, so parsed() succeeds and the error comes from decoding
    // the configuration.
    auto decoded = ColorConfiguration::fromJson(parsed(c.text));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, c.kind) << decoded.error().description();
  }
}

TEST(ColorMetadataConversion, DropsAndRestoresNothingButTheContract) {
  // DCI-P3 is used because its white point is not D65. If the conversion fell back to a default
  // white point, the checks below would catch it.
  const ColorConfiguration contracted(contract(VTColorPrimaries::dciP3, VTTransferFunction::gamma26));
  const ColorMetadata metadata = ColorMetadata::fromConfiguration(contracted);
  EXPECT_EQ(metadata.whitePoint, kDCIWhitePoint);
  // The way back cannot restore the contract, but the values once derived from it, including the
  // DCI white point, are kept as ordinary fields.
  const ColorConfiguration back(metadata);
  EXPECT_FALSE(back.signalColor);
  EXPECT_EQ(back.primaries, ColorPrimaries::dciP3);
  EXPECT_EQ(back.whitePoint, kDCIWhitePoint);

  // ColorMetadata has no contract rule: an unknown "signalColor" is ignored.
  Json json = metadata.toJson();
  EXPECT_FALSE(json.contains("signalColor"));
  // A string is not a valid contract, so accepting this document shows that the key is not read at
  // all.
  json["signalColor"] = "whatever";
  auto decoded = ColorMetadata::fromJson(json);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, metadata);
}

// The code is the maximum luminance times 10000, held at 4294967295 when it would not fit in 32
// bits. 429496 gives 4294960000 and still fits; 429497 would give 4294970000, which is 2705 too
// many. Plain 32-bit arithmetic would wrap that to 2704, turning a very bright peak into a nearly
// black one.
TEST(HDRMetadataLuminanceCode, SaturatesAtThe32BitLimitUnlessExact) {
  HDRMetadata metadata;
  metadata.maxDisplayMasteringLuminance = 429496;
  EXPECT_EQ(metadata.maxLuminanceCode(), 4294960000u);
  metadata.maxDisplayMasteringLuminance = 429497;
  EXPECT_EQ(metadata.maxLuminanceCode(), 4294967295u);
  metadata.maxDisplayMasteringLuminance = 4294967295u;
  EXPECT_EQ(metadata.maxLuminanceCode(), 4294967295u);
  // The exact code takes priority over the product, even while the maximum luminance is still set
  // to a value that saturates.
  metadata.exactMaxLuminanceCode = 12345678;
  EXPECT_EQ(metadata.maxLuminanceCode(), 12345678u);
}

// Each check starts again from base, so a single difference has to be enough to make two
// configurations unequal. There is no rounding margin for coordinates.
TEST(ColorConfigurationEquality, ComparesHDRMetadataAndWhitePointExactly) {
  const ColorConfiguration base(ColorPrimaries::rec2020, TransferFunction::pq, MatrixCoefficients::bt2020nc,
                                SignalRange::video, HDRMetadata::hdr10Default);
  ColorConfiguration other = base;
  other.hdrMetadata->displayPrimaries->blueY += 1e-12;
  EXPECT_NE(base, other);
  other = base;
  // 10000000 is the same code that the default peak of 1000 already yields. The two still compare
  // unequal, because the stored members are compared and not the code they lead to.
  other.hdrMetadata->exactMaxLuminanceCode = 10000000;
  EXPECT_NE(base, other);
  other = base;
  other.whitePoint.x = 0.31270000001;
  EXPECT_NE(base, other);
  other = base;
  other.hdrMetadata.reset();
  EXPECT_NE(base, other);
}

}  // namespace
}  // namespace qel::color
