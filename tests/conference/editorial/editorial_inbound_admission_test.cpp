/*
 * Drives the admission gate for incoming editorial packets through admit(), which takes a size, an
 * identity, a topic and a time, and answers with a lease or a refusal. The cases cover the
 * stateless checks, the token buckets per identity and topic, the one global bucket, the bounds on
 * open leases and the eviction of idle buckets. Time is a plain number handed in by the test, so
 * refills are exact and nothing sleeps. A lease ends when it is destroyed, so bucket tests discard
 * it at once while in-flight tests keep it in a variable or a vector.
 */
#include "conference/editorial/editorial_inbound_admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qel::conference {
namespace {

constexpr std::string_view kChat = "editorial/chat";
constexpr std::string_view kDrawing = "editorial/drawing";

class EditorialInboundAdmissionTest : public ::testing::Test {
 protected:
  // Admits and ends the lease at once: only the buckets count.
  bool passes(std::string_view identity, std::string_view topic, double now, std::int64_t bytes = 200) {
    // The optional is a temporary, so its lease is released before passes() returns and the
    // in-flight bounds of 4 and 32 cannot be what refuses a sequential call.
    return admission->admit(bytes, identity, topic, now).has_value();
  }

  std::shared_ptr<EditorialInboundAdmission> admission = EditorialInboundAdmission::create();
};

TEST_F(EditorialInboundAdmissionTest, SizeTopicAndIdentityChecksComeFirst) {
  struct Case {
    std::int64_t bytes;
    std::string identity;
    std::string_view topic;
    bool admitted;
  };
  // One code point but two UTF-16 units: 159 letters plus this make 161 units, over the limit of
  // 160, although they are only 160 code points.
  const std::string astral = "\U0001F600";
  // The rows share one admission. The accepted ones touch five topics of "ed" and the chat of the
  // 160-letter identity, which gives the six buckets counted after the loop; a refused row that
  // created a bucket would raise that number.
  for (const auto& [bytes, identity, topic, admitted] : {
           Case{0, "ed", kChat, false},
           Case{-1, "ed", kChat, false},
           Case{15360, "ed", kChat, true},
           Case{15361, "ed", kChat, false},
           Case{15360, "ed", kDrawing, true},
           Case{1200, "ed", "editorial/reaction", true},
           Case{1201, "ed", "editorial/reaction", false},
           Case{1200, "ed", "editorial/control", true},
           Case{1200, "ed", "editorial/typing", true},
           Case{1, "ed", "editorial/guest-name", false},
           Case{1, "ed", "Editorial/chat", false},
           Case{1, "", kChat, false},
           Case{1, std::string(160, 'a'), kChat, true},
           Case{1, std::string(161, 'a'), kChat, false},
           Case{1, std::string(159, 'a') + astral, kChat, false},
       }) {
    EXPECT_EQ(passes(identity, topic, 0, bytes), admitted) << bytes << " " << identity.size() << " " << topic;
  }
  // Refusals before the lock leave no bucket behind.
  EXPECT_EQ(admission->participantTopicBucketCount(), 6u);
}

TEST_F(EditorialInboundAdmissionTest, ASendersBucketAllowsABurstThenItsRate) {
  struct Case {
    std::string_view topic;
    int burst;
    double interval;
  };
  for (const auto& [topic, burst, interval] : {Case{kChat, 8, 0.125}, Case{kDrawing, 24, 0.05}}) {
    // A new gate per row keeps the tokens the chat row spent, globally and on the control topic,
    // out of the drawing row.
    const auto fresh = EditorialInboundAdmission::create();
    for (int index = 0; index < burst; ++index) EXPECT_TRUE(fresh->admit(10, "ed", topic, 100.0)) << topic << index;
    EXPECT_FALSE(fresh->admit(10, "ed", topic, 100.0)) << topic;
    EXPECT_TRUE(fresh->admit(10, "ed", "editorial/control", 100.0));  // another topic has its own bucket
    for (int step = 1; step <= 3; ++step) {
      // A microsecond late: 0.05 has no exact binary form.
      const double now = 100.0 + step * interval + 1e-6;
      // One interval refills one token: for chat 0.125 s at 8 per second, for drawing 0.05 s at 20
      // per second. This call takes it, so the next one at the same instant finds less than a
      // whole token.
      EXPECT_TRUE(fresh->admit(10, "ed", topic, now)) << topic << step;
      EXPECT_FALSE(fresh->admit(10, "ed", topic, now)) << topic << step;
    }
  }
}

TEST_F(EditorialInboundAdmissionTest, TheGlobalBucketStopsThe65thSender) {
  // Every sender has a full bucket of its own and sends once, so the only budget that can run out
  // here is the global one of 64.
  for (int index = 0; index < 64; ++index) ASSERT_TRUE(passes("p" + std::to_string(index), kChat, 5.0));
  EXPECT_FALSE(passes("p64", kChat, 5.0));
  // At 64 tokens per second, 1/64 s restores exactly one. The fraction is exact in binary, so no
  // slack is added to the time.
  EXPECT_TRUE(passes("p64", kChat, 5.0 + 1.0 / 64));
}

// Eight admissions empty the chat bucket at 1.0. If a refusal cost anything, the token due 0.125 s
// later would not be whole at 1.125.
TEST_F(EditorialInboundAdmissionTest, ARefusalTakesNoToken) {
  for (int index = 0; index < 8; ++index) ASSERT_TRUE(passes("ed", kChat, 1.0));
  EXPECT_FALSE(passes("ed", kChat, 1.0));
  EXPECT_FALSE(passes("ed", kChat, 1.1));   // 0.8 tokens: refused, the refill is kept
  EXPECT_TRUE(passes("ed", kChat, 1.125));  // one token, none taken by the refusals
  EXPECT_FALSE(passes("ed", kChat, 1.125));
}

TEST_F(EditorialInboundAdmissionTest, AClockEarlierThanTheLastUpdateAddsNothing) {
  for (int index = 0; index < 8; ++index) ASSERT_TRUE(passes("ed", kChat, 10.0));
  // Moving lastUpdatedAt back to 2.0 here would let the call at 10.1 claim 8.1 s of refill and
  // fill the bucket again. Keeping it at 10.0 leaves 0.8 tokens at 10.1 and one whole token at
  // 10.125.
  EXPECT_FALSE(passes("ed", kChat, 2.0));
  const auto bucket = admission->participantTopicBucket("ed", kChat);
  ASSERT_TRUE(bucket);
  EXPECT_EQ(bucket->lastUpdatedAt, 10.0);
  EXPECT_EQ(bucket->tokens, 0.0);
  EXPECT_EQ(bucket->lastUsedAt, 10.0);
  EXPECT_EQ(admission->globalBucket()->lastUpdatedAt, 10.0);
  EXPECT_FALSE(passes("ed", kChat, 10.1));
  EXPECT_TRUE(passes("ed", kChat, 10.125));
}

TEST_F(EditorialInboundAdmissionTest, InFlightBoundsPerKeyAndOverall) {
  std::vector<EditorialAdmissionLease> held;
  // The leases move into the vector and stay open there, so these four occupy every slot of the
  // key.
  for (int index = 0; index < 4; ++index) held.push_back(*admission->admit(10, "ed", kChat, 0));
  EXPECT_FALSE(admission->admit(10, "ed", kChat, 0));  // the 5th of one key
  // The bound belongs to identity and topic together: the same sender is still admitted on another
  // topic, and the chat count stays at 4.
  auto other = admission->admit(10, "ed", "editorial/reaction", 0);
  EXPECT_TRUE(other);
  EXPECT_EQ(admission->inFlight("ed", kChat), 4);
  held.front().release();
  EXPECT_EQ(admission->inFlight("ed", kChat), 3);
  EXPECT_TRUE(admission->admit(10, "ed", kChat, 0));  // ended at once
  // Ends the reaction lease too. Left open, it would take one of the 32 overall slots and the loop
  // below could not fill them all with its own leases.
  other.reset();

  // The vector still holds the lease released above, so clearing it also destroys one that has
  // already ended.
  held.clear();
  for (int index = 0; index < 32; ++index) held.push_back(*admission->admit(10, "p" + std::to_string(index), kChat, 1));
  EXPECT_EQ(admission->inFlight(), 32);
  // "p40" is not among p0 to p31 and holds nothing, so only the overall bound can refuse it.
  EXPECT_FALSE(admission->admit(10, "p40", kChat, 1));  // the 33rd
  held.pop_back();
  EXPECT_TRUE(admission->admit(10, "p40", kChat, 1));
  held.clear();
  EXPECT_EQ(admission->inFlight(), 0);
}

TEST_F(EditorialInboundAdmissionTest, ALeaseEndsOnceAndOutlivesItsAdmissionHarmlessly) {
  auto first = *admission->admit(10, "ed", kChat, 0);
  auto second = *admission->admit(10, "ed", kChat, 0);
  first.release();
  // A second release must not count down again, or the slot of the still open second lease would
  // be given away.
  first.release();
  EXPECT_EQ(admission->inFlight(), 1);
  EXPECT_EQ(admission->inFlight("ed", kChat), 1);
  // The move hands over the duty to end the lease; the emptied source must not end it as well when
  // it is destroyed.
  EditorialAdmissionLease moved = std::move(second);
  // The right side is admitted first, so two leases are open for a moment; the assignment then
  // ends the old one and the count returns to 1.
  moved = *admission->admit(10, "ed", kChat, 0);  // assigning ends the lease it held
  EXPECT_EQ(admission->inFlight(), 1);

  // Drops the fixture's reference while a lease is still open. The two calls below pass simply by
  // not crashing.
  admission.reset();
  moved.release();  // the admission is gone: nothing happens
  moved.release();
}

TEST_F(EditorialInboundAdmissionTest, The513thKeyEvictsTheIdleBucketUsedLongestAgo) {
  // "busy" is the oldest but has a packet in flight: it is never evicted.
  auto busy = admission->admit(10, "busy", kChat, 0.0);
  ASSERT_TRUE(busy);
  // Together with "busy" this makes 512 keys. The times lie a second apart, so the global bucket
  // refills between senders and p1 ends up last used at 2.0, p2 at 3.0.
  for (int index = 0; index < 511; ++index) ASSERT_TRUE(passes("p" + std::to_string(index), kChat, 1.0 + index));
  EXPECT_EQ(admission->participantTopicBucketCount(), 512u);
  ASSERT_TRUE(passes("p0", kChat, 600.0));  // p0 used again: p1 is now the idle one used longest ago
  ASSERT_TRUE(passes("newcomer", kChat, 601.0));
  EXPECT_EQ(admission->participantTopicBucketCount(), 512u);
  EXPECT_TRUE(admission->participantTopicBucket("busy", kChat));
  EXPECT_TRUE(admission->participantTopicBucket("p0", kChat));
  EXPECT_FALSE(admission->participantTopicBucket("p1", kChat));
  EXPECT_TRUE(admission->participantTopicBucket("p2", kChat));
}

// Admission is taken on room strands and ended on the main loop; the counts
// must come back to zero however the threads interleave.
TEST_F(EditorialInboundAdmissionTest, ThreadsAdmittingAndReleasingKeepTheCountsWhole) {
  EditorialInboundAdmission::Configuration generous;
  // Budgets this large leave the in-flight bounds as the only possible reason for a refusal.
  generous.globalBurst = generous.globalRefillPerSecond = 1e9;
  generous.participantTopicBurst = generous.participantTopicRefillPerSecond = 1e9;
  const auto shared = EditorialInboundAdmission::create(generous);
  // Workers only tally violations here; the assertion runs on the test thread after the join.
  std::atomic<int> overLimit = 0;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&, thread] {
      // Eight threads share three identities, for example threads 0, 3 and 6 all use "t0", so they
      // compete for the same keys as well as for the overall count.
      const auto identity = "t" + std::to_string(thread % 3);
      for (int round = 0; round < 300; ++round) {
        auto lease = shared->admit(10, identity, round % 2 ? kChat : kDrawing, round * 0.001);
        if (shared->inFlight() > 32 || shared->inFlight(identity, kChat) > 4) ++overLimit;
        // Every third round ends its lease explicitly and then destroys it, the others only
        // destroy it, so both ways of ending run under contention.
        if (lease && round % 3 == 0) lease->release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overLimit.load(), 0);
  EXPECT_EQ(shared->inFlight(), 0);
  EXPECT_EQ(shared->inFlight("t0", kChat), 0);
}

}  // namespace
}  // namespace qel::conference
