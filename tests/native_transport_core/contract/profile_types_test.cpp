/*
 * Checks the JSON forms of the transport profile enumerations. Members that carry fields are read
 * from an object with the member name as its single key, and their fields may come as an object or
 * an array; plain enumerations take a string only. The refused inputs fix the message together
 * with the column where reading stopped.
 */
#include <gtest/gtest.h>

#include <string>

#include "profile/chunk_size_policy.hpp"
#include "profile/timestamp_mode.hpp"
#include "profile/transport_profile.hpp"
#include "profile/video_fec_mode.hpp"
#include "topics/topic_namespace.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::native::transport_core {
namespace {

// Refers to the characters without copying; the literals passed in the tests outlive every read.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gives the full description, position included, so a row fails if the error moves.
template <class T>
std::string outcome(const std::expected<T, contract::JsonError>& result) {
  return result ? std::string("ok") : result.error().description();
}

// A member without fields may be a bare string or a key with null. A member with fields needs its
// key.
TEST(ProfileTypesTest, VideoFecModeReadsBothMemberForms) {
  using profile::VideoFecMode;
  EXPECT_EQ(VideoFecMode::from_json_bytes(bytesOf(R"("None")")), VideoFecMode{VideoFecMode::None{}});
  EXPECT_EQ(VideoFecMode::from_json_bytes(bytesOf(R"({"None":null})")), VideoFecMode{VideoFecMode::None{}});
  // The order is data shards, then parity shards. The object below names them the other way round
  // and must give the same value; the array goes by position.
  const VideoFecMode rs{VideoFecMode::ReedSolomon{10, 4}};
  EXPECT_EQ(VideoFecMode::from_json_bytes(bytesOf(R"({"ReedSolomon":{"parityShards":4,"dataShards":10}})")), rs);
  EXPECT_EQ(VideoFecMode::from_json_bytes(bytesOf(R"( { "ReedSolomon" : [10,4] } )")), rs);

  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"("ReedSolomon")",
       "invalid type: unit variant, expected struct variant VideoFecMode::ReedSolomon at line 1 column 13"},
      {R"({"ReedSolomon":5})",
       "invalid type: integer `5`, expected struct variant VideoFecMode::ReedSolomon at line 1 column 16"},
      {R"({"ReedSolomon":[10]})",
       "invalid length 1, expected struct variant VideoFecMode::ReedSolomon with 2 elements at line 1 column 19"},
      {R"({"ReedSolomon":{"dataShards":300,"parityShards":4}})",
       "invalid value: integer `300`, expected u8 at line 1 column 32"},
      {"5", "invalid type: integer `5`, expected enum VideoFecMode at line 1 column 1"},
      {R"("Xor")", "unknown variant `Xor`, expected `None` or `ReedSolomon` at line 1 column 5"},
      {R"({"None":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"None":null,"ReedSolomon":[1,1]})", "expected value at line 1 column 12"},
      {R"({"None":null)", "EOF while parsing an object at line 1 column 12"},
  };
  // In the row with two members, reading wants the closing brace once the first value has ended,
  // so the error stands at column 12, the last letter of `null`.
  for (const auto& c : cases) EXPECT_EQ(outcome(VideoFecMode::from_json_bytes(bytesOf(c.text))), c.error) << c.text;
}

TEST(ProfileTypesTest, ChunkSizePolicyMembersCarryFields) {
  using profile::ChunkSizePolicy;
  EXPECT_EQ(ChunkSizePolicy::from_json_bytes(bytesOf(R"({"Fixed":{"bytes":1200}})")),
            ChunkSizePolicy{ChunkSizePolicy::Fixed{1200}});
  // The outer parentheses keep the comma between 600 and 1400 from splitting the macro's
  // arguments.
  EXPECT_EQ(ChunkSizePolicy::from_json_bytes(bytesOf(R"({"Dynamic":{"minBytes":600,"maxBytes":1400}})")),
            (ChunkSizePolicy{ChunkSizePolicy::Dynamic{600, 1400}}));
  // With a single field the message says `1 element`, not `elements`.
  EXPECT_EQ(outcome(ChunkSizePolicy::from_json_bytes(bytesOf(R"({"Fixed":[]})"))),
            "invalid length 0, expected struct variant ChunkSizePolicy::Fixed with 1 element at line 1 column 11");
  // A missing field can only be known at the closing brace, which is column 25 here.
  EXPECT_EQ(outcome(ChunkSizePolicy::from_json_bytes(bytesOf(R"({"Dynamic":{"minBytes":1}})"))),
            "missing field `maxBytes` at line 1 column 25");
  EXPECT_EQ(outcome(ChunkSizePolicy::from_json_bytes(bytesOf(R"("Dynamic")"))),
            "invalid type: unit variant, expected struct variant ChunkSizePolicy::Dynamic at line 1 column 9");
  // Column 0 shows that the bracket was looked at but not consumed when the type was refused.
  EXPECT_EQ(outcome(ChunkSizePolicy::from_json_bytes(bytesOf("[]"))),
            "invalid type: sequence, expected enum ChunkSizePolicy at line 1 column 0");
}

TEST(ProfileTypesTest, PlainEnumerationsReadTheirSpellings) {
  EXPECT_EQ(profile::readTimestampMode(bytesOf(R"("Presentation")")), profile::TimestampMode::Presentation);
  EXPECT_EQ(profile::readTransportProfile(bytesOf(R"("LowLatency")")), profile::TransportProfile::LowLatency);
  EXPECT_EQ(topics::readTopicNamespace(bytesOf(R"("Control")")), topics::TopicNamespace::Control);
  // A boolean is read in full before it is refused, so the column is 4, the end of `true`.
  EXPECT_EQ(outcome(profile::readTimestampMode(bytesOf("true"))),
            "invalid type: boolean `true`, expected enum TimestampMode at line 1 column 4");
  // Unlike the enumerations with fields above, a plain one does not accept the object form, even
  // with a valid member name.
  EXPECT_EQ(outcome(profile::readTransportProfile(bytesOf(R"({"Balanced":null})"))),
            "invalid type: map, expected enum TransportProfile at line 1 column 0");
  // Spellings are case-sensitive, and the column is that of the closing quote.
  EXPECT_EQ(outcome(topics::readTopicNamespace(bytesOf(R"("media")"))),
            "unknown variant `media`, expected one of `Media`, `Control`, `Metadata` at line 1 column 7");
}

}  // namespace
}  // namespace qel::native::transport_core
