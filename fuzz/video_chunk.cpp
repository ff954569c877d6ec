// Video chunk packets as a receiver meets them: the whole input parsed in
// each mode, then a run of records fed to a VideoPacketReassembler and, in
// lockstep, to a plain model of the reassembly rules (a map of frames, each
// a map of chunks) and to the relay receiver's reassembly buffer (through
// its own parser, with small limits so that eviction is reached). Records are
//   u8 op, u16 length, `length` bytes
// where op's low two bits pick: a raw packet (parse mode op >> 2 % 3), a
// well-formed chunk described compactly (so that frames actually complete),
// time passing (op >> 2 tenths of a second), or a reset. A compact chunk is
//   u8 frame (bits 0-1 frameId, bit 2 streamId, bit 3 keyframe,
//             bits 4-5 timestamp), u8 totalChunks - 1 (mod 8), u8 chunkIndex,
//   u16 totalSize, then the payload.
// The first two input bytes set maxPartialFrames and the timeout.
//
// Promises checked: a parsed chunk writes back to the packet's bytes (up to
// the flag bits and reserved bytes readers ignore); the reassembler's every
// answer (frame, nothing or error) and its counters equal the model's; no
// completed frame differs from totalSize in length; the table never holds
// more than maxPartialFrames frames. Of the buffer: a record its parser
// accepts reads the same through the wire's parser; its every answer is
// consistent (an error exactly when rejected, a frame of totalSize bytes
// exactly when completed); it never holds more frames or bytes than its
// limits allow.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/byte_reader.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "transport/receivers/relay/quic_relay_video_chunk.hpp"
#include "transport/receivers/relay/quic_relay_video_reassembly_buffer.hpp"
#include "transport/wire/video_chunk_header.hpp"
#include "transport/wire/video_packet_chunk.hpp"
#include "transport/wire/video_packet_reassembler.hpp"

using namespace qel;
using transport::QUICRelayVideoReassemblyBuffer;
using transport::QUICRelayVideoReassemblyDisposition;
using transport::ReassembledVideoFrame;
using transport::VideoPacketChunk;
using transport::VideoPacketChunkView;
using transport::VideoPacketCodecError;
using transport::VideoPacketParseMode;
using transport::VideoPacketReassembler;

namespace {

using TimePoint = platform::MonotonicClock::time_point;

void checkRoundTrip(std::span<const std::uint8_t> packet, VideoPacketParseMode mode) {
  const auto chunk = VideoPacketChunkView::parse(packet, mode);
  if (!chunk) return;
  fuzz::require(chunk->totalChunks >= 1 && chunk->chunkIndex < chunk->totalChunks);
  const std::size_t offset = chunk->includedTypeByte ? 0 : 1;
  std::vector<std::uint8_t> written(transport::videoChunkHeaderSize + chunk->payload.size());
  transport::video_chunk_write_packet(
      written.data(), written.size(), chunk->frameId, static_cast<std::uint16_t>(chunk->chunkIndex),
      static_cast<std::uint16_t>(chunk->totalChunks), chunk->isKeyFrame ? 1 : 0, chunk->streamId, chunk->timestampUs,
      static_cast<std::uint32_t>(chunk->totalSize), chunk->payload.data(), chunk->payload.size());
  std::vector<std::uint8_t> expected(packet.begin(), packet.end());
  if (offset == 1) expected.insert(expected.begin(), transport::videoChunkTypeByte);
  expected[9] &= 0x01;  // readers ignore flag bits 1-7 and the reserved bytes
  expected[11] = 0;
  expected[12] = 0;
  fuzz::require(written == expected);
}

// The reassembly rules written as plainly as possible.
class Model {
 public:
  Model(std::int64_t maxFrames, std::chrono::nanoseconds timeout) : maxFrames_(maxFrames), timeout_(timeout) {}

  VideoPacketReassembler::Result insert(const VideoPacketChunkView& chunk, TimePoint now) {
    ++snapshot_.packetsAccepted;
    if (chunk.totalChunks == 1) {
      if (chunk.totalSize < 1 || chunk.payload.size() < static_cast<std::size_t>(chunk.totalSize)) {
        return std::unexpected(
            VideoPacketCodecError::totalSizeMismatch(chunk.totalSize, static_cast<std::int64_t>(chunk.payload.size())));
      }
      ++snapshot_.completedFrames;
      return ReassembledVideoFrame{chunk.frameId,     {chunk.payload.begin(), chunk.payload.begin() + chunk.totalSize},
                                   chunk.timestampUs, chunk.isKeyFrame,
                                   chunk.streamId,    1};
    }
    const Key key{chunk.streamId, chunk.frameId};
    Partial partial;
    if (auto found = partials_.find(key); found != partials_.end()) {
      partial = found->second;
    } else {
      partial = Partial{chunk.totalChunks, chunk.totalSize, chunk.isKeyFrame, chunk.timestampUs, now, {}};
    }
    if (partial.totalChunks != chunk.totalChunks || partial.totalSize != chunk.totalSize ||
        partial.timestampUs != chunk.timestampUs || partial.isKeyFrame != chunk.isKeyFrame) {
      return std::unexpected(VideoPacketCodecError::inconsistentFrameHeader(chunk.frameId));
    }
    if (partial.chunks.contains(chunk.chunkIndex)) {
      ++snapshot_.duplicatePackets;
      return std::nullopt;
    }
    // The chunks before the last must fit in totalSize together; the last
    // may reach past it (a rebuilt one is padded) and is cut at completion.
    if (chunk.chunkIndex != partial.totalChunks - 1) {
      std::int64_t held = static_cast<std::int64_t>(chunk.payload.size());
      for (const auto& [index, payload] : partial.chunks) {
        if (index != partial.totalChunks - 1) held += static_cast<std::int64_t>(payload.size());
      }
      if (held > std::max<std::int64_t>(partial.totalSize, 0)) {
        return std::unexpected(VideoPacketCodecError::totalSizeMismatch(partial.totalSize, held));
      }
    }
    partial.chunks.emplace(chunk.chunkIndex, std::vector<std::uint8_t>(chunk.payload.begin(), chunk.payload.end()));
    if (static_cast<std::int64_t>(partial.chunks.size()) == partial.totalChunks) {
      partials_.erase(key);
      std::vector<std::uint8_t> bytes;
      for (const auto& [index, payload] : partial.chunks) bytes.insert(bytes.end(), payload.begin(), payload.end());
      if (partial.totalSize < 1 || static_cast<std::int64_t>(bytes.size()) < partial.totalSize) {
        return std::unexpected(
            VideoPacketCodecError::totalSizeMismatch(partial.totalSize, static_cast<std::int64_t>(bytes.size())));
      }
      bytes.resize(static_cast<std::size_t>(partial.totalSize));
      ++snapshot_.completedFrames;
      return ReassembledVideoFrame{chunk.frameId,      std::move(bytes), partial.timestampUs,
                                   partial.isKeyFrame, chunk.streamId,   partial.totalChunks};
    }
    partials_[key] = std::move(partial);
    prune(now);
    return std::nullopt;
  }

  VideoPacketReassembler::Snapshot snapshot() const {
    auto snapshot = snapshot_;
    snapshot.partialFrameCount = static_cast<std::int64_t>(partials_.size());
    return snapshot;
  }

  void reset() {
    partials_.clear();
    snapshot_ = {};
  }

 private:
  using Key = std::pair<std::uint8_t, std::uint32_t>;
  struct Partial {
    std::int64_t totalChunks = 0;
    std::int64_t totalSize = 0;
    bool isKeyFrame = false;
    std::uint64_t timestampUs = 0;
    TimePoint createdAt;
    std::map<std::int64_t, std::vector<std::uint8_t>> chunks;
  };

  // Creation times are all distinct (the clock moves before every chunk),
  // so "the oldest" is never a tie.
  void prune(TimePoint now) {
    std::erase_if(partials_, [&](const auto& entry) {
      const bool stale = now - entry.second.createdAt > timeout_;
      if (stale) ++snapshot_.staleFramesDropped;
      return stale;
    });
    while (static_cast<std::int64_t>(partials_.size()) > maxFrames_) {
      auto oldest = std::min_element(partials_.begin(), partials_.end(), [](const auto& a, const auto& b) {
        return a.second.createdAt < b.second.createdAt;
      });
      partials_.erase(oldest);
      ++snapshot_.staleFramesDropped;
    }
  }

  std::int64_t maxFrames_;
  std::chrono::nanoseconds timeout_;
  std::map<Key, Partial> partials_;
  VideoPacketReassembler::Snapshot snapshot_;
};

// A well-formed packet from a compact description, or nothing.
std::optional<std::vector<std::uint8_t>> compactChunk(std::span<const std::uint8_t> body) {
  platform::ByteReader reader(body);
  const auto frame = reader.readU8();
  const auto chunks = reader.readU8();
  const auto index = reader.readU8();
  const auto totalSize = reader.readU16();
  if (!frame || !chunks || !index || !totalSize) return std::nullopt;
  const auto payload = reader.readRemaining();
  const auto totalChunks = static_cast<std::uint16_t>(1 + *chunks % 8);
  std::vector<std::uint8_t> packet(transport::videoChunkHeaderSize + payload.size());
  transport::video_chunk_write_packet(
      packet.data(), packet.size(), *frame & 0x03u, static_cast<std::uint16_t>(*index % totalChunks), totalChunks,
      (*frame >> 3) & 1, (*frame >> 2) & 1, (*frame >> 4) & 0x03u, *totalSize, payload.data(), payload.size());
  return packet;
}

// The relay receiver's buffer, fed the record the relay would carry: the
// 25-byte form.
void feedBuffer(QUICRelayVideoReassemblyBuffer& buffer, const VideoPacketReassembler& reassembler,
                const platform::ManualClocks& clocks, std::span<const std::uint8_t> packet,
                const VideoPacketChunkView* view) {
  std::vector<std::uint8_t> record(packet.begin(), packet.end());
  if (view && !view->includedTypeByte) record.insert(record.begin(), transport::videoChunkTypeByte);
  const auto chunk = transport::parseRelayVideoChunk(record, buffer.limits());
  if (!chunk) return;
  const auto wire = VideoPacketChunkView::parse(record, VideoPacketParseMode::withTypeByte);
  fuzz::require(wire.has_value());
  const auto& header = chunk->header;
  fuzz::require(wire->frameId == header.frameId && wire->chunkIndex == chunk->chunkIndex &&
                wire->totalChunks == header.totalChunks && wire->isKeyFrame == header.isKeyFrame() &&
                wire->streamId == header.streamId && wire->timestampUs == header.timestamp &&
                wire->totalSize == header.totalSize && std::ranges::equal(wire->payload, chunk->payload));
  const auto outcome =
      buffer.insert(*chunk, clocks.monotonicNow(), platform::durationFromSeconds(reassembler.partialFrameTimeout()));
  fuzz::require(outcome.error.has_value() == (outcome.disposition == QUICRelayVideoReassemblyDisposition::rejected));
  fuzz::require(outcome.frame.has_value() == (outcome.disposition == QUICRelayVideoReassemblyDisposition::completed));
  if (outcome.frame) {
    fuzz::require(outcome.frame->frameId == header.frameId);
    fuzz::require(static_cast<std::int64_t>(outcome.frame->data.size()) == header.totalSize);
  }
}

void feed(VideoPacketReassembler& reassembler, Model& model, QUICRelayVideoReassemblyBuffer& buffer,
          platform::ManualClocks& clocks, std::span<const std::uint8_t> packet, VideoPacketParseMode mode,
          bool asOwnedChunk) {
  const auto view = VideoPacketChunkView::parse(packet, mode);
  clocks.advance(std::chrono::nanoseconds(1));
  feedBuffer(buffer, reassembler, clocks, packet, view ? &*view : nullptr);
  VideoPacketReassembler::Result result;
  if (!view) {
    result = reassembler.ingest(packet, mode);
    fuzz::require(!result && result.error() == view.error());
    return;
  }
  result = asOwnedChunk ? reassembler.insert(VideoPacketChunk::from(*view)) : reassembler.ingest(packet, mode);
  fuzz::require(result == model.insert(*view, clocks.monotonicNow()));
  if (result && *result) fuzz::require(static_cast<std::int64_t>((*result)->data.size()) == view->totalSize);
}

}  // namespace

QEL_FUZZ_TARGET(video_chunk, data, size) {
  const std::span<const std::uint8_t> input(data, size);
  for (auto mode :
       {VideoPacketParseMode::withTypeByte, VideoPacketParseMode::withoutTypeByte, VideoPacketParseMode::auto_}) {
    checkRoundTrip(input, mode);
  }

  platform::ByteReader reader(input);
  const std::int64_t maxFrames = reader.readU8().value_or(0) % 9;  // 0 is kept as 1
  const double timeoutSeconds = reader.readU8().value_or(0) / 10.0;
  platform::ManualClocks clocks;
  VideoPacketReassembler reassembler(maxFrames, timeoutSeconds, clocks);
  Model model(reassembler.maxPartialFrames(), platform::durationFromSeconds(reassembler.partialFrameTimeout()));
  QUICRelayVideoReassemblyBuffer buffer(
      {.maxAggregatePartialBytes = 1 << 16, .maxPartialFrames = reassembler.maxPartialFrames()});

  while (const auto record = fuzz::nextOpRecord(reader)) {
    const auto [op, body] = *record;
    const bool asOwnedChunk = (op & 0x80) != 0;
    switch (op & 0x03) {
      case 0:
        feed(reassembler, model, buffer, clocks, body, static_cast<VideoPacketParseMode>((op >> 2) % 3), asOwnedChunk);
        break;
      case 1:
        if (const auto packet = compactChunk(body)) {
          feed(reassembler, model, buffer, clocks, *packet, VideoPacketParseMode::withTypeByte, asOwnedChunk);
        }
        break;
      case 2: clocks.advance(std::chrono::milliseconds(100) * (op >> 2)); break;
      case 3:
        reassembler.reset();
        model.reset();
        buffer.removeAll();
        break;
    }
    const auto snapshot = reassembler.snapshot();
    fuzz::require(snapshot == model.snapshot());
    fuzz::require(snapshot.partialFrameCount <= reassembler.maxPartialFrames());
    fuzz::require(static_cast<std::int64_t>(buffer.partialFrameCount()) <= buffer.limits().maxPartialFrames);
    fuzz::require(buffer.aggregatePartialBytes() <= buffer.limits().maxAggregatePartialBytes);
    fuzz::require(buffer.reservedBytes() <= buffer.limits().maxAggregatePartialBytes);
  }
  return 0;
}
