// The chat's share of the window's bridge on one ManualExecutor: the chat
// service's changes reach the snapshot folded per loop turn, the draft's
// edit number keeps stale echoes from undoing a keystroke, and the
// composer's intents run its rules on the real service in a loopback room.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/binding/player_edit_record.hpp"
#include "app/binding/player_intents.hpp"
#include "app/window/player_ui_state.hpp"
#include "app/binding/player_ui_state_publisher.hpp"
#include "app/app_test_support.hpp"
#include "app/call_room_fixture.hpp"
#include "conference/chat/chat_service.hpp"
#include "ui/core/kit/text_binding.hpp"

namespace qel::app::test {
namespace {

using conference::ChatMessage;

class ChatBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.loop->runUntilIdle();
    ASSERT_EQ(snapshots.size(), 1U);
  }

  const ChatViewState& chat() const { return snapshots.back()->chat; }
  conference::ChatService& service() { return model->chatService(); }

  void joinRoom() {
    calls.executor = rig.loop;
    room = calls.joinCall("me");
    service().attach(room);
    rig.loop->runUntilIdle();
  }
  // Runs the loop with its timers (a send waits for its slot).
  void runAll() { calls.runCallAll(); }

  ViewModelRig rig;
  CallRoomFixture calls;
  std::shared_ptr<test::PlayerModelParts> model = rig.make();
  std::shared_ptr<PlayerEditRecord> edits = std::make_shared<PlayerEditRecord>();
  std::vector<std::shared_ptr<const PlayerUiState>> snapshots;
  std::shared_ptr<PlayerUiStatePublisher> publisher = PlayerUiStatePublisher::create(
      model->model(), edits, [this](std::shared_ptr<const PlayerUiState> state) { snapshots.push_back(std::move(state)); });
  PlayerIntents intents{model->model(), edits, publisher};
  ChatIntents chatIntents = intents.chat();
  std::shared_ptr<platform::room::Room> room;
};

TEST_F(ChatBridgeTest, TenChatChangesInOneTurnMakeOneSnapshot) {
  rig.loop->post([this] {
    for (int i = 1; i <= 10; ++i) {
      service().appendMessage(ChatMessage("w" + std::to_string(i), "peer", "Peer", "participant", "line", {},
                                          std::nullopt, {}, {}, false, std::nullopt),
                              true);
    }
  });
  rig.loop->runUntilIdle();
  ASSERT_EQ(snapshots.size(), 2U);
  EXPECT_EQ(chat().messageCount, 10U);
  EXPECT_EQ(chat().rows.size(), 10U);
  EXPECT_EQ(chat().lastMessageKey, (conference::ChatEntityKey{"peer", "w10"}));
  EXPECT_EQ(chat().unreadCount, 10);
}

TEST_F(ChatBridgeTest, TypingWhileOlderDraftsComeBackKeepsTheNewestText) {
  ui::TextEditGate gate;
  std::string shown;
  const auto type = [&](std::string text) {
    shown = text;
    chatIntents.editDraft(std::move(text), gate.nextEdit(), false, std::nullopt);
  };
  const auto receive = [&](const ChatViewState& state) {
    if (gate.accepts({state.draftText, state.draftEdit}, shown)) shown = state.draftText;
  };
  type("n");
  rig.loop->runUntilIdle();
  const auto first = chat();
  type("no");
  type("not");
  receive(first);  // the echo of "n" arrives after two more keystrokes
  EXPECT_EQ(shown, "not");
  rig.loop->runUntilIdle();
  receive(chat());
  EXPECT_EQ(shown, "not");
  EXPECT_EQ(chat().draftText, "not");
  EXPECT_EQ(chat().draftEdit, 3U);

  // A change the service makes itself (a reset) carries the last edit seen.
  rig.loop->post([this] { service().clearDraft(); });
  rig.loop->runUntilIdle();
  receive(chat());
  EXPECT_EQ(shown, "");
}

TEST_F(ChatBridgeTest, APastedDraftIsCutToTheLimitAndItsEditComesBack) {
  chatIntents.editDraft(std::string(4100, 'a'), 1, false, std::nullopt);
  rig.loop->runUntilIdle();
  EXPECT_EQ(chat().draftText, std::string(4000, 'a'));
  EXPECT_EQ(chat().draftEdit, 1U);
  // An edit equal to the service's text still brings its number back.
  chatIntents.editDraft(std::string(4000, 'a'), 2, false, std::nullopt);
  rig.loop->runUntilIdle();
  EXPECT_EQ(chat().draftEdit, 2U);
}

TEST_F(ChatBridgeTest, DockedTimecodeIsPinnedClearedRefreshedAndReleasedBySending) {
  joinRoom();
  // Floating never pins.
  chatIntents.fieldGainedFocus(false, "01:00:00:00");
  chatIntents.editDraft("x", 1, false, "01:00:00:00");
  rig.loop->runUntilIdle();
  EXPECT_FALSE(chat().hasPinnedDraftTime);
  chatIntents.clearDraft();

  struct Step {
    const char* what;
    std::function<void()> act;
    std::optional<std::string> timecode;
    bool pinned;
  };
  const std::vector<Step> steps{
      {"focus pins", [&] { chatIntents.fieldGainedFocus(true, "01:00:00:01"); }, "01:00:00:01", true},
      {"a second focus keeps it", [&] { chatIntents.fieldGainedFocus(true, "01:00:00:02"); }, "01:00:00:01", true},
      {"Clear", [&] { chatIntents.pinTimecode(std::nullopt); }, std::nullopt, true},
      {"typing takes none", [&] { chatIntents.editDraft("take two", 2, true, "01:00:00:03"); }, std::nullopt, true},
      {"Refresh", [&] { chatIntents.pinTimecode("01:00:00:04"); }, "01:00:00:04", true},
      {"a send that empties the draft", [&] { chatIntents.sendDraft(chat().draftTimecode); }, std::nullopt, false},
      {"the next focus pins anew", [&] { chatIntents.fieldGainedFocus(true, "01:00:00:05"); }, "01:00:00:05", true},
  };
  for (const auto& step : steps) {
    step.act();
    runAll();
    EXPECT_EQ(chat().draftTimecode, step.timecode) << step.what;
    EXPECT_EQ(chat().hasPinnedDraftTime, step.pinned) << step.what;
  }
  ASSERT_EQ(chat().messageCount, 1U);
  EXPECT_EQ(service().messages.value().back().text, "take two");
  EXPECT_EQ(service().messages.value().back().timecode, "01:00:00:04");
}

TEST_F(ChatBridgeTest, AnUnpinnedDockedDraftPinsWithItsFirstText) {
  chatIntents.editDraft("", 1, true, "01:00:00:00");
  rig.loop->runUntilIdle();
  EXPECT_FALSE(chat().hasPinnedDraftTime);
  chatIntents.editDraft("a", 2, true, "01:00:00:09");
  rig.loop->runUntilIdle();
  EXPECT_TRUE(chat().hasPinnedDraftTime);
  EXPECT_EQ(chat().draftTimecode, "01:00:00:09");
}

TEST_F(ChatBridgeTest, ReplyMarkerResolveAndErrorIntentsReachTheService) {
  joinRoom();
  chatIntents.editDraft("first", 1, false, std::nullopt);
  chatIntents.sendDraft("00:59:59:00");
  runAll();
  ASSERT_EQ(chat().rows.size(), 1U);
  const auto first = chat().rows.front().message;
  EXPECT_EQ(first.timecode, "00:59:59:00");

  chatIntents.setMarker(conference::EditorialMarkerColor::red);
  chatIntents.reply(first);
  runAll();
  EXPECT_EQ(chat().draftReplyTarget, first);
  EXPECT_EQ(chat().draftMarker, conference::EditorialMarkerColor::red);
  // A reply carries no marker, and the marker stays chosen afterwards.
  chatIntents.editDraft("second", 2, false, std::nullopt);
  chatIntents.sendDraft(std::nullopt);
  runAll();
  ASSERT_EQ(chat().rows.size(), 2U);
  EXPECT_TRUE(chat().rows[1].isReply);
  EXPECT_FALSE(chat().rows[1].message.review.isMarker());
  EXPECT_EQ(chat().draftReplyTarget, std::nullopt);
  EXPECT_EQ(chat().draftMarker, conference::EditorialMarkerColor::red);

  chatIntents.setResolved(first.senderId, first.wireID, true);
  runAll();
  EXPECT_TRUE(chat().rows.front().message.resolved);
  chatIntents.setResolved(first.senderId, first.wireID, false);
  runAll();
  EXPECT_FALSE(chat().rows.front().message.resolved);

  rig.loop->post([this] { service().lastError.set("Chat failed"); });
  runAll();
  EXPECT_EQ(chat().lastError, "Chat failed");
  chatIntents.clearError();
  runAll();
  EXPECT_EQ(chat().lastError, std::nullopt);
}

}  // namespace
}  // namespace qel::app::test
