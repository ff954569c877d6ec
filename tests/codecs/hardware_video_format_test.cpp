/*
 * Pins down the list of candidate hardware video formats and the value behaviour of a single
 * format: equality, hashing and JSON in both directions. The JSON checks compare parsed values
 * rather than text, so key order does not matter. The position of a format in the candidate list
 * counts too, and the JSON test indexes into it.
 */
#include "codecs/hardware_video_format.hpp"
#include "platform/data/json_object_reader.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace qel::codecs {
namespace {

using platform::Json;

TEST(HardwareVideoFormats, CandidatesInTheirFixedOrder) {
  const std::vector<HardwareVideoFormat> expected{
      {"h264", "4:2:0", 8}, {"hevc", "4:2:0", 8},  {"hevc", "4:2:0", 10}, {"hevc", "4:2:2", 10},
      {"h264", "4:4:4", 8}, {"hevc", "4:4:4", 10}, {"hevc", "4:4:4", 8},
  };
  // Vector equality checks order as well as content, so inserting or moving a candidate fails
  // here.
  EXPECT_EQ(HardwareVideoFormats::candidates(), expected);
  EXPECT_EQ(&HardwareVideoFormats::candidates(), &HardwareVideoFormats::candidates());
}

TEST(HardwareVideoFormat, EqualityAndHashingCoverAllFields) {
  const auto& candidates = HardwareVideoFormats::candidates();
  const std::unordered_set<HardwareVideoFormat> set(candidates.begin(), candidates.end());
  // Equal sizes mean that no two candidates compare equal; a repeated entry would make the set
  // smaller.
  EXPECT_EQ(set.size(), candidates.size());
  EXPECT_TRUE(set.contains(HardwareVideoFormat{"hevc", "4:2:2", 10}));
  EXPECT_FALSE(set.contains(HardwareVideoFormat{"hevc", "4:2:2", 8}));
  // This differs from a member of the set in the codec alone, as the line above does in bit depth
  // alone.
  EXPECT_FALSE(set.contains(HardwareVideoFormat{"h264", "4:2:2", 10}));
  EXPECT_NE((HardwareVideoFormat{"hevc", "4:4:4", 10}), (HardwareVideoFormat{"hevc", "4:4:4", 8}));
}

TEST(HardwareVideoFormat, Json) {
  const HardwareVideoFormat format{"hevc", "4:4:4", 10};
  const auto json = platform::parseJson(R"({"codec":"hevc","chroma":"4:4:4","bit_depth":10})");
  ASSERT_TRUE(json);
  EXPECT_EQ(format.toJson(), *json);
  // Reading back the same document closes the round trip.
  EXPECT_EQ(HardwareVideoFormat::fromJson(*json), format);
  EXPECT_EQ(HardwareVideoFormat::fromJson(*platform::parseJson(R"({"codec":"hevc","chroma":"4:2:2","bit_depth":10})")),
            HardwareVideoFormats::candidates()[3]);

  // "bitDepth" is not a key of this type: a document that spells it so lacks "bit_depth".
  const char* refused[][2] = {
      {R"({"codec":"hevc","chroma":"4:4:4","bitDepth":10})", "keyNotFound"},
      {R"({"codec":"hevc","chroma":"4:4:4"})", "keyNotFound"},
      {R"({"codec":"hevc","bit_depth":10})", "keyNotFound"},
      {R"({"codec":"hevc","chroma":"4:4:4","bit_depth":"10"})", "typeMismatch"},
      {R"({"codec":1,"chroma":"4:4:4","bit_depth":10})", "typeMismatch"},
  };
  // An absent key and a key with the wrong type have to stay distinct errors. "10" in quotes is a
  // typeMismatch and is not converted to a number.
  for (const auto& [text, kind] : refused) {
    const auto result = HardwareVideoFormat::fromJson(*platform::parseJson(text));
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().kind, std::string_view(kind) == "keyNotFound" ? platform::JsonError::Kind::keyNotFound
                                                                           : platform::JsonError::Kind::typeMismatch)
        << text;
  }
}

}  // namespace
}  // namespace qel::codecs
