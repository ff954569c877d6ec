/*
 * Pins down the chat message value and the thread view built from a list of them. The tests take a
 * message through construction, its stored JSON form and back, and then through what is shown of
 * it: sender name, text and shortened identity. Others cover the limits of a well-formed message
 * and the clean-up of its reactions. The last group links messages by putting one's `replyKey`
 * into another's `parentKey` and checks where `chatThreadRows` files them. The helpers build a
 * valid message or object, and a test changes the part it is about.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/chat/chat_message.hpp"
#include "conference/editorial/editorial_wire_messages.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"
#include "platform/data/iso8601.hpp"

namespace qel::conference {
namespace {

using Json = platform::Json;
using namespace std::chrono_literals;

const platform::SystemTime kSent = *platform::parseIso8601("2026-03-05T07:08:09Z");

// The sender serves as both identity and name, which matters for the guest tests, where a name
// equal to the identity is a condition.
ChatMessage message(std::string wireID, std::string sender, std::string text = "hello",
                    std::optional<std::string> parentKey = std::nullopt) {
  return ChatMessage(std::move(wireID), sender, sender, "participant", std::move(text), kSent, std::nullopt, {},
                     EditorialReviewFields(false, std::nullopt, std::move(parentKey)), false, std::nullopt);
}

// The minimal stored object with `extra` members merged in (null removes).
Json stored(const Json& extra = Json::object()) {
  Json object{
      {"id", "w1"}, {"senderId", "ed"}, {"senderName", "Ed"}, {"text", "hi"}, {"timestamp", "2026-03-05T07:08:09Z"}};
  for (const auto& [key, value] : extra.items()) {
    if (value.is_null()) {
      object.erase(key);
    } else {
      // A member given here replaces the default, as an `id` of 5 replaces `w1`. Since null means
      // removal, an object with a literal null cannot be built this way.
      object[key] = value;
    }
  }
  return object;
}

// A timecode is trimmed and then either kept or dropped whole; `1:02:03:04` goes because its hours
// have one digit. The resolver's name stays only on a resolved message.
TEST(ChatMessage, ConstructorAppliesTheTimecodeRuleAndDropsResolvedByUnlessResolved) {
  const ChatMessage open("w", "s", "S", "participant", "t", kSent, " 01:02:03:04 ", {}, {}, false, "Ann");
  EXPECT_EQ(open.timecode, "01:02:03:04");
  EXPECT_EQ(open.resolvedBy, std::nullopt);
  const ChatMessage closed("w", "s", "S", "participant", "t", kSent, "1:02:03:04", {}, {}, true, "Ann");
  EXPECT_EQ(closed.timecode, std::nullopt);
  EXPECT_EQ(closed.resolvedBy, "Ann");
}

TEST(ChatMessage, DecodesStoredMembersWithTheirRules) {
  struct Case {
    const char* name;
    Json extra;
    bool isMarker;
    std::optional<EditorialMarkerColor> colour;
    std::optional<std::string> timecode;
  };
  // An unusable colour or timecode costs only that member, and the message still decodes. Hours
  // take two or three digits, so `1:` and `0001:` fail while `100:` passes, and the frames may
  // follow a colon or a semicolon but not a full stop.
  const Case cases[] = {
      {"colour without marker kind", {{"kind", "note"}, {"markerColor", "Red"}}, false, std::nullopt, std::nullopt},
      {"colour raw values are case-sensitive",
       {{"kind", "marker"}, {"markerColor", "red"}},
       true,
       std::nullopt,
       std::nullopt},
      {"marker with colour",
       {{"kind", "marker"}, {"markerColor", "Purple"}},
       true,
       EditorialMarkerColor::purple,
       std::nullopt},
      {"timecode trimmed", {{"timecode", " 01:02:03:04 "}}, false, std::nullopt, "01:02:03:04"},
      {"one hour digit", {{"timecode", "1:02:03:04"}}, false, std::nullopt, std::nullopt},
      {"full stop before frames", {{"timecode", "01:02:03.04"}}, false, std::nullopt, std::nullopt},
      {"four hour digits", {{"timecode", "0001:02:03:04"}}, false, std::nullopt, std::nullopt},
      {"three hour digits, drop frame", {{"timecode", "100:00:00;12"}}, false, std::nullopt, "100:00:00;12"},
  };
  for (const auto& test : cases) {
    const auto decoded = chatMessageFromJson(stored(test.extra));
    ASSERT_TRUE(decoded) << test.name;
    EXPECT_EQ(decoded->review.isMarker(), test.isMarker) << test.name;
    EXPECT_EQ(decoded->review.markerColor(), test.colour) << test.name;
    EXPECT_EQ(decoded->timecode, test.timecode) << test.name;
  }
}

TEST(ChatMessage, DecodesDefaultsAndFailsOnMissingOrMistypedMembers) {
  const auto plain = chatMessageFromJson(stored());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->senderRole, "participant");
  EXPECT_TRUE(plain->reactions.empty());
  EXPECT_FALSE(plain->resolved);
  EXPECT_EQ(plain->timestamp, kSent);

  // Dereferences the result unchecked, so each object passed in must decode; only the resolver's
  // name may be missing.
  const auto resolvedBy = [](const Json& extra) { return chatMessageFromJson(stored(extra))->resolvedBy; };
  EXPECT_EQ(resolvedBy({{"resolvedBy", "Ann"}}), std::nullopt);
  EXPECT_EQ(resolvedBy({{"resolved", false}, {"resolvedBy", "Ann"}}), std::nullopt);
  EXPECT_EQ(resolvedBy({{"resolved", false}, {"resolvedBy", 7}}), std::nullopt);  // not read at all
  EXPECT_EQ(resolvedBy({{"resolved", true}, {"resolvedBy", "Ann"}}), "Ann");
  EXPECT_EQ(resolvedBy({{"resolved", true}, {"resolvedBy", ""}}), std::nullopt);
  EXPECT_EQ(resolvedBy({{"resolved", true}, {"resolvedBy", std::string(161, 'a')}}), std::nullopt);

  // A member of the wrong type fails the whole message, even an optional one such as `kind`. The
  // number 7 as `resolvedBy` fails here because `resolved` is true; above, with false, it did no
  // harm.
  for (const auto& extra :
       {Json{{"id", nullptr}}, Json{{"senderId", nullptr}}, Json{{"text", nullptr}}, Json{{"timestamp", nullptr}},
        Json{{"id", 5}}, Json{{"timestamp", "yesterday"}}, Json{{"timestamp", 1.7e9}}, Json{{"senderRole", true}},
        Json{{"resolved", "yes"}}, Json{{"reactions", Json::array()}}, Json{{"reactions", {{"x", "a"}}}},
        Json{{"reactions", {{"x", {1}}}}}, Json{{"resolved", true}, {"resolvedBy", 7}}, Json{{"kind", 1}}}) {
    EXPECT_FALSE(chatMessageFromJson(stored(extra))) << extra.dump();
  }
}

TEST(ChatMessage, EncodesOptionalMembersOnlyWhenPresentAndRoundTrips) {
  const auto plainJson = toJson(message("w1", "ed"));
  for (const auto* key : {"timecode", "kind", "markerColor", "parentKey", "resolved", "resolvedBy"}) {
    EXPECT_FALSE(plainJson.contains(key)) << key;
  }
  // Empty reactions are still written, as an empty object, unlike the members above.
  EXPECT_EQ(plainJson.at("reactions"), Json::object());
  EXPECT_EQ(plainJson.at("id"), "w1");
  EXPECT_EQ(plainJson.at("timestamp"), "2026-03-05T07:08:09Z");

  const ChatMessage full("w2", "ed", "Ed", "admin", "note", kSent + 250ms, "01:00:00:00", {{"\U0001F525", {"a"}}},
                         EditorialReviewFields(true, EditorialMarkerColor::cyan, "2:edw1"), true, "Ann");
  const auto json = toJson(full);
  EXPECT_EQ(json.at("kind"), "marker");
  EXPECT_EQ(json.at("markerColor"), "Cyan");
  EXPECT_EQ(json.at("resolved"), true);
  // Whole seconds: the fraction does not survive the stored form.
  auto expected = full;
  expected.timestamp = kSent;
  EXPECT_EQ(chatMessageFromJson(json), expected);
}

// The key is the length of the identity, a colon, the identity and the wire ID. The length marks
// where the identity ends: `ab` with `x1` gives `2:abx1`, but `a` with `bx1` would give `1:abx1`.
// The emoji counts 2 because UTF-16 needs a surrogate pair for it, though it is four bytes in
// UTF-8; the accented letter counts 1 for two bytes.
TEST(ChatMessage, ReplyKeyCountsUtf16UnitsOfTheIdentity) {
  EXPECT_EQ(message("x1", "ab").replyKey(), "2:abx1");
  EXPECT_EQ(message("x1", "\U0001F600").replyKey(), "2:\U0001F600x1");
  EXPECT_EQ(message("x1", "\u00E9").replyKey(), "1:\u00E9x1");
}

TEST(ChatMessage, GuestSignatureGivesTheShownNameAndText) {
  const std::string separator(guestSignatureSeparator);
  struct Case {
    std::string senderId, senderName, text, shownName, shownText;
  };
  const auto sixtyFive = std::string(65, 'n');
  // The text is split for a sender like `viewer-k3` whose name equals its identity, letter case
  // aside. The part before the separator must not be empty or, as with 65 characters, too long. If
  // one condition fails, the text is shown as it is, separator included.
  const Case cases[] = {
      {"viewer-k3", "viewer-k3", "Ana" + separator + "hello", "Ana", "hello"},
      {"viewer-k3", "VIEWER-K3", "Ana" + separator + "hello", "Ana", "hello"},
      {"viewer-k3", "Ana", "Ana" + separator + "hello", "Ana", "Ana" + separator + "hello"},
      {"viewer-k3", "viewer-k3", sixtyFive + separator + "hello", "viewer-k3", sixtyFive + separator + "hello"},
      {"viewer-k3", "viewer-k3", separator + "hello", "viewer-k3", separator + "hello"},
      {"editor", "editor", "Ana" + separator + "hello", "editor", "Ana" + separator + "hello"},
  };
  for (const auto& test : cases) {
    auto guest = message("w", test.senderId, test.text);
    guest.senderName = test.senderName;
    EXPECT_EQ(guest.displaySenderName(), test.shownName) << test.text;
    EXPECT_EQ(guest.displayText(), test.shownText) << test.text;
  }
  // The shown name is masked; the stored one stays.
  auto rude = message("w", "viewer-k3", std::string(ObjectionableContentFilter::blockedWords()[0]) + separator + "x");
  EXPECT_EQ(rude.displaySenderName(), std::string(ObjectionableContentFilter::blockedWords()[0].size(), '*'));
}

TEST(ChatMessage, BareMarkerShowsThePlaceholder) {
  const std::string separator(guestSignatureSeparator);
  auto marker = message("w", "viewer-k3", "Ana" + separator + "Marker");
  EXPECT_FALSE(marker.isBareMarker());
  // Same text, now with the marker kind: the guest signature does not count as part of the text,
  // so `Marker` is all that remains and the message is bare.
  marker.review = EditorialReviewFields(true, EditorialMarkerColor::red, std::nullopt);
  EXPECT_TRUE(marker.isBareMarker());
  EXPECT_EQ(marker.displayText(), markerPlaceholderText);
  marker.text = "Marker here";
  EXPECT_FALSE(marker.isBareMarker());
}

// Sixteen characters are shown whole. With seventeen, the first four and the last eight remain
// around an ellipsis, thirteen in all.
TEST(ChatMessage, ShortSenderIdentityKeepsSixteenCharacters) {
  EXPECT_EQ(message("w", "abcdefghijklmnop").shortSenderIdentity(), "abcdefghijklmnop");
  EXPECT_EQ(message("w", "abcdefghijklmnopq").shortSenderIdentity(), "abcd\u2026jklmnopq");
  // Characters, not bytes: an accented letter written with a combining mark
  // is one.
  EXPECT_EQ(message("w", "e\u0301bcdefghijklmnopq").shortSenderIdentity(), "e\u0301bcd\u2026jklmnopq");
}

TEST(ChatMessage, WellFormedBounds) {
  EXPECT_TRUE(message("w", "s").isWellFormed());
  // Each lambda spoils one member of a message that the line above found well formed, so the
  // refusal can be put down to that member.
  const auto broken = [](auto change) {
    auto value = message("w", "s");
    change(value);
    return !value.isWellFormed();
  };
  EXPECT_TRUE(broken([](ChatMessage& m) { m.wireID.clear(); }));
  EXPECT_TRUE(broken([](ChatMessage& m) { m.senderId = std::string(161, 's'); }));
  EXPECT_TRUE(broken([](ChatMessage& m) { m.senderName.clear(); }));
  EXPECT_TRUE(broken([](ChatMessage& m) { m.senderRole = std::string(33, 'r'); }));
  EXPECT_TRUE(broken([](ChatMessage& m) { m.text = " \n "; }));
  EXPECT_TRUE(broken([](ChatMessage& m) { m.text = std::string(4001, 't'); }));
  EXPECT_FALSE(broken([](ChatMessage& m) { m.text = std::string(4000, 't'); }));
}

TEST(ChatMessage, SanitizingReactionsKeepsAllowedEmojiAndDistinctIdentities) {
  const std::string thumbs(editorialReactionEmoji[0]);
  auto value = message("w", "s");
  std::vector<std::string> many;
  for (int index = 0; index < 70; ++index) many.push_back("p" + std::to_string(index));
  value.reactions = {{thumbs, {"a", "a", "", "b", std::string(161, 'x')}},
                     {"\U0001F600", {"a"}},
                     {std::string(editorialReactionEmoji[1]), many},
                     {std::string(editorialReactionEmoji[2]), {""}}};
  // Repeated, empty and overlong identities go, and of the 70 the first 64 stay, in order. U+1F600
  // is not among the allowed emoji and loses its entry, whereas an allowed emoji left without
  // identities keeps an empty one, which makes three.
  const auto cleaned = value.sanitizingReactions().reactions;
  EXPECT_EQ(cleaned.size(), 3u);
  EXPECT_EQ(cleaned.at(thumbs), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cleaned.at(std::string(editorialReactionEmoji[1])),
            std::vector<std::string>(many.begin(), many.begin() + 64));
  EXPECT_TRUE(cleaned.at(std::string(editorialReactionEmoji[2])).empty());
}

// Rows as "wireID" or "wireID>" for a reply.
std::vector<std::string> rowNames(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> names;
  for (const auto& row : chatThreadRows(messages)) names.push_back(row.message.wireID + (row.isReply ? ">" : ""));
  return names;
}

// m0 <- m1 <- ... <- m<links>: each message answers the one before it.
std::vector<ChatMessage> chain(int links) {
  std::vector<ChatMessage> messages{message("m0", "s")};
  for (int index = 1; index <= links; ++index) {
    // `back()` is the message added last, so `m1` carries `1:sm0`, the key of `m0`, and so on down
    // the chain.
    messages.push_back(message("m" + std::to_string(index), "s", "t", messages.back().replyKey()));
  }
  return messages;
}

TEST(ChatThreadRows, FilesRepliesUnderTheirRootInListOrder) {
  const auto top = message("a", "s");
  const auto other = message("b", "s");
  const std::vector<ChatMessage> messages{top,
                                          other,
                                          message("r1", "t", "x", top.replyKey()),
                                          message("r2", "t", "x", other.replyKey()),
                                          message("r3", "u", "x", "1:tr1"),
                                          message("lost", "s", "x", "9:nobody123")};
  // `r3` answers `r1`, itself a reply, yet lands under the root `a`: rows have one level of
  // replies. `lost` names a parent that is not in the list and stands at the top level.
  EXPECT_EQ(rowNames(messages), (std::vector<std::string>{"a", "r1>", "r3>", "b", "r2>", "lost"}));
}

TEST(ChatThreadRows, FirstOfEqualKeysStandsForThem) {
  const std::vector<ChatMessage> messages{message("a", "s", "first"), message("a", "s", "second"),
                                          message("r", "t", "x", message("a", "s").replyKey())};
  // Both messages named `a` have the key `1:sa`. The reply goes under the first, and the second
  // keeps a row of its own after it.
  const auto rows = chatThreadRows(messages);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].message.text, "first");
  EXPECT_TRUE(rows[1].isReply);
  EXPECT_EQ(rows[2].message.text, "second");
}

TEST(ChatThreadRows, EveryMessageHasARowAtAnyDepthOrLoop) {
  // Nine links reach the root; beyond that a walk stops on a reply, and the
  // message stands at the top level instead of vanishing.
  EXPECT_EQ(rowNames(chain(9)),
            (std::vector<std::string>{"m0", "m1>", "m2>", "m3>", "m4>", "m5>", "m6>", "m7>", "m8>", "m9>"}));
  EXPECT_EQ(rowNames(chain(10)),
            (std::vector<std::string>{"m0", "m1>", "m2>", "m3>", "m4>", "m5>", "m6>", "m7>", "m8>", "m9>", "m10"}));
  // `m11` and `m12` are not filed under `m10`: it stands at the top level but still has a parent,
  // so it is no root.
  EXPECT_EQ(rowNames(chain(12)), (std::vector<std::string>{"m0", "m1>", "m2>", "m3>", "m4>", "m5>", "m6>", "m7>", "m8>",
                                                           "m9>", "m10", "m11", "m12"}));

  EXPECT_EQ(rowNames({message("self", "s", "x", "1:sself")}), (std::vector<std::string>{"self"}));
  // `a` and `b` answer each other and `c` leads into their loop. No walk reaches a root, so all
  // three stand at the top level in list order.
  EXPECT_EQ(rowNames({message("a", "s", "x", "1:sb"), message("b", "s", "x", "1:sa"), message("c", "s", "x", "1:sa")}),
            (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace qel::conference
