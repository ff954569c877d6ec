// The media-aware relay queue driven by a run of operations on virtual time.
// The first three input bytes set the soft capacity (1-16), the soft byte
// limit (64-16383 bytes) and the maximum age (50-305 ms); then records
//   u8 op, u16 length, `length` bytes
// where op % 6 picks: send the bytes as a record (class op >> 3), send a
// well-formed video chunk described compactly, move time on (body[0] ms),
// receive one record, receive everything, or send a sideband, control, FEC
// or timed audio record. A compact chunk is
//   u8 frame id (mod 8), u8 flags (bit 0 keyframe, bits 1-3 total chunks - 1),
//   u8 chunk index (mod total), then the payload.
//
// Promises checked after every step: the published depth and bytes equal what
// the queue holds; the queue never exceeds its hard limits; records come out
// in the order they went in, each at most once; framesQueued counts the
// accepted records; each recovery request reached the callback once; and a
// final drain yields exactly the counted records and bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "framing/video_packet.hpp"
#include "fuzz_support.hpp"
#include "platform/data/byte_reader.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "media_aware_queue.hpp"
#include "relay_queue/relay_queue.hpp"
#include "relay_queue/relay_queue_stats.hpp"

using namespace qel;
using namespace qel::native;

namespace {

Frame makeFrame(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

Frame compactChunk(std::span<const std::uint8_t> body) {
  platform::ByteReader reader(body);
  const auto frame = reader.readU8();
  const auto flags = reader.readU8();
  const auto index = reader.readU8();
  if (!frame || !flags || !index) return nullptr;
  const auto total = static_cast<std::uint16_t>(1 + ((*flags >> 1) & 0x07));
  const framing::VideoChunkHeader header{.frame_id = static_cast<std::uint32_t>(*frame % 8),
                                         .chunk_index = static_cast<std::uint16_t>(*index % total),
                                         .total_chunks = total,
                                         .keyframe = (*flags & 1) != 0,
                                         .stream_id = 0,
                                         .timestamp_us = 0,
                                         .total_size = 0};
  return makeFrame(framing::build_video_packet(header, reader.readRemaining()));
}

Frame shapedRecord(std::uint8_t op, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> bytes;
  switch ((op >> 3) % 6) {
    case 0: bytes = {0x04, 0x01}; break;
    case 1: bytes = {0x04, 0x02}; break;
    case 2: bytes = {0x04, 0x03}; break;
    case 3: bytes = {0x06, 0x0A, 0x00}; break;
    case 4: bytes = {0x03}; break;
    default: bytes = {0x08, 0x01, 0x00, 0xFF}; break;
  }
  bytes.insert(bytes.end(), body.begin(), body.end());
  return makeFrame(std::move(bytes));
}

class Harness {
 public:
  Harness(const RelayQueueConfig& config)
      : config_(config),
        core_(std::make_shared<detail::MediaAwareQueue>(
            config, stats_, [this](std::string_view) { ++callbacks_; }, clocks_)),
        sender_(core_),
        receiver_(core_) {}

  void send(Frame frame, std::uint8_t queueClass) {
    if (!frame) return;
    if (!sender_.try_send(frame, queueClass)) return;
    inFlight_.push_back(frame);
    ++accepted_;
  }

  void advance(std::chrono::milliseconds by) { clocks_.advance(by); }

  bool receiveOne() {
    const auto frame = receiver_.try_recv();
    if (!frame) return false;
    // Evictions happen silently, but order never changes: the record must
    // be one still in flight, and everything accepted before it is gone.
    while (!inFlight_.empty() && inFlight_.front() != *frame) inFlight_.pop_front();
    fuzz::require(!inFlight_.empty());
    inFlight_.pop_front();
    return true;
  }

  void receiveAll() {
    while (receiveOne()) {}
  }

  void check() {
    const auto& stats = *stats_;
    const auto count = core_->queued_count();
    const auto bytes = core_->queued_bytes();
    fuzz::require(stats.queueDepth.load() == count);
    fuzz::require(stats.queueBytes.load() == bytes);
    fuzz::require(count <= config_.hard_capacity);
    fuzz::require(bytes <= config_.hard_max_bytes);
    fuzz::require(count <= inFlight_.size());
    fuzz::require(stats.queueRecoveryRequests.load() == callbacks_);
    fuzz::require(stats.framesQueued.load() == accepted_);
    fuzz::require(stats.queueHighWater.load() >= count && stats.queueBytesHighWater.load() >= bytes);
  }

  // Everything left comes out, adding up to what the queue said it held
  // (less what the age purge at the first receive takes).
  void finish() {
    const auto count = core_->queued_count();
    const auto bytes = core_->queued_bytes();
    const auto expiredBefore = stats_->queueDropsExpired.load();
    std::size_t drainedCount = 0;
    std::uint64_t drainedBytes = 0;
    while (const auto frame = receiver_.try_recv()) {
      ++drainedCount;
      drainedBytes += (*frame)->size();
    }
    const auto expired = stats_->queueDropsExpired.load() - expiredBefore;
    fuzz::require(drainedCount + expired == count);
    if (expired == 0) fuzz::require(drainedBytes == bytes);
    fuzz::require(stats_->queueDepth.load() == 0 && stats_->queueBytes.load() == 0);
  }

 private:
  RelayQueueConfig config_;
  platform::ManualClocks clocks_;
  std::shared_ptr<RelayQueueStats> stats_ = std::make_shared<RelayQueueStats>();
  std::uint64_t callbacks_ = 0;
  std::uint64_t accepted_ = 0;
  std::shared_ptr<detail::MediaAwareQueue> core_;
  RelayQueueSender sender_;
  RelayQueueReceiver receiver_;
  // Accepted, not yet received, in order. Holding the records keeps their
  // addresses from being reused by later ones.
  std::deque<Frame> inFlight_;
};

}  // namespace

QEL_FUZZ_TARGET(relay_queue_ops, data, size) {
  platform::ByteReader reader(std::span<const std::uint8_t>(data, size));
  const std::size_t capacity = 1 + reader.readU8().value_or(0) % 16;
  const std::uint64_t maxBytes = 64 + reader.readU16().value_or(0) % 16320;
  const auto maxAge = std::chrono::milliseconds(50 + reader.readU8().value_or(0));
  Harness harness(RelayQueueConfig::make(capacity, maxBytes, maxAge));

  while (const auto record = fuzz::nextOpRecord(reader)) {
    const auto [op, body] = *record;
    switch (op % 6) {
      case 0: harness.send(makeFrame({body.begin(), body.end()}), static_cast<std::uint8_t>(op >> 3)); break;
      case 1: harness.send(compactChunk(body), 1); break;
      case 2: harness.advance(std::chrono::milliseconds(body.empty() ? 1 : body[0])); break;
      case 3: harness.receiveOne(); break;
      case 4: harness.receiveAll(); break;
      case 5: harness.send(shapedRecord(op, body), 0); break;
    }
    harness.check();
  }
  harness.finish();
  return 0;
}
