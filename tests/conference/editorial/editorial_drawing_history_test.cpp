/*
 * Drives a per-requester limiter for sync requests and a rotation that picks which moderator to
 * ask next. The limiter tests pass the time in by hand, so windows, remembered identifiers and the
 * eviction of requesters can be stepped through without waiting. The rotation tests fill a short
 * candidate list with reset or merge and then drain it with next until nothing is left.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conference/editorial/editorial_moderator_sync_rotation.hpp"
#include "conference/editorial/editorial_sync_request_admission.hpp"

namespace qel::conference {
namespace {

TEST(EditorialSyncRequestAdmission, FourAnswersPerRequesterInTenSeconds) {
  EditorialSyncRequestAdmission admission;
  const double start = 1000;
  for (int index = 0; index < 4; ++index) {
    EXPECT_TRUE(admission.admit("p", "id" + std::to_string(index), start + index)) << index;
  }
  // The window opened at 1000 and its four places went at 1000 to 1003, so 1009.9 is still inside
  // it and refused. At 1010 exactly ten seconds have passed, which already starts a new one.
  EXPECT_FALSE(admission.admit("p", "id4", start + 9.9));
  EXPECT_TRUE(admission.admit("other", "id4", start + 9.9));  // windows are per requester
  EXPECT_TRUE(admission.admit("p", "id5", start + 10));       // a fresh window
  const auto& window = admission.requesterWindows.at("p");
  EXPECT_EQ(window, (EditorialSyncRequestAdmission::RequesterWindow{start + 10, 1, false, start + 10}));
}

TEST(EditorialSyncRequestAdmission, OneLegacyRequestPerWindow) {
  EditorialSyncRequestAdmission admission;
  EXPECT_TRUE(admission.admit("p", std::nullopt, 0));
  // Refused although only one of the four places is used: a request without an identifier has its
  // own limit of one per window.
  EXPECT_FALSE(admission.admit("p", std::nullopt, 1));
  EXPECT_TRUE(admission.admit("p", "id", 2));  // identified requests still pass
  EXPECT_TRUE(admission.admit("p", std::nullopt, 10));
}

TEST(EditorialSyncRequestAdmission, AnIdentifierIsAnsweredOncePerRequester) {
  EditorialSyncRequestAdmission admission;
  EXPECT_TRUE(admission.admit("p", "same", 0));
  EXPECT_FALSE(admission.admit("p", "same", 1));
  EXPECT_FALSE(admission.admit("p", "same", 60));  // a later window too
  EXPECT_TRUE(admission.admit("q", "same", 60));   // another requester's key
  // The repeat at 60 first opened a new window, resetting the count from 1 to 0, and was then
  // refused as a duplicate. Refused requests do not add to the count.
  EXPECT_EQ(admission.requesterWindows.at("p").acceptedCount, 0);
}

TEST(EditorialSyncRequestAdmission, RemembersThe512NewestIdentifiers) {
  EditorialSyncRequestAdmission admission;
  double now = 0;
  EXPECT_TRUE(admission.admit("p", "id0", now));
  for (int index = 1; index <= 512; ++index) {
    // Without the ten-second step the fifth request would fail on the rate limit before the
    // identifier memory filled up.
    now += 10;  // one per window
    ASSERT_TRUE(admission.admit("p", "id" + std::to_string(index), now)) << index;
  }
  // 513 identifiers were accepted, id0 to id512, so the oldest has been dropped. The order list
  // and the key set must shrink together, or one would remember what the other forgot.
  EXPECT_EQ(admission.recentRequestIDOrder.size(), 512u);
  EXPECT_EQ(admission.recentRequestIDKeys.size(), 512u);
  EXPECT_TRUE(admission.admit("p", "id0", now + 10));     // forgotten
  EXPECT_FALSE(admission.admit("p", "id512", now + 20));  // still known
}

TEST(EditorialSyncRequestAdmission, AnEarlierClockValueRestartsTheWindow) {
  EditorialSyncRequestAdmission admission;
  for (int index = 0; index < 4; ++index) ASSERT_TRUE(admission.admit("p", "id" + std::to_string(index), 100));
  EXPECT_FALSE(admission.admit("p", "id4", 101));
  // 99 lies before the window's start at 100, so the full count of four is discarded and a window
  // starting at 99 takes this request.
  EXPECT_TRUE(admission.admit("p", "id5", 99));
  EXPECT_EQ(admission.requesterWindows.at("p").windowStartedAt, 99);
}

TEST(EditorialSyncRequestAdmission, TracksAt128RequestersForgettingTheLeastRecentlySeen) {
  EditorialSyncRequestAdmission admission;
  // Seen at time 0, this requester is the oldest and the first to be evicted; its identifier "dup"
  // is reused below.
  ASSERT_TRUE(admission.admit("late", "dup", 0));
  for (int index = 0; index < 128; ++index) {
    // r0 is seen first; r3 and r7 tie next.
    const double seen = index == 0 ? 2 : index == 3 || index == 7 ? 5 : 10 + index;
    ASSERT_TRUE(admission.admit("r" + std::to_string(index), std::nullopt, seen));
  }
  EXPECT_EQ(admission.requesterWindows.size(), 128u);
  EXPECT_FALSE(admission.requesterWindows.contains("late"));  // the 129th made room

  // A newcomer whose request is refused (its identifier is still known)
  // makes room all the same, and is tracked.
  EXPECT_FALSE(admission.admit("late", "dup", 300));
  // Evicting a requester does not forget its identifiers, so "dup" is still refused. With "late"
  // gone, r0, seen at 2, is the oldest and makes way.
  EXPECT_FALSE(admission.requesterWindows.contains("r0"));
  EXPECT_TRUE(admission.requesterWindows.contains("late"));
  EXPECT_EQ(admission.requesterWindows.size(), 128u);

  // Among equal times the smaller identity goes first.
  EXPECT_TRUE(admission.admit("another", std::nullopt, 301));
  EXPECT_FALSE(admission.requesterWindows.contains("r3"));
  EXPECT_TRUE(admission.requesterWindows.contains("r7"));
  EXPECT_TRUE(admission.admit("third", std::nullopt, 302));
  EXPECT_FALSE(admission.requesterWindows.contains("r7"));
}

TEST(EditorialModeratorSyncRotation, ResetSortsDropsRepeatsAndKeepsFour) {
  EditorialModeratorSyncRotation rotation;
  // Sorting and removing the repeated m1 come before the cut to four. Cutting the list as given
  // would have kept m5 and lost m2 and m4.
  rotation.reset(std::vector<std::string>{"m5", "m1", "m3", "m1", "m2", "m4"});
  EXPECT_EQ(rotation.candidates, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_TRUE(rotation.attempted.empty());
  std::vector<std::optional<std::string>> asked;
  for (int index = 0; index < 5; ++index) asked.push_back(rotation.next());
  EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"m1", "m2", "m3", "m4", std::nullopt}));
}

TEST(EditorialModeratorSyncRotation, MergeAddsUpToFourWithoutRestarting) {
  EditorialModeratorSyncRotation rotation;
  rotation.reset(std::vector<std::string>{"m2", "m8"});
  EXPECT_EQ(rotation.next(), "m2");
  rotation.merge(std::vector<std::string>{"m9", "m8", "m1", "m3"});
  // The newcomers are taken in sorted order, m1 then m3, and appended behind the existing entries.
  // m8 is already present, and m9 finds the four places full.
  EXPECT_EQ(rotation.candidates, (std::vector<std::string>{"m2", "m8", "m1", "m3"}));
  EXPECT_EQ(rotation.attempted, (std::vector<std::string>{"m2"}));
  EXPECT_EQ(rotation.next(), "m8");
  EXPECT_EQ(rotation.next(), "m1");
  EXPECT_EQ(rotation.next(), "m3");
  EXPECT_EQ(rotation.next(), std::nullopt);

  EditorialModeratorSyncRotation empty;
  EXPECT_EQ(empty.next(), std::nullopt);
  empty.reset({});
  EXPECT_EQ(empty.next(), std::nullopt);
}

}  // namespace
}  // namespace qel::conference
