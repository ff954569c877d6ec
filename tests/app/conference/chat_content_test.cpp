// The chat panel's content without a display: what a row shows, the
// composer's rules and the panel's header, empty texts and scrolling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/conference/chat_bubble_content.hpp"
#include "app/conference/chat_composer_rules.hpp"
#include "app/conference/chat_panel_content.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"
#include "platform/data/iso8601.hpp"

namespace qel::app {
namespace {

using conference::ChatMessage;
using conference::EditorialMarkerColor;
using conference::EditorialReviewFields;

ChatMessage message(std::string senderId, std::string senderName, std::string text, EditorialReviewFields review = {},
                    bool resolved = false, std::optional<std::string> resolvedBy = std::nullopt) {
  return ChatMessage("w-" + text.substr(0, 8), std::move(senderId), std::move(senderName), "owner", std::move(text),
                     platform::SystemTime(std::chrono::seconds(1'700'000'000)), std::nullopt, {}, std::move(review),
                     resolved, std::move(resolvedBy));
}

const ChatRowHandlers kPanelHandlers{.reply = true, .resolve = true, .report = false, .hideSender = false};

TEST(ChatBubbleContentTest, GuestSignatureNamesTheAuthorOnlyWhenItIsOne) {
  const std::string separator = " \u00B7 ";
  struct Case {
    const char* what;
    ChatMessage message;
    std::string author;
    std::string text;
  };
  const std::string longName(65, 'n');
  const Case cases[] = {
      {"guest", message("viewer-3f2a", "VIEWER-3F2A", "Ana" + separator + "the cut at 12"), "Ana", "the cut at 12"},
      {"other name", message("viewer-3f2a", "Ana", "Ana" + separator + "note"), "Ana", "Ana" + separator + "note"},
      {"not a guest identity", message("editor-3f2a", "editor-3f2a", "Bo" + separator + "note"), "editor-3f2a",
       "Bo" + separator + "note"},
      {"64 characters", message("viewer-1", "viewer-1", std::string(64, 'n') + separator + "x"), std::string(64, 'n'),
       "x"},
      {"65 characters", message("viewer-1", "viewer-1", longName + separator + "x"), "viewer-1",
       longName + separator + "x"},
      {"empty name", message("viewer-1", "viewer-1", separator + "x"), "viewer-1", separator + "x"},
      {"right-to-left name", message("viewer-2", "viewer-2", "\u05D3\u05E0\u05D4" + separator + "\u05E9\u05DC\u05D5\u05DD"),
       "\u05D3\u05E0\u05D4", "\u05E9\u05DC\u05D5\u05DD"},
  };
  for (const auto& test : cases) {
    const auto content = ChatBubbleContent::make(test.message, false, false, kPanelHandlers);
    EXPECT_EQ(content.author, test.author) << test.what;
    EXPECT_EQ(content.text, test.text) << test.what;
  }
}

TEST(ChatBubbleContentTest, AuthorAndResolverAreMaskedTheRoleUpperCasedTheIdentityShortened) {
  const std::string word(conference::ObjectionableContentFilter::blockedWords().front());
  auto shown = message("participant-0123456789", word, "hi", {}, true, word);
  shown.senderRole = "admin";
  const auto content = ChatBubbleContent::make(shown, false, false, kPanelHandlers);
  EXPECT_EQ(content.author, std::string(word.size(), '*'));
  EXPECT_EQ(content.resolvedLine, "Resolved by " + std::string(word.size(), '*'));
  EXPECT_EQ(content.role, "ADMIN");
  EXPECT_EQ(content.shortIdentity, "part\u202623456789");
  EXPECT_EQ(ChatBubbleContent::make(message("0123456789abcdef", "x", "hi"), false, false, {}).shortIdentity,
            "0123456789abcdef");
}

TEST(ChatBubbleContentTest, MarkersCarryTheirColourAndBareOnesShowMarkerItalic) {
  struct Case {
    ChatMessage message;
    bool isBareMarker;
    bool isMarker;
    std::optional<EditorialMarkerColor> colour;
    std::string flagLabel;
    std::string text;
  };
  const Case cases[] = {
      {message("a", "A", "Marker", {true, EditorialMarkerColor::yellow, std::nullopt}), true, true,
       EditorialMarkerColor::yellow, "Yellow marker", "Marker"},
      {message("a", "A", "Marker", {true, std::nullopt, std::nullopt}), true, true, std::nullopt, " marker", "Marker"},
      {message("a", "A", "soft focus", {true, EditorialMarkerColor::red, std::nullopt}), false, true,
       EditorialMarkerColor::red, "Red marker", "soft focus"},
      // "Marker" without the marker kind is a plain comment.
      {message("a", "A", "Marker"), false, false, std::nullopt, " marker", "Marker"},
  };
  for (const auto& test : cases) {
    const auto content = ChatBubbleContent::make(test.message, false, false, kPanelHandlers);
    EXPECT_EQ(content.isBareMarker, test.isBareMarker) << test.text;
    EXPECT_EQ(content.isMarker, test.isMarker) << test.text;
    EXPECT_EQ(content.markerColor, test.colour) << test.text;
    if (test.isMarker) EXPECT_EQ(content.flagAccessibilityLabel, test.flagLabel) << test.text;
    EXPECT_EQ(content.text, test.text);
  }
}

TEST(ChatBubbleContentTest, ResolvedRowsFadeAndOfferReopen) {
  const auto open = ChatBubbleContent::make(message("a", "A", "x"), false, false, kPanelHandlers);
  EXPECT_EQ(open.opacity, 1.0);
  EXPECT_EQ(open.resolvedLine, std::nullopt);
  EXPECT_EQ(open.resolveAction, "Resolve");
  const auto resolved = ChatBubbleContent::make(message("a", "A", "x", {}, true), false, false, kPanelHandlers);
  EXPECT_EQ(resolved.opacity, 0.6);
  EXPECT_EQ(resolved.resolvedLine, "Resolved");
  EXPECT_EQ(resolved.resolveAction, "Reopen");
}

TEST(ChatBubbleContentTest, ActionStripFollowsTheHandlersAndReplyRowsHaveNone) {
  const auto shown = message("a", "Ana", "x");
  struct Case {
    const char* what;
    bool isReply;
    ChatRowHandlers handlers;
    bool strip;
    std::optional<std::string> reply;
    std::optional<std::string> resolve;
    std::vector<std::string> more;
  };
  const Case cases[] = {
      {"panel row", false, kPanelHandlers, true, "Reply", "Resolve", {}},
      {"reply row", true, kPanelHandlers, false, std::nullopt, std::nullopt, {}},
      {"no handlers", false, {}, false, std::nullopt, std::nullopt, {}},
      {"hide sender alone", false, {.hideSender = true}, false, std::nullopt, std::nullopt, {}},
      {"report on a reply row", true, {.reply = true, .report = true, .hideSender = true}, true, std::nullopt,
       std::nullopt, {"Report message", "Hide messages from Ana"}},
      {"report alone", false, {.report = true}, true, std::nullopt, std::nullopt, {"Report message"}},
  };
  for (const auto& test : cases) {
    const auto content = ChatBubbleContent::make(shown, false, test.isReply, test.handlers);
    EXPECT_EQ(content.showsActionStrip, test.strip) << test.what;
    EXPECT_EQ(content.replyAction, test.reply) << test.what;
    EXPECT_EQ(content.resolveAction, test.resolve) << test.what;
    EXPECT_EQ(content.showsMoreMenu, !test.more.empty()) << test.what;
    EXPECT_EQ(content.moreMenuItems, test.more) << test.what;
  }
}

TEST(ChatBubbleContentTest, ReactionsInAscendingOrderOfTheEmojiWithTheirCounts) {
  auto shown = message("a", "A", "x");
  shown.reactions = {{"\U0001F525", {"b"}}, {"\U0001F44D", {"a", "b", "c"}}, {"\u2705", {"d"}}};
  const auto content = ChatBubbleContent::make(shown, false, false, kPanelHandlers);
  EXPECT_EQ(content.reactions,
            (std::vector<std::string>{"\u2705 1", "\U0001F44D 3", "\U0001F525 1"}));
}

TEST(ChatBubbleContentTest, TimeIsLocalHoursAndMinutes) {
  const char* saved = std::getenv("TZ");
  const std::string previous = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(chatLocalTime(*platform::parseIso8601("2024-03-05T07:08:59Z")), "07:08");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(chatLocalTime(*platform::parseIso8601("2024-03-05T23:59:00Z")), "05:29");
  if (saved) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ChatComposerTest, PlaceholdersFollowReplyMarkerAndPresentation) {
  struct Case {
    bool replying, marker, docked;
    std::string placeholder;
  };
  const Case cases[] = {
      {true, true, false, "Reply\u2026"},
      {true, false, true, "Reply\u2026"},
      {false, true, false, "Marker note (optional)"},
      {false, true, true, "Marker note (optional)"},
      {false, false, true, "Write a comment"},
      {false, false, false, "Write a message\u2026"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(chatPlaceholder(test.replying, test.marker, test.docked), test.placeholder);
  }
}

TEST(ChatComposerTest, CanSendNeedsTextOrAMarkerAndNoRunningSend) {
  struct Case {
    std::string text;
    bool marker, sending, canSend;
  };
  const Case cases[] = {
      {"", false, false, false},
      {"  \n\t \r\n", false, false, false},
      {"\u00A0\u2003", false, false, false},  // Unicode spaces are blank too
      {"", true, false, true},
      {" x ", false, false, true},
      {"x", true, true, false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(chatCanSend(test.text, test.marker, test.sending), test.canSend) << '"' << test.text << '"';
  }
}

TEST(ChatComposerTest, MarkerMenuLabelsAndHelp) {
  EXPECT_EQ(chatMarkerMenuItems(), (std::vector<std::string>{"Comment", "Red marker", "Yellow marker", "Green marker",
                                                            "Cyan marker", "Blue marker", "Purple marker"}));
  EXPECT_EQ(chatMarkerSymbol(std::nullopt), "flag");
  EXPECT_EQ(chatMarkerSymbol(EditorialMarkerColor::cyan), "flag.fill");
  EXPECT_EQ(chatDockedMarkerLabel(std::nullopt), "Marker");
  EXPECT_EQ(chatDockedMarkerLabel(EditorialMarkerColor::blue), "Blue marker");
  EXPECT_EQ(chatMarkerHelp(std::nullopt), "Add a marker");
  EXPECT_EQ(chatMarkerHelp(EditorialMarkerColor::green), "Green marker selected");
  EXPECT_EQ(chatMarkerAccessibilityLabel(std::nullopt, true), "Add a marker");
  EXPECT_EQ(chatMarkerAccessibilityLabel(std::nullopt, false), "Comment");
  EXPECT_EQ(chatMarkerAccessibilityLabel(EditorialMarkerColor::purple, false), "Purple marker");
  EXPECT_EQ(chatSendAccessibilityLabel(true), "Sending");
  EXPECT_EQ(chatSendAccessibilityLabel(false), "Send message");
  EXPECT_EQ(chatDockedSendTitle(true), "Reply");
  EXPECT_EQ(chatTimecodeRowText(std::nullopt), "No timecode");
  EXPECT_EQ(chatReplyBannerText(message("viewer-3f2a", "VIEWER-3F2A", "Ana \u00B7 hi")), "Replying to Ana");
}

TEST(ChatComposerTest, DraftLimitRemovesWholeCharactersFromTheEnd) {
  const std::string letters(4100, 'a');
  EXPECT_EQ(chatDraftWithinLimit(letters, kChatDraftLimit), std::string(4000, 'a'));
  EXPECT_EQ(chatDraftWithinLimit(std::string(4000, 'a'), kChatDraftLimit), std::nullopt);

  struct Case {
    const char* what;
    std::string tail;  // after 3999 letters
    std::size_t kept;  // bytes kept
  };
  const Case cases[] = {
      {"an emoji of two units straddling the limit", "\U0001F600", 3999},
      {"a letter with a combining mark", "e\u0301", 3999},
      {"a flag of two regional indicators", "\U0001F1EB\U0001F1F7", 3999},
      {"one unit fits", "b", 4000},
  };
  for (const auto& test : cases) {
    const std::string text = std::string(3999, 'a') + test.tail;
    const auto cut = chatDraftWithinLimit(text, kChatDraftLimit).value_or(text);
    EXPECT_EQ(cut.size(), test.kept) << test.what;
  }
  // The guest signature and its separator take their room from the limit.
  EXPECT_EQ(chatDraftLimit(std::nullopt), 4000U);
  EXPECT_EQ(chatDraftLimit("Ana"), 3994U);
  EXPECT_EQ(chatDraftLimit("\U0001F600"), 3995U);
  EXPECT_EQ(chatDraftLimit(std::string(5000, 'x')), 0U);
  // 10,000 characters without a break are cut in one pass.
  EXPECT_EQ(chatDraftWithinLimit(std::string(10'000, 'z'), 3994).value().size(), 3994U);
}

ChatViewState stateWith(std::vector<ChatMessage> all, std::vector<ChatMessage> visible) {
  ChatViewState state;
  state.messageCount = all.size();
  if (!all.empty()) state.lastMessageKey = all.back().id();
  state.visibleMessages = visible;
  state.rows = conference::chatThreadRows(visible);
  return state;
}

TEST(ChatPanelContentTest, HeaderCountsVisibleMessagesAndEmptyTextsDependOnPresentation) {
  const auto a = message("a", "A", "one");
  const auto b = message("b", "B", "two");
  const auto hidden = message("h", "H", "three");
  const auto state = stateWith({a, hidden, b}, {a, b});
  const auto floating = ChatPanelContent::make(state, false);
  EXPECT_TRUE(floating.showsExport);
  EXPECT_EQ(floating.countBadge, "2");
  EXPECT_EQ(floating.countAccessibilityLabel, "2 messages");

  struct Case {
    const char* what;
    ChatViewState state;
    bool docked;
    ChatEmptyText empty;
    bool export_;
  };
  const Case cases[] = {
      {"floating, nothing", stateWith({}, {}), false, ChatEmptyText::noMessages, false},
      {"docked, nothing", stateWith({}, {}), true, ChatEmptyText::noComments, false},
      {"floating, all hidden", stateWith({hidden}, {}), false, ChatEmptyText::none, false},
      {"docked, all hidden", stateWith({hidden}, {}), true, ChatEmptyText::noComments, false},
      {"floating, some", state, false, ChatEmptyText::none, true},
      {"docked, some", state, true, ChatEmptyText::none, true},
  };
  for (const auto& test : cases) {
    const auto content = ChatPanelContent::make(test.state, test.docked);
    EXPECT_EQ(content.emptyText, test.empty) << test.what;
    EXPECT_EQ(content.showsExport, test.export_) << test.what;
    EXPECT_EQ(content.countBadge.has_value(), test.export_) << test.what;
  }
}

TEST(ChatPanelContentTest, ScrollsToTheLastMessageOnlyWhenTheCountChangesAndItIsShown) {
  const auto a = message("a", "A", "one");
  const auto hidden = message("h", "H", "two");
  const auto shown = stateWith({a}, {a});
  EXPECT_EQ(chatScrollTarget(0, shown), a.id());
  EXPECT_EQ(chatScrollTarget(1, shown), std::nullopt);
  EXPECT_EQ(chatScrollTarget(1, stateWith({a, hidden}, {a})), std::nullopt);
  EXPECT_EQ(chatScrollTarget(1, stateWith({}, {})), std::nullopt);
  EXPECT_TRUE(chatScrollIsAnimated(false, true));
  EXPECT_TRUE(chatScrollIsAnimated(true, false));
  EXPECT_FALSE(chatScrollIsAnimated(true, true));
}

TEST(ChatPanelContentTest, OwnRowsAreRecognisedByTheServiceIdentityElseTheLocalUser) {
  const auto mine = message("me", "Me", "x");
  ChatViewState state;
  EXPECT_TRUE(chatMessageIsLocal(mine, state, "me"));
  state.localParticipantIdentity = "someone-else";
  EXPECT_FALSE(chatMessageIsLocal(mine, state, "me"));
}

}  // namespace
}  // namespace qel::app
