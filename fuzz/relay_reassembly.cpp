// The relay receiver's video reassembly and reorder buffers under a run of
// operations read from the input, driven the way the receiver drives them:
// chunks into the reassembly buffer, completed frames delivered in order or
// parked in the reorder buffer, a keyframe wait when a gap is given up.
//
// The input starts with a small configuration (limits small enough that
// eviction, expiry and the byte caps are reached), then records
//   u8 op, u16 length, `length` bytes
// where op % 8 picks:
//   0 a raw chunk record (its stream id forced to 0)
//   1 an honest chunk: packet i of frame `base + n`, cut by VideoPacketizer
//     from contents known to the harness (stream id 1)
//   2 a raw rebuilt chunk (u32 frame id, u16 index, bytes), for frames of
//     stream 0 only
//   3 an honest rebuilt chunk (n, index, padding), as FEC gives it back
//   4 time passes (u16 milliseconds)
//   5 removePartialFrames(through: u32)
//   6 the gap deadline is checked (as the receiver's timer does)
//   7 everything is reset
// Raw and honest frames never share a header (their stream ids differ), so
// any frame of stream 1 that completes must be exactly the harness's bytes.
//
// Promises checked after every step: the dispositions carry an error or a
// frame exactly when they should; the dropped ids were held and are gone;
// the partial-frame count, aggregate bytes and per-frame bytes stay within
// the limits and the aggregate equals the sum over frames; a completed
// frame is exactly its header's size, and an honest one its own bytes;
// the reorder buffer stays within its count and bytes; frames are delivered
// in strictly increasing id order and none twice.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/byte_reader.hpp"
#include "transport/receivers/relay/quic_relay_video_reassembly_buffer.hpp"
#include "transport/receivers/relay/quic_relay_video_reorder_buffer.hpp"
#include "transport/receivers/relay/relay_frame_id_order.hpp"
#include "transport/wire/video_packetizer.hpp"

using namespace qel;
using transport::QUICRelayReassembledVideoFrame;
using transport::QUICRelayVideoReassemblyBuffer;
using transport::QUICRelayVideoReassemblyDisposition;
using transport::QUICRelayVideoReassemblyLimits;
using transport::QUICRelayVideoReassemblyOutcome;
using transport::QUICRelayVideoReorderBuffer;

namespace {

using TimePoint = platform::MonotonicClock::time_point;
using Disposition = QUICRelayVideoReassemblyDisposition;

constexpr std::uint8_t honestStream = 1;

std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  return x ^ (x >> 16);
}

// The frame the harness sends under `id`: its bytes and chunk size.
struct HonestFrame {
  std::vector<std::uint8_t> bytes;
  std::int64_t chunkBytes = 1;
  bool keyFrame = false;
};

HonestFrame honestFrame(std::uint32_t id) {
  HonestFrame frame;
  const std::uint32_t h = mix(id);
  frame.bytes.resize(1 + h % 3000);
  for (std::size_t k = 0; k < frame.bytes.size(); ++k) frame.bytes[k] = static_cast<std::uint8_t>(id * 31 + k * 7);
  frame.chunkBytes = 1 + (h >> 12) % 700;
  frame.keyFrame = (h >> 24) % 4 == 0;
  return frame;
}

class Harness {
 public:
  Harness(const QUICRelayVideoReassemblyLimits& limits, std::size_t reorderFrames, std::size_t reorderBytes,
          platform::Duration timeout, std::uint32_t honestBase)
      : reassembly_(limits), reorder_(reorderFrames, reorderBytes), timeout_(timeout), honestBase_(honestBase) {}

  void rawChunk(std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> record(body.begin(), body.end());
    if (record.size() > 10) record[10] = 0;  // stream 0: never an honest frame's header
    insertRecord(record);
  }

  void honestChunk(std::span<const std::uint8_t> body) {
    platform::ByteReader reader(body);
    const std::uint32_t id = honestBase_ + reader.readU8().value_or(0);
    const std::uint16_t index = reader.readU16().value_or(0);
    const HonestFrame frame = honestFrame(id);
    const auto packets = transport::VideoPacketizer::packetize(frame.bytes, id, frame.keyFrame, honestStream,
                                                               id * 1000ull, frame.chunkBytes);
    fuzz::require(packets.has_value());
    insertRecord((*packets)[index % packets->size()]);
  }

  void rawRecoveredChunk(std::span<const std::uint8_t> body) {
    platform::ByteReader reader(body);
    const auto id = reader.readU32();
    const auto index = reader.readU16();
    if (!id || !index) return;
    const auto held = reassembly_.partialFrame(*id);
    if (held && held->header.streamId == honestStream) return;
    insertRecovered(*id, static_cast<std::int16_t>(*index), reader.readRemaining());
  }

  void honestRecoveredChunk(std::span<const std::uint8_t> body) {
    platform::ByteReader reader(body);
    const std::uint32_t id = honestBase_ + reader.readU8().value_or(0);
    const std::int64_t index = reader.readU16().value_or(0);
    const std::size_t padding = reader.readU8().value_or(0);
    const HonestFrame frame = honestFrame(id);
    const auto size = static_cast<std::int64_t>(frame.bytes.size());
    const std::int64_t chunks = (size + frame.chunkBytes - 1) / frame.chunkBytes;
    const std::int64_t i = index % chunks;
    const auto begin = frame.bytes.begin() + i * frame.chunkBytes;
    std::vector<std::uint8_t> payload(begin, begin + std::min(frame.chunkBytes, size - i * frame.chunkBytes));
    if (i == chunks - 1) payload.resize(payload.size() + padding, 0);  // as Reed-Solomon gives it back
    const auto held = reassembly_.partialFrame(id);
    if (held && held->header.streamId != honestStream) return;
    insertRecovered(id, i, payload);
  }

  void advance(std::uint16_t milliseconds) { now_ += std::chrono::milliseconds(milliseconds); }

  void removeThrough(std::uint32_t id) {
    reassembly_.removePartialFrames(id);
    for (std::uint32_t held : reassembly_.partialFrameIDs())
      fuzz::require(!transport::relayFrameIdAtOrBefore(held, id));
  }

  void checkGapDeadline() {
    const auto deadline = reorder_.gapDeadline(waiting_ ? timeout_ : platform::Duration::zero());
    if (deadline && now_ >= *deadline) enterKeyframeWait();
  }

  void reset() {
    reassembly_.removeAll();
    reorder_.removeAll();
    waiting_ = true;
    lastDelivered_.reset();
    delivered_.clear();
    deliveredSpan_ = 0;
  }

  void checkInvariants() const {
    const auto& limits = reassembly_.limits();
    std::int64_t sum = 0;
    std::int64_t reserved = 0;
    for (std::uint32_t id : reassembly_.partialFrameIDs()) {
      const auto frame = reassembly_.partialFrame(id);
      fuzz::require(frame.has_value());
      fuzz::require(frame->chunkCount >= 1 && frame->chunkCount < frame->header.totalChunks);
      fuzz::require(frame->networkPayloadBytes <= frame->header.totalSize);
      fuzz::require(frame->storedBytes <= limits.maxFrameBytes + limits.maxChunkPayloadBytes);
      fuzz::require(reassembly_.storedChunkIndices(id).size() == static_cast<std::size_t>(frame->chunkCount));
      sum += frame->storedBytes;
      reserved += frame->reservedBytes;
    }
    fuzz::require(sum == reassembly_.aggregatePartialBytes());
    fuzz::require(reserved == reassembly_.reservedBytes() && reserved <= limits.maxAggregatePartialBytes);
    fuzz::require(reassembly_.aggregatePartialBytes() <= limits.maxAggregatePartialBytes);
    fuzz::require(static_cast<std::int64_t>(reassembly_.partialFrameCount()) <=
                  std::max<std::int64_t>(limits.maxPartialFrames, 0));
    fuzz::require(reorder_.count() <= reorder_.maxFrames() && reorder_.storedBytes() <= reorder_.maxBytes());
  }

 private:
  void insertRecord(std::span<const std::uint8_t> record) {
    const auto chunk = transport::parseRelayVideoChunk(record, reassembly_.limits());
    if (!chunk) return;
    const auto before = reassembly_.partialFrameIDs();
    auto outcome = reassembly_.insert(*chunk, now_, timeout_);
    checkOutcome(outcome, before, chunk->header.frameId, chunk->header.totalSize,
                 chunk->header.streamId == honestStream);
    handle(std::move(outcome), false);
  }

  void insertRecovered(std::uint32_t id, std::int64_t index, std::span<const std::uint8_t> payload) {
    const auto held = reassembly_.partialFrame(id);
    const auto before = reassembly_.partialFrameIDs();
    auto outcome = reassembly_.insertRecoveredChunk(id, index, payload);
    if (!held) fuzz::require(outcome.disposition == Disposition::ignored && outcome.droppedFrameIDs.empty());
    checkOutcome(outcome, before, id, held ? held->header.totalSize : 0, held && held->header.streamId == honestStream);
    handle(std::move(outcome), true);
  }

  void checkOutcome(const QUICRelayVideoReassemblyOutcome& outcome, const std::vector<std::uint32_t>& before,
                    std::uint32_t id, std::int64_t totalSize, bool honest) const {
    fuzz::require(outcome.error.has_value() == (outcome.disposition == Disposition::rejected));
    fuzz::require(outcome.frame.has_value() == (outcome.disposition == Disposition::completed));
    for (std::uint32_t dropped : outcome.droppedFrameIDs) {
      fuzz::require(std::ranges::find(before, dropped) != before.end());
      fuzz::require(!reassembly_.partialFrame(dropped).has_value());
    }
    if (outcome.disposition == Disposition::stored) fuzz::require(reassembly_.partialFrame(id).has_value());
    if (outcome.frame) {
      fuzz::require(outcome.frame->frameId == id);
      fuzz::require(static_cast<std::int64_t>(outcome.frame->data.size()) == totalSize);
      fuzz::require(!reassembly_.partialFrame(id).has_value());
      if (honest) {
        const HonestFrame expected = honestFrame(id);
        fuzz::require(outcome.frame->data == expected.bytes && outcome.frame->isKeyFrame == expected.keyFrame);
      }
    }
  }

  // The receiver's frame path, reduced to what orders frames.
  void handle(QUICRelayVideoReassemblyOutcome outcome, bool recoveredByFEC) {
    for (std::uint32_t dropped : outcome.droppedFrameIDs) {
      if (!lastDelivered_ || transport::relayFrameIdIsNewer(dropped, *lastDelivered_)) {
        enterKeyframeWait();
        break;
      }
    }
    if (!outcome.frame) return;
    QUICRelayReassembledVideoFrame frame = std::move(*outcome.frame);
    if (lastDelivered_ && !transport::relayFrameIdIsNewer(frame.frameId, *lastDelivered_)) return;
    const bool gap = lastDelivered_ && frame.frameId != transport::relayFrameIdNext(*lastDelivered_);
    if (waiting_ && !frame.isKeyFrame && !reassembly_.hasPartialKeyframe(frame.frameId)) return;
    if (frame.isKeyFrame || (!waiting_ && !gap)) {
      deliver(frame);
      drain();
      return;
    }
    if (!reorder_.insert(std::move(frame), recoveredByFEC, now_)) enterKeyframeWait();
  }

  void drain() {
    while (lastDelivered_) {
      const std::uint32_t next = transport::relayFrameIdNext(*lastDelivered_);
      auto entry = reorder_.takeFrame(next);
      if (!entry) return;
      fuzz::require(entry->frame.frameId == next && !reorder_.contains(next));
      if (!deliver(entry->frame)) return;
    }
  }

  bool deliver(const QUICRelayReassembledVideoFrame& frame) {
    if (lastDelivered_) {
      if (!transport::relayFrameIdIsNewer(frame.frameId, *lastDelivered_)) return false;
      if (frame.frameId != transport::relayFrameIdNext(*lastDelivered_) && !frame.isKeyFrame) {
        enterKeyframeWait();
        return false;
      }
    }
    if (waiting_ && !frame.isKeyFrame) {
      enterKeyframeWait();
      return false;
    }
    if (frame.isKeyFrame) {
      waiting_ = false;
      reassembly_.removePartialFrames(frame.frameId);
      reorder_.removeFrames(frame.frameId);
    }
    // In order, and never twice while the ids delivered since the reset
    // span less than the whole id space (key frames may jump far ahead).
    if (lastDelivered_) {
      fuzz::require(transport::relayFrameIdIsNewer(frame.frameId, *lastDelivered_));
      deliveredSpan_ += frame.frameId - *lastDelivered_;
      if (deliveredSpan_ >= (std::uint64_t{1} << 32)) {
        delivered_.clear();
        deliveredSpan_ = 0;
      }
    }
    fuzz::require(delivered_.insert(frame.frameId).second);
    lastDelivered_ = frame.frameId;
    return true;
  }

  void enterKeyframeWait() {
    reorder_.removeAll();
    waiting_ = true;
  }

  QUICRelayVideoReassemblyBuffer reassembly_;
  QUICRelayVideoReorderBuffer reorder_;
  platform::Duration timeout_;
  std::uint32_t honestBase_;
  TimePoint now_{std::chrono::seconds(1000)};
  bool waiting_ = true;
  std::optional<std::uint32_t> lastDelivered_;
  std::set<std::uint32_t> delivered_;
  std::uint64_t deliveredSpan_ = 0;
};

}  // namespace

QEL_FUZZ_TARGET(relay_reassembly, data, size) {
  platform::ByteReader reader(std::span<const std::uint8_t>(data, size));
  const QUICRelayVideoReassemblyLimits limits{
      .maxFrameBytes = 1 + reader.readU16().value_or(4096),
      .maxChunkCount = 1 + reader.readU8().value_or(64),
      .maxChunkPayloadBytes = 1 + reader.readU16().value_or(1200) % 2048,
      .maxAggregatePartialBytes = reader.readU16().value_or(16384),
      .maxPartialFrames = reader.readU8().value_or(8) % 40,
  };
  const std::size_t reorderFrames = reader.readU8().value_or(16) % 20;
  const std::size_t reorderBytes = reader.readU16().value_or(20000);
  const auto timeout = std::chrono::milliseconds(reader.readU16().value_or(3000));
  const std::uint32_t honestBase = reader.readU32().value_or(0xFFFFFF80u);
  Harness harness(limits, reorderFrames, reorderBytes, timeout, honestBase);

  while (const auto record = fuzz::nextOpRecord(reader)) {
    const auto [op, body] = *record;
    switch (op % 8) {
      case 0: harness.rawChunk(body); break;
      case 1: harness.honestChunk(body); break;
      case 2: harness.rawRecoveredChunk(body); break;
      case 3: harness.honestRecoveredChunk(body); break;
      case 4: harness.advance(platform::ByteReader(body).readU16().value_or(50)); break;
      case 5: harness.removeThrough(platform::ByteReader(body).readU32().value_or(honestBase)); break;
      case 6: harness.checkGapDeadline(); break;
      case 7: harness.reset(); break;
    }
    harness.checkInvariants();
  }
  return 0;
}
