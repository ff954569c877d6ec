/*
 * Checks how keyframe and mute requests travel between the participants of a fake room on the
 * `editorial/control` topic. Some tests inject packets as if other participants had sent them and
 * count what reaches the handlers, past the checks on topic, size, sender, role, target and
 * repetition. Others call the request methods and look at what the other rooms receive or at
 * `lastError`. Work is queued on the fixture's executor, so the outcome of a request shows after
 * the executor has run.
 */
#include "conference/call/session_control_service.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "../conference_room_fixture.hpp"
#include "conference/editorial/editorial_control_wire_event.hpp"
#include "platform/data/json.hpp"

namespace qel::conference {
namespace {

using std::chrono::milliseconds;

EditorialPacket keyframeRequest() { return *encodeSessionControlEvent("keyframe-request"); }
EditorialPacket muteRequest(const std::string& target) { return *encodeEditorialMuteRequest(target); }

class SessionControlServiceTest : public ConferenceRoomTest {
 protected:
  // The service of the player's client, counting what it hands on.
  std::shared_ptr<SessionControlService> serviceFor(const std::shared_ptr<platform::room::Room>& room) {
    auto control = SessionControlService::create(executor, admission);
    // The handlers write to the fixture's counters through `this`, so several services in one test
    // add to the same totals and none may outlive the fixture.
    control->onKeyframeRequest = [this] { ++keyframes; };
    control->onMuteRequest = [this](const std::string& identity, const std::string& name) {
      mutes.push_back(identity + "/" + name);
    };
    control->attach(room);
    return control;
  }

  std::shared_ptr<EditorialInboundAdmission> admission = EditorialInboundAdmission::create();
  int keyframes = 0;
  std::vector<std::string> mutes;
};

TEST(SessionControlEventTest, EncodesVersionAndTypeAndRefusesWhatDoesNotFit) {
  const auto packet = encodeSessionControlEvent("keyframe-request");
  ASSERT_TRUE(packet);
  EXPECT_EQ(std::string(packet->begin(), packet->end()), R"({"type":"keyframe-request","version":1})");
  EXPECT_FALSE(encodeSessionControlEvent(std::string(15400, 'k')));
}

TEST_F(SessionControlServiceTest, EachSenderAndKindPassesTheGateOncePerHalfSecondAndAttachResetsIt) {
  const auto player = join("player");
  const auto owner = joinAs("owner-1", "owner");
  const auto control = serviceFor(player);

  inject("owner-1", keyframeRequest(), "editorial/control");
  executor.advance(milliseconds(300));
  inject("owner-1", keyframeRequest(), "editorial/control");  // 0.3 s after the first
  EXPECT_EQ(keyframes, 1);
  // Another kind from the same moderator has a key of its own.
  inject("owner-1", muteRequest("player"), "editorial/control");
  EXPECT_EQ(mutes, (std::vector<std::string>{"owner-1/owner-1 name"}));
  executor.advance(milliseconds(300));
  inject("owner-1", keyframeRequest(), "editorial/control");  // 0.6 s after the first
  // The window counts from the last packet let through: the refused one at 0.3 s does not restart
  // it, or this one, 0.3 s later, would be refused as well.
  EXPECT_EQ(keyframes, 2);

  // Attaching again, even to the same room, forgets the keys at once.
  control->attach(player);
  // No time passes here: this request follows its predecessor at once and the mute comes 0.3 s
  // after the last one, so without the reset both would be refused.
  inject("owner-1", keyframeRequest(), "editorial/control");
  inject("owner-1", muteRequest("player"), "editorial/control");
  EXPECT_EQ(keyframes, 3);
  EXPECT_EQ(mutes.size(), 2u);
  EXPECT_EQ(admission->inFlight(), 0);  // every lease ended
}

TEST_F(SessionControlServiceTest, ReceivedRequestsReachTheHandlersOnlyThroughEveryGate) {
  const auto player = join("player");
  // `self-made` may rewrite its own metadata, so its owner role could be its own claim and does
  // not count.
  const std::shared_ptr<platform::room::Room> others[] = {
      joinAs("owner-1", "owner"), joinAs("admin-1", "Admin"), joinAs("guest-1", "participant"),
      joinAs("streamer-1", "streamer"), joinAs("self-made", "owner", /*canUpdateMetadata=*/true)};
  auto oversized = keyframeRequest();
  // Pads with spaces before the closing brace, which leaves valid JSON: the 39 bytes gain 1162 and
  // reach 1201. `guest-1` may ask for keyframes, as the last case shows, so the length is what
  // stops this packet.
  oversized.insert(oversized.end() - 1, 1201 - oversized.size(), ' ');
  ASSERT_EQ(oversized.size(), 1201u);
  struct Case {
    const char* what;
    std::optional<std::string> sender;
    EditorialPacket payload;
    std::string topic;
    int keyframes;
    std::vector<std::string> mutes;
  };
  const Case cases[] = {
      {"a moderator's mute", "owner-1", muteRequest("player"), "editorial/control", 0, {"owner-1/owner-1 name"}},
      {"a role written in capitals",
       "admin-1",
       muteRequest("player"),
       "editorial/control",
       0,
       {"admin-1/admin-1 name"}},
      {"a mute meant for another", "owner-1", muteRequest("guest-1"), "editorial/control", 0, {}},
      {"a participant's mute", "guest-1", muteRequest("player"), "editorial/control", 0, {}},
      {"a streamer's mute", "streamer-1", muteRequest("player"), "editorial/control", 0, {}},
      {"a self-declared owner's mute", "self-made", muteRequest("player"), "editorial/control", 0, {}},
      {"the service's own packet", std::nullopt, keyframeRequest(), "editorial/control", 0, {}},
      {"1201 bytes", "guest-1", oversized, "editorial/control", 0, {}},
      {"another topic", "guest-1", keyframeRequest(), "editorial/chat", 0, {}},
      {"anyone's keyframe request", "guest-1", keyframeRequest(), "editorial/control", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keyframes = 0;
    mutes.clear();
    // Each case gets a new service whose gate holds no keys yet. With a shared one, the second
    // mute from `owner-1` would come in the same instant as the first and be dropped for its
    // timing, whatever its target.
    const auto control = serviceFor(player);
    inject(c.sender, c.payload, c.topic);
    EXPECT_EQ(keyframes, c.keyframes);
    EXPECT_EQ(mutes, c.mutes);
    control->detach();
  }
}

TEST_F(SessionControlServiceTest, ADetachedServiceOrOneMovedToAnotherRoomDropsWhatArrives) {
  const auto player = join("player");
  const auto second = join("player-2");
  const auto owner = joinAs("owner-1", "owner");
  const auto control = serviceFor(player);
  // Calls the fake service directly, since `inject` would also deliver the packet at once. It is
  // now queued for both rooms, and the service leaves the first before that copy arrives.
  service->injectData(kRoom, "owner-1", keyframeRequest(), "editorial/control");
  control->attach(second);  // before the player's strand delivered it
  executor.runUntilIdle();
  // Only the second room's copy counts now.
  EXPECT_EQ(keyframes, 1);
  control->detach();
  inject("owner-1", keyframeRequest(), "editorial/control");
  EXPECT_EQ(keyframes, 1);
  EXPECT_EQ(admission->inFlight(), 0);
}

// Candidates are ranked by identity, not by arrival: `streamer-a` wins although `streamer-b`
// joined first. Letter case in the role is ignored but a leading space is not, so `blank` drops
// out, as does `a-self-made`, which may edit its own metadata; both would otherwise sort ahead of
// `streamer-a`.
TEST_F(SessionControlServiceTest, KeyframeRequestsGoToTheFirstTrustedStreamerOnly) {
  const auto player = join("player");
  const auto later = joinAs("streamer-b", "streamer");
  const auto first = joinAs("streamer-a", "STREAMER");
  const auto blank = joinAs("blank", " streamer");
  const auto selfMade = joinAs("a-self-made", "streamer", /*canUpdateMetadata=*/true);
  const auto toLater = record(*later), toFirst = record(*first), toBlank = record(*blank),
             toSelfMade = record(*selfMade);
  const auto control = serviceFor(player);

  control->requestKeyframe();
  runAll();
  ASSERT_EQ(toFirst->packets.size(), 1u);
  EXPECT_EQ(toFirst->packets[0].sender, "player");
  EXPECT_EQ(toFirst->packets[0].topic, "editorial/control");
  EXPECT_EQ(toFirst->packets[0].payload, keyframeRequest());
  EXPECT_TRUE(toLater->packets.empty());
  EXPECT_TRUE(toBlank->packets.empty());
  EXPECT_TRUE(toSelfMade->packets.empty());
}

TEST_F(SessionControlServiceTest, RequestsThatAreNotSentLeaveLastErrorAlone) {
  const auto player = join("player");  // no role: not a moderator
  const auto guest = joinAs("guest-1", "participant");
  const auto toGuest = record(*guest);
  const auto control = serviceFor(player);
  // A value set beforehand tells untouched from cleared: had either request got as far as being
  // sent, this text would be gone.
  control->lastError.set("earlier");

  control->requestKeyframe();  // no streamer in the room
  control->requestMute("guest-1");
  runAll();
  EXPECT_TRUE(toGuest->packets.empty());
  EXPECT_EQ(control->lastError.value(), "earlier");
}

TEST_F(SessionControlServiceTest, AModeratorsMuteRequestGoesToAnyIdentityItIsGiven) {
  const auto player = joinAs("player", "Owner");
  const auto guest = joinAs("guest-1", "participant");
  const auto toGuest = record(*guest);
  const auto control = serviceFor(player);

  control->requestMute("guest-1");
  control->requestMute("nobody-here");
  control->requestMute("");  // cannot be written: nothing
  runAll();
  ASSERT_EQ(toGuest->packets.size(), 1u);
  EXPECT_EQ(toGuest->packets[0].payload, muteRequest("guest-1"));
}

TEST_F(SessionControlServiceTest, LastErrorTellsAFailedPublicationOnlyWhileTheRoomIsTheSame) {
  const auto player = joinAs("player", "owner");
  const auto second = join("player-2");
  const auto guest = joinAs("guest-1", "participant");
  const auto control = serviceFor(player);

  service->failNextPublishes(kRoom, "player", 1);
  control->requestMute("guest-1");
  runAll();
  EXPECT_EQ(control->lastError.value(), "Session control failed: the service did not take the data message");

  // Cleared as soon as the next request is handed over, before its outcome.
  service->failNextPublishes(kRoom, "player", 1);
  // The old error disappears inside this call, before the executor runs, so the value seen after
  // `runAll` comes from the second failure.
  control->requestMute("guest-1");
  EXPECT_EQ(control->lastError.value(), std::nullopt);
  runAll();
  EXPECT_TRUE(control->lastError.value());

  // A failure that comes back after the service moved on is not reported.
  service->failNextPublishes(kRoom, "player", 1);
  control->requestMute("guest-1");
  control->attach(second);
  runAll();
  // The previous step left an error behind, so an empty value shows both that it was cleared and
  // that the late failure did not replace it.
  EXPECT_EQ(control->lastError.value(), std::nullopt);
}

}  // namespace
}  // namespace qel::conference
