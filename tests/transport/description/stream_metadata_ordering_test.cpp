/*
 * Checks which stream descriptions are admitted when they arrive late, twice or out of order, and
 * how a session identity is held. The ordering object remembers the current stream, its last
 * revision and a short list of replaced streams, and each admission is judged against that state.
 * The identity object keeps its first value until it is reset.
 */
#include "transport/description/stream_metadata_ordering.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "transport/wire/stream_session_identity.hpp"

namespace qel::transport {
namespace {

using Admission = StreamMetadataOrdering::Admission;

StreamMetadata description(std::string streamId, std::optional<std::uint64_t> revision) {
  return StreamMetadata{.streamId = std::move(streamId), .name = "Reel", .revision = revision};
}

struct Step {
  const char* streamId;
  std::optional<std::uint64_t> revision;
  Admission expected;
};

// The steps share one ordering object, so each expected answer depends on all steps before it. In
// the failure text a missing revision and revision 0 both read as 0.
void run(StreamMetadataOrdering& ordering, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(ordering.admit(description(s.streamId, s.revision)), s.expected)
        << "step " << i << ": " << s.streamId << " rev " << s.revision.value_or(0);
  }
}

TEST(StreamMetadataOrdering, RevisionsWithinOneStream) {
  StreamMetadataOrdering ordering;
  // Once a revision is held, a description with revision 0 or none is stale, even if 5 or 6 came
  // just before it.
  run(ordering, {{"A", 5, Admission::accepted},
                 {"A", 5, Admission::duplicate},
                 {"A", 4, Admission::stale},
                 {"A", 6, Admission::accepted},
                 {"A", 0, Admission::stale},
                 {"A", std::nullopt, Admission::stale}});
  EXPECT_EQ(ordering.streamId, "A");
  EXPECT_EQ(ordering.revision, 6u);
}

TEST(StreamMetadataOrdering, UnrevisedDescriptionsAreAcceptedUntilARevisionArrives) {
  StreamMetadataOrdering ordering;
  run(ordering, {{"A", 0, Admission::accepted},
                 {"A", std::nullopt, Admission::accepted},
                 {"A", 0, Admission::accepted},
                 {"A", 7, Admission::accepted},
                 {"A", 0, Admission::stale}});
}

TEST(StreamMetadataOrdering, ANewStreamWinsAndTheReplacedOneNeverReturns) {
  StreamMetadataOrdering ordering;
  // Revisions are compared within one stream: B replaces A with 1 after 9, and A stays refused
  // even at 100.
  run(ordering, {{"A", 9, Admission::accepted},
                 {"B", 1, Admission::accepted},
                 {"A", 100, Admission::stale},
                 {"B", 2, Admission::accepted}});
  EXPECT_EQ(ordering.replacedStreamIds, std::vector<std::string>{"A"});
  EXPECT_EQ(ordering.revision, 2u);
}

TEST(StreamMetadataOrdering, RemembersTheLastEightReplacedStreams) {
  StreamMetadataOrdering ordering;
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(ordering.admit(description("S" + std::to_string(i), 1)), Admission::accepted);
  }
  // Ten streams make nine replacements, S1 to S9, and the list holds eight, so the oldest drops
  // out. S10 is the current stream and not in it.
  EXPECT_EQ(ordering.replacedStreamIds, (std::vector<std::string>{"S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9"}));
  EXPECT_EQ(ordering.admit(description("S2", 50)), Admission::stale);
  // S1 has been forgotten: a late description of it is a new stream again.
  EXPECT_EQ(ordering.admit(description("S1", 1)), Admission::accepted);
  EXPECT_EQ(ordering.streamId, "S1");
  // The refused S2 left the list unchanged. Accepting S1 then appended S10 and pushed S2 out.
  EXPECT_EQ(ordering.replacedStreamIds, (std::vector<std::string>{"S3", "S4", "S5", "S6", "S7", "S8", "S9", "S10"}));
}

TEST(StreamMetadataOrdering, ResetByReturningToTheEmptyValue) {
  StreamMetadataOrdering ordering;
  run(ordering, {{"A", 3, Admission::accepted}, {"B", 3, Admission::accepted}});
  ordering = StreamMetadataOrdering();
  EXPECT_EQ(ordering, StreamMetadataOrdering());
  // A was replaced by B before the reset and had reached revision 3, so acceptance at 1 shows that
  // both memories are gone.
  run(ordering, {{"A", 1, Admission::accepted}});
}

TEST(StreamSessionIdentityLifecycle, KeepsTheFirstIdentityUntilReset) {
  using namespace std::chrono_literals;
  const platform::SystemTime t0{1000s};
  const platform::SystemTime t1{2000s};
  StreamSessionIdentityLifecycle lifecycle;
  EXPECT_FALSE(lifecycle.current);
  EXPECT_EQ(lifecycle.identity("X", t0), (StreamSessionIdentity{"X", t0}));
  // The arguments are ignored while an identity is held: neither the new name nor the later time
  // replaces it.
  EXPECT_EQ(lifecycle.identity("Y", t1), (StreamSessionIdentity{"X", t0}));
  lifecycle.reset();
  EXPECT_FALSE(lifecycle.current);
  EXPECT_EQ(lifecycle.identity("Y", t1), (StreamSessionIdentity{"Y", t1}));
  EXPECT_NE((StreamSessionIdentity{"Y", t1}), (StreamSessionIdentity{"Y", t1 + 1ns}));
}

}  // namespace
}  // namespace qel::transport
