// The auth request read as it arrives: whole, a byte at a time, with what
// follows it, and every way it can be wrong.
#include "relay/relay_auth_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pins the wire form of the auth request and how it is read back: a version byte, then the token
// and the room name, both preceded by a two-byte length, high byte first. The tests feed a reader
// encoded or hand-written bytes, add the count of bytes it took, and look at its status before its
// request or its error. The last test covers how a room name is written to the log.
Bytes bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(RelayAuthRequestTest, ElevenByteTokenAndFourByteRoomMakeTwentyBytes) {
  // One version byte, two of length, 11 of token, two of length and four of room make 20.
  const std::string encoded = encodeRelayAuthRequest({3, "abcdefghijk", "room"});
  ASSERT_EQ(encoded.size(), 20u);
  // The explicit size is needed: a literal holding a zero byte would otherwise end there.
  EXPECT_EQ(encoded.substr(0, 3), std::string("\x03\x00\x0B", 3));
  // The room's length starts after 1 + 2 + 11 bytes, at offset 14.
  EXPECT_EQ(encoded.substr(14, 2), std::string("\x00\x04", 2));
}

TEST(RelayAuthRequestTest, ReadsTheSameWholeOrAByteAtATimeAndLeavesWhatFollows) {
  // The é takes two bytes, and the lengths count bytes, so this token is six long.
  const RelayAuthRequest request{1, "tok\xC3\xA9n", "room-1"};
  Bytes bytes = bytesOf(encodeRelayAuthRequest(request));
  const std::size_t requestSize = bytes.size();
  bytes.insert(bytes.end(), {0, 0, 0, 1, 0x05});  // a record after the request

  RelayAuthRequestReader whole;
  EXPECT_EQ(whole.feed(bytes), requestSize);
  ASSERT_EQ(whole.status(), RelayAuthRequestReader::Status::complete);
  EXPECT_EQ(whole.request(), request);

  RelayAuthRequestReader piecewise;
  std::size_t used = 0;
  // Once the request is complete the reader takes nothing more, so the trailing five bytes add 0
  // to the sum.
  for (std::size_t i = 0; i < bytes.size(); ++i) used += piecewise.feed(std::span(bytes).subspan(i, 1));
  EXPECT_EQ(used, requestSize);
  EXPECT_EQ(piecewise.request(), request);
}

TEST(RelayAuthRequestTest, RoomNameAtTheLimitIsRead) {
  const RelayAuthRequest request{2, "token", std::string(kMaxRoomName, 'r')};
  RelayAuthRequestReader reader;
  const Bytes bytes = bytesOf(encodeRelayAuthRequest(request));
  EXPECT_EQ(reader.feed(bytes), bytes.size());
  ASSERT_EQ(reader.status(), RelayAuthRequestReader::Status::complete);
  EXPECT_EQ(reader.request(), request);
}

TEST(RelayAuthRequestTest, EmptyTokenAndRoomAreReadAsEmpty) {
  RelayAuthRequestReader reader;
  // The shortest request there is: complete as soon as the second length is read as zero.
  const Bytes bytes{2, 0, 0, 0, 0};
  EXPECT_EQ(reader.feed(bytes), 5u);
  ASSERT_EQ(reader.status(), RelayAuthRequestReader::Status::complete);
  EXPECT_EQ(reader.request(), (RelayAuthRequest{2, "", ""}));
}

struct BadRequest {
  const char* name;
  Bytes bytes;
  RelayAuthRequestError error;
};

class RelayAuthRequestBadTest : public ::testing::TestWithParam<BadRequest> {};

TEST_P(RelayAuthRequestBadTest, FailsWithoutReadingFurther) {
  RelayAuthRequestReader reader;
  reader.feed(GetParam().bytes);
  // Running out of bytes is not an error by itself; the end of input turns an unfinished request
  // into a truncated one. An error already found stays as it was.
  reader.finish();
  ASSERT_EQ(reader.status(), RelayAuthRequestReader::Status::failed);
  EXPECT_EQ(reader.error(), GetParam().error);
  // Failure is final: even a well-formed request is not taken afterwards.
  EXPECT_EQ(reader.feed(Bytes{1, 0, 0, 0, 0}), 0u);
}

// The two version cases are well formed otherwise, so that nothing but the version can fail them.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayAuthRequestBadTest,
    ::testing::Values(BadRequest{"versionZero", {0, 0, 1, 'a', 0, 1, 'r'}, RelayAuthRequestError::unsupportedVersion},
                      BadRequest{"versionFour", {4, 0, 1, 'a', 0, 1, 'r'}, RelayAuthRequestError::unsupportedVersion},
                      BadRequest{"empty", {}, RelayAuthRequestError::truncated},
                      BadRequest{"halfLength", {3, 0}, RelayAuthRequestError::truncated},
                      // Announces 65,535 token bytes and sends two.
                      BadRequest{"shortToken", {3, 0xFF, 0xFF, 'a', 'b'}, RelayAuthRequestError::truncated},
                      BadRequest{"noRoom", {3, 0, 1, 'a'}, RelayAuthRequestError::truncated},
                      BadRequest{"shortRoom", {3, 0, 1, 'a', 0, 3, 'r'}, RelayAuthRequestError::truncated},
                      // Room names past the limit fail on their length, before
                      // any of the name arrives.
                      BadRequest{"roomOneOverTheLimit", {3, 0, 1, 'a', 0x01, 0x01}, RelayAuthRequestError::roomTooLong},
                      BadRequest{"longestRoom", {1, 0, 0, 0xFF, 0xFF, 'r'}, RelayAuthRequestError::roomTooLong}),
    [](const auto& info) { return std::string(info.param.name); });

// Room names come from unauthenticated clients and reach the log: they
// must not be able to forge lines or send terminal escapes.
TEST(RelayAuthRequestTest, RoomNamesAreLoggedPrintably) {
  EXPECT_EQ(printableRoom("room1"), "room1");
  EXPECT_EQ(printableRoom("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(printableRoom("a\nfake line\x1B[2J"), "a\\x0Afake line\\x1B[2J");
  // Doubling the backslash keeps a name that spells out \x0A apart from one with a real newline.
  EXPECT_EQ(printableRoom("back\\slash"), "back\\\\slash");
  EXPECT_EQ(printableRoom("\xFF\xC3"), "\\xFF\\xC3");
  // Valid UTF-8, but U+0085 is a control character, so it is escaped as well.
  EXPECT_EQ(printableRoom("next\xC2\x85line"), "next\\xC2\\x85line");
  // The two-byte é would fill bytes 64 and 65; the cut at 64 drops it whole instead of splitting
  // it.
  const std::string cut = printableRoom(std::string(63, 'x') + "\xC3\xA9" + std::string(1000, 'y'));
  EXPECT_EQ(cut, std::string(63, 'x') + "...");
  EXPECT_EQ(printableRoom(std::string(65535, 'r')), std::string(64, 'r') + "...");
}

}  // namespace
}  // namespace qel::relay
