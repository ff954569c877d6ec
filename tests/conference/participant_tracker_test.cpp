/*
 * Joins participants to a test room and checks how the room's state reaches the tracker's
 * published rows, how attached services hold the room, and when the chat service has a place to
 * store comments. Tracker and services share one life cycle, attach then detach, and the tests
 * look at both sides of it. Work queued on the executor moves only when a test runs it, so changes
 * to the room are followed by a run before they are checked. One test needs no room and fixes the
 * wire texts of the connection quality.
 */
#include "conference/call/participant_tracker.hpp"

#include <gtest/gtest.h>

#include "conference/call/session_control_service.hpp"
#include "conference/chat/chat_service.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/editorial/editorial_inbound_admission.hpp"
#include "conference_room_fixture.hpp"

namespace qel::conference {
namespace {

using platform::room::TrackSource;

class ParticipantTrackerTest : public ConferenceRoomTest {};

TEST_F(ParticipantTrackerTest, RowsListTheLocalParticipantFirstThenTheOthersInJoinOrder) {
  const auto player = join("player", "Player");
  const auto editor = join("editor", "Editor");
  const auto colourist = join("colourist", "");
  auto camera = [&] { return player->localParticipant()->setSourceEnabled(TrackSource::camera, true); };
  runToEnd(platform::spawn(executor, [&]() -> asio::awaitable<void> { co_await camera(); }));
  // Camera and quality change before the tracker exists, so attach has to read them from the
  // room's present state and cannot depend on having seen the events.
  service->setConnectionQuality(kRoom, "editor", platform::room::ConnectionQuality::poor);
  executor.runUntilIdle();

  const auto trackerObject = ParticipantTracker::create(executor);
  auto& tracker = *trackerObject;
  int notices = 0;
  const auto subscription = tracker.objectWillChange().subscribe([&] { ++notices; });
  tracker.refresh();  // no room yet: nothing
  EXPECT_EQ(notices, 0);

  tracker.attach(player);
  EXPECT_EQ(notices, 3);  // the rows, the local row, the dominant speaker
  const auto& rows = tracker.participants.value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "player");
  EXPECT_EQ(rows[0].name, "Player");
  EXPECT_TRUE(rows[0].isLocal);
  EXPECT_TRUE(rows[0].isCameraEnabled);
  EXPECT_FALSE(rows[0].isMicrophoneEnabled);
  EXPECT_EQ(rows[1].id, "editor");
  EXPECT_FALSE(rows[1].isLocal);
  EXPECT_EQ(rows[1].connectionQuality, ParticipantConnectionQuality::poor);
  // A name the room gives is shown even when empty.
  EXPECT_EQ(rows[2].identity, "colourist");
  EXPECT_EQ(rows[2].name, "");

  tracker.detach();
  EXPECT_TRUE(tracker.participants.value().empty());
  // The room is still open, as player holds it, yet a refresh after detach must not bring its rows
  // back.
  tracker.refresh();
  EXPECT_TRUE(tracker.participants.value().empty());
}

TEST(ParticipantConnectionQualityTest, WireTextsAreExactAndCaseSensitive) {
  const std::pair<ParticipantConnectionQuality, const char*> cases[] = {
      {ParticipantConnectionQuality::excellent, "excellent"}, {ParticipantConnectionQuality::good, "good"},
      {ParticipantConnectionQuality::poor, "poor"},           {ParticipantConnectionQuality::lost, "lost"},
      {ParticipantConnectionQuality::unknown, "unknown"},
  };
  // Each pair is checked in both directions, so the text written and the text accepted cannot
  // drift apart.
  for (const auto& [quality, text] : cases) {
    EXPECT_EQ(toWire(quality), text);
    EXPECT_EQ(participantConnectionQualityFromWire(text), quality);
  }
  // An unrecognised text gives an empty optional and not the value unknown, which has a wire text
  // of its own.
  EXPECT_FALSE(participantConnectionQualityFromWire("Good"));
  EXPECT_FALSE(participantConnectionQualityFromWire(""));
}

TEST_F(ParticipantTrackerTest, RoomServicesAttachWeaklyAndDetachForgetTheRoom) {
  auto player = join("player");
  const auto chatService = ChatService::create(
      {.loop = executor, .admission = nullptr, .hiddenSenders = nullptr, .cache = nullptr, .http = nullptr});
  auto& chat = *chatService;
  auto drawingService = DrawingSyncService::create(executor, EditorialInboundAdmission::create());
  auto& drawing = *drawingService;
  const auto controlObject = SessionControlService::create(executor, EditorialInboundAdmission::create());
  auto& control = *controlObject;

  chat.attach(player);
  drawing.attach(player);
  control.attach(player);
  EXPECT_EQ(chat.room(), player);
  // Attach and detach both advance the generation: 1 after the first attach, 2 after the detach, 3
  // after the second attach. A number remembered from before a detach therefore no longer matches
  // afterwards.
  EXPECT_EQ(drawing.roomGeneration(), 1u);
  drawing.detach();
  drawing.attach(player);
  EXPECT_EQ(drawing.roomGeneration(), 3u);

  // The services never keep the room alive: the view model owns it.
  std::weak_ptr<platform::room::Room> weak = player;
  player.reset();
  // Lets queued work that may still hold the room finish before the weak pointer is checked.
  executor.runUntilIdle();
  EXPECT_TRUE(weak.expired());
  // Neither service was detached here. The end of the room alone makes room() null, so a caller
  // must expect null even after an attach.
  EXPECT_EQ(chat.room(), nullptr);
  EXPECT_EQ(control.room(), nullptr);
}

TEST_F(ParticipantTrackerTest, TheChatCommentStoreNeedsARoomARoomIdentifierAndAToken) {
  const std::string metadataRoom = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
  // The outer id is no UUID while the nested room.id is one, so the fallback below has to pick the
  // nested value.
  service->setRoomMetadata(kRoom, R"({"id":"not-a-uuid","room":{"id":")" + metadataRoom + R"("}})");
  const auto player = join("player");
  const auto chatService = ChatService::create(
      {.loop = executor, .admission = nullptr, .hiddenSenders = nullptr, .cache = nullptr, .http = nullptr});
  auto& chat = *chatService;
  chat.configureCommentStore("https://api.example", metadataRoom, "token");
  EXPECT_FALSE(chat.commentStore());  // no room attached

  chat.attach(player);
  chat.configureCommentStore("https://api.example", metadataRoom, "");
  EXPECT_FALSE(chat.commentStore());  // no token
  // A room identifier that is no UUID falls back to the room's metadata.
  chat.configureCommentStore("https://api.example", "room-1", "first");
  ASSERT_TRUE(chat.commentStore());
  EXPECT_EQ(chat.commentStore()->roomID, metadataRoom);
  // A valid UUID goes before the metadata; it is trimmed and put in lower case.
  chat.configureCommentStore("https://api.example", " 1A2B3C4D-5E6F-4A1B-9C2D-3E4F5A6B7C8D ", "first");
  EXPECT_EQ(chat.commentStore()->roomID, "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d");

  // An empty token is ignored here and the last one stays, whereas an empty token given to
  // configureCommentStore above leaves no store.
  chat.updateCommentStoreToken("");
  EXPECT_EQ(chat.commentStore()->token, "first");
  chat.updateCommentStoreToken("second");
  EXPECT_EQ(chat.commentStore()->token, "second");

  chat.detach();
  EXPECT_FALSE(chat.commentStore());
  // A token update changes an existing store only and cannot bring back the one that detach
  // removed.
  chat.updateCommentStoreToken("third");
  EXPECT_FALSE(chat.commentStore());
}

}  // namespace
}  // namespace qel::conference
