/*
 * Pins the byte layout of video, audio, sideband and control messages by comparing builder output
 * with literal bytes and by feeding the parsers good and broken input. The video, audio and
 * sideband parsers take a flag that says whether the data starts with a type byte, and return
 * either a parsed value or a FramingError. The error tables check the error value and its text,
 * and some rows break two rules at once, which fixes the order of the checks.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framing/audio_packet.hpp"
#include "framing/control_message.hpp"
#include "framing/sideband_frame.hpp"
#include "framing/video_packet.hpp"

namespace qel::native::framing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The field bytes differ enough that a swapped or misplaced field changes the encoding. Index 2 is
// below total 5, so the parser accepts it, and the frame id starts with 0x01, which the
// auto-detection test depends on.
VideoChunkHeader sampleHeader() {
  return VideoChunkHeader{.frame_id = 0x01020304,
                          .chunk_index = 2,
                          .total_chunks = 5,
                          .keyframe = true,
                          .stream_id = 7,
                          .timestamp_us = 0x1122334455667788ULL,
                          .total_size = 0xA0B0C0D0};
}

// ---- Video -------------------------------------------------------------------

TEST(FramingVideoTest, HeaderLaysOutEveryFieldBigEndianAfterTheTypeByte) {
  // Offsets: type 0, frame id 1 to 4, chunk index 5 and 6, total chunks 7 and 8, flags 9, stream
  // id 10, reserved zeros 11 and 12, timestamp 13 to 20, total size 21 to 24. That makes 25 bytes,
  // or 24 without the type byte.
  const Bytes expected = {0x01, 0x01, 0x02, 0x03, 0x04, 0x00, 0x02, 0x00, 0x05, 0x01, 0x07, 0x00, 0x00,
                          0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(build_video_header(sampleHeader()), expected);
}

TEST(FramingVideoTest, PacketRoundTripsWithPayloadViewIntoInput) {
  const Bytes payload = {9, 8, 7};
  const Bytes packet = build_video_packet(sampleHeader(), payload);
  ASSERT_EQ(packet.size(), 28U);

  const auto parsed = parse_video_packet(packet, true);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().description();
  EXPECT_EQ(parsed->header, sampleHeader());
  EXPECT_TRUE(parsed->typed);
  // The pointer comparison proves that the payload is not copied: it starts right after the 25
  // header bytes of packet, so it is valid only while packet is neither freed nor reallocated.
  EXPECT_EQ(parsed->payload.data(), packet.data() + 25);
  EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), payload);
}

TEST(FramingVideoTest, KeyframeIsBitZeroOfFlagsAndReservedBytesAreIgnored) {
  Bytes packet = build_video_header(sampleHeader());
  packet[9] = 0xFE;  // every flag but the keyframe bit
  // Nonzero reserved bytes must neither cause an error nor spill into the stream id just before
  // them at offset 10.
  packet[11] = 0xAA;
  packet[12] = 0xBB;
  const auto parsed = parse_video_packet(packet, true);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->header.keyframe);
  EXPECT_EQ(parsed->header.stream_id, 7);
}

TEST(FramingVideoTest, ExactHeaderGivesEmptyPayload) {
  const Bytes packet = build_video_header(sampleHeader());
  const auto parsed = parse_video_packet(packet, true);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->payload.empty());
}

struct VideoErrorCase {
  const char* name;
  Bytes data;
  bool typed;
  FramingError expected;
  std::string text;
};

Bytes headerWith(std::uint16_t index, std::uint16_t total) {
  auto header = sampleHeader();
  header.chunk_index = index;
  header.total_chunks = total;
  return build_video_header(header);
}

// Turns a typed packet into its untyped form. The input must hold at least one byte, since begin()
// + 1 on an empty vector is undefined.
Bytes withoutTypeByte(Bytes bytes) { return Bytes(bytes.begin() + 1, bytes.end()); }

TEST(FramingVideoTest, ErrorsComeInTheirCheckOrderWithExactTexts) {
  Bytes wrongType = headerWith(0, 0);
  wrongType[0] = 0x02;  // the type is checked before the chunk counts
  // The sizes sit one byte under each minimum: 24 of 25 typed, 23 of 24 untyped. With index 0 and
  // total 0 the index is not below the total either, so InvalidTotalChunks shows that the total is
  // checked first. Index 3 of 3 is the boundary, as the last valid index is total - 1.
  const VideoErrorCase cases[] = {
      {"typed 24 bytes", Bytes(24, 0x01), true, {FramingError::TooSmall{24}}, "packet is too small: 24 bytes"},
      {"untyped 23 bytes", Bytes(23, 0x00), false, {FramingError::TooSmall{23}}, "packet is too small: 23 bytes"},
      {"empty", Bytes{}, true, {FramingError::TooSmall{0}}, "packet is too small: 0 bytes"},
      {"wrong type",
       wrongType,
       true,
       {FramingError::UnexpectedType{0x01, 0x02}},
       "expected packet type 0x01, got 0x02"},
      {"zero total with zero index",
       headerWith(0, 0),
       true,
       {FramingError::InvalidTotalChunks{0}},
       "invalid total chunk count: 0"},
      {"index equals total",
       headerWith(3, 3),
       true,
       {FramingError::InvalidChunkIndex{3, 3}},
       "invalid chunk index 3 for 3 chunks"},
      {"untyped index beyond total",
       withoutTypeByte(headerWith(9, 2)),
       false,
       {FramingError::InvalidChunkIndex{9, 2}},
       "invalid chunk index 9 for 2 chunks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_video_packet(c.data, c.typed);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.expected);
    EXPECT_EQ(parsed.error().description(), c.text);
  }
}

// A leading 0x01 is ambiguous, because an untyped packet starts with the top byte of its frame id.
// Length settles it here: 24 bytes are one short of a typed header, 25 are enough.
TEST(FramingVideoTest, AutoDetectsTypedOnlyForAWholeTypedHeader) {
  // An untyped header whose frame id starts with 0x01 is 24 bytes: untyped.
  const Bytes untyped = withoutTypeByte(build_video_header(sampleHeader()));
  ASSERT_EQ(untyped[0], 0x01);
  const auto asUntyped = parse_video_packet_auto(untyped);
  ASSERT_TRUE(asUntyped.has_value());
  EXPECT_FALSE(asUntyped->typed);
  EXPECT_EQ(asUntyped->header, sampleHeader());

  const Bytes typed = build_video_header(sampleHeader());
  const auto asTyped = parse_video_packet_auto(typed);
  ASSERT_TRUE(asTyped.has_value());
  EXPECT_TRUE(asTyped->typed);
  EXPECT_EQ(asTyped->header, sampleHeader());
}

// ---- Audio -------------------------------------------------------------------

TEST(FramingAudioTest, PlainPacketLayoutAndRoundTrip) {
  const Bytes payload = {0xAA, 0xBB};
  const Bytes packet = build_audio_packet(0x01020304, 0x0A0B0C0D0E0F1011ULL, payload);
  // Offsets: type 0, sequence 1 to 4, timestamp 5 to 12, primary length 13 to 16, redundancy count
  // 17, payload from 18.
  const Bytes expected = {0x02, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                          0x0F, 0x10, 0x11, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB};
  EXPECT_EQ(packet, expected);

  const auto parsed = parse_audio_packet(packet, true);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->sequence, 0x01020304U);
  EXPECT_EQ(parsed->timestamp_us, 0x0A0B0C0D0E0F1011ULL);
  EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), payload);
  EXPECT_FALSE(parsed->redundant.has_value());
}

TEST(FramingAudioTest, RedundantPacketRoundTripsAndIgnoresTrailingBytes) {
  const Bytes primary = {1, 2, 3};
  const Bytes older = {4, 5};
  // A redundant frame adds 8 header bytes, its sequence and its length at 4 bytes each, so the
  // payloads start at 18 + 8 = 26, and 3 primary and 2 older bytes make 31 in all.
  Bytes packet = build_audio_packet(10, 20, primary, RedundantAudioFrame{9, older});
  ASSERT_EQ(packet.size(), 26U + 3 + 2);
  EXPECT_EQ(packet[17], 1);
  packet.push_back(0xEE);  // trailing bytes are accepted

  const auto parsed = parse_audio_packet(packet, true);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().description();
  EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), primary);
  ASSERT_TRUE(parsed->redundant.has_value());
  EXPECT_EQ(parsed->redundant->sequence, 9U);
  EXPECT_EQ(Bytes(parsed->redundant->payload.begin(), parsed->redundant->payload.end()), older);
}

TEST(FramingAudioTest, EmptyRedundantPayloadIsWrittenAsNoRedundancy) {
  const Bytes primary = {1, 2, 3, 4};
  // The builder drops the frame and its sequence 5 entirely: the count at offset 17 stays 0 and no
  // 8-byte redundant header is added, so a receiver sees a plain packet.
  const Bytes packet = build_audio_packet(1, 2, primary, RedundantAudioFrame{5, {}});
  EXPECT_EQ(packet.size(), 18U + 4);
  EXPECT_EQ(packet[17], 0);
}

struct AudioErrorCase {
  const char* name;
  Bytes data;
  bool typed;
  FramingError expected;
  std::string text;
};

// Writes the header by hand, not through build_audio_packet, so that a test can declare a length
// or count the data does not back. For example, audioHeader(true, 0, 1, 7) gives 18 + 7 = 25
// bytes.
Bytes audioHeader(bool typed, std::uint32_t primaryLength, std::uint8_t count, std::size_t extra) {
  Bytes bytes;
  if (typed) bytes.push_back(0x02);
  bytes.insert(bytes.end(), 12, 0x00);  // sequence and timestamp
  bytes.push_back(static_cast<std::uint8_t>(primaryLength >> 24));
  bytes.push_back(static_cast<std::uint8_t>(primaryLength >> 16));
  bytes.push_back(static_cast<std::uint8_t>(primaryLength >> 8));
  bytes.push_back(static_cast<std::uint8_t>(primaryLength));
  bytes.push_back(count);
  bytes.insert(bytes.end(), extra, 0x00);
  return bytes;
}

TEST(FramingAudioTest, ErrorsComeInTheirCheckOrderWithExactTexts) {
  // The 17-byte untyped header declares 2 primary bytes and one redundant frame. What follows is
  // redundant sequence 9, redundant length 0xFFFFFFFF and only 2 data bytes for both payloads.
  Bytes redundantOverrun = audioHeader(false, 2, 1, 0);
  redundantOverrun.insert(redundantOverrun.end(), {0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2});
  Bytes wrongType = audioHeader(true, 0, 0, 0);
  wrongType[0] = 0x03;
  // With redundancy declared, both lengths are added and compared with what remains after the
  // redundant header, so 2 + 4294967295 is reported against 2. Seven bytes after the typed header
  // are one short of a redundant header. A count of 2 is refused as an UnexpectedType that carries
  // the count as its actual value.
  const AudioErrorCase cases[] = {
      {"typed 17 bytes", Bytes(17, 0x02), true, {FramingError::TooSmall{17}}, "packet is too small: 17 bytes"},
      {"untyped 16 bytes", Bytes(16, 0x00), false, {FramingError::TooSmall{16}}, "packet is too small: 16 bytes"},
      {"wrong type",
       wrongType,
       true,
       {FramingError::UnexpectedType{0x02, 0x03}},
       "expected packet type 0x02, got 0x03"},
      {"untyped primary overrun",
       audioHeader(false, 10, 0, 4),
       false,
       {FramingError::PayloadOverrun{10, 4}},
       "declared payload size 10 exceeds available 4"},
      {"typed primary overrun",
       audioHeader(true, 0xFFFFFFFF, 0, 1),
       true,
       {FramingError::PayloadOverrun{0xFFFFFFFF, 1}},
       "declared payload size 4294967295 exceeds available 1"},
      {"redundant header cut short",
       audioHeader(true, 0, 1, 7),
       true,
       {FramingError::TooSmall{25}},
       "packet is too small: 25 bytes"},
      // The sum of both lengths exceeds 32 bits without wrapping.
      {"redundant overrun",
       redundantOverrun,
       false,
       {FramingError::PayloadOverrun{2ULL + 0xFFFFFFFFULL, 2}},
       "declared payload size 4294967297 exceeds available 2"},
      {"redundancy count 2",
       audioHeader(true, 0, 2, 0),
       true,
       {FramingError::UnexpectedType{0x00, 0x02}},
       "expected packet type 0x00, got 0x02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_audio_packet(c.data, c.typed);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.expected);
    EXPECT_EQ(parsed.error().description(), c.text);
  }
}

TEST(FramingAudioTest, AutoTreatsAnyLeading0x02AsTyped) {
  // An untyped packet whose sequence number's top byte is 0x02 is read as
  // typed: its sequence then comes out shifted.
  Bytes untyped = audioHeader(false, 0, 0, 0);
  untyped[0] = 0x02;
  // Brings the packet to 18 bytes, the size of a typed header. Read as typed, its length and count
  // fields are zero, so the parse succeeds although the packet was built untyped.
  untyped.push_back(0x00);
  const auto parsed = parse_audio_packet_auto(untyped);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->typed);

  const Bytes plain = audioHeader(false, 0, 0, 0);
  const auto asUntyped = parse_audio_packet_auto(plain);
  ASSERT_TRUE(asUntyped.has_value());
  EXPECT_FALSE(asUntyped->typed);
}

// ---- Sideband ----------------------------------------------------------------

TEST(FramingSidebandTest, BuildersPrefixSubtypeAndTypeByte) {
  const Bytes payload = {'{', '}'};
  // The subtype is a plain number, written as it stands. build_sideband_payload gives the same
  // form minus the leading 0x04, which is what parse_sideband_frame reads when typed is false.
  EXPECT_EQ(build_sideband_frame(9, payload), (Bytes{0x04, 9, '{', '}'}));
  EXPECT_EQ(build_sideband_payload(2, payload), (Bytes{2, '{', '}'}));
}

TEST(FramingSidebandTest, ParsesSubtypeAndPayloadView) {
  const Bytes empty = {0x04, 0x02};
  const auto colour = parse_sideband_frame(empty, true);
  ASSERT_TRUE(colour.has_value());
  EXPECT_EQ(colour->subtype, SidebandSubtype::colorMetadata);
  EXPECT_TRUE(colour->payload.empty());

  // Without the type byte the subtype moves to offset 0 and the payload view starts at offset 1 of
  // this vector.
  const Bytes untyped = {0x03, 'x', 'y'};
  const auto timecode = parse_sideband_frame(untyped, false);
  ASSERT_TRUE(timecode.has_value());
  EXPECT_EQ(timecode->subtype, SidebandSubtype::timecode);
  EXPECT_EQ(timecode->payload.data(), untyped.data() + 1);
  EXPECT_EQ(timecode->payload.size(), 2U);
}

TEST(FramingSidebandTest, Errors) {
  struct Case {
    Bytes data;
    bool typed;
    FramingError expected;
    std::string text;
  };
  const Case cases[] = {
      {{0x04}, true, {FramingError::TooSmall{1}}, "packet is too small: 1 bytes"},
      {{}, false, {FramingError::TooSmall{0}}, "packet is too small: 0 bytes"},
      {{0x05, 0x01}, true, {FramingError::UnexpectedType{0x04, 0x05}}, "expected packet type 0x04, got 0x05"},
      {{0x04, 0x00}, true, {FramingError::UnknownSidebandSubtype{0}}, "unknown sideband subtype 0x00"},
      {{0x04, 0x04}, true, {FramingError::UnknownSidebandSubtype{4}}, "unknown sideband subtype 0x04"},
      {{0xAB}, false, {FramingError::UnknownSidebandSubtype{0xAB}}, "unknown sideband subtype 0xab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_sideband_frame(c.data, c.typed);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.expected);
    EXPECT_EQ(parsed.error().description(), c.text);
  }
}

// ---- Control -----------------------------------------------------------------

TEST(FramingControlTest, NakCarriesFrameIdThenPayloadUnchanged) {
  const Bytes payload = {0xDE, 0xAD};
  // The frame id goes out big endian after type byte 0x07. The payload has no length field, so it
  // ends where the message ends.
  EXPECT_EQ(build_control_nak(0x0A0B0C0D, payload), (Bytes{0x07, 0x0A, 0x0B, 0x0C, 0x0D, 0xDE, 0xAD}));
}

TEST(FramingControlTest, JsonTextPerTypeAndExactReading) {
  const struct {
    ControlMessageType type;
    std::string text;
  } cases[] = {
      {ControlMessageType::refreshRequest, R"({"type":"refresh-request"})"},
      {ControlMessageType::keyframeRequest, R"({"type":"keyframe-request"})"},
      {ControlMessageType::videoNak, R"({"type":"video-nak"})"},
  };
  for (const auto& c : cases) {
    const Bytes bytes = build_control_json(c.type);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.text);
    EXPECT_EQ(ControlMessage::fromJsonText(c.text), ControlMessage{c.type});
  }
  EXPECT_EQ(build_control_json(ControlMessageType::videoNak).size(), 20U);
  // Matching is exact: a capital letter, a trailing space inside the value or a different key
  // gives no message rather than a near match.
  EXPECT_FALSE(ControlMessage::fromJsonText(R"({"type":"Video-Nak"})").has_value());
  EXPECT_FALSE(ControlMessage::fromJsonText(R"({"type":"video-nak "})").has_value());
  EXPECT_FALSE(ControlMessage::fromJsonText(R"({"kind":"video-nak"})").has_value());
}

}  // namespace
}  // namespace qel::native::framing
