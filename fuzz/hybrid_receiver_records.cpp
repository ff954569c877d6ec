// Transport records of every type, in any order, through the hybrid stream
// receiver's parse path (video chunks into reassembly, parity repair and the
// keyframe wait; audio with its recovery and flush; Opus extension packets;
// sideband JSON), with time passing between them. The input is a run of op
// records (fuzz_support.hpp) whose op's low two bits pick: a record as the
// transport delivers it, a clock step of (op >> 2) × 50 ms, or a flood of
// ((op >> 2) + 1) × 16 video chunks that reuse the record's first 25 bytes
// as header, each with its own chunk index (and every 16th with a fresh
// frame id) and a 16 KiB payload, to reach the byte bound within a short
// input.
//
// Promises, checked after every record: published video frames come in
// frame-id order (each frame the one after the last, or a keyframe), the
// first of them a keyframe; partial frames never pass 200 frames or the
// byte bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
#include "transport/hybrid/hybrid_transport_mode.hpp"
#include "transport/receivers/hybrid_stream/hybrid_stream_receiver.hpp"
#include "transport/transport_loggers.hpp"
#include "transport/wire/video_chunk_header.hpp"

using namespace qel;
using transport::HybridStreamReceiver;

namespace {

void flood(HybridStreamReceiver& receiver, std::span<const std::uint8_t> body, int count, std::uint32_t& nextId) {
  std::vector<std::uint8_t> record(transport::videoChunkHeaderSize + 16 * 1024, 0x5A);
  for (std::size_t i = 0; i < body.size() && i < transport::videoChunkHeaderSize; ++i) record[i] = body[i];
  record[0] = 0x01;
  for (int i = 0; i < count; ++i) {
    if (i % 16 == 0) {
      const std::uint32_t id = nextId++;
      for (int b = 0; b < 4; ++b) record[1 + b] = static_cast<std::uint8_t>(id >> (24 - 8 * b));
    }
    record[5] = static_cast<std::uint8_t>(i >> 8);
    record[6] = static_cast<std::uint8_t>(i);
    receiver.transport()->onDataReceived(record);
  }
}

}  // namespace

QEL_FUZZ_TARGET(hybrid_receiver_records, data, size) {
  auto& shared = fuzz::roomHarness();
  // The log lines are not what is fuzzed.
  static const bool quiet = [] {
    transport::transportLogger(transport::TransportLoggerOwner::hybridStreamReceiver)->set_level(spdlog::level::off);
    transport::transportLogger(transport::TransportLoggerOwner::hybridP2PTransport)->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  auto receiver = HybridStreamReceiver::make(
      shared.room, {},
      {.mainLoop = &shared.executor,
       .parseQueue = std::shared_ptr<platform::RunLoop>(&shared.executor, [](platform::RunLoop*) {}),
       .transport = {.pathMonitorQueue = &shared.executor,
                     .pathSources = [] { return std::make_unique<fuzz::QuietPathSource>(); }}});

  std::optional<std::uint32_t> last;
  auto video = receiver->videoFrameReceived().subscribe([&last](const core::ReceivedVideoFrame& frame) {
    fuzz::require(frame.isKeyframe || (last && frame.frameId == static_cast<std::uint32_t>(*last + 1)));
    fuzz::require(!last || frame.frameId != *last);
    last = frame.frameId;
  });

  std::uint32_t nextId = 0x40000000;
  platform::ByteReader reader(std::span<const std::uint8_t>(data, size));
  while (const auto record = fuzz::nextOpRecord(reader)) {
    const auto [op, body] = *record;
    switch (op & 0x03) {
      case 0:
      case 1: receiver->transport()->onDataReceived(body); break;
      case 2: shared.executor.advance(std::chrono::milliseconds(50) * (op >> 2)); break;
      case 3: flood(*receiver, body, ((op >> 2) + 1) * 16, nextId); break;
    }
    shared.executor.runUntilIdle();
    fuzz::require(receiver->partialFrameBytes() <= HybridStreamReceiver::maxPartialFrameBytes);
    fuzz::require(receiver->nativeReceiverTraceSnapshot().partialFrames <=
                  static_cast<std::int64_t>(HybridStreamReceiver::maxPartialFrames));
  }
  receiver->stopReceiving();
  shared.executor.runUntilIdle();
  return 0;
}
