// How viewers' control bytes reach the stream sender's handler and which
// room participants count as viewers, on a loopback room with grants.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/hybrid/hybrid_room_fixture.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::transport {

// Reaches the entry for control bytes handed in by other code.
struct ControlDataProbe {
  // Takes the bytes by value and moves them on, so a test can pass a temporary report; the topic
  // travels beside them because the sender checks it before handling.
  static void receive(HybridStreamSender& sender, std::vector<std::uint8_t> data, const std::string& topic,
                      std::optional<std::string> identity) {
    sender.receiveControlData(std::move(data), topic, std::move(identity));
  }
};

namespace hybrid_stream_sender_control_test {

using hybrid_fakes::HybridRoomFixture;
using Viewers = std::unordered_set<std::string>;

// Each message below is a capabilities report tagged with a number; the
// handler hands it on with the identity of its sender.
struct SeenMessage {
  int tag;
  // Empty when the handler's JSON has no viewer_identity field, so a message delivered without a
  // sender would compare unequal to an expected one that names it.
  std::optional<std::string> identity;
  friend bool operator==(const SeenMessage&, const SeenMessage&) = default;
};
// Builds the raw payload without a terminating zero; report(7) gives the bytes of
// {"type":"codec-capabilities","tag":7}. The tag lets a test tell which injected message arrived.
std::vector<std::uint8_t> report(int tag) {
  const std::string text = R"({"type":"codec-capabilities","tag":)" + std::to_string(tag) + "}";
  return {text.begin(), text.end()};
}

class ControlIntakeTest : public HybridRoomFixture {
 protected:
  // No stream is started here: the tests rely on control handling working on a sender that is
  // merely attached to the host's room. The handler captures the fixture, so it may run only while
  // the fixture is alive.
  ControlIntakeTest() {
    auto room = members.at("host").room;
    sender = HybridStreamSender::make(std::move(room), {}, makeTransport("host"), loop);
    sender->onViewerCapabilities = [this](const platform::Json& capabilities) {
      // Looked up with find because a missing identity is a result to record, whereas a missing
      // tag makes at() throw, since the reports built here carry one.
      const auto identity = capabilities.find("viewer_identity");
      seen.push_back({capabilities.at("tag").get<int>(),
                      identity == capabilities.end() ? std::nullopt : std::optional(identity->get<std::string>())});
    };
  }
  // Shuts the transport down before letting go of the sender, then drains the loop, so work still
  // queued there runs while the fixture and its seen list exist. The null check serves tests that
  // have already released the sender.
  ~ControlIntakeTest() override {
    if (sender) sender->transport()->shutdown();
    sender.reset();
    loop.runUntilIdle();
  }

  // Searches the participants as the host sees them and shares ownership of the match, so a test
  // can go on holding the object after that participant has left. Returns null when the host sees
  // nobody of that name.
  std::shared_ptr<platform::room::RemoteParticipant> participantOf(const std::string& identity) {
    for (const auto& participant : members.at("host").room->remoteParticipants()) {
      if (participant->identity() == identity) return participant;
    }
    return nullptr;
  }

  std::shared_ptr<HybridStreamSender> sender;
  std::vector<SeenMessage> seen;
};

TEST(ViewerIdentityRules, BlankUnknownAndStreamerIdentitiesAreNeverViewers) {
  const struct {
    const char* identity;
    bool viewer;
  } cases[] = {
      {"alice", true},     {" Bob\n", true},       {"", false},         {" \t\n", false},
      {"unknown", false},  {" UnKnown ", false},   {"streamer", false}, {"my-STREAMER-2", false},
      {"unknown-2", true}, {"qel-recorder", true},  // the prefix is the participant rule's, not this one's
  };
  // The table shows trimming and case folding: " UnKnown " is refused. A name is refused for
  // containing "streamer" anywhere, as in "my-STREAMER-2", but "unknown" must be the whole name,
  // so "unknown-2" passes.
  for (const auto& c : cases) EXPECT_EQ(HybridStreamSender::isViewerIdentity(c.identity), c.viewer) << c.identity;
}

TEST_F(ControlIntakeTest, RoleAndSubscribePermissionDecideWhoIsAViewer) {
  const struct {
    std::optional<std::string> role;
    bool canSubscribe;
    bool viewer;
  } cases[] =
      {
          {std::nullopt, true, true}, {std::nullopt, false, false}, {" Streamer\n", true, false},
          {"STREAMER", true, false},  {"editor", true, true},       {"editor", false, false},
          {"streamers", true, true},  // only the exact role marks a sender
      };
  // The rows change one participant in turn, so the set is asked afresh after every change and
  // must not remember an earlier answer.
  for (const auto& c : cases) {
    platform::room::ParticipantAttributes attributes;
    if (c.role) attributes["qel.role"] = *c.role;
    service->setAttributes(kRoom, "viewer", attributes);
    service->setPermissions(kRoom, "viewer", {.canSubscribe = c.canSubscribe});
    // Role and permission changes reach the host through the loop; without this run the check
    // below could read the previous row's state.
    loop.runUntilIdle();
    EXPECT_EQ(sender->presentViewerIdentities().contains("viewer"), c.viewer)
        << c.role.value_or("<none>") << " canSubscribe=" << c.canSubscribe;
    // "third" has neither role nor permissions changed, so it must stay a viewer in every row;
    // this catches a rule that empties the whole set.
    EXPECT_TRUE(sender->presentViewerIdentities().contains("third"));
  }
}

// Both identities join after the sender was made, so the set has to follow the room.
// "qel-recorder" passes isViewerIdentity and is excluded by the participant rule's prefix, while
// "cam-streamer" already fails on its name.
TEST_F(ControlIntakeTest, TheServicesOwnParticipantsAndDeclaredSendersAreNotViewers) {
  members["qel-recorder"] = join("qel-recorder");
  members["cam-streamer"] = join("cam-streamer");
  EXPECT_EQ(sender->presentViewerIdentities(), (Viewers{"viewer", "third"}));
}

TEST_F(ControlIntakeTest, ControlBytesReachTheHandlerWithTheViewersPresent) {
  members["qel-recorder"] = join("qel-recorder");
  // Of the four messages, 2 fails on its topic and 3 on its sender. The remaining 1 and 4 must
  // arrive in the order in which they were injected.
  service->injectData(kRoom, "viewer", report(1), "qel/control");
  service->injectData(kRoom, "viewer", report(2), "qel/metadata");
  service->injectData(kRoom, "qel-recorder", report(3), "qel/control");
  service->injectData(kRoom, "third", report(4), "qel/control");
  loop.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<SeenMessage>{{1, "viewer"}, {4, "third"}}))
      << "only the control topic, and only from viewers present";
}

TEST_F(ControlIntakeTest, UnattributedDataAndSendersNoLongerPresentAreDropped) {
  service->injectData(kRoom, std::nullopt, report(1), "qel/control");
  loop.runUntilIdle();
  EXPECT_TRUE(seen.empty()) << "no participant";

  // Taken before the disconnect, because afterwards the host's list no longer holds this object
  // and the search would return null.
  const auto departed = participantOf("viewer");
  ASSERT_TRUE(departed);
  bool left = false;
  members.at("viewer").room->disconnect([&left](platform::room::RoomResult<void>) { left = true; });
  loop.runUntilIdle();
  ASSERT_TRUE(left);
  // Calls the room callback directly to reproduce an event that names a participant who is already
  // gone.
  sender->roomDidReceiveData(*members.at("host").room, departed, report(2), "qel/control");
  loop.runUntilIdle();
  EXPECT_TRUE(seen.empty()) << "left before the handling ran";

  members["viewer"] = join("viewer");
  // The identity "viewer" is present again here, so a check by name alone would let this message
  // through; the participant object itself has to be the current one.
  sender->roomDidReceiveData(*members.at("host").room, departed, report(3), "qel/control");
  loop.runUntilIdle();
  EXPECT_TRUE(seen.empty()) << "a rejoin is a new participant; the old object proves nothing";

  // The participant is the host's own object for "third", a present viewer, and the topic is
  // right, so the room passed in is the one reason left to drop the message.
  sender->roomDidReceiveData(*members.at("third").room, participantOf("third"), report(4), "qel/control");
  loop.runUntilIdle();
  EXPECT_TRUE(seen.empty()) << "another room's event";
}

// Both ways in, the room callback and the handed-in bytes, are used before the loop runs. Handling
// therefore comes after the release and must cope with a sender that no longer exists.
TEST_F(ControlIntakeTest, ASenderGoneBeforeTheHandlingRunsDropsTheMessage) {
  sender->roomDidReceiveData(*members.at("host").room, participantOf("viewer"), report(1), "qel/control");
  ControlDataProbe::receive(*sender, report(2), "qel/control", "viewer");
  sender->transport()->shutdown();
  sender.reset();
  loop.runUntilIdle();
  EXPECT_TRUE(seen.empty());
}

// The identity is the same present viewer in both calls, so the topic alone decides: 7 is dropped
// and 8 is delivered.
TEST_F(ControlIntakeTest, HandedInControlBytesNeedTheControlTopic) {
  ControlDataProbe::receive(*sender, report(7), "qel/metadata", "viewer");
  ControlDataProbe::receive(*sender, report(8), "qel/control", "viewer");
  loop.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<SeenMessage>{{8, "viewer"}}));
}

}  // namespace hybrid_stream_sender_control_test
}  // namespace qel::transport
