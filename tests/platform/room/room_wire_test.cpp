/*
 * Checks the binary records that carry room calls one way and answers and events the other.
 * Well-formed values are encoded, decoded and encoded again, while malformed ones are mostly valid
 * records patched at a known offset, which the decoder must refuse with a reason. Framing is
 * tested apart from content: framed() puts a length ahead of a record, decodeLength() bounds it,
 * and RecordAssembler cuts a stream back into records. Values beyond the limits make encode()
 * throw, whereas the decoding side returns an error.
 */
#include "platform/room/network/room_wire.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qel::platform::room::wire {
namespace {

// Passed to the decoders as the room's data limit. It is small enough for a length one over it,
// 65, to be written by patching a single byte.
constexpr std::size_t kPayloadLimit = 64;

std::shared_ptr<const std::vector<std::uint8_t>> payloadOf(std::string text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

// Fields are filled with unlike values, a letter of two UTF-8 bytes in the name and one false
// among the permissions, so a swapped or dropped field changes the participant.
ParticipantInfo someone() {
  ParticipantInfo p;
  p.sid = "PA_7";
  p.identity = "viewer-1";
  p.name = "Zoë";
  p.attributes = {{"qel.role", "viewer"}, {"colour", "#ff0000"}};
  p.permissions = {true, false, true, true};
  p.joinedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  p.tracks = {TrackInfo{"TR_3", "camera", TrackKind::video, TrackSource::camera, true}};
  return p;
}

bool sameData(const OutgoingData& a, const OutgoingData& b) {
  // Payloads are compared by content because the decoded record holds a different vector from the
  // one sent.
  return *a.payload == *b.payload && a.options.topic == b.options.topic && a.options.reliable == b.options.reliable &&
         a.options.destinationIdentities == b.options.destinationIdentities;
}

TEST(RoomWire, ClientCallsComeBackAsTheyWent) {
  LoopbackGrant grant{"review", "streamer", "The streamer", {{"qel.role", "streamer"}}, {true, true, false, false}};
  // Optional fields appear both set and unset, and payload, topic and attribute value also empty,
  // since these are easily confused in bytes. The GrantCall has to stay last: calls.back() is read
  // as one below.
  const std::vector<ClientRecord> calls = {
      JoinCall{1, "token-a", {false, 7}},
      PublishCall{2, {payloadOf("hello"), {"chat", false, {"a", "b"}}}},
      PublishCall{3, {payloadOf(""), {"", true, {}}}},
      SwitchCall{4, TrackSource::screenShare, true},
      UpdateCall{5, "new name", ParticipantAttributes{{"k", ""}}},
      UpdateCall{6, std::nullopt, std::nullopt},
      SubscribeCall{7, "TR_1", true},
      VolumeCall{"TR_1", 0.25},
      LeaveCall{8},
      MediaCall{TrackSource::microphone, {true, 7, 123'456'789, payloadOf("opus")}},
      KeyframeCall{"TR_4"},
      ServerDataCall{10, "secret", "review", "editorial/review", payloadOf("{}")},
      GrantCall{9, "secret", "token-b", grant},
  };
  for (const auto& call : calls) {
    const auto bytes = encode(call);
    auto decoded = decodeClientRecord(bytes, kPayloadLimit);
    ASSERT_TRUE(decoded.has_value()) << call.index() << ": " << decoded.error().reason;
    ASSERT_EQ(decoded->index(), call.index());
    // Equal bytes prove that decoding lost nothing that was written, but not that everything was
    // written: a field left out by encode() would be missing from both sides. Hence the comparison
    // of fields for publish and grant.
    EXPECT_EQ(encode(*decoded), bytes) << call.index();
    if (const auto* publish = std::get_if<PublishCall>(&call)) {
      EXPECT_TRUE(sameData(std::get<PublishCall>(*decoded).data, publish->data));
    }
  }
  const auto decoded = decodeClientRecord(encode(calls.back()), kPayloadLimit);
  const auto& back = std::get<GrantCall>(*decoded);
  EXPECT_EQ(back.grant.attributes, grant.attributes);
  EXPECT_EQ(back.grant.permissions, grant.permissions);
  EXPECT_EQ(back.grant.name, grant.name);
}

// Media is not held to the room's data limit but to its own: a keyframe is
// larger than any data message.
TEST(RoomWire, MediaUnitsComeBackWhole) {
  // 640 bytes against a limit of 64, which would be refused for a data payload.
  const auto unit = std::make_shared<const std::vector<std::uint8_t>>(kPayloadLimit * 10, 0xAB);
  const MediaFrame frame{true, 0xFFFFFFFF, 0xFFFF'FFFF'FFFF'FFFFull, unit};
  const auto call = decodeClientRecord(encode(MediaCall{TrackSource::screenShare, frame}), kPayloadLimit);
  ASSERT_TRUE(call.has_value()) << call.error().reason;
  const auto& media = std::get<MediaCall>(*call);
  EXPECT_EQ(media.source, TrackSource::screenShare);
  EXPECT_EQ(*media.frame.payload, *unit);
  EXPECT_EQ(media.frame.sequence, frame.sequence);
  EXPECT_EQ(media.frame.captureMicros, frame.captureMicros);
  EXPECT_TRUE(media.frame.keyframe);

  const auto forwarded = decodeServiceRecord(encode(ServiceRecord(TrackMedia{"TR_9", frame})), kPayloadLimit);
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error().reason;
  EXPECT_EQ(std::get<TrackMedia>(*forwarded).trackSid, "TR_9");
  EXPECT_EQ(*std::get<TrackMedia>(*forwarded).frame.payload, *unit);
  const auto request = decodeServiceRecord(encode(ServiceRecord(KeyframeRequest{TrackSource::camera})), 0);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(std::get<KeyframeRequest>(*request).source, TrackSource::camera);

  const auto tooLarge = std::make_shared<const std::vector<std::uint8_t>>(kMaxMediaPayloadBytes + 1, 0);
  EXPECT_THROW(encode(MediaCall{TrackSource::camera, {false, 1, 1, tooLarge}}), std::invalid_argument);
}

TEST(RoomWire, AnswersAndEventsComeBackAsTheyWent) {
  // One remote is full and one default-constructed, so empty texts, no attributes and no tracks
  // pass through too.
  RoomSnapshot snapshot{"review", "RM_1", std::nullopt, someone(), {someone(), ParticipantInfo{}}};
  // JoinedAnswer has to stay first, because records[0] is decoded as one below. Events with an
  // optional part, such as the sender of data or the error of a disconnect, appear with and
  // without it.
  const std::vector<ServiceRecord> records = {
      JoinedAnswer{1, 16384, snapshot},
      DoneAnswer{2},
      TrackAnswer{3, TrackInfo{"TR_1", "mic", TrackKind::audio, TrackSource::microphone, false}},
      TrackAnswer{4, std::nullopt},
      ErrorAnswer{5, RoomErrorCode::notPermitted, "no data for you"},
      RoomEvent(event::ParticipantJoined{someone()}),
      RoomEvent(event::ParticipantLeft{"PA_2"}),
      RoomEvent(event::ParticipantUpdated{someone(), true}),
      RoomEvent(event::TrackPublished{"PA_2", TrackInfo{"TR_9", "screen", TrackKind::video, TrackSource::screenShare}}),
      RoomEvent(event::TrackUnpublished{"PA_2", "TR_9"}),
      RoomEvent(event::TrackMuted{"PA_2", "TR_9", true}),
      RoomEvent(event::DataReceived{std::nullopt, payloadOf("from the service"), "control"}),
      RoomEvent(event::DataReceived{"PA_2", payloadOf("x"), ""}),
      RoomEvent(event::RoomMetadataChanged{"new"}),
      RoomEvent(event::ActiveSpeakersChanged{{{"PA_2", 0.5f}, {"PA_1", 0.125f}}}),
      RoomEvent(event::ConnectionQualityChanged{"PA_2", ConnectionQuality::poor}),
      RoomEvent(event::Reconnecting{}),
      RoomEvent(event::Reconnected{snapshot}),
      RoomEvent(event::Disconnected{}),
      RoomEvent(event::Disconnected{RoomError(RoomErrorCode::removed, "the room ended")}),
  };
  for (const auto& record : records) {
    const auto bytes = encode(record);
    auto decoded = decodeServiceRecord(bytes, kPayloadLimit);
    ASSERT_TRUE(decoded.has_value()) << record.index() << ": " << decoded.error().reason;
    EXPECT_EQ(encode(*decoded), bytes);
  }
  const auto joined = std::get<JoinedAnswer>(*decodeServiceRecord(encode(records[0]), kPayloadLimit));
  EXPECT_EQ(joined.room.local, snapshot.local);
  EXPECT_EQ(joined.room.remotes, snapshot.remotes);
  EXPECT_EQ(joined.room.name, snapshot.name);
  EXPECT_FALSE(travels(RoomEvent(event::VideoFrameReceived{})));
  // The explicit length 9 keeps the zero byte and what follows; from the literal alone the string
  // would be just "cut". encode() accepts it, and the decoder is the one to refuse.
  const ServiceRecord nulInMessage = ErrorAnswer{6, RoomErrorCode::removed, std::string("cut\0short", 9)};
  EXPECT_FALSE(decodeServiceRecord(encode(nulInMessage), kPayloadLimit).has_value())
      << "an error's message must survive as a C string";
}

std::vector<std::uint8_t> withByte(std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
  // at() throws for an offset outside the record, so a changed layout cannot turn a patch into a
  // stray write.
  bytes.at(at) = value;
  return bytes;
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RoomWire, EveryMalformedRecordIsRefusedWithAReason) {
  // Offsets used below: the text length is at 5 and 6, "tok" at 7 to 9 and the flag at 10. Cutting
  // after 8 bytes leaves one letter of three; 0xC3 at 7 opens a two-byte UTF-8 sequence that the
  // following "o" cannot complete.
  const auto join = encode(JoinCall{1, "tok", {}});  // 01 | id(4) | len(2) "tok" | flag | attempts(4)
  // The record ends in its payload, so the low byte of the length stands 4 from the end, before
  // "abc". Patched to 10, it stays under the limit of 64 yet asks for more than the 3 bytes
  // present.
  const auto publish = encode(PublishCall{2, {payloadOf("abc"), {"t", true, {}}}});
  const std::vector<std::uint8_t> overLimitPayload = [] {
    auto bytes = encode(PublishCall{2, {payloadOf(std::string(kPayloadLimit, 'x')), {"t", true, {}}}});
    bytes[bytes.size() - kPayloadLimit - 1] = kPayloadLimit + 1;  // low byte of the announced length
    return bytes;
  }();
  const auto grant = encode(GrantCall{1, "s", "t", LoopbackGrant{"r", "i", std::nullopt, {}, {}}});
  const std::vector<std::uint8_t> hugeText = {0x01, 0, 0, 0, 1, 0xFF, 0xFF};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"unknown type", {0x7F, 0, 0, 0, 1}},
      {"a service record sent by a client", encode(ServiceRecord(DoneAnswer{1}))},
      {"short", std::vector<std::uint8_t>(join.begin(), join.end() - 1)},
      {"cut inside the text", std::vector<std::uint8_t>(join.begin(), join.begin() + 8)},
      {"trailing bytes", concat(join, {0})},
      {"text over the limit", hugeText},
      {"bad UTF-8", withByte(join, 7, 0xC3)},
      {"flag that is not 0 or 1", withByte(join, 10, 2)},
      {"payload over the room's limit", overLimitPayload},
      {"payload longer than the record", withByte(publish, publish.size() - 4, 10)},
      {"unknown track source", withByte(encode(SwitchCall{1, TrackSource::camera, true}), 5, 9)},
      {"unknown permission bits", withByte(grant, grant.size() - 1, 0x10)},
      {"attributes out of order",
       [] {
         auto b = encode(UpdateCall{1, std::nullopt, ParticipantAttributes{{"a", ""}, {"b", ""}}});
         b[b.size() - 7] = 'c';  // "a" becomes "c", ahead of "b"
         return b;
       }()},
      {"negative volume", encode(VolumeCall{"TR_1", -1})},
      {"media unit over its limit",
       [] {
         // 09 | source | keyframe | sequence(4) | time(8) | length(4): the
         // length announces one byte past the limit.
         auto b = encode(MediaCall{TrackSource::camera, {false, 1, 1, payloadOf("x")}});
         const auto over = static_cast<std::uint32_t>(kMaxMediaPayloadBytes + 1);
         // Big-endian: i = 0 shifts by 24 and writes the highest byte at 15, after 1 + 1 + 1 + 4 +
         // 8 bytes of earlier fields; i = 3 writes the lowest at 18.
         for (int i = 0; i < 4; ++i) b[15 + i] = static_cast<std::uint8_t>(over >> (24 - 8 * i));
         return b;
       }()},
      {"service data over its own limit",
       [] {
         // ... | length(4) | "x": the length announces one byte past the
         // admin call's limit.
         auto b = encode(ServerDataCall{1, "s", "r", "t", payloadOf("x")});
         const auto over = static_cast<std::uint32_t>(kMaxServerDataPayloadBytes + 1);
         // Counted from the end, as the texts before it vary in length: the payload is 1 byte, so
         // its 4-byte length starts 5 from the end.
         for (int i = 0; i < 4; ++i) b[b.size() - 5 + i] = static_cast<std::uint8_t>(over >> (24 - 8 * i));
         return b;
       }()},
      {"media flag that is not 0 or 1", withByte(encode(MediaCall{TrackSource::camera, {}}), 2, 2)},
      {"media of an unknown source", withByte(encode(MediaCall{TrackSource::camera, {}}), 1, 7)},
      {"too many destinations",
       [] {
         std::vector<std::uint8_t> b = {0x02, 0, 0, 0, 1, 0, 0, 1};
         b.push_back(0xFF);
         b.push_back(0xFF);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeClientRecord(c.bytes, kPayloadLimit);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_FALSE(decoded.error().reason.empty()) << c.name;
  }
  EXPECT_FALSE(decodeServiceRecord(join, kPayloadLimit).has_value()) << "a client call sent by the service";
}

TEST(RoomWire, TheLengthPrefixIsBoundedBeforeAnythingIsRead) {
  const auto record = encode(LeaveCall{3});
  const auto frame = framed(record);
  ASSERT_EQ(frame.size(), record.size() + kLengthPrefixBytes);
  const std::span<const std::uint8_t, kLengthPrefixBytes> prefix(frame.data(), kLengthPrefixBytes);
  EXPECT_EQ(decodeLength(prefix, 100), record.size());
  EXPECT_FALSE(decodeLength(prefix, record.size() - 1).has_value());
  const std::array<std::uint8_t, 4> zero{};
  const std::array<std::uint8_t, 4> huge{0xFF, 0xFF, 0xFF, 0xFF};
  // No record is empty, as even the shortest has its type, so a zero length is an error rather
  // than a record to skip.
  EXPECT_FALSE(decodeLength(zero, 100).has_value());
  EXPECT_FALSE(decodeLength(huge, maximumRecordBytes(kDefaultMaximumDataPayloadBytes)).has_value());
}

TEST(RoomWire, TheAssemblerCutsRecordsFromAnyPiecesAndRefusesAnOverlongPrefixAtOnce) {
  std::vector<std::uint8_t> stream;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    const auto frame = framed(encode(LeaveCall{id}));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // Pieces of 1 and 3 split the 4-byte prefix itself, 7 ends at changing places, and the whole
  // stream at once makes one append() yield three records.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    RecordAssembler assembler(64);
    std::vector<std::uint32_t> ids;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      assembler.append(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
      while (true) {
        auto next = assembler.next();
        ASSERT_TRUE(next.has_value()) << next.error().reason;
        // An empty optional means more bytes are needed and is not an error; the loop drains every
        // finished record before the next piece.
        if (!*next) break;
        ids.push_back(std::get<LeaveCall>(*decodeClientRecord(**next, 0)).requestId);
      }
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3})) << "pieces of " << piece;
    EXPECT_EQ(assembler.heldBytes(), 0u);
  }
  RecordAssembler assembler(64);
  // Announces 65 bytes against the limit of 64, and only the prefix is supplied: waiting for the
  // rest would mean holding an overlong record.
  assembler.append(std::vector<std::uint8_t>{0x00, 0x00, 0x00, 65});
  EXPECT_FALSE(assembler.next().has_value()) << "refused before its bytes arrive";
}

TEST(RoomWire, ValuesOutsideTheLimitsAreNotEncoded) {
  EXPECT_THROW(encode(JoinCall{1, std::string(kMaxTextBytes + 1, 'a'), {}}), std::invalid_argument);
  ParticipantAttributes many;
  for (std::size_t i = 0; i <= kMaxAttributes; ++i) many[std::to_string(i)] = "v";
  EXPECT_THROW(encode(UpdateCall{1, std::nullopt, many}), std::invalid_argument);
  // The event for which travels() is false throws when encoded, so it cannot be dropped unnoticed.
  EXPECT_THROW(encode(ServiceRecord(RoomEvent(event::VideoFrameReceived{}))), std::invalid_argument);
}

}  // namespace
}  // namespace qel::platform::room::wire
