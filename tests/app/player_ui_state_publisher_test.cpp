// The bridge's Qt-free half on one ManualExecutor: snapshots built behind
// the view model's change notices, intents posted to its loop, text edits
// numbered so that stale echoes never undo a keystroke, and the secrets
// masked wherever a snapshot is printed.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/scopes/player_scope_store.hpp"
#include "app/binding/player_intents.hpp"
#include "app/base/player_settings.hpp"
#include "app/binding/player_service_url.hpp"
#include "app/binding/player_edit_record.hpp"
#include "app/window/player_ui_state.hpp"
#include "app/binding/player_ui_state_publisher.hpp"
#include "app_test_support.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "ui/core/kit/text_binding.hpp"

namespace qel::app::test {
namespace {

// Runs the publisher and the intents against one model on a loop that moves only when a test
// drains it. Intents post work there, the model's changes lead the publisher to build a snapshot,
// and the callback appends it to a list the tests read from the end. One turn is therefore
// whatever was queued before a drain. Publisher and intents share one edit record, through which
// an edit's number finds its way back into a snapshot.
class PlayerUiStatePublisherTest : public ::testing::Test {
 protected:
  // Starts every test of the fixture from exactly one snapshot, which the later counts build on. A
  // fatal failure here keeps the test body from running.
  void SetUp() override {
    rig.loop->runUntilIdle();
    ASSERT_EQ(snapshots.size(), 1U) << "the first snapshot comes without a change";
  }

  // Needs a non-empty list, which SetUp asserts. The reference is to the state itself, not to the
  // vector's slot, so it survives later appends.
  const PlayerUiState& latest() const { return *snapshots.back(); }

  // Declaration order is construction order: the model comes from the rig, the publisher needs the
  // model, the edits and the list its callback fills, and the intents need the publisher.
  ViewModelRig rig;
  std::shared_ptr<test::PlayerModelParts> model = rig.make();
  std::shared_ptr<PlayerEditRecord> edits = std::make_shared<PlayerEditRecord>();
  std::vector<std::shared_ptr<const PlayerUiState>> snapshots;
  std::shared_ptr<PlayerUiStatePublisher> publisher = PlayerUiStatePublisher::create(
      model->model(), edits, [this](std::shared_ptr<const PlayerUiState> state) { snapshots.push_back(std::move(state)); });
  PlayerIntents intents{model->model(), edits, publisher};
};

TEST_F(PlayerUiStatePublisherTest, ChangesWithinOneTurnMakeOneSnapshotNumberedInOrder) {
  rig.loop->post([&] {
    auto& state = model->published();
    // Sets 10, 20 and so on up to 100 in one task, so a single further snapshot must carry only
    // the last value.
    for (int i = 1; i <= 10; ++i) state.requestedAudioDelayMs.set(i * 10.0);
  });
  rig.loop->runUntilIdle();
  ASSERT_EQ(snapshots.size(), 2U);
  EXPECT_EQ(latest().requestedAudioDelayMs, 100.0);

  // Intents queued together land in one turn too.
  intents.set(&PlayerPublishedState::showTimecode, true);
  intents.set(&PlayerPublishedState::streamFPS, std::optional<std::string>("25"));
  intents.set(&PlayerPublishedState::layoutMode, PlayerLayoutMode::verticalPanel);
  rig.loop->runUntilIdle();
  ASSERT_EQ(snapshots.size(), 3U);
  EXPECT_TRUE(latest().showTimecode);
  EXPECT_EQ(latest().streamFPS, "25");
  // Numbers start at 1 and leave no gaps, even though many changes were folded into the second and
  // third snapshots.
  for (std::size_t i = 0; i < snapshots.size(); ++i) EXPECT_EQ(snapshots[i]->number, i + 1);
}

TEST_F(PlayerUiStatePublisherTest, TogglesInvertTheModelsValueNotTheWindowsCopy) {
  // Both toggles are queued before any new snapshot exists. Inverting the window's false twice
  // would send true twice and leave the chat shown; inverting on the loop goes false, true, false.
  intents.toggle(&PlayerPublishedState::showChat);
  intents.toggle(&PlayerPublishedState::showChat);
  rig.loop->runUntilIdle();
  EXPECT_FALSE(model->published().showChat.value());
  EXPECT_FALSE(latest().showChat);

  intents.toggle(&PlayerPublishedState::showChat);
  rig.loop->runUntilIdle();
  EXPECT_TRUE(latest().showChat);
}

TEST_F(PlayerUiStatePublisherTest, StaleEchoesNeverUndoTheLatestKeystroke) {
  ui::TextEditGate gate;
  std::string shown;
  // Plays the text field: it shows the keystroke at once and sends it with the next edit number.
  // The copy into shown has to come before the text is moved away.
  const auto type = [&](std::string text) {
    shown = text;
    intents.setRoomKey({std::move(text), gate.nextEdit()});
  };
  // Plays the window receiving the newest snapshot, whose text replaces the shown one only if the
  // gate accepts it.
  const auto deliver = [&] {
    if (gate.accepts(latest().roomKey, shown)) shown = latest().roomKey.text;
  };

  type("a");
  rig.loop->runUntilIdle();  // the echo of "a" is on its way...
  type("ab");
  type("abc");
  // The loop has not run since the first keystroke, so the snapshot still holds edit 1 while the
  // gate has given out 3. Accepting it would wipe two letters.
  deliver();  // ...and arrives after "abc" was typed
  EXPECT_EQ(shown, "abc");
  rig.loop->runUntilIdle();  // the echo of "abc" (the one of "ab" folded into it)
  deliver();
  EXPECT_EQ(shown, "abc");
  EXPECT_EQ(latest().roomKey.edit, 3U);

  // The model changes the field on its own after the last edit: shown.
  rig.loop->post([&] { model->published().roomKey.set("from-the-model"); });
  // Edit 3 has already been echoed, so nothing typed is at risk and the gate must let the model's
  // own text through.
  rig.loop->runUntilIdle();
  deliver();
  EXPECT_EQ(shown, "from-the-model");
}

TEST_F(PlayerUiStatePublisherTest, AnEditEqualToTheModelsTextStillReturnsItsNumber) {
  // The text matches what the model holds, so no value changes. The number must still come back,
  // or a field waiting for edit 1 would never see its echo.
  intents.setStreamCode({"", 1});
  rig.loop->runUntilIdle();
  EXPECT_EQ(latest().streamCode.edit, 1U);
}

TEST_F(PlayerUiStatePublisherTest, ASnapshotRequestIsAnsweredAfterTheIntentsBeforeIt) {
  intents.toggle(&PlayerPublishedState::showChat);
  const auto ticket = intents.requestSnapshot();
  const PlayerIntents copy = intents;
  EXPECT_GT(copy.requestSnapshot(), ticket) << "tickets rise across copies";
  rig.loop->runUntilIdle();
  // At least, not equal: the copy's later request ran in the same drain, so the snapshot may
  // already carry the higher ticket.
  EXPECT_GE(latest().snapshotRequest, ticket);
  EXPECT_TRUE(latest().showChat);
  // Without any change, a request still brings a snapshot.
  const auto count = snapshots.size();
  const auto later = intents.requestSnapshot();
  rig.loop->runUntilIdle();
  ASSERT_EQ(snapshots.size(), count + 1);
  EXPECT_EQ(latest().snapshotRequest, later);
}

TEST_F(PlayerUiStatePublisherTest, TheScopeStoresChangesReachTheSnapshot) {
  // Queued ahead of the pop-out, so the scopes are enabled by the time it begins.
  rig.loop->post([&] { model->scopes().setEnabled(true); });
  const auto owner = platform::Uuid::generate();
  intents.beginPopOut(owner);
  rig.loop->runUntilIdle();
  EXPECT_EQ(latest().scopes.popOutOwner, owner);
  intents.endPopOut(false);
  rig.loop->runUntilIdle();
  EXPECT_FALSE(latest().scopes.popOutOwner);
  EXPECT_FALSE(latest().scopes.shouldRestorePopOut);
}

TEST_F(PlayerUiStatePublisherTest, PinsAndLayoutStepsAreDecidedOnTheLoop) {
  // Two quick presses of one tile's pin unpin it, whatever the window saw.
  intents.togglePin("a");
  intents.togglePin("b");
  intents.togglePin("a");
  rig.loop->runUntilIdle();
  // The first tile is pinned and then unpinned, leaving the second. Deciding from the window's
  // unchanged snapshot would have pinned the first twice.
  EXPECT_EQ(latest().pinnedIds, (std::set<std::string>{"b"}));

  // Four layout steps in one turn come back to the first layout.
  intents.advanceLayoutMode();
  rig.loop->runUntilIdle();
  EXPECT_EQ(latest().layoutMode, PlayerLayoutMode::horizontalStrip);
  // Each step must start from the result of the one before. Four steps all taken from the
  // snapshot's layout would amount to one and end elsewhere.
  for (int i = 0; i < 4; ++i) intents.advanceLayoutMode();
  rig.loop->runUntilIdle();
  EXPECT_EQ(latest().layoutMode, PlayerLayoutMode::horizontalStrip);

  // The tile's intents hold the view model weakly.
  intents.togglePin("c");
  // The pin is still queued here, so its task runs only after the test has let go of the model.
  model.reset();
  EXPECT_NO_FATAL_FAILURE(rig.loop->runUntilIdle());
}

TEST_F(PlayerUiStatePublisherTest, NothingRunsOnceTheViewModelHasGone) {
  intents.toggle(&PlayerPublishedState::showChat);
  model.reset();
  EXPECT_NO_FATAL_FAILURE(rig.loop->runUntilIdle());
  // Still the one snapshot from SetUp: the queued toggle published nothing.
  EXPECT_EQ(snapshots.size(), 1U);
}

TEST_F(PlayerUiStatePublisherTest, PrintedSnapshotsMaskTheRoomKeyAndPassword) {
  intents.setRoomKey({"room-key-7f3a", 1});
  intents.setRoomPassword({"hunter2-secret", 1});
  intents.setStreamCode({"1234", 1});
  rig.loop->runUntilIdle();
  // Proves that the password reached the snapshot; otherwise the masking checks would pass on a
  // field that was never filled.
  ASSERT_EQ(latest().roomPassword.text, "hunter2-secret");

  std::ostringstream streamed;
  streamed << latest();
  // Covers the stream operator and the test library's own printer, which writes values into
  // failure messages.
  for (const std::string& printed : {streamed.str(), ::testing::PrintToString(latest())}) {
    EXPECT_EQ(printed.find("room-key-7f3a"), std::string::npos);
    EXPECT_EQ(printed.find("hunter2"), std::string::npos);
    EXPECT_NE(printed.find("1234"), std::string::npos) << "the printer shows the other fields";
  }
}

TEST(PlayerUiStateTest, TheLiveTimecodeIsReadAtTheMomentAsked) {
  PlayerUiState state;
  state.currentTimecodeDisplay = "01:00:00:00";
  const platform::ContinuousClock::time_point now{std::chrono::seconds(100)};
  // A display text alone is not enough: without an expiry there is no live timecode.
  EXPECT_EQ(state.liveTimecodeText(now), std::nullopt) << "no timecode came";
  state.timecodeExpiry = now + std::chrono::seconds(1);
  EXPECT_EQ(state.liveTimecodeText(now), "01:00:00:00");
  // The expiry is exclusive: with expiry at 101 s the text is live at 100 s and gone at exactly
  // 101 s.
  EXPECT_EQ(state.liveTimecodeText(*state.timecodeExpiry), std::nullopt);
}

}  // namespace
}  // namespace qel::app::test

namespace qel::app::test {
namespace {

TEST(PlayerServiceURLTest, TheCommandLineThenTheSettingThenTheDefault) {
  platform::MemoryKeyValueStore withSetting;
  ASSERT_TRUE(withSetting.setText(kServiceURLSettingKey, "https://setting.test"));
  platform::MemoryKeyValueStore emptySetting;
  ASSERT_TRUE(emptySetting.setText(kServiceURLSettingKey, ""));
  const platform::MemoryKeyValueStore none;
  struct Case {
    std::optional<std::string> option;
    const platform::KeyValueStore* defaults;
    std::string expected;
  };
  // The rows take away one source at a time. An empty setting counts as no setting, and a null
  // store is allowed and leads to the default too.
  for (const auto& c : std::vector<Case>{{"https://option.test", &withSetting, "https://option.test"},
                                         {std::nullopt, &withSetting, "https://setting.test"},
                                         {std::nullopt, &emptySetting, std::string(kDefaultAPIBaseURL)},
                                         {std::nullopt, &none, std::string(kDefaultAPIBaseURL)},
                                         {std::nullopt, nullptr, std::string(kDefaultAPIBaseURL)}}) {
    EXPECT_EQ(playerServiceURL(c.option, c.defaults), c.expected);
  }
}

}  // namespace
}  // namespace qel::app::test
