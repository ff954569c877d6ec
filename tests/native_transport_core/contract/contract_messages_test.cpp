/*
 * Pins the JSON form of the timecode and colour metadata messages, both as written and as read.
 * Messages are built with make, written to bytes and compared with exact text, then read back and
 * compared with the original. Bad input is checked by its exact error text, in most places with
 * line and column, so a change of wording or of the order of checks in the reader shows up here.
 * The small helpers turn text into bytes and back, and a result into one comparable string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/color_metadata_message.hpp"
#include "contract/timecode_message.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::native::transport_core::contract {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::string textOf(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Folds a result into one string, the full error description with its position, or "ok". A case
// that is wrongly accepted then shows up as "ok" against the expected error.
template <class T>
std::string outcome(const std::expected<T, JsonError>& result) {
  return result ? std::string("ok") : result.error().description();
}

// The text is compared byte for byte, so key order and the absence of spaces are part of what is
// fixed.
TEST(TimecodeMessageTest, MadeMessageWritesEveryKeyInOrder) {
  const auto message = TimecodeMessage::make(1, 2, 3, 4, false, 25, TimecodeSource::ltc);
  EXPECT_EQ(textOf(message.to_json_bytes()),
            R"({"type":"timecode","hours":1,"minutes":2,"seconds":3,"frames":4,"dropFrame":false,)"
            R"("frameRate":25,"source":"ltc"})");
  EXPECT_EQ(TimecodeMessage::from_json_bytes(message.to_json_bytes()), message);
}

// Keys may come in any order and the type text is kept as it stands, not compared with "timecode".
// Minutes of 60 or seconds of 75 pass as well, since the numbers only have to fit their integer
// type.
TEST(TimecodeMessageTest, ReadsAnyTypeTextAndValuesBeyondClockRanges) {
  const auto result = TimecodeMessage::from_json_bytes(
      bytesOf(R"({"source":"software","frameRate":24,"dropFrame":true,"frames":99,"seconds":75,"minutes":60,)"
              R"("hours":255,"type":"tc-v2"})"));
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(*result, (TimecodeMessage{"tc-v2", 255, 60, 75, 99, true, 24, TimecodeSource::software}));
  // Drop frame puts a semicolon before the frames, and 255 keeps its three digits.
  EXPECT_EQ(result->display_string(), "255:60:75;99");
}

// Columns count from 1 and name the last character read: in {"type":"timecode","hours":256} the
// number ends at column 30. Empty input gives column 0. The 7-element list fails only for its
// length, so a message may also be given as a list of its fields in order. Source names are
// case-sensitive, hence the refusal of "LTC".
TEST(TimecodeMessageTest, Refusals) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"type":"timecode","hours":1,"minutes":2,"seconds":3,"frames":4,"dropFrame":false,"frameRate":25})",
       "missing field `source` at line 1 column 97"},
      {R"({"type":"timecode","hours":256})", "invalid value: integer `256`, expected u8 at line 1 column 30"},
      {R"({"type":"timecode","source":"LTC"})",
       "unknown variant `LTC`, expected one of `ltc`, `vitc`, `software` at line 1 column 33"},
      {R"(["timecode",1,2,3,4,false,25])",
       "invalid length 7, expected struct TimecodeMessage with 8 elements at line 1 column 29"},
      {R"("timecode")", R"(invalid type: string "timecode", expected struct TimecodeMessage at line 1 column 10)"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  {", "EOF while parsing an object at line 1 column 3"},
      {R"({"type":"timecode",})", "trailing comma at line 1 column 20"},
      {R"({"type" "timecode"})", "expected `:` at line 1 column 9"},
      {R"({"type":"timecode" "hours":1})", "expected `,` or `}` at line 1 column 20"},
      {R"({type:1})", "key must be a string at line 1 column 2"},
      {R"({"type":tru})", "expected ident at line 1 column 12"},
      {R"({"type":nul)", "EOF while parsing a value at line 1 column 11"},
      {"{\n\"hours\": 1,\n\"minutes\": -3\n}", "invalid value: integer `-3`, expected u8 at line 3 column 13"},
  };
  for (const auto& c : cases) {
    // The input is printed with a mismatch, as the cases have no names.
    EXPECT_EQ(outcome(TimecodeMessage::from_json_bytes(bytesOf(c.text))), c.error) << c.text;
  }
}

// Two digits are a minimum and not a cut: 100 frames print as 100. The frame rate plays no part in
// the text, so even 0 is fine.
TEST(TimecodeMessageTest, DisplayStringPadsToTwoDigitsAndMarksDropFrame) {
  EXPECT_EQ(TimecodeMessage::make(1, 2, 3, 4, false, 25, TimecodeSource::ltc).display_string(), "01:02:03:04");
  EXPECT_EQ(TimecodeMessage::make(1, 2, 3, 4, true, 30, TimecodeSource::ltc).display_string(), "01:02:03;04");
  EXPECT_EQ(TimecodeMessage::make(1, 2, 3, 100, false, 25, TimecodeSource::vitc).display_string(), "01:02:03:100");
  EXPECT_EQ(TimecodeMessage::make(0, 0, 0, 0, false, 0, TimecodeSource::vitc).display_string(), "00:00:00:00");
}

// A configuration with every optional part filled in. The initialisers are positional, so the
// values must stay in the order of the fields; the primaries are x and y for red, green and blue
// in turn.
ColorConfiguration hdrConfiguration() {
  ColorConfiguration configuration;
  configuration.primaries = ColorPrimaries::rec2020;
  configuration.transfer = TransferFunction::pq;
  configuration.matrix = MatrixCoefficients::bt2020nc;
  configuration.range = SignalRange::video;
  configuration.hdrMetadata =
      HdrMetadata{1000, 400, 10'000'000, 50, DisplayPrimaries{0.708, 0.292, 0.17, 0.797, 0.131, 0.046}};
  configuration.whitePoint = WhitePoint{0.3127, 0.329};
  return configuration;
}

// Enum names and message words differ: rec2020 is written as "bt2020", pq as "smpte-st-2084" and
// bt2020nc as "bt2020-ncl". Without HDR metadata the key is left out altogether instead of being
// written as null.
TEST(ColorMetadataMessageTest, WritesTheMessageVocabularyAndLeavesOutAbsentHdr) {
  ColorConfiguration sdr;
  sdr.primaries = ColorPrimaries::displayP3;
  sdr.transfer = TransferFunction::srgb;
  sdr.matrix = MatrixCoefficients::bt601;
  sdr.range = SignalRange::full;
  sdr.whitePoint = WhitePoint{0.3127, 0.329};
  const auto message = ColorMetadataMessage::make(sdr);
  EXPECT_EQ(textOf(message.to_json_bytes()),
            R"({"type":"color_metadata","configuration":{"primaries":"display-p3","transfer":"srgb",)"
            R"("matrix":"bt601","range":"full","whitePoint":{"x":0.3127,"y":0.329}}})");
  EXPECT_EQ(ColorMetadataMessage::from_json_bytes(message.to_json_bytes()), message);

  const auto hdr = ColorMetadataMessage::make(hdrConfiguration());
  EXPECT_EQ(textOf(hdr.to_json_bytes()),
            R"({"type":"color_metadata","configuration":{"primaries":"bt2020","transfer":"smpte-st-2084",)"
            R"("matrix":"bt2020-ncl","range":"video","hdrMetadata":{"maxContentLightLevel":1000,)"
            R"("maxFrameAverageLightLevel":400,"maxDisplayMasteringLuminance":10000000,)"
            R"("minDisplayMasteringLuminance":50,"displayPrimaries":{"redX":0.708,"redY":0.292,"greenX":0.17,)"
            R"("greenY":0.797,"blueX":0.131,"blueY":0.046}},"whitePoint":{"x":0.3127,"y":0.329}}})");
  EXPECT_EQ(ColorMetadataMessage::from_json_bytes(hdr.to_json_bytes()), hdr);
}

// The prefix stops inside the open configuration object, after a comma, so each text appended to
// it must go on with a key and close both objects itself.
TEST(ColorMetadataMessageTest, ReadingSkipsExtrasAndChecksNestedStructures) {
  const std::string prefix =
      R"({"type":"color_metadata","configuration":{"primaries":"bt2020","transfer":"arib-std-b67",)"
      R"("matrix":"bt2020-cl","range":"full",)";
  // Unknown keys are skipped whatever they hold, here a masteringWhitePoint with only an x. Nested
  // structures may be lists, and whole numbers are taken where fractions are expected.
  const auto accepted = ColorMetadataMessage::from_json_bytes(bytesOf(
      prefix + R"("hdrMetadata":{"maxContentLightLevel":1,"maxFrameAverageLightLevel":2,)"
               R"("maxDisplayMasteringLuminance":3,"minDisplayMasteringLuminance":4,"masteringWhitePoint":{"x":1},)"
               R"("displayPrimaries":[1,0,0,1,0,0]},"whitePoint":[0.3127,0.329]}})"));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().description();
  EXPECT_EQ(accepted->configuration.transfer, TransferFunction::hlg);
  // Fourth in the list, after redX, redY and greenX: [1,0,0,1,0,0] gives 1.
  EXPECT_EQ(accepted->configuration.hdrMetadata->displayPrimaries.greenY, 1.0);

  // Errors inside a value come up as it is read, before missing fields are looked for. That is why
  // the empty displayPrimaries list is reported although the other HDR fields are absent too.
  const struct {
    std::string rest;
    std::string message;
  } cases[] = {
      {R"("hdrMetadata":{"maxContentLightLevel":1,"maxFrameAverageLightLevel":2,"maxDisplayMasteringLuminance":3,)"
       R"("minDisplayMasteringLuminance":4},"whitePoint":{"x":0,"y":0}}})",
       "missing field `displayPrimaries`"},
      {R"("whitePoint":"x"}})", R"(invalid type: string "x", expected struct WhitePoint)"},
      {R"("whitePoint":[0.3]}})", "invalid length 1, expected struct WhitePoint with 2 elements"},
      {R"("hdrMetadata":5,"whitePoint":{"x":0,"y":0}}})", "invalid type: integer `5`, expected struct HdrMetadata"},
      {R"("hdrMetadata":{"displayPrimaries":[]}}})",
       "invalid length 0, expected struct DisplayPrimaries with 6 elements"},
      {R"("whitePoint":{"x":"0","y":0}}})", R"(invalid type: string "0", expected f64)"},
      {R"("whitePoint":{"x":0,"y":0}}, "configuration":{}})", "duplicate field `configuration`"},
  };
  for (const auto& c : cases) {
    const auto result = ColorMetadataMessage::from_json_bytes(bytesOf(prefix + c.rest));
    ASSERT_FALSE(result.has_value()) << c.rest;
    // Compares the bare message without line and column, so the length of the prefix does not
    // matter.
    EXPECT_EQ(result.error().message, c.message) << c.rest;
  }
  EXPECT_EQ(outcome(ColorMetadataMessage::from_json_bytes(bytesOf(R"({"type":"color_metadata"})"))),
            "missing field `configuration` at line 1 column 25");
  EXPECT_EQ(outcome(ColorMetadataMessage::from_json_bytes(bytesOf("null"))),
            "invalid type: null, expected struct ColorMetadataMessage at line 1 column 4");
  // The type is missing as well, but the unknown word is met first, at its closing quote in column
  // 34.
  EXPECT_EQ(outcome(ColorMetadataMessage::from_json_bytes(bytesOf(R"({"configuration":{"primaries":"p3"}})"))),
            "unknown variant `p3`, expected one of `bt709`, `bt2020`, `display-p3`, `dci-p3` at line 1 column 34");
}

}  // namespace
}  // namespace qel::native::transport_core::contract
