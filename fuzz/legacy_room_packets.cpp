// Legacy video chunks and audio packets as the room-topic receiver meets
// them, in any order, with time passing between them. The input is a run of
// records
//   u8 op, u16 length, `length` bytes
// where op's low two bits pick: a video packet, an audio packet, a clock
// step of (op >> 2) × 100 ms, or a flood of ((op >> 2) + 1) × 16 video
// packets that reuse the record's first 24 bytes as header with a fresh frame
// id each and a 16 KiB payload (to reach the byte bound within a short
// input).
//
// Promise checked after every record: the bytes held in partial frames stay
// within the receiver's bound (the frame cap is not absolute: young frames
// may pass it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "room_harness.hpp"
#include "platform/data/byte_reader.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/receivers/p2p_stream/p2p_stream_receiver.hpp"
#include "transport/transport_loggers.hpp"

using namespace qel;
using transport::P2PStreamReceiver;

namespace {

void flood(P2PStreamReceiver& receiver, std::span<const std::uint8_t> body, int count, std::uint32_t& nextId) {
  std::vector<std::uint8_t> packet(P2PStreamReceiver::kLegacyChunkHeaderSize + 16 * 1024, 0x5A);
  for (std::size_t i = 0; i < body.size() && i < P2PStreamReceiver::kLegacyChunkHeaderSize; ++i) packet[i] = body[i];
  for (int i = 0; i < count; ++i) {
    const std::uint32_t id = nextId++;
    packet[0] = static_cast<std::uint8_t>(id >> 24);
    packet[1] = static_cast<std::uint8_t>(id >> 16);
    packet[2] = static_cast<std::uint8_t>(id >> 8);
    packet[3] = static_cast<std::uint8_t>(id);
    receiver.receiveVideoPacket(packet);
  }
}

}  // namespace

QEL_FUZZ_TARGET(legacy_room_packets, data, size) {
  auto& shared = fuzz::roomHarness();
  // The receiver's log lines are not what is fuzzed.
  static const bool quiet = [] {
    transport::transportLogger(transport::TransportLoggerOwner::p2pStreamReceiver)->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  const auto receiver = P2PStreamReceiver::create(shared.room, shared.executor);
  std::uint32_t nextId = 0x40000000;
  platform::ByteReader reader(std::span<const std::uint8_t>(data, size));
  while (const auto record = fuzz::nextOpRecord(reader)) {
    const auto [op, body] = *record;
    switch (op & 0x03) {
      case 0: receiver->receiveVideoPacket(body); break;
      case 1: receiver->receiveAudioPacket(body); break;
      case 2: shared.executor.advance(std::chrono::milliseconds(100) * (op >> 2)); break;
      case 3: flood(*receiver, body, ((op >> 2) + 1) * 16, nextId); break;
    }
    fuzz::require(receiver->partialFrameBytes() <= P2PStreamReceiver::kPartialFrameByteLimit);
  }
  return 0;
}
