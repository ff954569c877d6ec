/*
 * Checks that what is stored in a CoreStats comes out under the right name, both in its snapshot
 * and in the JSON text made from that snapshot, and which values survive a session reset. Each
 * test starts from a fresh CoreStats, changes it directly or through its setters, then compares
 * the snapshot or parses its report. Two tables carry the field lists: one fixes the order of the
 * report's keys, the other ties each counter to its copy and its key. A number added to the report
 * needs an entry in both, or the size check fails or the number goes unchecked.
 */
#include "stats/core_stats.hpp"
#include "platform/data/json_object_reader.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qel::native::transport_core {
namespace {

// The complete report in its exact order: state and mode, then the counters, then the three
// labels. The test below compares position by position, so reordering the report's keys fails it
// just as a missing key does.
constexpr const char* reportKeys[] = {"state",
                                      "mode",
                                      "framesQueued",
                                      "videoFramesSent",
                                      "audioFramesSent",
                                      "sidebandMessagesSent",
                                      "controlMessagesSent",
                                      "bytesSent",
                                      "queueDrops",
                                      "queueDepth",
                                      "queueBytes",
                                      "queueHighWater",
                                      "queueBytesHighWater",
                                      "queueDropsFull",
                                      "queueDropsBytes",
                                      "queueDropsExpired",
                                      "queueDropsPurgedDelta",
                                      "queueDropsAwaitingKeyframe",
                                      "queueDropsContention",
                                      "queueLatestReplacements",
                                      "queueRecoveryRequests",
                                      "queueKeyframeRecoveries",
                                      "queueOldestAgeMs",
                                      "queueMaxObservedAgeMs",
                                      "queueMaxBytes",
                                      "queueMaxAgeMs",
                                      "connectAttempts",
                                      "eventsEmitted",
                                      "inboundSignalingMessages",
                                      "outboundSignalingMessages",
                                      "reverseFramesDropped",
                                      "fallbackReason",
                                      "currentWinner",
                                      "queuePolicy"};

TEST(CoreStatsTest, NewStatsReportZerosNullLabelsAndLegacyPolicyInOrder) {
  CoreStats stats;
  const std::string text = stats.snapshot().to_json();

  // None of the keys or starting values contains white space, so any found here would come from
  // formatting. The report must be compact.
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
  // ordered_json keeps keys in the order they were read. Plain nlohmann::json sorts them by name,
  // which would hide the order under test.
  const auto report = nlohmann::ordered_json::parse(text);
  // This has to be an ASSERT: with extra keys in the report, the loop below would index past the
  // end of reportKeys.
  ASSERT_EQ(report.size(), std::size(reportKeys));
  std::size_t index = 0;
  for (const auto& [key, value] : report.items()) {
    EXPECT_EQ(key, reportKeys[index++]);
    if (key == "fallbackReason" || key == "currentWinner") {
      EXPECT_TRUE(value.is_null()) << key;
    } else if (key == "queuePolicy") {
      EXPECT_EQ(value, "legacy");
    } else {
      EXPECT_EQ(value, 0) << key;
    }
  }
}

TEST(CoreStatsTest, NumbersAndLabelsAppearUnderTheirOwnNames) {
  CoreStats stats;
  stats.state = 4;
  stats.mode = 3;
  stats.queueOldestAgeMs = 17;
  stats.queueKeyframeRecoveries = 2;
  stats.outboundSignalingMessages = 5;
  stats.reverseFramesDropped = 6;
  stats.set_current_winner("relay-v3-publisher");
  stats.set_queue_policy("media-aware");

  // Keys are looked up by name here, so the sorting done by plain json does not matter.
  const auto report = nlohmann::json::parse(stats.snapshot().to_json());
  EXPECT_EQ(report["state"], 4);
  EXPECT_EQ(report["mode"], 3);
  EXPECT_EQ(report["queueOldestAgeMs"], 17);
  EXPECT_EQ(report["queueKeyframeRecoveries"], 2);
  EXPECT_EQ(report["outboundSignalingMessages"], 5);
  EXPECT_EQ(report["reverseFramesDropped"], 6);
  EXPECT_EQ(report["currentWinner"], "relay-v3-publisher");
  EXPECT_EQ(report["queuePolicy"], "media-aware");
}

TEST(CoreStatsTest, FallbackReasonWithQuoteAndLineBreakStaysValidJson) {
  CoreStats stats;
  // Each special character could break the JSON if written raw. The quotes would end the string
  // early, the line break is not allowed inside one, and the final backslash would escape the
  // closing quote.
  const std::string reason = "relay said \"no\"\nthen closed\\";
  stats.set_fallback_reason(reason);

  const std::string text = stats.snapshot().to_json();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw, so the
  // assertion can print the offending text.
  const auto report = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << text;
  EXPECT_EQ(report["fallbackReason"], reason);
}

// The byte 0xFF never occurs in UTF-8, so this label cannot be written as JSON text. The whole
// report then becomes an empty object, not a report with one label missing, and to_json() does not
// throw.
TEST(CoreStatsTest, LabelThatIsNotUtf8GivesEmptyObject) {
  CoreStats stats;
  stats.set_fallback_reason(std::string("bad \xff byte"));
  EXPECT_EQ(stats.snapshot().to_json(), "{}");
}

// A reset clears what belongs to one session, including the fallback reason and current winner.
// The queue limits, connect attempts, policy, state and mode outlive it.
TEST(CoreStatsTest, ResetSessionCountersKeepsLimitsAttemptsPolicyStateAndMode) {
  CoreStats stats;
  stats.framesQueued = 9;
  stats.queueDepth = 3;
  stats.queueDropsExpired = 2;
  stats.reverseFramesDropped = 1;
  stats.connectAttempts = 4;
  stats.state = 2;
  stats.mode = 1;
  stats.set_queue_limits(1048576, 250);
  stats.set_queue_policy("media-aware");
  stats.set_fallback_reason("boom");
  stats.set_current_winner("relay-v2-receiver");

  stats.reset_session_counters();
  const auto snapshot = stats.snapshot();

  // Starting from a default snapshot and setting only the survivors makes the single comparison
  // cover every other field too. A framesQueued still at 9 or a leftover "boom" would make it
  // fail.
  CoreStatsSnapshot expected;
  expected.connectAttempts = 4;
  expected.queueMaxBytes = 1048576;
  expected.queueMaxAgeMs = 250;
  expected.queuePolicy = "media-aware";
  expected.state = 2;
  expected.mode = 1;
  EXPECT_EQ(snapshot, expected);
}

// Every number paired with its report key, in report order.
const struct {
  const char* key;
  // Pointers to members let one loop visit every counter: field selects the live counter in
  // CoreStats, copy the plain number in the snapshot. The state and mode are not listed here, so
  // other tests cover them.
  CoreStats::Counter CoreStats::*field;
  std::uint64_t CoreStatsSnapshot::*copy;
} numberFields[] = {
    {"framesQueued", &CoreStats::framesQueued, &CoreStatsSnapshot::framesQueued},
    {"videoFramesSent", &CoreStats::videoFramesSent, &CoreStatsSnapshot::videoFramesSent},
    {"audioFramesSent", &CoreStats::audioFramesSent, &CoreStatsSnapshot::audioFramesSent},
    {"sidebandMessagesSent", &CoreStats::sidebandMessagesSent, &CoreStatsSnapshot::sidebandMessagesSent},
    {"controlMessagesSent", &CoreStats::controlMessagesSent, &CoreStatsSnapshot::controlMessagesSent},
    {"bytesSent", &CoreStats::bytesSent, &CoreStatsSnapshot::bytesSent},
    {"queueDrops", &CoreStats::queueDrops, &CoreStatsSnapshot::queueDrops},
    {"queueDepth", &CoreStats::queueDepth, &CoreStatsSnapshot::queueDepth},
    {"queueBytes", &CoreStats::queueBytes, &CoreStatsSnapshot::queueBytes},
    {"queueHighWater", &CoreStats::queueHighWater, &CoreStatsSnapshot::queueHighWater},
    {"queueBytesHighWater", &CoreStats::queueBytesHighWater, &CoreStatsSnapshot::queueBytesHighWater},
    {"queueDropsFull", &CoreStats::queueDropsFull, &CoreStatsSnapshot::queueDropsFull},
    {"queueDropsBytes", &CoreStats::queueDropsBytes, &CoreStatsSnapshot::queueDropsBytes},
    {"queueDropsExpired", &CoreStats::queueDropsExpired, &CoreStatsSnapshot::queueDropsExpired},
    {"queueDropsPurgedDelta", &CoreStats::queueDropsPurgedDelta, &CoreStatsSnapshot::queueDropsPurgedDelta},
    {"queueDropsAwaitingKeyframe", &CoreStats::queueDropsAwaitingKeyframe,
     &CoreStatsSnapshot::queueDropsAwaitingKeyframe},
    {"queueDropsContention", &CoreStats::queueDropsContention, &CoreStatsSnapshot::queueDropsContention},
    {"queueLatestReplacements", &CoreStats::queueLatestReplacements, &CoreStatsSnapshot::queueLatestReplacements},
    {"queueRecoveryRequests", &CoreStats::queueRecoveryRequests, &CoreStatsSnapshot::queueRecoveryRequests},
    {"queueKeyframeRecoveries", &CoreStats::queueKeyframeRecoveries, &CoreStatsSnapshot::queueKeyframeRecoveries},
    {"queueOldestAgeMs", &CoreStats::queueOldestAgeMs, &CoreStatsSnapshot::queueOldestAgeMs},
    {"queueMaxObservedAgeMs", &CoreStats::queueMaxObservedAgeMs, &CoreStatsSnapshot::queueMaxObservedAgeMs},
    {"queueMaxBytes", &CoreStats::queueMaxBytes, &CoreStatsSnapshot::queueMaxBytes},
    {"queueMaxAgeMs", &CoreStats::queueMaxAgeMs, &CoreStatsSnapshot::queueMaxAgeMs},
    {"connectAttempts", &CoreStats::connectAttempts, &CoreStatsSnapshot::connectAttempts},
    {"eventsEmitted", &CoreStats::eventsEmitted, &CoreStatsSnapshot::eventsEmitted},
    {"inboundSignalingMessages", &CoreStats::inboundSignalingMessages, &CoreStatsSnapshot::inboundSignalingMessages},
    {"outboundSignalingMessages", &CoreStats::outboundSignalingMessages, &CoreStatsSnapshot::outboundSignalingMessages},
    {"reverseFramesDropped", &CoreStats::reverseFramesDropped, &CoreStatsSnapshot::reverseFramesDropped},
};

// Distinct values catch a number copied into, or reported under, another's name.
TEST(CoreStatsTest, EachNumberTravelsUnderItsOwnNameAndResetKeepsOnlyLimitsAndAttempts) {
  CoreStats stats;
  std::uint64_t value = 1000;
  // Values follow table order, from 1000 for framesQueued to 1028 for reverseFramesDropped. The
  // parentheses are needed because a member call binds tighter than .* does.
  for (const auto& number : numberFields) (stats.*number.field).store(value++);

  const auto snapshot = stats.snapshot();
  const auto report = nlohmann::ordered_json::parse(snapshot.to_json());
  // The count restarts before each pass, since every loop works out the expected value from the
  // entry's place in the table.
  value = 1000;
  for (const auto& number : numberFields) {
    EXPECT_EQ(snapshot.*number.copy, value) << number.key;
    // at() throws when the key is missing, so an absent number fails the test.
    EXPECT_EQ(report.at(number.key), value) << number.key;
    ++value;
  }

  stats.reset_session_counters();
  const auto cleared = stats.snapshot();
  value = 1000;
  for (const auto& number : numberFields) {
    // Made a std::string so that == below compares the text; two const char pointers would be
    // compared by address.
    const std::string key = number.key;
    const bool kept = key == "queueMaxBytes" || key == "queueMaxAgeMs" || key == "connectAttempts";
    EXPECT_EQ(cleared.*number.copy, kept ? value : 0) << key;
    // The value moves on for cleared entries as well, which keeps it in step with the table.
    // queueMaxBytes, the 23rd entry, is therefore still expected to hold 1022.
    ++value;
  }
}

TEST(CoreStatsTest, LabelControlBytesAreEscapedAndSlashAndNonAsciiKeptAsTheyAre) {
  CoreStats stats;
  stats.set_fallback_reason("a\x01\tb/c \xc3\xa9");
  const std::string text = stats.snapshot().to_json();
  EXPECT_NE(text.find(R"("fallbackReason":"a\u0001\tb/c )"
                      "\xc3\xa9\""),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace qel::native::transport_core
