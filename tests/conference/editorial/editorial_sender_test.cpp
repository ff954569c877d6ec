/*
 * Settles who counts as the sender of an editorial packet and how often that sender may act.
 * make() builds a participant from plain values and from() builds one from a room participant,
 * where the attributes survive only if the participant could not have written them. The role is
 * derived from the attributes on request. The rate gate remembers per key when an action was last
 * allowed, and the last test runs it beside the inbound admission on a manual clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "conference/editorial/authenticated_editorial_participant.hpp"
#include "conference/editorial/editorial_inbound_admission.hpp"
#include "conference/editorial/editorial_rate_gate.hpp"
#include "conference/conference_room_fixture.hpp"

namespace qel::conference {
namespace {

using platform::room::ParticipantAttributes;

TEST(EditorialSender, IdentityMustHaveOneTo160Units) {
  const std::string astral = "\U0001F600";  // two UTF-16 units
  struct Case {
    std::string identity;
    bool valid;
  };
  // Length is counted in UTF-16 units: 158 letters plus the emoji are 160 units and pass despite
  // their 162 bytes, while 159 plus the emoji are 161 units and fail despite being 160 code
  // points.
  for (const auto& [identity, valid] : {Case{"", false}, Case{std::string(160, 'a'), true},
                                        Case{std::string(161, 'a'), false}, Case{std::string(158, 'a') + astral, true},
                                        Case{std::string(159, 'a') + astral, false}}) {
    EXPECT_EQ(AuthenticatedEditorialParticipant::make(identity, "Name", {}).has_value(), valid) << identity.size();
  }
}

TEST(EditorialSender, NameIsTrimmedOrFallsBackToTheIdentity) {
  struct Case {
    std::optional<std::string> name;
    std::string expected;
  };
  // Trimming covers Unicode spaces such as U+3000. A name that is still too long afterwards is
  // replaced by the identity, not cut.
  for (const auto& [name, expected] :
       {Case{std::nullopt, "ed"}, Case{"", "ed"}, Case{" \n\u3000\t", "ed"}, Case{"  Edith \n", "Edith"},
        Case{std::string(160, 'n'), std::string(160, 'n')}, Case{" " + std::string(161, 'n') + " ", "ed"}}) {
    // An absent name and an empty one are handed over as different inputs, yet both must end in
    // the identity.
    const auto sender = AuthenticatedEditorialParticipant::make(
        "ed", name ? std::optional<std::string_view>(*name) : std::nullopt, {});
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->name, expected);
  }
}

TEST(EditorialSender, RoleIsTheLowerCasedAttributeOfOneTo32Units) {
  struct Case {
    std::optional<std::string> attribute;
    std::string role;
    bool moderator;
  };
  // The attribute is lower-cased but not trimmed, so "Admin" moderates while " admin" stays a
  // different role without rights. A value of 33 units counts as no role at all and is not
  // shortened.
  for (const auto& [attribute, role, moderator] : {
           Case{std::nullopt, "participant", false},
           Case{"", "participant", false},
           Case{"owner", "owner", true},
           Case{"Admin", "admin", true},
           Case{"ADMIN", "admin", true},
           Case{" admin", " admin", false},
           Case{"admin ", "admin ", false},
           Case{"Streamer", "streamer", false},
           Case{"colourist", "colourist", false},
           Case{std::string(32, 'R'), std::string(32, 'r'), false},
           Case{std::string(33, 'r'), "participant", false},
       }) {
    // The unrelated attribute keeps the map from being empty, so the absent case tests a missing
    // key.
    ParticipantAttributes attributes{{"other", "x"}};
    if (attribute) attributes["qel.role"] = *attribute;
    EXPECT_EQ(editorialRole(attributes), role) << attribute.value_or("(absent)");
    EXPECT_EQ(editorialRoleIsModerator(attributes), moderator) << attribute.value_or("(absent)");
  }
}

// A suite name of its own, because GoogleTest does not let TEST and TEST_F share one.
class EditorialSenderFromRoomTest : public ConferenceRoomTest {};

// A participant who may write its own attributes could name itself owner: its
// role is not taken, whatever it says. The service's grant is.
TEST_F(EditorialSenderFromRoomTest, RoleIsTakenOnlyFromParticipantsWhoCannotSetIt) {
  const auto player = join("player", "Player");
  platform::room::ParticipantPermissions selfEditing;
  selfEditing.canUpdateMetadata = true;
  const auto selfRoom = join("self", "  Self  ", {{"qel.role", "owner"}, {"colour", "red"}}, selfEditing);
  const auto grantedRoom = join("granted", "Granted", {{"qel.role", "owner"}, {"colour", "red"}});
  // Runs the queued work so that the player's room has learned of the other two before they are
  // looked up.
  runAll();
  ASSERT_TRUE(player->remoteParticipant("self"));
  ASSERT_TRUE(player->remoteParticipant("granted"));

  const auto self = AuthenticatedEditorialParticipant::from(*player->remoteParticipant("self"));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->identity, "self");
  EXPECT_EQ(self->name, "Self");
  // Everything is dropped for a participant who may edit its metadata, the harmless colour
  // included, so the role falls back to the default.
  EXPECT_TRUE(self->attributes.empty());
  EXPECT_EQ(self->role(), "participant");
  EXPECT_FALSE(editorialRoleIsModerator(self->attributes));

  const auto granted = AuthenticatedEditorialParticipant::from(*player->remoteParticipant("granted"));
  ASSERT_TRUE(granted);
  // Even granted attributes are narrowed to the role; the colour does not come through.
  EXPECT_EQ(granted->attributes, (ParticipantAttributes{{"qel.role", "owner"}}));
  EXPECT_EQ(granted->role(), "owner");
  EXPECT_TRUE(editorialRoleIsModerator(granted->attributes));

  const auto local = AuthenticatedEditorialParticipant::from(*player->localParticipant());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->identity, "player");
  EXPECT_EQ(local->role(), "participant");
}

TEST(EditorialRateGate, RefusesWithinTheIntervalAndKeepsTheFirstTime) {
  EditorialRateGate gate;
  struct Step {
    double now;
    bool allowed;
  };
  // The refusal at 10.4 must not move the stored time, or 10.5 would lie only 0.1 after it and be
  // refused too. Exactly one interval is enough, and a time before the last allowed one is
  // refused.
  for (const auto& [now, allowed] : {Step{10.0, true}, Step{10.4, false}, Step{10.5, true}, Step{10.99, false},
                                     Step{11.0, true}, Step{9.0, false}}) {
    EXPECT_EQ(gate.allow("chat:ed", 0.5, now), allowed) << now;
  }
  EXPECT_TRUE(gate.allow("chat:other", 0.5, 10.0));  // keys are independent
  gate.reset();
  EXPECT_EQ(gate.keyCount(), 0u);
  // Only 0.1 after the time allowed at 11.0, so this passes only because reset() forgot the key.
  EXPECT_TRUE(gate.allow("chat:ed", 0.5, 11.1));
}

TEST(EditorialRateGate, The257thKeyEvictsThe64EarliestAllowed) {
  EditorialRateGate gate;
  for (int index = 0; index < 257; ++index) {
    // The times rise with the index, so k0 to k63 are the earliest. Adding k256 makes 257 keys,
    // and dropping 64 leaves 193.
    ASSERT_TRUE(gate.allow("k" + std::to_string(index), 10, 100.0 + index * 0.001));
  }
  EXPECT_EQ(gate.keyCount(), 193u);
  // With an interval of 10, any key still remembered is refused at 100.5, so being allowed proves
  // it was forgotten.
  EXPECT_TRUE(gate.allow("k0", 10, 100.5));   // forgotten: allowed again at once
  EXPECT_TRUE(gate.allow("k63", 10, 100.5));
  EXPECT_FALSE(gate.allow("k64", 10, 100.5));  // still known
  EXPECT_FALSE(gate.allow("k256", 10, 100.5));
}

// Gates read the monotonic clock: a step of the wall clock back by an hour
// changes nothing for a sender the gate already knows.
TEST(EditorialRateGate, AWallClockStepBackLeavesAKnownSenderAdmittedAndGatedAsBefore) {
  platform::ManualExecutor executor;
  EditorialRateGate gate;
  const auto admission = EditorialInboundAdmission::create();
  // Reads the clock anew at each call, so every advance below is seen by both gates.
  const auto now = [&] { return editorialGateSeconds(executor.clocks()); };
  EXPECT_TRUE(admission->admit(200, "ed", "editorial/chat", now()));
  EXPECT_TRUE(gate.allow("chat:ed", 0.25, now()));
  executor.advance(std::chrono::milliseconds(300));
  // On the wall clock the next call would lie almost an hour before the first, and the rate gate
  // would refuse it as too early.
  executor.manualClocks().stepWall(-std::chrono::hours(1));
  EXPECT_TRUE(admission->admit(200, "ed", "editorial/chat", now()));
  EXPECT_TRUE(gate.allow("chat:ed", 0.25, now()));
  // The gate last allowed the key at 300 ms. At 400 ms only 100 of the 250 ms have passed, and at
  // 550 ms the interval is complete.
  executor.advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(gate.allow("chat:ed", 0.25, now()));
  executor.advance(std::chrono::milliseconds(150));
  EXPECT_TRUE(gate.allow("chat:ed", 0.25, now()));
}

}  // namespace
}  // namespace qel::conference
