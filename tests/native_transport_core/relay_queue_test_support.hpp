// Records and a queue fixture for the relay queue tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framing/video_packet.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "relay_queue/relay_queue.hpp"
#include "stats/core_stats.hpp"

namespace qel::native::transport_core::testing {

// The bytes are moved into a shared const vector, so copies of a Frame point at one buffer that
// cannot change after it is built.
inline Frame makeFrame(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// A video chunk record with `payloadSize` payload bytes.
inline Frame videoChunk(std::uint32_t frameId, std::uint16_t index, std::uint16_t total, bool keyframe,
                        std::size_t payloadSize = 100, std::uint8_t streamId = 0) {
  // The header describes total equal chunks, whichever one is built here: 3 chunks of 100 bytes
  // give total_size 300 in all three. The ULL factor makes the timestamp a 64-bit product, so a
  // large frameId does not wrap; frame 3 gets 99,999 us.
  const framing::VideoChunkHeader header{.frame_id = frameId,
                                         .chunk_index = index,
                                         .total_chunks = total,
                                         .keyframe = keyframe,
                                         .stream_id = streamId,
                                         .timestamp_us = frameId * 33'333ULL,
                                         .total_size = static_cast<std::uint32_t>(payloadSize * total)};
  const std::vector<std::uint8_t> payload(payloadSize, 0xAB);
  return makeFrame(framing::build_video_packet(header, payload));
}

inline Frame delta(std::uint32_t frameId, std::uint16_t index = 0, std::uint16_t total = 1) {
  return videoChunk(frameId, index, total, false);
}
inline Frame keyframe(std::uint32_t frameId, std::uint16_t index = 0, std::uint16_t total = 1) {
  return videoChunk(frameId, index, total, true);
}

// A record of type `type` with `size` bytes in all.
inline Frame record(std::uint8_t type, std::size_t size = 10, std::uint8_t second = 0) {
  // Bytes past the first two stay zero. The size checks allow short records: size 0 gives an empty
  // frame, and size 1 holds the type with second ignored.
  std::vector<std::uint8_t> bytes(size, 0);
  if (size > 0) bytes[0] = type;
  if (size > 1) bytes[1] = second;
  return makeFrame(std::move(bytes));
}
inline Frame audio(std::size_t size = 10) { return record(0x02, size); }
inline Frame fec() { return record(0x03); }
// Metadata, colour and timecode share type 0x04 and differ in the second byte alone, so a queue
// has to look past the type to tell them apart.
inline Frame metadata() { return record(0x04, 10, 1); }
inline Frame colour() { return record(0x04, 10, 2); }
inline Frame timecode() { return record(0x04, 10, 3); }
inline Frame control() { return makeFrame({0x06, 0x0A, 0x00}); }
inline Frame timedAudio() { return makeFrame({0x08, 0x01, 0x00, 0xFF, 0x10, 0x20}); }

// Collects the recovery reasons the queue reports, from any thread.
class RecoveryLog {
 public:
  // The callback captures this, so the log must outlive whatever holds the callback. The reason
  // arrives as a view and is copied into a string under the lock.
  RelayQueueRecoveryCallback callback() {
    return [this](std::string_view reason) {
      const std::lock_guard lock(mutex_);
      reasons_.emplace_back(reason);
    };
  }
  std::vector<std::string> reasons() const {
    const std::lock_guard lock(mutex_);
    return reasons_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reasons_;
};

// Everything queued right now, in queue order, without waiting.
inline std::vector<Frame> drainNow(RelayQueueReceiver& receiver) {
  // Frames come out in receive order until try_recv has nothing to give. An empty queue yields an
  // empty vector.
  std::vector<Frame> frames;
  while (auto frame = receiver.try_recv()) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace qel::native::transport_core::testing
