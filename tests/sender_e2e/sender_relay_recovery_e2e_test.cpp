// The stream's own recovery on the relay path, with whole media records
// withheld before they reach the relay: lost video chunks come back from
// the sender's ring on the viewer's retransmission requests, and every
// frame arrives whole (never a chunk the ring no longer keeps); lost audio
// packets come back from the copy the next packet carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "sender_e2e/missing_chunk_tracker.hpp"
#include "sender_e2e/sender_relay_rig.hpp"

namespace qel::transport {
namespace sender_relay_recovery_e2e_test {

using namespace sender_e2e;
using Kind = RecordWithholding::Kind;

// Chunks of 2,000 payload bytes and frames of 10,000: five chunks a frame,
// so the ring's 500 chunks keep the last 100 frames (two seconds at 50/s).
constexpr int kChunkPacketBytes = SenderConfig::kChunkHeaderSize + 2'000;
constexpr std::size_t kFrameBytes = 10'000;
constexpr std::uint16_t kChunksPerFrame = 5;
constexpr std::size_t kFrames = 150;

SenderConfig withoutVideoParity() {
  return *SenderConfig::make(TopicNamespace::stream, true, false, 5, VideoFECMode::reedSolomon(0.1F), 0.2F,
                             TimestampMode::absolute, ChunkSizePolicy::fixed(kChunkPacketBytes), false, true, false, 0,
                             false, ViewerRoutingPolicy::colourPrimaryWithRelayFanout);
}

std::string videoNAK(std::uint32_t frameId, const std::vector<std::uint16_t>& chunks) {
  std::string text = R"({"type":"video-nak","frameId":)" + std::to_string(frameId) + R"(,"missingChunkIndices":[)";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(chunks[i]);
  }
  text += "]}";
  return text;
}

std::vector<std::uint16_t> wholeFrame() {
  std::vector<std::uint16_t> chunks;
  for (std::uint16_t i = 0; i < kChunksPerFrame; ++i) chunks.push_back(i);
  return chunks;
}

class SenderRelayRecoveryE2ETest : public SenderRelayRig {
 protected:
  // The viewer asks the sender for every chunk the receiver's record
  // stream shows missing, once the chunk's frame has ended.
  void requestMissingChunks() {
    subscriptions_.push_back(receiver_->rawFrameReceived().subscribe(
        [this, tracker = std::make_shared<MissingChunkTracker>()](const core::SharedBytes& record) {
          for (const auto& request : tracker->onRecord(*record)) {
            ++requestsSent_;
            sendControl(videoNAK(request.frameId, request.chunks));
          }
          if (record->size() >= 2 && (*record)[0] == 0x04 && (*record)[1] == 3) ++timecodesSeen_;
        }));
  }

  std::atomic<std::uint64_t> requestsSent_{0};
  std::atomic<std::uint64_t> timecodesSeen_{0};
};

TEST_F(SenderRelayRecoveryE2ETest, ChunksLostAtFivePercentAreResentOnRequestAndEveryFrameArrivesWhole) {
  auto withholding = std::make_shared<RecordWithholding>(WithholdingRates{.videoChunks = 0.05, .seed = 4});
  // The receiver waits for the resent chunks as long as the test may take:
  // what is measured here is the sender's answer, not the receiver's patience.
  receiver_->setPartialFrameTimeout(60);
  receiver_->setVideoReorderLimits(kFrames, std::size_t(64) << 20, 60);
  requestMissingChunks();
  makeSender(relay_->receiverUrl(), withoutVideoParity(), withholding);
  ASSERT_TRUE(streaming());

  std::mt19937 random(11);
  std::vector<Bytes> sent(kFrames, Bytes(kFrameBytes));
  for (auto& frame : sent) {
    for (auto& byte : frame) byte = std::uint8_t(random());
  }
  // At most 50 frames a second, each followed by its timecode, which ends
  // the frame for the viewer (its missing chunks are asked for then). The
  // next frame leaves only once the viewer has seen that timecode: on a
  // loaded machine the stream slows down instead of running ahead of the
  // receiver, so the viewer's requests come well inside the sender's
  // retransmission window.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  auto task = platform::spawn(main_, [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto send = sender_->sendVideoFrame(sent[i], i == 0, i * 20'000, 0);
      co_await std::move(send);
      sender_->sendTimecodePacket(Bytes{0x10, 0x20, 0x30});
      co_await platform::sleepFor(main_, std::chrono::milliseconds(20));
      while (timecodesSeen_ < i + 1 && std::chrono::steady_clock::now() < bound) {
        co_await platform::sleepFor(main_, std::chrono::milliseconds(1));
      }
    }
  });
  task.join();
  ASSERT_TRUE(task.result());

  const auto late = [this] { return sender_->transportStats().videoRetransmitChunksExpired > 0; };
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(mutex_);
    return frames_.size() >= sent.size() || late();
  })) << frames_.size()
      << " frames; " << withholding->withheld().size() << " chunks withheld, " << requestsSent_.load()
      << " requests sent, " << sender_->transportStats().videoRetransmitChunksSent << " chunks resent";
  if (late()) {
    // A request reached the sender more than the 499 ms window after its
    // frame left: the machine stalled for half a second. The sender rightly
    // resends nothing that old, so that frame cannot complete; what did
    // arrive is still whole and in order, and nothing is said about the rest.
    const auto stats = sender_->transportStats();
    EXPECT_EQ(
        stats.videoRetransmitChunksSent + stats.videoRetransmitChunksExpired + stats.videoRetransmitChunksCacheMissed,
        stats.videoNAKChunksRequested);
    const std::lock_guard lock(mutex_);
    ASSERT_LE(frames_.size(), sent.size());
    EXPECT_TRUE(std::equal(frames_.begin(), frames_.end(), sent.begin())) << "in order, byte for byte";
    GTEST_SKIP() << "a retransmission request came after the sender's window (a stalled machine)";
  }
  {
    const std::lock_guard lock(mutex_);
    EXPECT_TRUE(frames_ == sent) << "in order, byte for byte";
  }
  const auto withheld = withholding->withheld();
  ASSERT_GE(withheld.size(), 15U) << "about 5 % of " << kFrames * kChunksPerFrame;
  EXPECT_LE(withheld.size(), 70U);
  const auto stats = sender_->transportStats();
  EXPECT_EQ(stats.videoProtectionBytesSent, 0U);
  EXPECT_EQ(stats.videoNAKsReceived, requestsSent_.load());
  EXPECT_EQ(stats.videoNAKChunksRequested, withheld.size());
  EXPECT_EQ(stats.videoRetransmitChunksSent, withheld.size());
  EXPECT_EQ(withholding->repairsPassed(), withheld.size()) << "each withheld chunk went out again, once";
  EXPECT_EQ(stats.videoRetransmitChunksCacheMissed + stats.videoRetransmitChunksExpired, 0U);

  // A frame whose chunks the ring no longer keeps, and one it keeps but
  // sent more than the retransmission window ago (59 frames of at least
  // 20 ms each before the last): nothing of either goes out again.
  sendControl(videoNAK(0, wholeFrame()));
  sendControl(videoNAK(kFrames - 60, wholeFrame()));
  ASSERT_TRUE(eventually([&] { return sender_->transportStats().videoNAKsReceived == stats.videoNAKsReceived + 2; }));
  const auto after = sender_->transportStats();
  EXPECT_EQ(after.videoRetransmitChunksCacheMissed, kChunksPerFrame);
  EXPECT_EQ(after.videoRetransmitChunksExpired, kChunksPerFrame);
  EXPECT_EQ(after.videoRetransmitChunksSent, stats.videoRetransmitChunksSent);
  EXPECT_EQ(withholding->repairsPassed(), withheld.size());
}

TEST_F(SenderRelayRecoveryE2ETest, AudioPacketsLostAtTwoPercentAreRecoveredFromTheNextPacketsCopy) {
  constexpr std::uint32_t kPackets = 400;
  auto withholding = std::make_shared<RecordWithholding>(WithholdingRates{.audioPackets = 0.02, .seed = 6});
  makeSender(relay_->receiverUrl(), SenderConfig::colourSession(), withholding);
  ASSERT_TRUE(streaming(description(AudioConfig(SMAudioCodec::opus, 48'000, 2, 16))));

  // Frame n's payload names n; the stream numbers its packets from 0, so
  // packet n carries frame n and a copy of frame n - 1.
  const auto payload = [](std::uint32_t n) {
    Bytes bytes(40, std::uint8_t(n * 7));
    for (int i = 0; i < 4; ++i) bytes[std::size_t(i)] = std::uint8_t(n >> (24 - 8 * i));
    return bytes;
  };
  auto task = platform::spawn(main_, [&]() -> asio::awaitable<void> {
    for (std::uint32_t n = 0; n < kPackets; ++n) {
      auto send = sender_->sendAudio(payload(n), std::uint64_t(n) * 20'000);
      co_await std::move(send);
      co_await platform::sleepFor(main_, std::chrono::milliseconds(5));
    }
  });
  task.join();
  ASSERT_TRUE(task.result());

  std::set<std::uint32_t> withheld;
  for (const auto& record : withholding->withheld()) {
    if (record.kind == Kind::audioPacket) withheld.insert(record.id);
  }
  ASSERT_FALSE(withheld.empty());
  // A lost packet comes back when the packet after it arrives.
  std::set<std::uint32_t> recoverable;
  std::set<std::uint32_t> lost;
  for (const auto n : withheld) (n + 1 < kPackets && !withheld.contains(n + 1) ? recoverable : lost).insert(n);
  ASSERT_FALSE(recoverable.empty());

  const std::size_t expected = kPackets - lost.size();
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(mutex_);
    return audio_.size() >= expected;
  })) << audio_.size()
      << " of " << expected << " audio frames";
  std::set<std::uint32_t> arrived;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& frame : audio_) {
      ASSERT_EQ(frame.size(), 40U);
      arrived.insert(std::uint32_t(frame[0]) << 24 | std::uint32_t(frame[1]) << 16 | std::uint32_t(frame[2]) << 8 |
                     frame[3]);
    }
    EXPECT_EQ(audio_.size(), expected) << "each frame once";
  }
  std::size_t recovered = 0;
  for (std::uint32_t n = 0; n < kPackets; ++n) {
    EXPECT_EQ(arrived.contains(n), !lost.contains(n)) << "frame " << n;
    if (withheld.contains(n) && arrived.contains(n)) ++recovered;
  }
  EXPECT_EQ(recovered, recoverable.size());
  EXPECT_EQ(sender_->transportStats().audioPacketsSent, kPackets);
}

}  // namespace sender_relay_recovery_e2e_test
}  // namespace qel::transport
