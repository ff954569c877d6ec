// The drawing's share of the window's bridge: a peer's strokes reach the
// snapshot through the real drawing sync services of two participants in a
// loopback room, the snapshot's lists are shared until the drawing changes,
// hidden authors are left out, and the canvas's intents reach the room.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/app_test_support.hpp"
#include "app/call_room_fixture.hpp"
#include "app/binding/player_edit_record.hpp"
#include "app/binding/player_intents.hpp"
#include "app/window/player_ui_state.hpp"
#include "app/binding/player_ui_state_publisher.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/editorial/editorial_hidden_senders.hpp"
#include "conference/editorial/editorial_inbound_admission.hpp"

namespace qel::app::test {
namespace {

using conference::DrawingTool;
using conference::StrokeData;

StrokeData stroke(std::string id, DrawingTool tool = DrawingTool::pen) {
  return {.id = std::move(id),
          .authorId = "ignored",
          .points = {{0.1F, 0.1F, 1}, {0.5F, 0.5F, 1}},
          .color = conference::StrokeColor::green,
          .width = 4,
          .tool = tool,
          .timestampMilliseconds = 1'700'000'000'000};
}

class DrawingBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.executor = rig.loop;
    room = calls.joinCall("me");
    peerRoom = calls.joinCall("peer");
    model->drawingSyncService().attach(room);
    peer->attach(peerRoom);
    rig.loop->runUntilIdle();
  }
  void TearDown() override {
    peer->detach();
    model->drawingSyncService().detach();
    rig.loop->runUntilIdle();
  }

  const DrawingViewState& drawing() const { return snapshots.back()->drawing; }
  void run() { rig.loop->runUntilIdle(); }

  ViewModelRig rig;
  CallRoomFixture calls;
  std::shared_ptr<test::PlayerModelParts> model = rig.make();
  std::shared_ptr<PlayerEditRecord> edits = std::make_shared<PlayerEditRecord>();
  std::vector<std::shared_ptr<const PlayerUiState>> snapshots;
  std::shared_ptr<PlayerUiStatePublisher> publisher = PlayerUiStatePublisher::create(
      model->model(), edits, [this](std::shared_ptr<const PlayerUiState> state) { snapshots.push_back(std::move(state)); });
  PlayerIntents intents{model->model(), edits, publisher};
  std::shared_ptr<conference::DrawingSyncService> peer =
      conference::DrawingSyncService::create(*rig.loop, conference::EditorialInboundAdmission::create());
  std::shared_ptr<platform::room::Room> room;
  std::shared_ptr<platform::room::Room> peerRoom;
};

TEST_F(DrawingBridgeTest, PeerStrokesReachTheSnapshotAndItsListsAreSharedUntilTheDrawingChanges) {
  rig.loop->post([this] { peer->commitStroke(stroke("S1")); });
  run();
  ASSERT_EQ(drawing().strokes->size(), 1U);
  EXPECT_EQ(drawing().strokes->front().authorId, "peer");
  EXPECT_EQ(drawing().strokes->front().id, "S1");
  EXPECT_EQ(drawing().localIdentity, "me");
  EXPECT_EQ(drawing().clocks, &rig.loop->clocks());
  const auto committed = drawing().strokes;

  // A progress that fails nothing still sets the service's error; the
  // snapshot it causes shares the committed list instead of copying it.
  const std::size_t before = snapshots.size();
  intents.drawing().sendProgress(stroke("P1"));
  run();
  ASSERT_GT(snapshots.size(), before);
  EXPECT_EQ(drawing().strokes, committed);

  // The receiving service takes an author's strokes 25 ms apart at most.
  rig.loop->advance(std::chrono::seconds(1));
  rig.loop->post([this] { peer->commitStroke(stroke("S2")); });
  run();
  EXPECT_NE(drawing().strokes, committed);
  EXPECT_EQ(drawing().strokes->size(), 2U);
}

TEST_F(DrawingBridgeTest, ProgressMarksCarryWhenTheServiceStoredThem) {
  rig.loop->post([this] { peer->sendDrawProgress(stroke("L1", DrawingTool::laser)); });
  run();
  ASSERT_EQ(drawing().inProgress->size(), 1U);
  const DrawingProgressMark& mark = drawing().inProgress->front();
  EXPECT_EQ(mark.stroke.tool, DrawingTool::laser);
  ASSERT_TRUE(mark.receivedAt.has_value());
  EXPECT_EQ(*mark.receivedAt, rig.loop->clocks().monotonicNow());
  EXPECT_TRUE(drawing().hasTransientMark());

  // The service drops a laser 1.25 s after its last progress.
  rig.loop->advance(std::chrono::milliseconds(1300));
  run();
  EXPECT_TRUE(drawing().inProgress->empty());
  EXPECT_FALSE(drawing().hasTransientMark());
}

TEST_F(DrawingBridgeTest, HiddenAuthorsAreLeftOutCommittedAndInProgress) {
  rig.loop->post([this] { peer->commitStroke(stroke("S1")); });
  run();
  rig.loop->post([this] { peer->sendDrawProgress(stroke("P1")); });
  run();
  ASSERT_EQ(drawing().strokes->size(), 1U);
  ASSERT_EQ(drawing().inProgress->size(), 1U);

  rig.loop->post([this] { model->hiddenSenders().hide("peer", room->name().value_or("")); });
  run();
  EXPECT_TRUE(drawing().strokes->empty());
  EXPECT_TRUE(drawing().inProgress->empty());
  EXPECT_EQ(model->drawingSyncService().strokes().value().size(), 1U) << "hiding is a local choice of the view";

  // Hidden in another room only: shown.
  rig.loop->post([this] { model->hiddenSenders().hide("me", "another room"); });
  run();
  EXPECT_TRUE(drawing().strokes->empty());
}

TEST_F(DrawingBridgeTest, CanvasIntentsReachTheRoomAndClearFollowsTheAdminFlag) {
  intents.drawing().commit(stroke("MINE"));
  calls.runCallAll();
  ASSERT_EQ(peer->strokes().value().size(), 1U);
  EXPECT_EQ(peer->strokes().value().front().authorId, "me");
  EXPECT_EQ(peer->strokes().value().front().id, "MINE");

  EXPECT_FALSE(drawing().canClear);
  intents.set(&PlayerPublishedState::isAdmin, true);
  run();
  EXPECT_TRUE(drawing().canClear);

  intents.drawing().undo();
  calls.runCallAll();
  EXPECT_TRUE(peer->strokes().value().empty());
}

}  // namespace
}  // namespace qel::app::test
