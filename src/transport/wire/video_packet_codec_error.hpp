// Why a video chunk could not be written, read or reassembled. Receivers put
// description() into their log lines (the hybrid receiver after "Hybrid
// receiver dropped invalid video packet: "), so the texts are fixed.
#pragma once

#include <cstdint>
#include <string>

namespace qel::transport {

struct VideoPacketCodecError {
  enum class Kind : std::uint8_t {
    invalidMaxPayloadBytes,   // first: the maximum asked for
    tooManyChunks,            // first: the chunk count the frame would need
    packetTooSmall,           // first: the packet's byte count
    missingTypeByte,          // first: the byte found instead of 0x01
    invalidTotalChunks,       // first: the wire value
    invalidChunkIndex,        // first: chunk index, second: total chunks
    inconsistentFrameHeader,  // first: the frameId
    totalSizeMismatch,        // first: expected (totalSize), second: actual
    emptyPayload,
    frameTooLarge,  // first: the frame's byte count (>= 2^32)
  };

  Kind kind = Kind::emptyPayload;
  std::int64_t first = 0;
  std::int64_t second = 0;

  static VideoPacketCodecError invalidMaxPayloadBytes(std::int64_t maximum) {
    return {Kind::invalidMaxPayloadBytes, maximum, 0};
  }
  static VideoPacketCodecError tooManyChunks(std::int64_t chunkCount) { return {Kind::tooManyChunks, chunkCount, 0}; }
  static VideoPacketCodecError packetTooSmall(std::int64_t byteCount) { return {Kind::packetTooSmall, byteCount, 0}; }
  static VideoPacketCodecError missingTypeByte(std::uint8_t found) { return {Kind::missingTypeByte, found, 0}; }
  static VideoPacketCodecError invalidTotalChunks(std::int64_t totalChunks) {
    return {Kind::invalidTotalChunks, totalChunks, 0};
  }
  static VideoPacketCodecError invalidChunkIndex(std::int64_t chunkIndex, std::int64_t totalChunks) {
    return {Kind::invalidChunkIndex, chunkIndex, totalChunks};
  }
  static VideoPacketCodecError inconsistentFrameHeader(std::uint32_t frameId) {
    return {Kind::inconsistentFrameHeader, frameId, 0};
  }
  static VideoPacketCodecError totalSizeMismatch(std::int64_t expected, std::int64_t actual) {
    return {Kind::totalSizeMismatch, expected, actual};
  }
  static VideoPacketCodecError emptyPayload() { return {Kind::emptyPayload, 0, 0}; }
  static VideoPacketCodecError frameTooLarge(std::int64_t byteCount) { return {Kind::frameTooLarge, byteCount, 0}; }

  // "invalid max payload bytes: 0", "too many chunks for UInt16 wire header:
  // 65536", "video packet too small: 3 bytes", "expected video type byte 0x01,
  // got 0x02", "invalid total chunk count: 0", "invalid chunk index 3 for 3
  // chunks", "inconsistent packet header for frame 7", "reassembled frame size
  // mismatch: expected 10, got 9", "video payload is empty", "frame too large
  // for UInt32 wire header: 4294967296 bytes".
  std::string description() const;

  friend bool operator==(const VideoPacketCodecError&, const VideoPacketCodecError&) = default;
};

}  // namespace qel::transport
