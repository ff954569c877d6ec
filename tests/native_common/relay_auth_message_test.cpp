/*
 * Pins down, byte by byte, the messages that authenticate with a relay and the length prefix put
 * before a frame. An authentication message is a version byte, then the token and the room name,
 * each after a two-byte length with the high byte first. The publisher and subscriber builders
 * refuse empty fields, each with its own error texts, while the general builder accepts them.
 * Expected bytes are written out by hand, so a change of layout shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/relay_auth.hpp"

namespace qel::native {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RelayAuthMessage, PublisherLayoutWithElevenByteTokenAndFourByteRoom) {
  const auto message = build_publisher_v3_auth_message("tokentokent", "room");
  ASSERT_TRUE(message.has_value());
  // Version 3, then 0x000B = 11, the length of the token.
  Bytes expected{0x03, 0x00, 0x0B};
  for (char c : std::string("tokentokent")) expected.push_back(static_cast<std::uint8_t>(c));
  expected.insert(expected.end(), {0x00, 0x04, 'r', 'o', 'o', 'm'});
  // 1 version byte + 2 + 11 for the token + 2 + 4 for the room = 20.
  EXPECT_EQ(message->size(), 20u);
  EXPECT_EQ(*message, expected);
}

TEST(RelayAuthMessage, SubscriberLayoutUsesVersionTwo) {
  const auto message = build_subscriber_v2_auth_message("t", "r");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, (Bytes{0x02, 0x00, 0x01, 't', 0x00, 0x01, 'r'}));
}

TEST(RelayAuthMessage, PublisherFieldBounds) {
  // 65535 is the largest length two bytes can hold; one more must be refused, not cut down to 0.
  const std::string longest(65535, 'x');
  const std::string tooLong(65536, 'x');
  EXPECT_EQ(build_publisher_v3_auth_message("", "").error().text, "invalid token length");  // token first
  EXPECT_EQ(build_publisher_v3_auth_message("", "room").error().text, "invalid token length");
  EXPECT_EQ(build_publisher_v3_auth_message(tooLong, "room").error().text, "invalid token length");
  EXPECT_EQ(build_publisher_v3_auth_message(tooLong, "").error().text, "invalid token length");
  EXPECT_EQ(build_publisher_v3_auth_message("t", "").error().text, "invalid room name length");
  EXPECT_EQ(build_publisher_v3_auth_message("t", tooLong).error().text, "invalid room name length");
  const auto big = build_publisher_v3_auth_message(longest, longest);
  ASSERT_TRUE(big.has_value());
  // 5 is the version byte plus two lengths of two bytes each, 131075 bytes in all.
  EXPECT_EQ(big->size(), 5u + 2 * 65535);
  EXPECT_EQ((*big)[1], 0xFF);
  EXPECT_EQ((*big)[2], 0xFF);
}

TEST(RelayAuthMessage, SubscriberChecksInOrder) {
  const std::string tooLong(65536, 'x');
  EXPECT_EQ(build_subscriber_v2_auth_message("", "r").error().text, "subscriber auth token and room name are required");
  EXPECT_EQ(build_subscriber_v2_auth_message("t", "").error().text, "subscriber auth token and room name are required");
  // Both fields are checked for being empty before either length is looked at, so the empty room
  // is reported and not the long token.
  EXPECT_EQ(build_subscriber_v2_auth_message(tooLong, "").error().text,
            "subscriber auth token and room name are required");
  // With both too long, the token is reported first.
  EXPECT_EQ(build_subscriber_v2_auth_message(tooLong, tooLong).error().text, "subscriber token too long");
  EXPECT_EQ(build_subscriber_v2_auth_message("t", tooLong).error().text, "subscriber room name too long");
  EXPECT_TRUE(build_subscriber_v2_auth_message(std::string(65535, 'x'), "r").has_value());
}

TEST(RelayAuthMessage, EveryVersionSharesOneBuilderThatWritesEmptyTextsAndRefusesLongOnes) {
  for (const std::uint8_t version : {1, 2, 3}) {
    // Nothing but the version and two zero lengths: 5 bytes.
    EXPECT_EQ(*build_relay_auth_message(version, "", ""), (Bytes{version, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(*build_relay_auth_message(version, "t", "r"), (Bytes{version, 0x00, 0x01, 't', 0x00, 0x01, 'r'}));
  }
  const std::string longest(65535, 'x');
  const std::string tooLong(65536, 'x');
  EXPECT_EQ(build_relay_auth_message(1, longest, longest)->size(), 5u + 2 * 65535);
  EXPECT_EQ(build_relay_auth_message(1, tooLong, tooLong).error().text, "invalid token length");
  // The empty token passes, so the error is about the room.
  EXPECT_EQ(build_relay_auth_message(2, "", tooLong).error().text, "invalid room name length");
}

TEST(RelayAuthMessage, V3FrameRecordPrefixesTheLength) {
  const Bytes record{0x01, 0xAA, 0xBB};
  // The prefix counts the record alone and not its own four bytes, hence 3 and not 7.
  EXPECT_EQ(*build_v3_frame_record(record), (Bytes{0x00, 0x00, 0x00, 0x03, 0x01, 0xAA, 0xBB}));
  const Bytes big(70000, 0x02);
  const auto prefixed = build_v3_frame_record(big);
  ASSERT_TRUE(prefixed.has_value());
  // 70000 = 1 × 65536 + 4464, and 4464 is 0x1170, which gives 00 01 11 70. A length above 65535
  // shows that the upper half is written too.
  EXPECT_EQ(Bytes(prefixed->begin(), prefixed->begin() + 4), (Bytes{0x00, 0x01, 0x11, 0x70}));
  EXPECT_EQ(prefixed->size(), 70004u);
}

TEST(RelayAuthMessage, V3FrameRecordRefusesWhatTheU32CannotCount) {
  // A span that claims more than 4 GiB; never read, since the length is
  // refused first.
  static const std::uint8_t anchor = 0;
  // 2^32 is one more than a four-byte length can hold. Only one byte really exists behind the
  // span, so the builder must refuse before it copies.
  const std::span<const std::uint8_t> huge(&anchor, std::size_t{1} << 32);
  EXPECT_EQ(build_v3_frame_record(huge).error().text, "frame too large for v3 length prefix");
}

}  // namespace
}  // namespace qel::native
