/*
 * Covers how editorial packets become typed messages and back: chat, resolve and reaction, with
 * the timestamp, timecode, review fields and entity key they carry. Each read() takes raw bytes
 * and the participant known from the room, and fills the sender from that participant whatever the
 * packet claims. Faults in the core of a message refuse it, while optional parts such as the id,
 * the timestamp or the marker colour fall back or are left out. A packet that is no complete
 * resolve event can still be read as chat.
 */
#include "conference/editorial/editorial_wire_messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "conference/editorial/editorial_wire_values.hpp"

namespace qel::conference {
namespace {

using Json = platform::Json;

constexpr std::int64_t kNow = 1'700'000'000'000;  // milliseconds since 1970
constexpr std::int64_t kDay = 86'400'000;

// The span borrows from the text. Passing a temporary dump() works because the read finishes
// within the same full expression.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Built once and kept for the whole run, so the reference stays valid. The role is given as
// "Owner" and expected as "owner" in the messages read.
const AuthenticatedEditorialParticipant& editor() {
  static const auto sender = *AuthenticatedEditorialParticipant::make("ed", "Edith", {{"qel.role", "Owner"}});
  return sender;
}

// Fixes sender and current time, so the chat cases differ only in the packet.
std::optional<EditorialChatWireMessage> readChat(const Json& object) {
  return EditorialChatWireMessage::read(bytesOf(object.dump()), editor(), kNow);
}

TEST(EditorialWireValues, TimestampIsReadInItsUnitAndKeptWithinADay) {
  struct Case {
    Json value;
    std::int64_t expected;
  };
  const double nowSeconds = kNow / 1000.0;
  // The unit is told from the size of the number. The result is used only if it lies within a day
  // of now, both ends included; any other value gives now itself, so a bad timestamp does not cost
  // the message. For example 7.3e8 becomes 1'708'307'200 s since 1970, about 96 days after kNow,
  // and is replaced.
  for (const auto& [value, expected] : {
           Case{nowSeconds - 978307200, kNow},  // seconds since 2001 (about 7.2e8)
           Case{nowSeconds + 1.5, kNow + 1500},  // seconds since 1970
           Case{double(kNow) + 0.5, kNow + 1},  // milliseconds, half away from zero
           Case{kNow - kDay, kNow - kDay},      // bounds included
           Case{kNow + kDay, kNow + kDay},
           Case{kNow + kDay + 1, kNow},  // one millisecond more than a day away
           Case{kNow - kDay - 1, kNow},
           Case{7.3e8, kNow},  // 2024 read as seconds since 2001: too far from now
           Case{true, kNow},
           Case{"1700000000", kNow},
           Case{0, kNow},
           Case{-5, kNow},
           Case{nullptr, kNow},
       }) {
    EXPECT_EQ(normalizedEditorialTimestamp(&value, kNow), expected) << value.dump();
  }
  // A null pointer stands for a missing member, unlike the JSON null in the table; both give now.
  EXPECT_EQ(normalizedEditorialTimestamp(nullptr, kNow), kNow);
  const Json sevenPointThree = 7.3e8;
  // The same 7.3e8 is accepted once now lies a second after it: (730'000'000 + 978'307'200) * 1000
  // = 1'708'307'200'000.
  const auto in2024 = std::int64_t((7.3e8 + 978307200) * 1000);
  EXPECT_EQ(normalizedEditorialTimestamp(&sevenPointThree, in2024 + 1000), in2024);
  const Json milliseconds = 1.7e12;
  EXPECT_EQ(normalizedEditorialTimestamp(&milliseconds, 1'700'000'003'000), 1'700'000'000'000);
  const Json infinity = std::numeric_limits<double>::infinity();
  EXPECT_EQ(normalizedEditorialTimestamp(&infinity, kNow), kNow);
}

TEST(EditorialWireValues, TimecodeIsTheTrimmedTextOfTheWholePattern) {
  struct Case {
    Json value;
    std::optional<std::string> expected;
  };
  // Two or three digits, then three groups of exactly two, with ";" allowed only before the last.
  // Just the shape is checked, not the range, so 99 passes in every later group. The text is
  // returned trimmed but otherwise as sent, including its own digits.
  for (const auto& [value, expected] : {
           Case{"01:02:03:04", "01:02:03:04"},
           Case{"  01:02:03;04 \n", "01:02:03;04"},
           Case{"100:99:99:99", "100:99:99:99"},
           Case{"\u0660\u0661:02:03:04", "\u0660\u0661:02:03:04"},  // Arabic-Indic digits are digits
           Case{"1:02:03:04", std::nullopt},
           Case{"1000:02:03:04", std::nullopt},
           Case{"01:02:03.04", std::nullopt},
           Case{"01:02:03:04x", std::nullopt},
           Case{"01:2:03:04", std::nullopt},
           Case{"", std::nullopt},
           Case{1020304, std::nullopt},
           Case{nullptr, std::nullopt},
       }) {
    EXPECT_EQ(normalizedEditorialTimecode(&value), expected) << value.dump();
  }
  EXPECT_EQ(normalizedEditorialTimecode(nullptr), std::nullopt);
}

TEST(EditorialChatWireMessage, ReadsTheSenderFromTheRoomNeverFromThePacket) {
  // The packet claims another identity, name and role; the expected message below carries those of
  // editor() instead.
  const auto message = readChat(Json{{"id", "m1"},
                                     {"content", "  Looks good \n"},
                                     {"timestamp", kNow - 2000},
                                     {"timecode", "00:00:10:00"},
                                     {"kind", "marker"},
                                     {"markerColor", "Green"},
                                     {"parentKey", "2:abx1"},
                                     {"senderIdentity", "mallory"},
                                     {"sender", "Mallory"},
                                     {"senderRole", "owner"}});
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, (EditorialChatWireMessage{
                          .id = "m1",
                          .senderIdentity = "ed",
                          .sender = "Edith",
                          .senderRole = "owner",
                          .content = "Looks good",
                          .timestampMilliseconds = kNow - 2000,
                          .timecode = "00:00:10:00",
                          .review = EditorialReviewFields(true, EditorialMarkerColor::green, "2:abx1"),
                      }));
  // Without a known participant nothing is read, however valid the content.
  EXPECT_FALSE(EditorialChatWireMessage::read(bytesOf(R"({"content":"hi"})"), std::nullopt, kNow));
}

TEST(EditorialChatWireMessage, ContentRules) {
  struct Case {
    Json object;
    std::optional<std::string> content;
  };
  // "content" wins when it is a string; otherwise "text" is tried, so the number 5 gives way to
  // "word". Unicode spaces are trimmed at both ends without cutting into the bytes of a
  // neighbouring character. Blank text and text over 4000 characters refuse the message and are
  // not shortened.
  for (const auto& [object, content] : {
           Case{Json{{"content", 5}, {"text", "  word  "}}, "word"},
           Case{Json{{"content", "c"}, {"text", "t"}}, "c"},
           Case{Json{{"content", "\u6F22 end\u3000"}}, "\u6F22 end"},
           Case{Json{{"content", "\u2028start \u6F22"}}, "start \u6F22"},
           Case{Json{{"text", "t"}}, "t"},
           Case{Json{{"content", " \n\t\u00A0"}}, std::nullopt},
           Case{Json{{"content", std::string(4000, 'x')}}, std::string(4000, 'x')},
           Case{Json{{"content", " " + std::string(4001, 'x') + " "}}, std::nullopt},
           Case{Json{{"content", true}}, std::nullopt},
           Case{Json::object(), std::nullopt},
       }) {
    const auto message = readChat(object);
    EXPECT_EQ(message ? std::optional(message->content) : std::nullopt, content) << object.dump().substr(0, 40);
  }
}

TEST(EditorialChatWireMessage, IdFallsBackToTimestampAndSender) {
  // Here "1699999999000-ed": the message's own timestamp, not the current time, joined to the
  // identity from the room.
  const std::string fallback = std::to_string(kNow - 1000) + "-ed";
  // An id is kept at up to 160 characters. An empty, longer or non-string one is replaced, so 7
  // does not become "7".
  for (const auto& [id, expected] : {std::pair{Json("m"), std::string("m")}, std::pair{Json(std::string(160, 'i')), std::string(160, 'i')},
                                     std::pair{Json(""), fallback}, std::pair{Json(std::string(161, 'i')), fallback},
                                     std::pair{Json(7), fallback}}) {
    const auto message = readChat(Json{{"content", "x"}, {"id", id}, {"timestamp", kNow - 1000}});
    ASSERT_TRUE(message);
    EXPECT_EQ(message->id, expected);
  }
  const auto withoutId = readChat(Json{{"content", "x"}, {"timestamp", kNow - 1000}});
  ASSERT_TRUE(withoutId);
  EXPECT_EQ(withoutId->id, fallback);
}

TEST(EditorialReviewFields, ReadFromTheWireUnderTheInvariants) {
  struct Case {
    Json object;
    EditorialReviewFields expected;
  };
  // A colour counts only on a marker, and both words are case-sensitive: "Marker" makes no marker,
  // while "red" costs only the colour and leaves the marker. The parent key is independent of
  // both; it is kept from 1 to 340 characters and otherwise dropped without refusing the rest.
  for (const auto& [object, expected] : {
           Case{Json{{"kind", "marker"}, {"markerColor", "Red"}}, EditorialReviewFields(true, EditorialMarkerColor::red, {})},
           Case{Json{{"kind", "Marker"}}, EditorialReviewFields()},
           Case{Json{{"markerColor", "Red"}}, EditorialReviewFields()},
           Case{Json{{"kind", "marker"}, {"markerColor", "red"}}, EditorialReviewFields(true, {}, {})},
           Case{Json{{"kind", "marker"}, {"markerColor", 1}}, EditorialReviewFields(true, {}, {})},
           Case{Json{{"parentKey", std::string(340, 'p')}}, EditorialReviewFields(false, {}, std::string(340, 'p'))},
           Case{Json{{"parentKey", std::string(341, 'p')}}, EditorialReviewFields()},
           Case{Json{{"parentKey", ""}}, EditorialReviewFields()},
           Case{Json{{"parentKey", 3}}, EditorialReviewFields()},
       }) {
    EXPECT_EQ(EditorialReviewFields::fromWireObject(object), expected) << object.dump().substr(0, 40);
  }
  EXPECT_EQ(EditorialReviewFields(true, EditorialMarkerColor::purple, "1:ax").wireFields(),
            (Json{{"kind", "marker"}, {"markerColor", "Purple"}, {"parentKey", "1:ax"}}));
  // A colour without a marker is not written either, so the rule holds in both directions.
  EXPECT_EQ(EditorialReviewFields(false, EditorialMarkerColor::purple, {}).wireFields(), Json::object());
  EXPECT_EQ(editorialMarkerColor("Cyan"), EditorialMarkerColor::cyan);
  EXPECT_EQ(title(EditorialMarkerColor::yellow), "Yellow");
}

TEST(EditorialResolveWireMessage, ReadsOnlyACompleteResolveEvent) {
  const ChatEntityKey target{"ab", "x1"};
  // Written in another sender's name; reading it back must still give "ed" and "Edith".
  const auto written = encodeEditorialResolve(target, true, "mallory", "Mallory");
  ASSERT_TRUE(written);
  const auto event = EditorialResolveWireMessage::read(*written, editor());
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (EditorialResolveWireMessage{target, true, "ed", "Edith"}));

  const auto base = Json{{"type", "resolve"}, {"targetMessageId", "x1"}, {"targetAuthorId", "ab"}, {"resolved", false}};
  struct Case {
    const char* key;
    Json value;
  };
  // Every row spoils one field of an otherwise complete event. "resolved" must be a real boolean:
  // neither 1 nor "true" is converted.
  for (const auto& [key, value] : {Case{"type", "Resolve"}, Case{"type", nullptr}, Case{"targetMessageId", ""},
                                   Case{"targetAuthorId", std::string(161, 'a')}, Case{"resolved", 1},
                                   Case{"resolved", "true"}}) {
    // Changes a copy, so the fault of one row does not carry over into the next.
    auto object = base;
    object[key] = value;
    EXPECT_FALSE(EditorialResolveWireMessage::read(bytesOf(object.dump()), editor())) << object.dump();
  }
  auto missing = base;
  missing.erase("resolved");
  // Gives the incomplete event a content, so that the chat reader has something to accept after
  // the resolve reader has refused.
  missing["content"] = "not an event";
  EXPECT_FALSE(EditorialResolveWireMessage::read(bytesOf(missing.dump()), editor()));
  // The chat reader then takes it as a message.
  EXPECT_EQ(readChat(missing)->content, "not an event");
  EXPECT_FALSE(EditorialResolveWireMessage::read(*written, std::nullopt));
}

TEST(EditorialReactionWireMessage, ReadsOneOfTheSixEmojiOnAValidTarget) {
  const auto written = encodeEditorialReaction({"ab", "x1"}, "\u2764\uFE0F", "mallory");
  ASSERT_TRUE(written);
  EXPECT_EQ(EditorialReactionWireMessage::read(*written, editor()),
            (EditorialReactionWireMessage{"x1", "ab", "\u2764\uFE0F", "ed"}));
  // The heart counts only with its variation selector U+FE0F. The bare U+2764 is refused here when
  // writing and in the table below when reading.
  EXPECT_FALSE(encodeEditorialReaction({"ab", "x1"}, "\u2764", "me"));
  EXPECT_EQ(editorialReactionEmoji.size(), 6u);

  struct Case {
    Json object;
    std::optional<EditorialReactionWireMessage> expected;
  };
  const std::string thumbs = "\U0001F44D";
  // "messageId" is used only when "targetMessageId" is absent; if that is present but empty or
  // null, the reaction is refused without trying the other. The author may be missing, which
  // leaves it empty, but if present it must be a valid string. The emoji must match as a whole, so
  // two thumbs are not one.
  for (const auto& [object, expected] : {
           Case{Json{{"emoji", thumbs}, {"messageId", "m"}}, EditorialReactionWireMessage{"m", {}, thumbs, "ed"}},
           Case{Json{{"emoji", thumbs}, {"targetMessageId", "t"}, {"messageId", "m"}},
                EditorialReactionWireMessage{"t", {}, thumbs, "ed"}},
           Case{Json{{"emoji", thumbs}, {"targetMessageId", ""}, {"messageId", "m"}}, std::nullopt},
           Case{Json{{"emoji", thumbs}, {"targetMessageId", nullptr}, {"messageId", "m"}}, std::nullopt},
           Case{Json{{"emoji", thumbs}, {"targetMessageId", "t"}, {"targetAuthorId", ""}}, std::nullopt},
           Case{Json{{"emoji", thumbs}, {"targetMessageId", "t"}, {"targetAuthorId", 4}}, std::nullopt},
           Case{Json{{"emoji", "\u2764"}, {"targetMessageId", "t"}}, std::nullopt},
           Case{Json{{"emoji", thumbs + thumbs}, {"targetMessageId", "t"}}, std::nullopt},
           Case{Json{{"emoji", 1}, {"targetMessageId", "t"}}, std::nullopt},
           Case{Json{{"targetMessageId", "t"}}, std::nullopt},
           Case{Json{{"emoji", thumbs}}, std::nullopt},
       }) {
    EXPECT_EQ(EditorialReactionWireMessage::read(bytesOf(object.dump()), editor()), expected) << object.dump();
  }
}

TEST(ChatEntityKey, TextFormAndKeyedCoding) {
  // The length in front marks where the sender ends, so joined parts stay distinct: sender "abx"
  // with id "1" would give "3:abx1" instead.
  EXPECT_EQ((ChatEntityKey{"ab", "x1"}).text(), "2:abx1");
  // The emoji counts as two units and "b" as one, hence 3.
  EXPECT_EQ((ChatEntityKey{"\U0001F600b", "x"}).text(), "3:\U0001F600bx");  // UTF-16 units
  const ChatEntityKey key{"ab", "x1"};
  EXPECT_EQ(toJson(key), (Json{{"senderId", "ab"}, {"wireID", "x1"}}));
  EXPECT_EQ(chatEntityKeyFromJson(toJson(key)), key);
  // Only the exact member names are accepted; "senderIdentity", as used in chat packets, does not
  // stand in for "senderId".
  EXPECT_EQ(chatEntityKeyFromJson(Json{{"senderIdentity", "ab"}, {"wireID", "x1"}}), std::nullopt);
  // Swapping the two parts gives another key, and the hash is expected to tell them apart too.
  EXPECT_NE(std::hash<ChatEntityKey>{}(key), std::hash<ChatEntityKey>{}(ChatEntityKey{"x1", "ab"}));
}

}  // namespace
}  // namespace qel::conference
