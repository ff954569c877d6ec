// The notes panel's and drawing editor's share of the window's bridge: the
// view model's real review controller on the main loop, its HTTP scripted,
// read through PlayerUiStatePublisher and asked through PlayerIntents.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_test_support.hpp"
#include "app/call_room_fixture.hpp"
#include "app/binding/player_edit_record.hpp"
#include "app/binding/player_intents.hpp"
#include "app/window/player_ui_state.hpp"
#include "app/binding/player_ui_state_publisher.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/review/verified_session_review_image.hpp"
#include "services/fake_http_transport.hpp"
#include "support/review_frame_samples.hpp"

namespace qel::app::session_review_bridge_test {
namespace {

using services::test::FakeHttpTransport;

constexpr const char* kRoom = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
constexpr const char* kSession = "123e4567-e89b-12d3-a456-426614174000";
constexpr const char* kFrame = "7C2F4E1A-2B3C-4D5E-8F90-ABCDEFABCDEF";
constexpr const char* kNote = "5A6B7C8D-9E0F-4A1B-B2C3-D4E5F6A7B8C9";

class SessionReviewBridgeTest : public ::testing::Test, public test::CallRoomFixture {
 protected:
  SessionReviewBridgeTest() {
    rig.loop = executor;
    http->responder = [this](const services::HttpRequest& request) { return answer(request); };
    auto runtime = rig.runtime();
    runtime.serviceTransport = http;
    model = test::PlayerModelParts::create(runtime, "https://service.test", rig.injectedDefaults);
    publisher = PlayerUiStatePublisher::create(
        model->model(), edits, [this](std::shared_ptr<const PlayerUiState> state) { snapshots.push_back(std::move(state)); });
    intents = std::make_unique<PlayerIntents>(model->model(), edits, publisher);
    room = joinCall("me");
    review().configure(room, "https://service.test", kRoom, "tok");
    executor->runUntilIdle();
  }
  ~SessionReviewBridgeTest() override {
    review().detach();
    executor->runUntilIdle();
  }

  conference::SessionReviewController& review() const { return model->sessionReview(); }
  const SessionReviewViewState& latest() const { return snapshots.back()->review; }
  void run() { executor->runUntilIdle(); }

  std::optional<services::HttpOutcome> answer(const services::HttpRequest& request) {
    if (request.url.contains("/frames/")) {
      return FakeHttpTransport::reply(200, std::string(jpeg.begin(), jpeg.end()), {{"Content-Type", "image/jpeg"}});
    }
    if (request.method == "POST") posted.push_back(platform::Json::parse(request.body));
    if (request.url.contains("/notes/")) return FakeHttpTransport::reply(404, "{}", {});
    return FakeHttpTransport::reply(200, snapshot().dump(), {{"Content-Type", "application/json"}});
  }

  platform::Json frame() const {
    return {{"id", kFrame},
            {"reference", qel::test::sampleReviewReference().toJson()},
            {"image",
             {{"mimeType", "image/jpeg"},
              {"representation", "browser-srgb-preview"},
              {"sha256", conference::reviewSHA256Hex(jpeg)},
              {"width", 1280},
              {"height", 720}}}};
  }

  // Held, with one note and one stroke of the local participant's.
  platform::Json snapshot() const {
    const platform::Json stroke = {
        {"id", "S-1"},
        {"participantId", "me"},
        {"tool", "pen"},
        {"color", "#FF4444"},
        {"width", 4},
        {"timestamp", 1714564800000},
        {"points", platform::Json::array({{{"x", 0.1}, {"y", 0.2}}, {{"x", 0.3}, {"y", 0.4}}})}};
    const platform::Json note = {{"id", kNote},
                                 {"frame", frame()},
                                 {"content", "Grade is warm"},
                                 {"authorIdentity", "peer"},
                                 {"authorName", "Pea"},
                                 {"strokeCount", 1},
                                 {"createdAt", "2024-05-01T12:00:00.123Z"}};
    return {{"version", 1},
            {"sessionId", kSession},
            {"revision", std::to_string(revision++)},
            {"canPresent", true},
            {"hasMoreNotes", false},
            {"presenterIdentity", "me"},
            {"presenterName", "Me"},
            {"drawings", platform::Json::array({stroke})},
            {"notes", platform::Json::array({note})},
            {"frame", frame()}};
  }

  int requestsTo(std::string_view method, std::string_view part) const {
    int count = 0;
    for (const auto& request : http->requests()) count += request.method == method && request.url.contains(part);
    return count;
  }

  test::ViewModelRig rig;
  std::shared_ptr<FakeHttpTransport> http = std::make_shared<FakeHttpTransport>();
  std::vector<std::uint8_t> jpeg = qel::test::sampleReviewStill();
  mutable int revision = 1;
  std::vector<platform::Json> posted;
  std::shared_ptr<test::PlayerModelParts> model;
  std::shared_ptr<PlayerEditRecord> edits = std::make_shared<PlayerEditRecord>();
  std::vector<std::shared_ptr<const PlayerUiState>> snapshots;
  std::shared_ptr<PlayerUiStatePublisher> publisher;
  std::unique_ptr<PlayerIntents> intents;
  std::shared_ptr<platform::room::Room> room;
};

TEST_F(SessionReviewBridgeTest, TheSnapshotCarriesTheNotesTheDraftAndTheHeldFrame) {
  ASSERT_FALSE(snapshots.empty());
  ASSERT_TRUE(latest().presentedStill);
  EXPECT_EQ(latest().heldFrameId, kFrame);
  ASSERT_EQ(latest().visibleNotes.size(), 1U);
  EXPECT_EQ(latest().visibleNotes[0].body, "Grade is warm");
  EXPECT_EQ(latest().visibleNoteCount, 1U);
  // The frame's drawings alone make a note worth saving.
  EXPECT_TRUE(latest().canSaveNote);

  const auto panel = latest().notesPanel();
  EXPECT_EQ(panel.visibleNotes, latest().visibleNotes);
  EXPECT_TRUE(panel.isHoldingSharedFrame);
  EXPECT_TRUE(panel.canDrawOnSharedFrame);
  const auto editor = latest().editorReview();
  EXPECT_EQ(editor.heldFrameId, kFrame);
  EXPECT_TRUE(editor.canDrawOnSharedFrame);
  EXPECT_FALSE(editor.isCommandPending);

  // An edit comes back with its number; the same text again still does.
  const auto note = intents->sessionReview();
  note.editNoteDraft("Sky too warm ", 3);
  run();
  EXPECT_EQ(review().noteDraft.value(), "Sky too warm ");
  EXPECT_EQ(latest().noteDraft, "Sky too warm ");
  EXPECT_EQ(latest().noteDraftEdit, 3U);
  EXPECT_TRUE(latest().canSaveNote);
  EXPECT_FALSE(latest().isNoteDraftStale);
  note.editNoteDraft("Sky too warm ", 4);
  run();
  EXPECT_EQ(latest().noteDraftEdit, 4U);
  EXPECT_EQ(latest().notesPanel().noteDraft, "Sky too warm ");

  // Saved as the trimmed text on the held frame, and the draft empties.
  note.saveNote();
  run();
  ASSERT_EQ(posted.size(), 1U);
  EXPECT_EQ(posted[0]["content"], "Sky too warm");
  EXPECT_EQ(posted[0]["frameId"], kFrame);
  EXPECT_EQ(latest().noteDraft, "");
  EXPECT_FALSE(latest().hasNoteAttempt);

  note.selectNote(kNote);
  run();
  EXPECT_EQ(requestsTo("GET", std::string("/notes/") + kNote), 1);
}

TEST_F(SessionReviewBridgeTest, TheEditorsIntentsReachTheService) {
  const auto editor = intents->sessionReview();
  editor.toggleDrawing();
  run();
  ASSERT_TRUE(latest().isDrawingEnabled);

  conference::SessionReviewStroke stroke;
  stroke.strokeId = "NEW-1";
  stroke.frameId = kFrame;
  stroke.tool = "pen";
  stroke.color = "#FFCC00";
  stroke.lineWidth = 8;
  stroke.points = {{0.25, 0.5, std::nullopt}, {0.75, 0.5, std::nullopt}};
  editor.commitDrawing(stroke);
  run();
  editor.undoDrawing();
  run();
  editor.clearDrawings();
  run();
  ASSERT_EQ(posted.size(), 3U);
  EXPECT_EQ(posted[0]["type"], "stroke");
  EXPECT_EQ(posted[0]["stroke"]["id"], "NEW-1");
  EXPECT_EQ(posted[0]["stroke"]["points"].size(), 2U);
  EXPECT_EQ(posted[1]["type"], "undo");
  EXPECT_EQ(posted[1]["targetStrokeId"], "S-1");
  EXPECT_EQ(posted[2]["type"], "clear");

  editor.finishDrawing();
  run();
  EXPECT_FALSE(latest().isDrawingEnabled);
  EXPECT_FALSE(review().isDrawingEnabled.value());
}

}  // namespace
}  // namespace qel::app::session_review_bridge_test
