// The sender's configuration, its topics and the metadata request limit.
#include "transport/sender/sender_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "transport/sender/metadata_request_limiter.hpp"
#include "transport/sender/topic_set.hpp"

namespace qel::transport {
namespace sender_config_test {

// Checks how a sender configuration is built and refused, which topics follow from its namespace,
// and how metadata requests are rationed. Shape holds the four values the validation cases vary,
// and build() passes them to SenderConfig::make with the rest fixed, so a refusal can only come
// from those four. The limiter tests pass time in as plain seconds, and their steps depend on
// order because each admission changes what the next one meets.
struct Shape {
  int groupSize = 5;
  VideoFECMode mode = VideoFECMode::reedSolomon(0.2F);
  float maxOverhead = 0.2F;
  ChunkSizePolicy chunks = ChunkSizePolicy::dynamic();
};

std::expected<SenderConfig, SenderConfigError> build(const Shape& shape) {
  return SenderConfig::make(TopicNamespace::stream, true, true, shape.groupSize, shape.mode, shape.maxOverhead,
                            TimestampMode::absolute, shape.chunks, true, true, false, 0, false,
                            ViewerRoutingPolicy::replaceDirectTarget);
}

TEST(SenderConfigTest, ThePresetsAndTheDefaults) {
  // Shape and build() repeat these values by hand, so the validation cases start from the same
  // configuration as a default one.
  const SenderConfig defaults;
  EXPECT_EQ(defaults.topicNamespace(), TopicNamespace::stream);
  EXPECT_TRUE(defaults.audioFEC());
  EXPECT_TRUE(defaults.enableVideoFEC());
  EXPECT_EQ(defaults.videoFECGroupSize(), 5);
  EXPECT_EQ(defaults.videoFECMode(), VideoFECMode::reedSolomon(0.2F));
  EXPECT_FLOAT_EQ(defaults.videoFECMaxOverheadRatio(), 0.2F);
  EXPECT_EQ(defaults.timestampMode(), TimestampMode::absolute);
  EXPECT_EQ(defaults.chunkSizePolicy(), ChunkSizePolicy::dynamic());
  EXPECT_TRUE(defaults.warmupPacing());
  EXPECT_TRUE(defaults.enableDirectSendPath());
  EXPECT_FALSE(defaults.autoResendOnJoin());
  EXPECT_EQ(defaults.streamId(), 0);
  EXPECT_FALSE(defaults.disableARQ());
  EXPECT_EQ(defaults.viewerRoutingPolicy(), ViewerRoutingPolicy::replaceDirectTarget);

  const auto colour = SenderConfig::colourSession();
  EXPECT_EQ(colour.videoFECMode(), VideoFECMode::reedSolomon(0.1F));
  EXPECT_FALSE(colour.warmupPacing());
  EXPECT_EQ(colour.viewerRoutingPolicy(), ViewerRoutingPolicy::colourPrimaryWithRelayFanout);
  EXPECT_EQ(colour.chunkSizePolicy(), ChunkSizePolicy::dynamic());
  EXPECT_TRUE(colour.enableDirectSendPath());
  EXPECT_FALSE(colour.autoResendOnJoin());

  const auto editorial = SenderConfig::editorialSession();
  EXPECT_EQ(editorial.topicNamespace(), TopicNamespace::editorial);
  EXPECT_FALSE(editorial.enableVideoFEC());
  // Video FEC is off in this preset, yet the mode keeps its default value and is still readable.
  EXPECT_EQ(editorial.videoFECMode(), VideoFECMode::reedSolomon(0.2F));
  EXPECT_EQ(editorial.timestampMode(), TimestampMode::relativeToEpoch);
  EXPECT_EQ(editorial.chunkSizePolicy(), ChunkSizePolicy::fixed(16384));
  EXPECT_FALSE(editorial.warmupPacing());
  EXPECT_FALSE(editorial.enableDirectSendPath());
  EXPECT_TRUE(editorial.autoResendOnJoin());
  EXPECT_EQ(editorial.viewerRoutingPolicy(), ViewerRoutingPolicy::replaceDirectTarget);
}

TEST(SenderConfigTest, TheOverheadCeilingIsClampedAndUnsafeShapesAreRefused) {
  struct Case {
    const char* what;
    Shape shape;
    std::optional<SenderConfigError> error;
    // Matches Shape's own ceiling, so a row that doesn't touch the ceiling expects it back
    // unchanged.
    float storedCeiling = 0.2F;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rows sit on both sides of each limit. Ceilings are held to 0 through 0.5, and NaN must become
  // 0, though an ordinary clamp would let it through because its comparisons are all false. Fixed
  // chunks pass from 26 to 65560 bytes, which is 1 to 65535 once 25 bytes are taken off. Group
  // sizes of 1 to 255 bind XOR only, so 0 passes under Reed-Solomon.
  const Case cases[] = {
      {"ceiling 0.8", {.maxOverhead = 0.8F}, std::nullopt, 0.5F},
      {"ceiling -0.1", {.maxOverhead = -0.1F}, std::nullopt, 0.0F},
      {"ceiling NaN", {.maxOverhead = nan}, std::nullopt, 0.0F},
      {"ceiling 0.5 kept", {.maxOverhead = 0.5F}, std::nullopt, 0.5F},
      {"chunk of 25 bytes", {.chunks = ChunkSizePolicy::fixed(25)}, SenderConfigError::chunkLeavesNoPayload},
      {"chunk of 0 bytes", {.chunks = ChunkSizePolicy::fixed(0)}, SenderConfigError::chunkLeavesNoPayload},
      {"chunk of 26 bytes", {.chunks = ChunkSizePolicy::fixed(26)}, std::nullopt},
      {"chunk of 65560 bytes", {.chunks = ChunkSizePolicy::fixed(65560)}, std::nullopt},
      {"chunk of 65561 bytes", {.chunks = ChunkSizePolicy::fixed(65561)}, SenderConfigError::chunkPayloadTooLarge},
      {"XOR group 0", {.groupSize = 0, .mode = VideoFECMode::xorParity()}, SenderConfigError::xorGroupSizeOutOfRange},
      {"XOR group 256",
       {.groupSize = 256, .mode = VideoFECMode::xorParity()},
       SenderConfigError::xorGroupSizeOutOfRange},
      {"XOR group 255", {.groupSize = 255, .mode = VideoFECMode::xorParity()}, std::nullopt},
      {"XOR group 1", {.groupSize = 1, .mode = VideoFECMode::xorParity()}, std::nullopt},
      {"group 0 unused by Reed-Solomon", {.groupSize = 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto made = build(c.shape);
    if (c.error) {
      // Has to be an ASSERT, since reading error() from a result that holds a value is undefined.
      // A failure here also ends the test, leaving later rows unchecked.
      ASSERT_FALSE(made.has_value()) << c.what;
      EXPECT_EQ(made.error(), *c.error) << c.what;
      EXPECT_FALSE(senderConfigErrorText(made.error()).empty());
    } else {
      ASSERT_TRUE(made.has_value()) << c.what;
      EXPECT_FLOAT_EQ(made->videoFECMaxOverheadRatio(), c.storedCeiling) << c.what;
      EXPECT_EQ(made->chunkSizePolicy(), c.shape.chunks) << c.what;
    }
  }
}

TEST(SenderConfigTest, OnlyTheEditorialNamespaceUsesTheEditorialTopics) {
  const auto editorial = TopicSet::forNamespace(SenderConfig::editorialSession().topicNamespace());
  EXPECT_EQ(editorial, (TopicSet{"editorial/stream", "editorial/audio", "editorial/metadata", "editorial/color",
                                 "editorial/timecode", "editorial/control"}));
  // The default and colour sessions must share this one set, so a colour session differs in
  // routing and pacing but not in topics.
  const TopicSet standard{"qel/video", "qel/audio", "qel/metadata", "qel/color", "qel/timecode", "qel/control"};
  EXPECT_EQ(TopicSet::forNamespace(SenderConfig{}.topicNamespace()), standard);
  EXPECT_EQ(TopicSet::forNamespace(SenderConfig::colourSession().topicNamespace()), standard);
}

TEST(MetadataRequestLimiterTest, OneAnswerASecondAndFiveAMinutePerViewer) {
  struct Step {
    const char* requester;
    double now;
    bool admitted;
  };
  // A refusal must leave no trace in the spacing: w at 9.5 s is admitted because the last answer
  // was at 8 s, although v was turned away at 9 s. At 61 s the answers at 2, 4, 6 and 8 s remain,
  // so v has room for a fifth.
  const Step steps[] = {
      {"v", 0, true},     {"v", 2, true}, {"v", 4, true},
      {"v", 6, true},     {"v", 8, true}, {"v", 9, false},  // five answers kept within the minute
      {"w", 9.5, true},                                     // another viewer is not held to v's count
      {"v", 61, true},                                      // the answer at 0 s has been pruned
      {"w", 61.5, false},                                   // the one-second spacing holds across viewers
      {"", 62.5, true},                                     // a request without an identity counts as its own
  };
  // One limiter runs through every step, so reordering or removing a row changes the outcome of
  // those after it.
  MetadataRequestLimiter limiter;
  EXPECT_FALSE(limiter.lastBroadcast.has_value());
  for (const auto& step : steps) {
    EXPECT_EQ(limiter.admit(step.requester, step.now), step.admitted) << step.requester << " at " << step.now;
  }
  EXPECT_EQ(limiter.lastBroadcast, 62.5);
  // The last call came from the empty requester, so v's list was pruned by someone else's request.
  EXPECT_EQ(limiter.answered.at("v"), (std::vector<double>{4, 6, 8, 61}))
      << "the answer at 2 s is over a minute old at 62.5 s";
}

TEST(MetadataRequestLimiterTest, ARefusalStillPrunes) {
  MetadataRequestLimiter limiter;
  ASSERT_TRUE(limiter.admit("old", 0));
  // At 59.5 s the first answer is still under a minute old, so this admission can't be the call
  // that removes it.
  ASSERT_TRUE(limiter.admit("v", 59.5));
  // Only half a second after the last answer, so it is refused, but the answer at 0 s is now
  // exactly 60 seconds old and counts as expired.
  EXPECT_FALSE(limiter.admit("v", 60)) << "refused by the spacing";
  // The requester's entry itself must go, not just its times, so viewers who left don't pile up in
  // the map.
  EXPECT_FALSE(limiter.answered.contains("old"));
}

}  // namespace sender_config_test
}  // namespace qel::transport
