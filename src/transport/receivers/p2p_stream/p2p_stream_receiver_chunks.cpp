// The binary side of the room-topic receiver: legacy video chunks, their
// reassembly, time-out and eviction, and legacy audio packets.
#include "transport/receivers/p2p_stream/p2p_stream_receiver.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>


namespace qel::transport {

namespace {

// Progress is logged only for slow frames: older than this age, and then at 5, 10, 15 and so on
// stored chunks.
constexpr double kProgressAgeSeconds = 2.0;
constexpr std::size_t kProgressEvery = 5;
constexpr std::uint64_t kSingleChunkLogEvery = 60;
constexpr std::size_t kMissingListedUpTo = 10;
// The largest length field that marks the form with a sequence number.
constexpr std::uint32_t kSequencedLengthLimit = 49'999;

// The first byte is the high one: 01 02 reads as 1 * 256 + 2 = 258. These readers check no bounds,
// so the caller must have verified the packet's length.
std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Each byte is widened before the shift, since a byte promoted to int and shifted by 24 could
  // reach the sign bit. 00 00 01 2C reads as 300.
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}
std::uint64_t be64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint64_t{be32(bytes, at)} << 32) | be32(bytes, at + 4);
}

// Big-endian fields: frame id at 0, chunk index at 4, chunk count at 6, flags at 8 (bit 0 marks a
// keyframe), timestamp at 12, frame size at 20. Bytes 9 to 11 are not read. The size is widened to
// a signed 64-bit value so that it compares directly with the received byte counts.
struct LegacyChunkHeader {
  std::uint32_t frameId;
  int chunkIndex;
  int totalChunks;
  bool isKeyFrame;
  std::uint64_t timestamp;
  std::int64_t totalSize;

  // The caller has checked that the header is there.
  static LegacyChunkHeader read(std::span<const std::uint8_t> packet) {
    return {be32(packet, 0), be16(packet, 4), be16(packet, 6), (packet[8] & 0x01) != 0, be64(packet, 12),
            be32(packet, 20)};
  }
};

const char* text(bool value) { return value ? "true" : "false"; }

// The indices 0 ..< total without a payload, listed when there are few.
std::string missingChunks(const std::map<int, std::vector<std::uint8_t>>& chunks, int total) {
  // With chunks 0 and 2 of 4 the result is "1,3"; with one chunk of 40 it is "39 chunks". The list
  // stops growing after eleven entries, while the count goes on to the end.
  std::vector<int> missing;
  std::size_t count = 0;
  for (int index = 0; index < total; ++index) {
    if (chunks.contains(index)) continue;
    if (++count <= kMissingListedUpTo + 1) missing.push_back(index);
  }
  if (count > kMissingListedUpTo) return fmt::format("{} chunks", count);
  return fmt::format("{}", fmt::join(missing, ","));
}

}  // namespace

double P2PStreamReceiver::ageOf(const PartialFrame& frame) const {
  return std::chrono::duration<double>(main_.clocks().monotonicNow() - frame.createdAt).count();
}

void P2PStreamReceiver::handleVideoFrame(std::span<const std::uint8_t> packet) {
  if (packet.size() < kLegacyChunkHeaderSize + 1) {
    logger_->warn("Video packet too small: {} bytes (raw: {})", packet.size(), packet.size());
    return;
  }
  const auto header = LegacyChunkHeader::read(packet);
  const auto payload = packet.subspan(kLegacyChunkHeaderSize);
  ++videoPacketsReceived_;

  // A frame in one chunk never enters the partial-frame map, so it costs no bookkeeping and cannot
  // be evicted.
  if (header.totalChunks == 1) {
    publishSingleChunkFrame(header.frameId, header.totalSize, header.isKeyFrame, header.timestamp, payload);
    return;
  }

  const auto found = partialFrames_.find(header.frameId);
  if (found == partialFrames_.end()) {
    PartialFrame frame;
    frame.frameId = header.frameId;
    frame.totalChunks = header.totalChunks;
    frame.totalSize = header.totalSize;
    frame.isKeyFrame = header.isKeyFrame;
    frame.timestamp = header.timestamp;
    frame.chunks.emplace(header.chunkIndex, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    frame.receivedBytes = static_cast<std::int64_t>(payload.size());
    frame.createdAt = main_.clocks().monotonicNow();
    // A first chunk with 1,200 payload bytes counts as 128 + 64 + 1,200 = 1,392. The same sum is
    // added to partialFrameBytes_ below, and removal later subtracts whatever heldBytes has grown
    // to.
    frame.heldBytes = kFrameBookkeepingBytes + kChunkBookkeepingBytes + payload.size();
    // The saved list iterator lets removal erase the id without a search. It stays valid while
    // other ids come and go, and when the frame is moved into the map.
    frame.age = creationOrder_.insert(creationOrder_.end(), header.frameId);
    partialFrameBytes_ += frame.heldBytes;
    partialFrames_.emplace(header.frameId, std::move(frame));
    if (header.frameId <= 2) {
      logger_->info("Frame {} started: chunk {}/{}, {} bytes total, keyframe={}", header.frameId,
                    header.chunkIndex + 1, header.totalChunks, header.totalSize, text(header.isKeyFrame));
    }
    // Time-outs are looked for only here, when a new frame starts; without one, stale frames stay
    // in the map.
    cleanupPartialFrames(false);
    enforcePartialFrameByteLimit();
    return;
  }

  // The first chunk to arrive fixes the frame's chunk count, size, keyframe flag and timestamp.
  // Later headers supply only their index and the count shown in logs.
  auto& frame = found->second;
  // The first copy wins. A repeat adds no bytes, so the stored count below is a count of distinct
  // indices.
  if (frame.chunks.contains(header.chunkIndex)) {
    logger_->debug("Duplicate chunk received: frame {}, chunk {}", header.frameId, header.chunkIndex);
    return;
  }
  // The index is not checked against the frame's total: a chunk past it is
  // stored, and completion then fails for want of a lower index.
  frame.chunks.emplace(header.chunkIndex, std::vector<std::uint8_t>(payload.begin(), payload.end()));
  frame.receivedBytes += static_cast<std::int64_t>(payload.size());
  frame.heldBytes += kChunkBookkeepingBytes + payload.size();
  partialFrameBytes_ += kChunkBookkeepingBytes + payload.size();
  const double age = ageOf(frame);
  const std::size_t stored = frame.chunks.size();
  if (age > kProgressAgeSeconds && stored % kProgressEvery == 0) {
    logger_->debug("Frame {}: received chunk {}/{} ({}/{} total, age: {:.1f}s)", header.frameId,
                   header.chunkIndex + 1, header.totalChunks, stored, header.totalChunks, age);
  }
  if (stored == static_cast<std::size_t>(frame.totalChunks)) {
    // Assembly reads the chunks from the map entry, so removal has to come second. The entry goes
    // even when assembly fails.
    completeFrame(frame, header.totalChunks);
    removePartialFrame(found);
    return;
  }
  // This can evict the very frame just extended if it is the oldest, so `frame` and `found` must
  // not be used afterwards.
  enforcePartialFrameByteLimit();
}

void P2PStreamReceiver::publishSingleChunkFrame(std::uint32_t frameId, std::int64_t totalSize, bool isKeyFrame,
                                                std::uint64_t timestamp, std::span<const std::uint8_t> payload) {
  // A frame that declares no bytes, or more than the payload holds, is ignored. Surplus bytes are
  // cut: size 900 with a 904-byte payload publishes 900.
  if (totalSize == 0 || static_cast<std::int64_t>(payload.size()) < totalSize) return;
  const auto bytes = payload.first(static_cast<std::size_t>(totalSize));
  ++videoFramesReceived_;
  // The counter has already been raised, so frames 1, 61 and 121 are logged.
  if ((videoFramesReceived_ - 1) % kSingleChunkLogEvery == 0) {
    logger_->info("Video frame #{}: {} bytes, keyframe={}", videoFramesReceived_, bytes.size(), text(isKeyFrame));
  }
  core::ReceivedVideoFrame frame;
  frame.data = core::makeSharedBytes(bytes);
  frame.isKeyframe = isKeyFrame;
  frame.timestampUs = timestamp;
  frame.frameId = frameId;
  videoFrameReceived_.send(std::move(frame));
}

void P2PStreamReceiver::completeFrame(const PartialFrame& frame, int headerTotalChunks) {
  // The sender's total size is only a claim: never reserve more than has
  // arrived.
  std::vector<std::uint8_t> assembled;
  // A claim of 4,000,000,000 bytes with 3,000 received reserves 3,000.
  assembled.reserve(static_cast<std::size_t>(std::min<std::int64_t>(frame.totalSize, frame.receivedBytes)));
  bool complete = true;
  // Walking the indices, not the arrival order, puts chunks that came out of order back in
  // sequence.
  for (int index = 0; index < frame.totalChunks; ++index) {
    const auto chunk = frame.chunks.find(index);
    if (chunk == frame.chunks.end()) {
      complete = false;
      break;
    }
    assembled.insert(assembled.end(), chunk->second.begin(), chunk->second.end());
  }
  if (!complete || static_cast<std::int64_t>(assembled.size()) < frame.totalSize) {
    logger_->error("Failed to assemble frame {} despite having all chunks", frame.frameId);
    return;
  }
  // This can only shrink, given the check above: chunks of 1,000, 1,000 and 500 bytes for a
  // declared 2,400 lose the last 100.
  assembled.resize(static_cast<std::size_t>(frame.totalSize));
  ++videoFramesReceived_;
  if (frame.frameId < 5 || frame.frameId % 100 == 0) {
    logger_->info("Frame {} complete: {} bytes (reassembled from {} chunks in {:.3f}s), keyframe={}", frame.frameId,
                  assembled.size(), headerTotalChunks, ageOf(frame), text(frame.isKeyFrame));
  }
  core::ReceivedVideoFrame received;
  received.data = core::makeSharedBytes(std::move(assembled));
  received.isKeyframe = frame.isKeyFrame;
  received.timestampUs = frame.timestamp;
  received.frameId = frame.frameId;
  videoFrameReceived_.send(std::move(received));
}

void P2PStreamReceiver::removePartialFrame(std::map<std::uint32_t, PartialFrame>::iterator frame) {
  // The byte total, the age list and the map change together; other code relies on each id being
  // in both containers. The map entry goes last because it holds the values the first two steps
  // read. The iterator is invalid afterwards.
  partialFrameBytes_ -= frame->second.heldBytes;
  creationOrder_.erase(frame->second.age);
  partialFrames_.erase(frame);
}

void P2PStreamReceiver::evictOldest(std::map<std::uint32_t, PartialFrame>::iterator frame, double age) {
  logger_->warn("Dropping oldest partial frame {} to make room (age: {:.1f}s, buffer: {}/{})", frame->first, age,
                partialFrames_.size(), maxPartialFrames);
  ++framesDropped_;
  removePartialFrame(frame);
}

void P2PStreamReceiver::cleanupPartialFrames(bool /*aggressive*/) {
  const auto now = main_.clocks().monotonicNow();
  const double timeout = partialFrameTimeout;
  // Oldest first, so the timed-out frames are a prefix of the order.
  while (!creationOrder_.empty()) {
    // The lookup is not checked, because every id in creationOrder_ has an entry in the map.
    const auto frame = partialFrames_.find(creationOrder_.front());
    const double age = std::chrono::duration<double>(now - frame->second.createdAt).count();
    if (!(age > timeout)) break;
    const auto& partial = frame->second;
    logger_->warn("⏱️ Dropping timed-out frame {}: received {}/{} chunks after {:.1f}s (missing: {})", partial.frameId,
                  partial.chunks.size(), partial.totalChunks, age, missingChunks(partial.chunks, partial.totalChunks));
    ++framesDropped_;
    removePartialFrame(frame);
  }
  while (partialFrames_.size() > maxPartialFrames) {
    const auto oldest = partialFrames_.find(creationOrder_.front());
    const double age = std::chrono::duration<double>(now - oldest->second.createdAt).count();
    // The cap gives way to young frames: with 201 held and the oldest 0.4 s old, nothing is
    // evicted and the count stays above 200 for now.
    if (!(age > kOverflowMinimumAgeSeconds)) break;
    evictOldest(oldest, age);
  }
}

void P2PStreamReceiver::enforcePartialFrameByteLimit() {
  // No age test here, unlike the frame cap, so the byte limit holds even against a burst of new
  // frames. A total exactly at the limit is allowed.
  while (partialFrameBytes_ > kPartialFrameByteLimit && !creationOrder_.empty()) {
    const auto oldest = partialFrames_.find(creationOrder_.front());
    evictOldest(oldest, ageOf(oldest->second));
  }
}

void P2PStreamReceiver::handleAudioFrame(std::span<const std::uint8_t> packet) {
  if (packet.size() <= 12) {
    logger_->warn("Audio packet too small: {} bytes", packet.size());
    return;
  }
  // The form is guessed from the length field where the sequenced form has
  // it; the packet carries no marker.
  bool sequenced = false;
  if (packet.size() >= 16) {
    const std::uint32_t length = be32(packet, 12);
    // With a sequence number the length sits at 12 and the payload at 16: a 316-byte packet with
    // 300 there fits, as 300 + 16 = 316. Otherwise the timestamp starts at 0, the length at 8 and
    // the payload at 12.
    sequenced = length >= 1 && length <= kSequencedLengthLimit && packet.size() >= std::size_t{length} + 16;
  }
  const std::size_t offset = sequenced ? 4 : 0;
  if (packet.size() < offset + 12) {
    logger_->warn("Audio packet too small for header at offset {}: {} bytes", offset, packet.size());
    return;
  }
  const std::uint64_t timestamp = be64(packet, offset);
  const std::uint32_t length = be32(packet, offset + 8);
  if (length == 0 || length > kMaxAudioPayloadBytes) {
    logger_->warn("Audio packet declared unreasonable size: {}", length);
    return;
  }
  // The length is at most 1,000,000 here, so the sum cannot overflow. Bytes beyond the declared
  // payload are tolerated and left out.
  if (packet.size() < offset + 12 + length) {
    logger_->warn("Audio packet size mismatch: expected {}, got {}", offset + 12 + length, packet.size());
    return;
  }
  const auto payload = packet.subspan(offset + 12, length);
  ++audioPacketsReceived_;
  audioFrameReceived_.send(AudioFrame{std::vector<std::uint8_t>(payload.begin(), payload.end()), timestamp, std::nullopt});
}

}  // namespace qel::transport
