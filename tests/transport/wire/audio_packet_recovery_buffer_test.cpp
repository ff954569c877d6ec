#include "transport/wire/audio_packet_recovery_buffer.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "transport/wire/audio_packet_send_history.hpp"
#include "transport/wire/audio_sequence.hpp"

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t frameUs = 20'000;
constexpr std::uint64_t msNs = 1'000'000;
constexpr std::uint32_t lastSequence = std::numeric_limits<std::uint32_t>::max();

// Frame n's payload and timestamp, so any delivered frame can be checked
// against what was sent.
Bytes payloadOf(std::uint32_t sequence) {
  return {static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
          static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence), 0x5A};
}
std::uint64_t timestampOf(std::uint32_t sequence) { return 1'000'000 + std::uint64_t{sequence} * frameUs; }

TransportAudioPacket packet(std::uint32_t sequence, bool withPrevious) {
  TransportAudioPacket result{{sequence, timestampOf(sequence), payloadOf(sequence)}, std::nullopt};
  if (withPrevious) result.previous = TransportAudioPacketRedundancy{sequence - 1, payloadOf(sequence - 1)};
  return result;
}

// A delivered frame as "<number>" or "<number>r" (recovered).
std::vector<std::string> labels(const std::vector<RecoveredTransportAudioFrame>& frames) {
  std::vector<std::string> result;
  for (const auto& frame : frames)
    result.push_back(std::to_string(frame.sequenceNumber) + (frame.wasRecovered ? "r" : ""));
  return result;
}

using Labels = std::vector<std::string>;

TEST(AudioPacketRecoveryBufferTest, StartsEmptyWithTheReceiversLimits) {
  const AudioPacketRecoveryBuffer buffer;
  EXPECT_EQ(buffer.maximumTrackedSequences, 256u);
  EXPECT_EQ(buffer.maximumReorderDistance, 2u);
  EXPECT_EQ(buffer.reorderTimeoutNanoseconds, 12'000'000u);
  EXPECT_EQ(buffer.nextExpectedSequence, std::nullopt);
  EXPECT_EQ(buffer.gapStartedAtNanoseconds, std::nullopt);
  EXPECT_TRUE(buffer.pendingFrames.empty() && buffer.deliveredSequences.empty() && buffer.deliveryOrder.empty());
  EXPECT_EQ(buffer.missing + buffer.delivered, 0u);
}

// Packets inserted one after another, with what each insertion delivers.
TEST(AudioPacketRecoveryBufferTest, DeliversInOrderRecoversAndGivesUpGaps) {
  struct Insert {
    std::uint32_t sequence;
    std::optional<std::uint32_t> redundancy;  // the number of the frame it carries
    Labels delivers;
  };
  struct Case {
    const char* name;
    std::vector<Insert> inserts;
    std::uint64_t missing;
  };
  const std::string last = std::to_string(lastSequence);
  const std::string beforeLast = std::to_string(lastSequence - 1);
  const std::vector<Case> cases{
      {"first packet also delivers its predecessor", {{1, 0, {"0r", "1"}}, {2, 1, {"2"}}, {3, 2, {"3"}}}, 0},
      {"a lost packet comes back from the next one's redundancy", {{1, 0, {"0r", "1"}}, {3, 2, {"2r", "3"}}}, 0},
      {"a gap is given up once a frame is three ahead",
       {{1, {}, {"1"}}, {3, {}, {}}, {4, {}, {}}, {5, {}, {"3", "4", "5"}}},
       1},
      {"a late frame closes its gap", {{1, {}, {"1"}}, {3, {}, {}}, {2, {}, {"2", "3"}}}, 0},
      {"duplicates and old frames deliver nothing",
       {{1, {}, {"1"}}, {2, {}, {"2"}}, {2, {}, {}}, {1, 0, {}}, {3, 2, {"3"}}},
       0},
      {"redundancy that is not the frame before is ignored", {{5, {}, {"5"}}, {8, 6, {}}, {9, {}, {"8", "9"}}}, 2},
      {"the first copy of a frame wins", {{1, {}, {"1"}}, {4, 3, {}}, {2, {}, {"2", "3r", "4"}}, {3, {}, {}}}, 0},
      {"sequence numbers wrap",
       {{lastSequence - 1, {}, {beforeLast}}, {0, lastSequence, {last + "r", "0"}}, {1, 0, {"1"}}},
       0},
      // Half the number space away is behind; one less is ahead.
      {"the farthest number still ahead",
       {{0, {}, {"0"}}, {0x80000001, {}, {}}, {0x80000000, {}, {"2147483648"}}},
       0x7FFFFFFF},
      {"a gap is given up across the wrap",
       {{lastSequence - 1, {}, {beforeLast}}, {1, {}, {}}, {2, {}, {"1", "2"}}},
       2},
  };
  for (const auto& c : cases) {
    AudioPacketRecoveryBuffer buffer;
    std::uint64_t now = 0;
    for (const auto& insert : c.inserts) {
      TransportAudioPacket p = packet(insert.sequence, false);
      if (insert.redundancy)
        p.previous = TransportAudioPacketRedundancy{*insert.redundancy, payloadOf(*insert.redundancy)};
      EXPECT_EQ(labels(buffer.insert(p, frameUs, now)), insert.delivers) << c.name << ", packet " << insert.sequence;
      now += frameUs * 1'000;
    }
    EXPECT_EQ(buffer.missing, c.missing) << c.name;
    EXPECT_TRUE(buffer.pendingFrames.empty()) << c.name;
  }
}

TEST(AudioPacketRecoveryBufferTest, ARecoveredFrameIsDatedOneDurationBeforeItsCarrier) {
  AudioPacketRecoveryBuffer buffer;
  buffer.insert(packet(1, false), frameUs, 0);
  const auto frames = buffer.insert(packet(3, true), 21'333, 0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (RecoveredTransportAudioFrame{2, timestampOf(3) - 21'333, payloadOf(2), true}));
  EXPECT_EQ(frames[1], (RecoveredTransportAudioFrame{3, timestampOf(3), payloadOf(3), false}));

  // Never below zero.
  AudioPacketRecoveryBuffer early;
  TransportAudioPacket first{{1, 5'000, Bytes{1}}, TransportAudioPacketRedundancy{0, Bytes{2}}};
  const auto atStart = early.insert(first, frameUs, 0);
  ASSERT_EQ(atStart.size(), 2u);
  EXPECT_EQ(atStart[0].timestamp, 0u);
}

TEST(AudioPacketRecoveryBufferTest, TheTimerGivesUpAGapAfterTheTimeout) {
  AudioPacketRecoveryBuffer buffer;
  const std::uint64_t start = 1'000 * msNs;
  buffer.insert(packet(1, false), frameUs, start);
  EXPECT_TRUE(buffer.insert(packet(3, false), frameUs, start + msNs).empty());
  EXPECT_EQ(buffer.gapStartedAtNanoseconds, start + msNs);

  // A later arrival behind the same gap keeps the gap's start.
  EXPECT_TRUE(buffer.insert(packet(4, false), frameUs, start + 5 * msNs).empty());
  EXPECT_EQ(buffer.gapStartedAtNanoseconds, start + msNs);

  // The insert path and drains without flushGaps never give up by age.
  EXPECT_TRUE(buffer.drain(start + 1'000'000 * msNs, false).empty());
  EXPECT_TRUE(buffer.drain(start + 13 * msNs - 1, true).empty());
  EXPECT_EQ(labels(buffer.drain(start + 13 * msNs, true)), (Labels{"3", "4"}));
  EXPECT_EQ(buffer.missing, 1u);
  EXPECT_EQ(buffer.gapStartedAtNanoseconds, std::nullopt);
  EXPECT_EQ(buffer.nextExpectedSequence, 5u);

  // The given-up frame is late when it finally arrives.
  EXPECT_TRUE(buffer.insert(packet(2, false), frameUs, start + 14 * msNs).empty());
}

TEST(AudioPacketRecoveryBufferTest, OneGapIsGivenUpPerCallAndTheNextStartsTiming) {
  AudioPacketRecoveryBuffer buffer(256, 100, 12 * msNs);
  buffer.insert(packet(1, false), frameUs, 0);
  buffer.insert(packet(3, false), frameUs, 0);
  buffer.insert(packet(6, false), frameUs, 0);
  EXPECT_EQ(labels(buffer.drain(12 * msNs, true)), (Labels{"3"}));
  EXPECT_EQ(buffer.gapStartedAtNanoseconds, 12 * msNs);  // the gap before 6 starts now
  EXPECT_TRUE(buffer.drain(23 * msNs, true).empty());
  EXPECT_EQ(labels(buffer.drain(24 * msNs, true)), (Labels{"6"}));
  EXPECT_EQ(buffer.missing, 3u);
  EXPECT_EQ(buffer.gapStartedAtNanoseconds, std::nullopt);
}

TEST(AudioPacketRecoveryBufferTest, RemembersOnlyTheLatestDeliveredNumbers) {
  AudioPacketRecoveryBuffer buffer;
  for (std::uint32_t sequence = 0; sequence < 300; ++sequence) buffer.insert(packet(sequence, false), frameUs, 0);
  EXPECT_EQ(buffer.delivered, 300u);
  EXPECT_EQ(buffer.deliveryOrder.size(), 256u);
  EXPECT_EQ(buffer.deliveredSequences.size(), 256u);
  EXPECT_EQ(buffer.deliveryOrder.front(), 44u);
  EXPECT_FALSE(buffer.deliveredSequences.contains(43));
}

TEST(AudioPacketRecoveryBufferTest, ResetKeepsOnlyTheLimits) {
  AudioPacketRecoveryBuffer buffer(16, 5, 7);
  buffer.insert(packet(1, false), frameUs, 0);
  buffer.insert(packet(3, false), frameUs, 1);
  buffer.insert(packet(10, false), frameUs, 2);
  ASSERT_GT(buffer.missing, 0u);
  buffer.reset();
  EXPECT_EQ(buffer.maximumTrackedSequences, 16u);
  EXPECT_EQ(buffer.maximumReorderDistance, 5u);
  EXPECT_EQ(buffer.reorderTimeoutNanoseconds, 7u);
  EXPECT_EQ(buffer.nextExpectedSequence, std::nullopt);
  EXPECT_EQ(buffer.gapStartedAtNanoseconds, std::nullopt);
  EXPECT_TRUE(buffer.pendingFrames.empty() && buffer.deliveredSequences.empty() && buffer.deliveryOrder.empty());
  EXPECT_EQ(buffer.missing + buffer.delivered, 0u);
  // A stream restarting at an older number is delivered again.
  EXPECT_EQ(labels(buffer.insert(packet(1, false), frameUs, 3)), (Labels{"1"}));
}

// A simulated stream: thousands of frames across the 2^32 wrap, sent through
// the send history and the packet codec, dropped and reordered by a seeded
// network, and received with or without the receiver's timer. The first
// packet is never reordered and the last never dropped, so the ends of the
// stream are what the sender sent.
struct Network {
  double loss = 0;            // chance that a packet is dropped
  double reorder = 0;         // chance that a packet swaps with the next
  bool isolatedLoss = false;  // never drop two packets in a row
};

// Frame times count from the stream's first frame, not from number 0, so they
// run on smoothly across the wrap.
std::uint64_t streamTimestamp(std::uint32_t firstSequence, std::uint32_t sequence) {
  return 1'000'000 + std::uint64_t{audioSequenceDistance(firstSequence, sequence)} * frameUs;
}

struct Outcome {
  std::vector<RecoveredTransportAudioFrame> frames;
  std::uint64_t missing = 0;
  std::uint64_t delivered = 0;
  std::unordered_set<std::uint32_t> lost;  // numbers whose own packet never arrived
};

Outcome simulate(std::uint32_t firstSequence, int frameCount, bool fec, const Network& network, bool timer,
                 std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> chance(0, 1);

  AudioPacketSendHistory history{.nextSequenceNumber = firstSequence, .fecEnabled = fec, .previous = {}};
  std::vector<std::vector<std::uint8_t>> wire;
  Outcome outcome;
  bool droppedLast = false;
  for (int i = 0; i < frameCount; ++i) {
    const std::uint32_t sequence = firstSequence + static_cast<std::uint32_t>(i);
    auto sent = history.nextPacket(payloadOf(sequence), streamTimestamp(firstSequence, sequence));
    if (!sent) throw std::logic_error("valid payload refused");
    const bool drop = i + 1 < frameCount && chance(random) < network.loss && !(network.isolatedLoss && droppedLast);
    droppedLast = drop;
    if (drop) {
      outcome.lost.insert(sequence);
      continue;
    }
    wire.push_back(std::move(sent->bytes));
  }
  for (std::size_t i = 1; i + 1 < wire.size(); ++i) {
    if (chance(random) < network.reorder) {
      std::swap(wire[i], wire[i + 1]);
      ++i;  // a packet moves at most one place
    }
  }

  AudioPacketRecoveryBuffer buffer;
  std::uint64_t now = 5'000 * msNs;
  auto take = [&](std::vector<RecoveredTransportAudioFrame> frames) {
    for (auto& frame : frames) outcome.frames.push_back(std::move(frame));
  };
  for (const auto& bytes : wire) {
    auto decoded = TransportAudioPacket::decode(bytes);
    if (!decoded) throw std::logic_error("sent packet does not decode");
    take(buffer.insert(std::move(*decoded), frameUs, now));
    // The receiver's timer runs 12 ms after a gap opens; packets come every 20 ms.
    const std::uint64_t nextPacketAt = now + frameUs * 1'000;
    while (timer && buffer.gapStartedAtNanoseconds && *buffer.gapStartedAtNanoseconds + 12 * msNs < nextPacketAt) {
      take(buffer.drain(*buffer.gapStartedAtNanoseconds + 12 * msNs, true));
    }
    now = nextPacketAt;
  }
  // Let every remaining gap time out; each drain gives up one.
  for (int round = 0; round < frameCount && !buffer.pendingFrames.empty(); ++round) {
    take(buffer.drain(now += 100 * msNs, true));
  }
  EXPECT_TRUE(buffer.pendingFrames.empty());
  outcome.missing = buffer.missing;
  outcome.delivered = buffer.delivered;
  return outcome;
}

// What every run must satisfy whatever the network did: frames come out once
// each, strictly in sequence order, with the bytes and time they were sent
// with, and every number skipped between two deliveries is counted missing.
void expectConsistent(const Outcome& outcome, std::uint32_t firstSequence, const std::string& name) {
  ASSERT_FALSE(outcome.frames.empty()) << name;
  EXPECT_EQ(outcome.delivered, outcome.frames.size()) << name;
  std::uint64_t skipped = 0;
  for (std::size_t i = 0; i < outcome.frames.size(); ++i) {
    const auto& frame = outcome.frames[i];
    ASSERT_EQ(frame.payload, payloadOf(frame.sequenceNumber)) << name;
    ASSERT_EQ(frame.timestamp, streamTimestamp(firstSequence, frame.sequenceNumber))
        << name << " frame " << frame.sequenceNumber;
    if (i == 0) continue;
    const std::uint32_t expected = outcome.frames[i - 1].sequenceNumber + 1;
    ASSERT_TRUE(audioSequenceIsAhead(frame.sequenceNumber, expected))
        << name << ": " << frame.sequenceNumber << " when " << expected << " was due";
    skipped += audioSequenceDistance(expected, frame.sequenceNumber);
  }
  EXPECT_EQ(outcome.missing, skipped) << name;
}

TEST(AudioPacketRecoveryBufferTest, SimulatedStreamsAcrossTheWrap) {
  enum class Expect { everyFrame, someMissing, consistentOnly };
  struct Case {
    const char* name;
    bool fec;
    Network network;
    bool timer;
    Expect expect;
  };
  const std::vector<Case> cases{
      {"clean", false, {}, true, Expect::everyFrame},
      {"adjacent swaps without fec", false, {.reorder = 0.2}, false, Expect::everyFrame},
      {"adjacent swaps with fec", true, {.reorder = 0.2}, true, Expect::everyFrame},
      {"isolated losses with fec", true, {.loss = 0.15, .isolatedLoss = true}, true, Expect::everyFrame},
      // Two losses close together behind a swap put a frame three ahead.
      {"isolated losses and swaps with fec",
       true,
       {.loss = 0.1, .reorder = 0.1, .isolatedLoss = true},
       false,
       Expect::consistentOnly},
      {"bursty loss with fec", true, {.loss = 0.3, .reorder = 0.1}, true, Expect::someMissing},
      {"loss without fec", false, {.loss = 0.1, .reorder = 0.1}, true, Expect::someMissing},
      {"loss without fec, no timer", false, {.loss = 0.2, .reorder = 0.2}, false, Expect::someMissing},
  };
  constexpr int frameCount = 6'000;
  for (const auto& c : cases) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      const std::uint32_t first = lastSequence - 2'999 + seed;  // crosses the wrap mid-stream
      const Outcome outcome = simulate(first, frameCount, c.fec, c.network, c.timer, seed);
      const std::string name = std::string(c.name) + " seed " + std::to_string(seed);
      expectConsistent(outcome, first, name);

      // Delivery starts at the first frame when it arrived or its successor
      // restored it, and always ends with the last.
      if (!outcome.lost.contains(first) || (c.fec && !outcome.lost.contains(first + 1))) {
        EXPECT_EQ(outcome.frames.front().sequenceNumber, first) << name;
      }
      EXPECT_EQ(outcome.frames.back().sequenceNumber, first + static_cast<std::uint32_t>(frameCount - 1)) << name;

      for (const auto& frame : outcome.frames) {
        if (outcome.lost.contains(frame.sequenceNumber)) {
          EXPECT_TRUE(frame.wasRecovered) << name;
        }
        if (!c.fec) {
          EXPECT_FALSE(frame.wasRecovered) << name;
        }
      }
      if (c.expect == Expect::everyFrame) {
        EXPECT_EQ(outcome.missing, 0u) << name;
        EXPECT_EQ(outcome.frames.size(), static_cast<std::size_t>(frameCount)) << name;
      } else if (c.expect == Expect::someMissing) {
        EXPECT_GT(outcome.missing, 0u) << name;
      }
    }
  }
}

}  // namespace
}  // namespace qel::transport
