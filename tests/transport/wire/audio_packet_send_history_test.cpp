/*
 * Sends payloads through the history and decodes the resulting packets to check their numbering
 * and redundancy. Each accepted payload takes the next sequence number, and with FEC on it is also
 * kept, so that the following packet can carry it again. The order of sends and FEC switches
 * therefore decides what each packet holds.
 */
#include "transport/wire/audio_packet_send_history.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The decoded packet the history produced for `payload`.
TransportAudioPacket send(AudioPacketSendHistory& history, const Bytes& payload, std::uint64_t timestamp) {
  const auto packet = history.nextPacket(payload, timestamp);
  EXPECT_TRUE(packet);
  // EXPECT_TRUE records a failure but carries on, so this return keeps the empty optional from
  // being dereferenced.
  if (!packet) return {};
  auto decoded = TransportAudioPacket::decode(packet->bytes);
  EXPECT_TRUE(decoded);
  if (!decoded) return {};
  // The number reported beside the bytes must be the one encoded in them.
  EXPECT_EQ(decoded->current.sequenceNumber, packet->sequenceNumber);
  return *decoded;
}

TEST(AudioPacketSendHistoryTest, WithoutFecNumbersFramesAndNeverCarriesRedundancy) {
  AudioPacketSendHistory history;
  for (std::uint32_t expected = 0; expected < 3; ++expected) {
    const auto packet = send(history, Bytes{static_cast<std::uint8_t>(expected + 1)}, expected * 20'000);
    EXPECT_EQ(packet.current,
              (TransportAudioPacketFrame{expected, expected * 20'000, Bytes{static_cast<std::uint8_t>(expected + 1)}}));
    EXPECT_EQ(packet.previous, std::nullopt);
  }
  EXPECT_EQ(history.nextSequenceNumber, 3u);
  // With FEC off the last payload is not kept, even after three sends.
  EXPECT_EQ(history.previous, std::nullopt);
}

TEST(AudioPacketSendHistoryTest, SwitchingFecOnStartsRedundancyFromTheNextFrame) {
  AudioPacketSendHistory history;
  send(history, Bytes{1}, 0);
  history.setFecEnabled(true);
  // Frame 0 went out before FEC was on and was not kept, so frame 1 has nothing to carry. Frame 1
  // is kept in turn and travels again with frame 2.
  EXPECT_EQ(send(history, Bytes{2}, 20'000).previous, std::nullopt);
  EXPECT_EQ(send(history, Bytes{3}, 40'000).previous, (TransportAudioPacketRedundancy{1, Bytes{2}}));

  // Switching off and on again forgets what was sent before.
  history.setFecEnabled(false);
  // Switching off drops the kept frame at once, without waiting for another send.
  EXPECT_EQ(history.previous, std::nullopt);
  EXPECT_EQ(send(history, Bytes{4}, 60'000).previous, std::nullopt);
  history.setFecEnabled(true);
  // Frame 3 was sent with FEC off, so frame 4 carries nothing and frame 5 carries frame 4.
  EXPECT_EQ(send(history, Bytes{5}, 80'000).previous, std::nullopt);
  EXPECT_EQ(send(history, Bytes{6}, 100'000).previous, (TransportAudioPacketRedundancy{4, Bytes{5}}));
}

TEST(AudioPacketSendHistoryTest, AnInvalidPayloadLeavesTheHistoryUnchanged) {
  AudioPacketSendHistory history{.nextSequenceNumber = 9, .fecEnabled = true, .previous = {}};
  send(history, Bytes{1}, 0);
  // The first send used number 9, so this copy expects 10 next and holds frame 9 as the previous
  // one. Neither the empty payload nor the 50,000-byte one may use up a number or displace that
  // frame.
  const AudioPacketSendHistory before = history;
  EXPECT_EQ(history.nextPacket(Bytes{}, 1), std::nullopt);
  EXPECT_EQ(history.nextPacket(Bytes(50'000, 1), 1), std::nullopt);
  EXPECT_EQ(history.nextSequenceNumber, before.nextSequenceNumber);
  EXPECT_EQ(history.previous, before.previous);
}

TEST(AudioPacketSendHistoryTest, SequenceNumbersWrapAndRedundancyFollowsAcrossTheWrap) {
  constexpr auto last = std::numeric_limits<std::uint32_t>::max();
  AudioPacketSendHistory history{.nextSequenceNumber = last, .fecEnabled = true, .previous = {}};
  EXPECT_EQ(send(history, Bytes{1}, 0).current.sequenceNumber, last);
  const auto afterWrap = send(history, Bytes{2}, 20'000);
  EXPECT_EQ(afterWrap.current.sequenceNumber, 0u);
  // Packet 0 names its predecessor as 4294967295, the result of unsigned 32-bit wrap-around.
  EXPECT_EQ(afterWrap.previous, (TransportAudioPacketRedundancy{last, Bytes{1}}));
  EXPECT_EQ(history.nextSequenceNumber, 1u);
}

}  // namespace
}  // namespace qel::transport
