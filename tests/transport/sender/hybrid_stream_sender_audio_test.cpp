// The stream sender's direct audio path on scripted legs: packet headers
// with and without the previous frame, payload limits, sampled console
// lines, numbers used by refused packets and the timed extension packet.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/hybrid/hybrid_room_fixture.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/sender/sender_teardown.hpp"
#include "transport/wire/opus_extension_buffer.hpp"

namespace qel::transport {
namespace hybrid_stream_sender_audio_test {

using Bytes = std::vector<std::uint8_t>;
using hybrid_fakes::ScriptedRelayLeg;
using Mode = HybridTransportMode;

// Reads a big-endian number. The casts come before the shifts because a byte of 128 or more,
// promoted to int, would not fit after a shift by 24. There is no bounds check, so the caller must
// have at least four bytes from `at`.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

class HybridStreamSenderAudioTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  // Runs in the destructor body, while the base fixture's loop and this class's members still
  // exist.
  ~HybridStreamSenderAudioTest() override { sender_test::stopAndRelease(sender, loop); }

  // Builds a sender on one connected relay leg. It can be called again within a test once the old
  // sender is shut down and released; each call brings a new leg, so audioSent() starts from
  // nothing.
  void make(bool audioFEC = true) {
    auto transport = makeTransport("host");
    auto config = *SenderConfig::make(TopicNamespace::stream, audioFEC, false, 5, VideoFECMode::reedSolomon(0.2F), 0.2F,
                                      TimestampMode::absolute, ChunkSizePolicy::dynamic(), false, true, false, 0, false,
                                      ViewerRoutingPolicy::replaceDirectTarget);
    sender = HybridStreamSender::make(members.at("host").room, config, transport, loop);
    // The sink refers to `lines`, which is declared after `sender` and so destroyed before it; the
    // sender must be stopped by then.
    sender->consoleLines.setSink([this](const std::string& line) { lines.push_back(line); });
    transport->orchestrator()->onQUICRelayCreated(std::make_shared<ScriptedRelayLeg>());
    relay = std::dynamic_pointer_cast<ScriptedRelayLeg>(transport->currentRelayTransport());
    relay->setState(QUICRelayState::connected);
    transport->setMode(Mode::quicRelay);
    // Puts the sender into the streaming state by hand, with no start sequence. The cached mode is
    // a separate value from the transport's own mode set above, and the asynchronous send goes by
    // the cached one, so both have to be set.
    const std::lock_guard lock(sender->state().lock);
    sender->state().isStreaming = true;
    sender->state().audioPacketHistory.setFecEnabled(audioFEC);
    sender->state().cachedTransportMode = Mode::quicRelay;
  }
  // Picks out packets whose first byte is 0x02, in sending order, because the relay also records
  // other kinds, such as the timed extension packet.
  std::vector<Bytes> audioSent() const {
    std::vector<Bytes> audio;
    for (auto& packet : relay->rawSent())
      if (!packet.empty() && packet[0] == 0x02) audio.push_back(packet);
    return audio;
  }

  std::shared_ptr<HybridStreamSender> sender;
  std::shared_ptr<ScriptedRelayLeg> relay;
  std::vector<std::string> lines;
};

// Bytes 1 to 4 hold the packet number and byte 17 tells whether a previous frame is attached.
// Without one the header is 18 bytes; with one it is 26, the previous number starting at byte 18.
TEST_F(HybridStreamSenderAudioTest, TheSecondPacketCarriesTheFirstAndFECOffCarriesNone) {
  for (const bool fec : {true, false}) {
    make(fec);
    sender->sendAudioDirect(Bytes{1, 2, 3}, 1000);
    sender->sendAudioDirect(Bytes{4, 5}, 21000);
    const auto sent = audioSent();
    ASSERT_EQ(sent.size(), 2U) << fec;
    EXPECT_EQ(sent[0].size(), 18U + 3) << fec;
    EXPECT_EQ(sent[0][17], 0) << fec;
    EXPECT_EQ(be32(sent[1], 1), 1U) << fec;
    if (fec) {
      // 26 header bytes, the 2 new ones, then the 3 of the previous frame at the very end: 31 in
      // all.
      EXPECT_EQ(sent[1].size(), 26U + 2 + 3);
      EXPECT_EQ(sent[1][17], 1);
      EXPECT_EQ(be32(sent[1], 18), 0U) << "the previous frame's number";
      EXPECT_EQ(Bytes(sent[1].end() - 3, sent[1].end()), (Bytes{1, 2, 3}));
    } else {
      EXPECT_EQ(sent[1].size(), 18U + 2);
      EXPECT_EQ(sent[1][17], 0);
    }
    EXPECT_EQ(sender->audioPacketsSent(), 2U);
    // The next round calls make() again, so this sender has to be shut down and released first.
    sender->transport()->shutdown();
    sender.reset();
  }
}

// The limit is exclusive: 49,999 bytes are built and 50,000 are not, nor is an empty payload. A
// refusal must leave the counter alone, or the receiver would see a gap for a packet that never
// existed.
TEST_F(HybridStreamSenderAudioTest, PayloadLimitsUseNoNumberWhenRefused) {
  make();
  struct Case {
    std::size_t bytes;
    bool built;
  };
  for (const auto& c : {Case{49999, true}, Case{50000, false}, Case{0, false}}) {
    const auto next = sender->state().audioPacketHistory.nextSequenceNumber;
    EXPECT_EQ(sender->buildAudioPacketWithFEC(Bytes(c.bytes, 7), 0).has_value(), c.built) << c.bytes;
    EXPECT_EQ(sender->state().audioPacketHistory.nextSequenceNumber, next + (c.built ? 1 : 0)) << c.bytes;
  }
}

TEST_F(HybridStreamSenderAudioTest, SentAndDropLinesAreSampled) {
  make(false);
  // Packets 0 to 1000 make 1,001 sends but six lines: the first four numbers and the multiples of
  // 500. The "2B" in them is the payload size without the header.
  for (int i = 0; i <= 1000; ++i) sender->sendAudioDirect(Bytes{9, 9}, 0);
  std::vector<std::string> expected;
  for (const int seq : {0, 1, 2, 3, 500, 1000})
    expected.push_back("[HybridStreamSender] Audio sent: seq=" + std::to_string(seq) +
                       " 2B mode=quicRelay direct=true");
  EXPECT_EQ(lines, expected);

  // No media path: drops 1, 2, 3, 200 and 400 are written; a call that
  // finds a path resets the count.
  lines.clear();
  relay->setState(QUICRelayState::disconnected);
  sender->transport()->setMode(Mode::connecting);
  for (int i = 0; i < 400; ++i) sender->sendAudioDirect(Bytes{9}, 0);
  ASSERT_EQ(lines.size(), 5U);
  // Dropped frames use up numbers too. Numbering stood at 1000, so drop 1 is number 1001 and drop
  // 400 is number 1400, and a receiver can see the gap.
  EXPECT_EQ(lines[0], "[HybridStreamSender] Audio: canSendDirect=false, dropping seq=1001 drops=1");
  EXPECT_EQ(lines[3], "[HybridStreamSender] Audio: canSendDirect=false, dropping seq=1200 drops=200");
  EXPECT_EQ(lines[4], "[HybridStreamSender] Audio: canSendDirect=false, dropping seq=1400 drops=400");
  relay->setState(QUICRelayState::connected);
  sender->transport()->setMode(Mode::quicRelay);
  sender->sendAudioDirect(Bytes{9}, 0);
  EXPECT_EQ(sender->consecutiveDropCount(), 0U);
}

// The relay refuses packet 0, yet its number stays used and its payload stays in the history, so
// packet 1 can deliver it as the previous frame.
TEST_F(HybridStreamSenderAudioTest, ARefusedPacketRidesAlongAndTheExtensionTravelsAsATimedPacket) {
  make();
  relay->acceptSends = false;
  sender->sendAudioDirect(Bytes{1, 1}, 0);
  relay->acceptSends = true;
  const Bytes extension{0xE1, 0xE2};
  sender->sendAudioDirect(Bytes{2, 2}, 40000, std::span<const std::uint8_t>(extension));
  const auto all = relay->rawSent();
  // The extension packet has the number and timestamp of the audio packet it belongs to, here 1
  // and 40000.
  const auto timed = OpusExtensionBuffer::makePacket(extension, 1, 40000);
  ASSERT_TRUE(timed.has_value());
  // Guards the index below: with fewer than two packets, size minus 2 would wrap round.
  ASSERT_GE(all.size(), 2U);
  EXPECT_EQ(all[all.size() - 2], *timed) << "the extension packet goes first";
  const auto& audio = all.back();
  EXPECT_EQ(be32(audio, 1), 1U);
  EXPECT_EQ(audio[17], 1) << "the refused frame rides along";
  EXPECT_EQ(be32(audio, 18), 0U);
  // Counts accepted packets, so the refused one is left out although its frame arrived with the
  // second.
  EXPECT_EQ(sender->audioPacketsSent(), 1U);
}

TEST_F(HybridStreamSenderAudioTest, AnEncodedFrameAtTimeZeroOrInvalidSendsTimestampZero) {
  make();
  for (const auto time : {platform::MediaTime::zero(), platform::MediaTime::invalid()}) {
    core::EncodedAudioFrame frame;
    frame.data = std::make_shared<const Bytes>(Bytes{5});
    frame.presentationTime = time;
    sender->sendAudioDirect(frame);
  }
  for (const auto& packet : audioSent()) {
    // The first packet is 19 bytes. The second carries the new byte and the previous one after the
    // longer header, 28 in all.
    EXPECT_EQ(packet.size(), packet[17] ? 26U + 2 : 18U + 1);
    for (std::size_t i = 5; i < 13; ++i) EXPECT_EQ(packet[i], 0);
  }
  // The loop above would pass with no packets at all; this makes sure that it looked at two.
  EXPECT_EQ(audioSent().size(), 2U);
}

// Follows the numbers through one test: the call while connecting uses none, {2} is sent as 0, {3,
// 3} fails as 1, and {4} goes out as 2 with number 1 attached.
TEST_F(HybridStreamSenderAudioTest, TheAsynchronousSendFollowsTheCachedMode) {
  make();
  // Connecting: nothing built, so the first packet once connected is number 0.
  {
    const std::lock_guard lock(sender->state().lock);
    sender->state().cachedTransportMode = Mode::connecting;
  }
  // The call succeeds although nothing is sent: while connecting, audio is skipped and is not an
  // error for the caller.
  ASSERT_TRUE(run(sender->sendAudio(Bytes{1}, 0)));
  EXPECT_EQ(sender->state().audioPacketHistory.nextSequenceNumber, 0U);
  {
    const std::lock_guard lock(sender->state().lock);
    sender->state().cachedTransportMode = Mode::quicRelay;
  }
  ASSERT_TRUE(run(sender->sendAudio(Bytes{2}, 0)));
  ASSERT_EQ(audioSent().size(), 1U);
  EXPECT_EQ(be32(audioSent()[0], 1), 0U);
  EXPECT_EQ(sender->audioPacketsSent(), 1U);

  // A failed relay send is thrown, uses its number and rides along next.
  relay->acceptSends = false;
  const auto failed = run(sender->sendAudio(Bytes{3, 3}, 0));
  EXPECT_FALSE(failed);
  EXPECT_EQ(sender->audioPacketsSent(), 1U);
  relay->acceptSends = true;
  core::EncodedAudioFrame frame;
  frame.data = std::make_shared<const Bytes>(Bytes{4});
  frame.presentationTime = platform::MediaTime(1, 1);
  ASSERT_TRUE(run(sender->sendAudioFrame(frame)));
  const auto last = audioSent().back();
  EXPECT_EQ(be32(last, 1), 2U);
  EXPECT_EQ(last[17], 1);
  EXPECT_EQ(be32(last, 18), 1U) << "the failed frame is the previous one";
  EXPECT_EQ(sender->audioPacketsSent(), 2U);
}

// This overload queues the frame and returns at once, so it may be called from several threads.
// The order between the threads is open, but each thread's own frames must stay in order.
TEST_F(HybridStreamSenderAudioTest, FramesHandedInFromTwoThreadsLeaveInCallOrder) {
  make(false);
  const auto handIn = [this](std::uint8_t thread) {
    for (std::uint8_t i = 0; i < 50; ++i) EXPECT_TRUE(sender->sendAudio(Bytes{thread, i}, platform::MediaTime(i, 50)));
  };
  std::thread first(handIn, 1);
  std::thread second(handIn, 2);
  first.join();
  second.join();
  // Both threads have finished handing in before the queue is drained here.
  loop.runUntilIdle();
  const auto sent = audioSent();
  ASSERT_EQ(sent.size(), 100U);
  // Indexed by thread number, so element 0 stays unused. With the previous frame switched off the
  // payload starts at byte 18: first the thread, then its running index.
  int next[3] = {0, 0, 0};
  for (std::size_t n = 0; n < sent.size(); ++n) {
    EXPECT_EQ(be32(sent[n], 1), n) << "numbers in sending order";
    const auto thread = sent[n][18];
    EXPECT_EQ(sent[n][19], next[thread]++) << "thread " << int(thread);
  }

  {
    const std::lock_guard lock(sender->state().lock);
    sender->state().isStreaming = false;
  }
  // Once streaming has ended, the frame is refused at the call and not queued.
  EXPECT_FALSE(sender->sendAudio(Bytes{9}, platform::MediaTime(0, 1)));
}

}  // namespace hybrid_stream_sender_audio_test
}  // namespace qel::transport
