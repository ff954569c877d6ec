// The participant tracker following its room: speakers, guest names and the
// announcements, on virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../conference_room_fixture.hpp"
#include "conference/call/participant_tracker.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"

namespace qel::conference {
namespace {

using std::chrono::milliseconds;

// The payload is the bare text, without a terminator or a length, so the packet size is the byte
// length of the name.
std::vector<std::uint8_t> textBytes(const std::string& text) { return {text.begin(), text.end()}; }

// Runs the tracker on the fixture's executor, so one call to run it covers the room's work and the
// tracker's, and time passes only when a test advances it.
class ParticipantTrackerEventsTest : public ConferenceRoomTest {
 protected:
  // Returns null when the identity has no row. The tests look the row up anew after each step and
  // do not keep the pointer, because the tracker may have published another list since.
  const TrackedParticipant* row(const std::string& identity) const {
    for (const auto& row : tracker->participants.value())
      if (row.identity == identity) return &row;
    return nullptr;
  }
  // Also false when there is no row at all, so a negative check does not prove that the
  // participant is still listed.
  bool speaking(const std::string& identity) const { return row(identity) && row(identity)->isSpeaking; }
  // The placeholder keeps a missing row apart from a row with an empty name.
  std::string name(const std::string& identity) const { return row(identity) ? row(identity)->name : "(no row)"; }
  // The list is the complete set of current speakers, so leaving someone out means that they
  // stopped. Running until idle delivers the change without moving the clock, which leaves
  // debounce timers pending.
  void speakers(const std::vector<std::pair<std::string, float>>& list) {
    service->setActiveSpeakers(kRoom, list);
    executor.runUntilIdle();
  }
  void sendGuestName(const std::string& from, const std::string& text) {
    inject(from, textBytes(text), std::string(kGuestNameTopic));
  }

  std::shared_ptr<ParticipantTracker> tracker = ParticipantTracker::create(executor);
};

TEST_F(ParticipantTrackerEventsTest, RowsTakeTheirNamesFromTheGuestNameTheRoomOrTheIdentity) {
  const auto player = join("player");
  auto editor = join("editor");
  // With the room names cleared, the identity is the only thing left to show for a remote row. The
  // local participant becomes "You" instead of falling back to its identity.
  service->setName(kRoom, "player", std::nullopt);
  service->setName(kRoom, "editor", std::nullopt);
  executor.runUntilIdle();
  tracker->attach(player);
  executor.runUntilIdle();
  ASSERT_TRUE(tracker->localParticipant.value());
  EXPECT_EQ(tracker->localParticipant.value()->id, "player");
  EXPECT_EQ(tracker->localParticipant.value()->name, "You");
  EXPECT_EQ(name("editor"), "editor");

  sendGuestName("editor", "Edith");
  EXPECT_EQ(name("editor"), "Edith");
  service->setName(kRoom, "editor", "Room name");
  executor.runUntilIdle();
  EXPECT_EQ(name("editor"), "Edith");  // the announced name wins

  // A participant that leaves loses its guest name; back under the same
  // identity it shows the room's name until it announces one again.
  std::weak_ptr<platform::room::Room> left = editor;
  // Dropping the last owner is what makes the editor leave. The weak pointer then proves that
  // nothing else kept the room alive; otherwise the missing row would not be a result of the
  // departure.
  editor.reset();
  executor.runUntilIdle();
  ASSERT_TRUE(left.expired());
  EXPECT_EQ(row("editor"), nullptr);
  EXPECT_TRUE(tracker->guestNames().empty());
  const auto back = join("editor", "Editor");
  executor.runUntilIdle();
  EXPECT_EQ(name("editor"), "Editor");
}

TEST_F(ParticipantTrackerEventsTest, TheLoudestRemoteSpeakerDominatesAndTheFirstListedWinsATie) {
  const auto player = join("player");
  const auto first = join("first");
  const auto second = join("second");
  tracker->attach(player);
  executor.runUntilIdle();

  // Both are at 0.5 and "second" comes first in this list, yet "first" is expected. The order of
  // the speaker list therefore does not settle a tie.
  speakers({{"second", 0.5f}, {"first", 0.5f}});
  tracker->refresh();
  ASSERT_TRUE(tracker->dominantSpeaker.value());
  EXPECT_EQ(tracker->dominantSpeaker.value()->identity, "first");
  speakers({{"second", 0.8f}, {"first", 0.5f}});
  tracker->refresh();
  EXPECT_EQ(tracker->dominantSpeaker.value()->identity, "second");

  // The local participant may be speaking but is never dominant, even at 0.9.
  speakers({{"player", 0.9f}});
  // Makes the two remote speakers stop at once. Without it they would count as speaking until
  // their debounce ran out, and one could still be dominant.
  tracker->refresh();
  EXPECT_TRUE(speaking("player"));
  EXPECT_FALSE(tracker->dominantSpeaker.value());
}

TEST_F(ParticipantTrackerEventsTest, SpeakingEndsOnlyAfterTheDebounceAndAShortPauseKeepsTheRowSpeaking) {
  const auto player = join("player");
  const auto editor = join("editor");
  tracker->attach(player);
  executor.runUntilIdle();

  speakers({{"editor", 0.5f}});
  EXPECT_TRUE(speaking("editor"));
  EXPECT_EQ(tracker->dominantSpeaker.value()->identity, "editor");
  speakers({});
  // The checks at 290 ms and 310 ms enclose the debounce: it has to last beyond the first and be
  // over by the second.
  executor.advance(milliseconds(290));
  EXPECT_TRUE(speaking("editor"));
  executor.advance(milliseconds(20));
  EXPECT_FALSE(speaking("editor"));
  EXPECT_FALSE(tracker->dominantSpeaker.value());

  // Paused for 0.1 s, then speaking on: the pending timer is cancelled.
  speakers({{"editor", 0.5f}});
  speakers({});
  executor.advance(milliseconds(100));
  speakers({{"editor", 0.5f}});
  // Had the timer from the pause survived, it would have fired within this span, about 300 ms
  // after the pause began, and ended the speaking of someone who is still active.
  executor.advance(milliseconds(500));
  EXPECT_TRUE(speaking("editor"));

  // A refresh within the debounce reads the room's own flag at once.
  speakers({});
  tracker->refresh();
  EXPECT_FALSE(speaking("editor"));
}

TEST_F(ParticipantTrackerEventsTest, DetachStopsThePendingTimersAndEmptiesEverything) {
  const auto player = join("player");
  const auto editor = join("editor");
  tracker->attach(player);
  speakers({{"editor", 0.5f}});
  sendGuestName("editor", "Edith");
  // Leaves a debounce timer running, so that the detach below has something pending to cancel
  // besides the rows and the guest name.
  speakers({});

  tracker->detach();
  EXPECT_TRUE(tracker->participants.value().empty());
  EXPECT_FALSE(tracker->localParticipant.value());
  EXPECT_TRUE(tracker->guestNames().empty());
  int notices = 0;
  // Subscribed only after the detach, so its own notices are not counted and any later one is a
  // leak from a timer or the room.
  const auto subscription = tracker->objectWillChange().subscribe([&] { ++notices; });
  // Goes well past the debounce, and the quality change after it is a fresh room event. Neither
  // may reach a tracker that has let go of the room.
  executor.advance(milliseconds(500));
  service->setConnectionQuality(kRoom, "editor", platform::room::ConnectionQuality::good);
  runAll();
  EXPECT_EQ(notices, 0);
  EXPECT_TRUE(tracker->participants.value().empty());
}

TEST_F(ParticipantTrackerEventsTest, GuestNamesAreCheckedBeforeTheyAreShown) {
  const auto player = join("player");
  // The room name is what the row shows when a guest name is refused, so a refusal can be told
  // from an accepted name.
  const auto guest = join("guest", "Room name");
  tracker->attach(player);
  executor.runUntilIdle();
  const std::string face = "\U0001F600";  // 4 bytes, one character
  std::string sixtyFourFaces;
  for (int i = 0; i < 64; ++i) sixtyFourFaces += face;
  struct Case {
    const char* what;
    std::string text;
    bool shown;
  };
  // The limits are 256 bytes and 64 characters. The 64 faces sit on both at once, 64 * 4 = 256,
  // and must pass, while 65 letters break only the character limit. "\xC3" opens a two-byte
  // sequence that never ends. Spaces at the ends are allowed and kept as sent.
  const Case cases[] = {
      {"empty", "", false},
      {"257 bytes", std::string(257, 'a'), false},
      {"invalid UTF-8", "Ed\xC3", false},
      {"65 characters", std::string(65, 'a'), false},
      {"a tab", "Ed\tith", false},
      {"a line break", "Edith\n", false},
      {"a zero-width joiner", "Ed\u200Dith", false},
      {"64 characters in 256 bytes", sixtyFourFaces, true},
      {"untrimmed", " Edith ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sendGuestName("guest", c.text);
    EXPECT_EQ(name("guest"), c.shown ? c.text : "Room name");
    // Detaching clears the stored guest names, so each case starts from the room name and not from
    // a name accepted before.
    tracker->detach();
    tracker->attach(player);
    executor.runUntilIdle();
  }
}

TEST_F(ParticipantTrackerEventsTest, TheSameNameAgainChangesNothingButAMaskedNameIsStoredEachTime) {
  const auto player = join("player");
  const auto guest = join("guest");
  tracker->attach(player);
  executor.runUntilIdle();
  int notices = 0;
  const auto subscription = tracker->objectWillChange().subscribe([&] { ++notices; });

  sendGuestName("guest", "Edith");
  EXPECT_GT(notices, 0);
  // Reset so that only the repeated name is counted; the first one had to cause a notice.
  notices = 0;
  sendGuestName("guest", "Edith");
  EXPECT_EQ(notices, 0);

  // Takes a word from the filter's own list, so the test keeps working when that list changes.
  const std::string blocked(ObjectionableContentFilter::blockedWords().front());
  sendGuestName("guest", blocked);
  EXPECT_EQ(name("guest"), ObjectionableContentFilter::mask(blocked));
  EXPECT_NE(name("guest"), blocked);
  notices = 0;
  // The row holds the masked text, so the incoming word differs from what is stored even though it
  // was sent before. That is why a notice is expected here, while a repeated plain name causes
  // none.
  sendGuestName("guest", blocked);
  EXPECT_GT(notices, 0);
}

TEST_F(ParticipantTrackerEventsTest, TheLocalGuestNameIsShownAndAnnouncedToTheRoomAndToNewcomers) {
  platform::room::ParticipantPermissions mayRename;
  // Allows the player to change its name in the room itself, which the check on its local
  // participant below depends on.
  mayRename.canUpdateMetadata = true;
  const auto player = join("player", "Player", {}, mayRename);
  const auto earlier = std::make_shared<DataRecorder>();
  const auto editor = join("editor", std::nullopt, {}, {}, earlier);
  tracker->attach(player);
  // The call yields a task, so it has to be spawned and run to its end before the name, the room
  // and the packets can be checked.
  runToEnd(platform::spawn(executor, tracker->setLocalGuestName("Director")));
  EXPECT_EQ(tracker->localParticipant.value()->name, "Director");
  EXPECT_EQ(player->localParticipant()->name(), "Director");
  // Exactly one packet, and an assertion because the next lines index into the list.
  ASSERT_EQ(earlier->packets.size(), 1u);
  EXPECT_EQ(earlier->packets[0].topic, kGuestNameTopic);
  EXPECT_EQ(earlier->packets[0].payload, textBytes("Director"));

  const auto later = std::make_shared<DataRecorder>();
  const auto newcomer = join("newcomer", std::nullopt, {}, {}, later);
  // Nothing is sent by hand here: the arrival alone has to make the tracker announce the stored
  // name again.
  runAll();
  ASSERT_EQ(later->packets.size(), 1u);
  EXPECT_EQ(later->packets[0].payload, textBytes("Director"));
  EXPECT_EQ(earlier->packets.size(), 1u);  // the newcomer's announcement went to it alone
}

TEST_F(ParticipantTrackerEventsTest, AGuestNameFromAClientThatWasTakenOverIsIgnored) {
  // The tracker on a loop of its own, so the takeover can happen between
  // the room's strand and the tracker's handling of the name.
  platform::ManualExecutor main;
  const auto ownTracker = ParticipantTracker::create(main);
  const auto player = join("player");
  const auto older = join("guest", "Guest");
  ownTracker->attach(player);
  main.runUntilIdle();
  std::vector<std::string> shown;
  // Records the guest's name from every published list, so a name that appeared briefly and was
  // then corrected is caught as well.
  const auto subscription = ownTracker->participants.subscribe([&](const auto& rows) {
    for (const auto& row : rows)
      if (row.identity == "guest") shown.push_back(row.name);
  });

  older->localParticipant()->publishData(
      textBytes("Old client"), {.topic = std::string(kGuestNameTopic), .reliable = true, .destinationIdentities = {}},
      [](platform::room::RoomResult<void>) {});
  // Runs only the room's side. The tracker's share of the work waits on the other loop, which
  // stands still until the newer client has taken over the identity.
  executor.runUntilIdle();
  const auto newer = join("guest", "Guest");
  // Only now does the tracker handle the name. The identity "guest" exists again, so checking the
  // identity alone would credit the old client's name to the new one.
  main.runUntilIdle();
  EXPECT_EQ(std::ranges::count(shown, "Old client"), 0);
  EXPECT_TRUE(ownTracker->guestNames().empty());
  ownTracker->detach();
}

TEST(ParticipantConnectionQualityMappingTest, ARatingTheTrackerDoesNotKnowIsUnknown) {
  using platform::room::ConnectionQuality;
  EXPECT_EQ(participantConnectionQualityFrom(ConnectionQuality::lost), ParticipantConnectionQuality::lost);
  // The cast makes a value outside the known ratings, so the mapping needs a fallback and cannot
  // rely on listing the enumerators.
  EXPECT_EQ(participantConnectionQualityFrom(static_cast<ConnectionQuality>(42)),
            ParticipantConnectionQuality::unknown);
}

}  // namespace
}  // namespace qel::conference
