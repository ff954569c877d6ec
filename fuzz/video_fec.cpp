// Video FEC packets as a receiver meets them: each parsed, and fed to a
// decoder beside a receiver's reassembly table that chunks arrive into. The
// input is the first packet, whole, then a run of records
//   u8 op, u16 length, `length` bytes
// where op's low two bits pick FEC packet / chunk arrival / time passing /
// the owner forgetting a frame (or, with a short body, starting over with a
// new decoder). A chunk body is frameId u32, chunkIndex u16, totalChunks u16,
// then the payload; a forget body is frameId u32. Time moves by op >> 2 in
// tenths of a second.
//
// Promises checked: a packet that parses with its type and scheme bytes
// writes back to the very same bytes; rebuilt chunks are chunks the owner
// lacks, inside the packet's group or frame, never empty; an XOR packet
// rebuilds at most one; stored parity stays within the decoder's caps, and
// every pending frame holds at least one symbol.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/byte_reader.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "transport/wire/video_fec_decoder.hpp"
#include "transport/wire/video_fec_packet.hpp"

using namespace qel;
using transport::VideoFECDecoder;

namespace {

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The frame's bounds the rebuilt chunks must stay in: [first, end).
struct ChunkRange {
  std::uint32_t frameId = 0;
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::size_t maxChunks = 0;
};

std::optional<ChunkRange> parse(std::span<const std::uint8_t> bytes) {
  const auto packet = transport::parseVideoFECPacket(bytes);
  if (!packet) return std::nullopt;
  const bool full = bytes.size() >= 2 && bytes[0] == transport::videoFECPacketType;
  if (const auto* xorPacket = std::get_if<transport::VideoFECXORPacket>(&*packet)) {
    if (full && bytes[1] == transport::videoFECSchemeXOR) {
      fuzz::require(sameBytes(transport::writeVideoFECXORPacket(xorPacket->frameId, xorPacket->startChunkIdx,
                                                                xorPacket->chunkLengths, xorPacket->xorPayload),
                              bytes));
    }
    fuzz::require(!xorPacket->chunkLengths.empty() && xorPacket->chunkLengths.size() <= 20);
    return ChunkRange{xorPacket->frameId, xorPacket->startChunkIdx,
                      xorPacket->startChunkIdx + static_cast<std::int64_t>(xorPacket->chunkLengths.size()), 1};
  }
  const auto& rs = std::get<transport::VideoFECRSPacket>(*packet);
  if (full && bytes[1] == transport::videoFECSchemeReedSolomon) {
    fuzz::require(sameBytes(
        transport::writeVideoFECRSPacket(rs.frameId, rs.parityIndex, rs.k, rs.p, rs.symbolSize, rs.symbol), bytes));
  }
  fuzz::require(rs.k >= 1 && rs.p >= 1 && rs.k + rs.p <= 255 && rs.symbolSize >= 1);
  // An earlier packet of the frame may have fixed another k.
  return ChunkRange{rs.frameId, 0, 255, 255};
}

// The receiver's side: partial frames by id, forgotten once complete.
class Owner {
 public:
  VideoFECDecoder::ChunkProvider chunkProvider() {
    return [this](std::uint32_t frameId, std::int64_t index) -> std::optional<std::span<const std::uint8_t>> {
      const auto frame = frames_.find(frameId);
      if (frame == frames_.end()) return std::nullopt;
      const auto chunk = frame->second.chunks.find(index);
      if (chunk == frame->second.chunks.end()) return std::nullopt;
      return std::span<const std::uint8_t>(chunk->second);
    };
  }

  VideoFECDecoder::TotalChunksProvider totalChunksProvider() {
    return [this](std::uint32_t frameId) -> std::optional<std::int64_t> {
      const auto frame = frames_.find(frameId);
      if (frame == frames_.end()) return std::nullopt;
      return frame->second.total;
    };
  }

  bool holds(std::uint32_t frameId, std::int64_t index) const {
    const auto frame = frames_.find(frameId);
    return frame != frames_.end() && frame->second.chunks.contains(index);
  }

  // True when the chunk was stored and leaves its frame incomplete.
  bool store(std::uint32_t frameId, std::int64_t index, std::int64_t total, std::span<const std::uint8_t> payload) {
    if (total < 1 || index < 0 || index >= total) return false;
    auto& frame = frames_.try_emplace(frameId, Frame{total, {}}).first->second;
    if (frame.total != total || frame.chunks.contains(index)) return false;
    frame.chunks.emplace(index, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    if (static_cast<std::int64_t>(frame.chunks.size()) < total) return true;
    frames_.erase(frameId);
    return false;
  }

  std::optional<std::int64_t> total(std::uint32_t frameId) const {
    const auto frame = frames_.find(frameId);
    if (frame == frames_.end()) return std::nullopt;
    return frame->second.total;
  }

  void forget(std::uint32_t frameId) { frames_.erase(frameId); }

 private:
  struct Frame {
    std::int64_t total;
    std::map<std::int64_t, std::vector<std::uint8_t>> chunks;
  };
  std::map<std::uint32_t, Frame> frames_;
};

void apply(Owner& owner, const std::vector<VideoFECDecoder::RecoveredChunk>& chunks, const ChunkRange& range) {
  fuzz::require(chunks.size() <= range.maxChunks);
  for (const auto& chunk : chunks) {
    fuzz::require(chunk.frameId == range.frameId);
    fuzz::require(chunk.chunkIndex >= range.first && chunk.chunkIndex < range.end);
    fuzz::require(!chunk.payload.empty());
    fuzz::require(!owner.holds(chunk.frameId, chunk.chunkIndex));
    if (const auto total = owner.total(chunk.frameId))
      owner.store(chunk.frameId, chunk.chunkIndex, *total, chunk.payload);
  }
}

void verify(const VideoFECDecoder& decoder) {
  fuzz::require(decoder.storedParitySymbolCount() <= VideoFECDecoder::maxStoredParitySymbols);
  fuzz::require(decoder.storedParityBytes() <= VideoFECDecoder::maxStoredParityBytes);
  fuzz::require(decoder.pendingRSFrameCount() <= decoder.storedParitySymbolCount());
}

}  // namespace

QEL_FUZZ_TARGET(video_fec, data, size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)parse(input);  // the whole input as one packet

  platform::ManualClocks clocks;
  auto decoder = std::make_unique<VideoFECDecoder>(clocks);
  Owner owner;
  platform::ByteReader reader(input);
  while (const auto record = fuzz::nextOpRecord(reader)) {
    const auto [op, body] = *record;
    switch (op & 0x03) {
      case 0: {
        const auto range = parse(body);
        const auto rebuilt = decoder->processFECPacket(body, owner.chunkProvider(), owner.totalChunksProvider());
        fuzz::require(range.has_value() || rebuilt.empty());
        if (range) apply(owner, rebuilt, *range);
        break;
      }
      case 1: {
        platform::ByteReader chunk(body);
        const auto frameId = chunk.readU32();
        const auto index = chunk.readU16();
        const auto total = chunk.readU16();
        if (!frameId || !index || !total) break;
        if (owner.store(*frameId, *index, *total, chunk.readRemaining())) {
          const auto rebuilt = decoder->attemptRSRecovery(*frameId, *total, owner.chunkProvider());
          apply(owner, rebuilt, ChunkRange{*frameId, 0, *total, static_cast<std::size_t>(*total)});
        }
        break;
      }
      case 2: clocks.advance(std::chrono::milliseconds(100) * (op >> 2)); break;
      case 3: {
        platform::ByteReader forget(body);
        if (const auto frameId = forget.readU32()) {
          owner.forget(*frameId);
        } else {
          decoder = std::make_unique<VideoFECDecoder>(clocks);
        }
        break;
      }
    }
    verify(*decoder);
  }
  return 0;
}
