/*
 * Checks the JSON form of a colour configuration message and the handling of received bytes.
 * Configurations are encoded to bytes and decoded again, hand-written texts probe which shapes
 * decode, and a NaN probes the failing side of encoding. The tests of the received path work
 * through the log: a fixture captures the colour logger before the test body runs, and the body
 * then compares both the returned optional and the captured lines.
 */
#include "color/color_metadata_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "color/color_log.hpp"
#include "support/log_capture.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::color {
namespace {

// The span only views the caller's characters, so the text must outlive its use; a string literal
// or a table row does, and so does a temporary within a single full expression.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

ColorConfiguration hdrConfiguration() {
  return ColorConfiguration(ColorPrimaries::rec2020, TransferFunction::pq, MatrixCoefficients::bt2020nc,
                            core::SignalRange::video, HDRMetadata::hdr10Default);
}

TEST(ColorMetadataMessage, RoundTripsThroughJson) {
  for (const auto& configuration :
       {ColorConfiguration(), hdrConfiguration(),
        ColorConfiguration(core::VideoColorContract{core::VTColorPrimaries::bt2020, core::VTTransferFunction::hlg,
                                                    core::VTMatrixCoefficients::bt2020nc, core::SignalRange::full})}) {
    const ColorMetadataMessage message(configuration);
    EXPECT_EQ(message.type, "color_metadata");
    const auto bytes = message.encoded();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().description();
    const auto decoded = ColorMetadataMessage::decode(*bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
    EXPECT_EQ(*decoded, message);
  }
}

TEST(ColorMetadataMessage, WritesTheTwoKeysAndLeavesAbsentMetadataOut) {
  const auto bytes = ColorMetadataMessage(ColorConfiguration()).encoded();
  ASSERT_TRUE(bytes.has_value());
  const auto json = platform::parseJson(*bytes);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ((*json)["type"], "color_metadata");
  EXPECT_EQ((*json)["configuration"]["transfer"], "gamma-2.4");
  EXPECT_FALSE((*json)["configuration"].contains("hdrMetadata"));
  // Two top-level keys in total, so an extra key written beside type and configuration fails here.
  EXPECT_EQ(json->size(), 2u);
}

TEST(ColorMetadataMessage, DecodingIsStrictAboutPresenceAndTypes) {
  const std::string configuration = *platform::dumpJson(ColorConfiguration().toJson());
  struct Case {
    std::string text;
    bool decodes;
  };
  // The value of type is not compared, so "timecode" decodes, and unknown keys are ignored. A
  // missing or numeric type fails, as does a configuration that is missing, null or incomplete.
  const Case cases[] = {
      {R"({"type":"color_metadata","configuration":)" + configuration + "}", true},
      {R"({"type":"timecode","extra":1,"configuration":)" + configuration + "}", true},
      {R"({"configuration":)" + configuration + "}", false},
      {R"({"type":7,"configuration":)" + configuration + "}", false},
      {R"({"type":"color_metadata"})", false},
      {R"({"type":"color_metadata","configuration":null})", false},
      {R"({"type":"color_metadata","configuration":{"primaries":"bt709"}})", false},
      {"not json", false},
  };
  for (const auto& [text, decodes] : cases) {
    EXPECT_EQ(ColorMetadataMessage::decode(bytesOf(text)).has_value(), decodes) << text;
  }
}

TEST(ColorMetadataMessage, NonFiniteNumbersFailToEncodeInsteadOfBecomingNull) {
  ColorConfiguration configuration;
  // JSON has no spelling for NaN. The encoder has to report an error whose path leads through the
  // nesting to the field, here configuration.whitePoint.x.
  configuration.whitePoint.x = std::numeric_limits<double>::quiet_NaN();
  const auto bytes = ColorMetadataMessage(configuration).encoded();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind, platform::JsonError::Kind::dataCorrupted);
  EXPECT_EQ(bytes.error().path, "configuration.whitePoint.x");
}

// Captures the colour logger for one test and puts it back afterwards.
class ReceivedColorMetadataTest : public ::testing::Test {
 protected:
  const std::vector<std::string>& messages() const { return capture_.messages(); }

 private:
  test_support::LogCapture capture_{colorLogger()};
};

TEST_F(ReceivedColorMetadataTest, LogsAndDropsWhatDoesNotDecode) {
  EXPECT_EQ(decodeReceivedColorMetadata(bytesOf(R"({"type":"color_metadata"})")), std::nullopt);
  ASSERT_EQ(messages().size(), 1u);
  // The expected text is built from the error's own description, so this pins the prefix and the
  // kind of error but not the wording of JsonError.
  EXPECT_EQ(messages()[0],
            "Failed to decode color metadata: " + platform::JsonError::keyNotFound("configuration").description());
}

TEST_F(ReceivedColorMetadataTest, LogsAndGivesWhatDecodes) {
  const ColorMetadataMessage message(hdrConfiguration());
  // The encoded temporary lives until the end of this statement, long enough for the call to read
  // its bytes.
  const auto received = decodeReceivedColorMetadata(*message.encoded());
  EXPECT_EQ(received, message);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_TRUE(messages()[0].starts_with("Received color metadata: {")) << messages()[0];
}

}  // namespace
}  // namespace qel::color
