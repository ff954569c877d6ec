// Why a relay video chunk was refused, by the chunk parser or by the
// reassembly buffer. The relay receiver puts description() into its debug
// lines and its keyframe-wait reasons, so the texts are fixed.
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <string>

namespace qel::transport {

struct QUICRelayVideoReassemblyError {
  // Cases in declaration order; the values each carries are named beside it.
  enum class Kind : std::uint8_t {
    packetTooSmall,                 // a: record length
    invalidFrameType,               // a: the type byte
    invalidTotalChunks,             // a: the chunk count
    tooManyChunks,                  // a: the chunk count, b: maximum
    invalidChunkIndex,              // a: index, b: totalChunks
    invalidTotalSize,               // a: the frame size
    frameTooLarge,                  // a: the frame size, b: maximum
    payloadTooLarge,                // a: payload bytes, b: maximum
    impossibleChunkLayout,          // a: totalSize, b: totalChunks, c: payloadBytes
    inconsistentFrameHeader,        // a: frameId
    conflictingChunkPayload,        // a: frameId, b: chunkIndex
    partialFrameBytesExceeded,      // a: frameId
    assembledSizeMismatch,          // a: frameId, b: expected, c: actual
    emptyPayload,                   //
    aggregatePartialBytesExceeded,  //
  };

  Kind kind = Kind::emptyPayload;
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;

  static QUICRelayVideoReassemblyError packetTooSmall(std::int64_t length) { return {Kind::packetTooSmall, length}; }
  static QUICRelayVideoReassemblyError invalidFrameType(std::uint8_t type) { return {Kind::invalidFrameType, type}; }
  static QUICRelayVideoReassemblyError invalidTotalChunks(std::int64_t value) {
    return {Kind::invalidTotalChunks, value};
  }
  static QUICRelayVideoReassemblyError tooManyChunks(std::int64_t value, std::int64_t maximum) {
    return {Kind::tooManyChunks, value, maximum};
  }
  static QUICRelayVideoReassemblyError invalidChunkIndex(std::int64_t index, std::int64_t totalChunks) {
    return {Kind::invalidChunkIndex, index, totalChunks};
  }
  static QUICRelayVideoReassemblyError invalidTotalSize(std::int64_t value) { return {Kind::invalidTotalSize, value}; }
  static QUICRelayVideoReassemblyError frameTooLarge(std::int64_t value, std::int64_t maximum) {
    return {Kind::frameTooLarge, value, maximum};
  }
  static QUICRelayVideoReassemblyError payloadTooLarge(std::int64_t value, std::int64_t maximum) {
    return {Kind::payloadTooLarge, value, maximum};
  }
  static QUICRelayVideoReassemblyError impossibleChunkLayout(std::int64_t totalSize, std::int64_t totalChunks,
                                                             std::int64_t payloadBytes) {
    return {Kind::impossibleChunkLayout, totalSize, totalChunks, payloadBytes};
  }
  static QUICRelayVideoReassemblyError inconsistentFrameHeader(std::uint32_t frameId) {
    return {Kind::inconsistentFrameHeader, frameId};
  }
  static QUICRelayVideoReassemblyError conflictingChunkPayload(std::uint32_t frameId, std::int64_t chunkIndex) {
    return {Kind::conflictingChunkPayload, frameId, chunkIndex};
  }
  static QUICRelayVideoReassemblyError partialFrameBytesExceeded(std::uint32_t frameId) {
    return {Kind::partialFrameBytesExceeded, frameId};
  }
  static QUICRelayVideoReassemblyError assembledSizeMismatch(std::uint32_t frameId, std::int64_t expected,
                                                             std::int64_t actual) {
    return {Kind::assembledSizeMismatch, frameId, expected, actual};
  }
  static QUICRelayVideoReassemblyError emptyPayload() { return {Kind::emptyPayload}; }
  static QUICRelayVideoReassemblyError aggregatePartialBytesExceeded() { return {Kind::aggregatePartialBytesExceeded}; }

  // "video packet is too small: 24 bytes", "invalid video frame type: 0x02",
  // "video chunk count 5000 exceeds limit 4096", "video frame 7 assembled to 9
  // bytes; expected 10", ... (every case in the .cpp).
  std::string description() const;

  friend bool operator==(const QUICRelayVideoReassemblyError&, const QUICRelayVideoReassemblyError&) = default;
};

}  // namespace qel::transport
