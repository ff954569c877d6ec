/*
 * Turns a reassembly error into its text by choosing a format for the kind and filling in the
 * numbers a, b and c, whose meaning depends on that kind.
 */
#include "transport/receivers/relay/quic_relay_video_reassembly_error.hpp"

#include <fmt/format.h>

namespace qel::transport {

std::string QUICRelayVideoReassemblyError::description() const {
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // without a text.
  switch (kind) {
    case Kind::packetTooSmall: return fmt::format("video packet is too small: {} bytes", a);
    // The mask limits the 64-bit value to one byte, so 2 prints as 0x02.
    case Kind::invalidFrameType: return fmt::format("invalid video frame type: 0x{:02x}", a & 0xFF);
    case Kind::invalidTotalChunks: return fmt::format("invalid video chunk count: {}", a);
    case Kind::tooManyChunks: return fmt::format("video chunk count {} exceeds limit {}", a, b);
    case Kind::invalidChunkIndex: return fmt::format("invalid video chunk index {} for {} chunks", a, b);
    case Kind::invalidTotalSize: return fmt::format("invalid video frame size: {} bytes", a);
    case Kind::frameTooLarge: return fmt::format("video frame size {} exceeds limit {}", a, b);
    case Kind::payloadTooLarge: return fmt::format("video chunk payload {} exceeds limit {}", a, b);
    case Kind::impossibleChunkLayout:
      return fmt::format("video chunk layout cannot produce {} bytes from {} chunks (current payload {} bytes)", a, b,
                         c);
    case Kind::inconsistentFrameHeader: return fmt::format("video frame {} has conflicting chunk headers", a);
    case Kind::conflictingChunkPayload: return fmt::format("video frame {} chunk {} has conflicting payloads", a, b);
    case Kind::partialFrameBytesExceeded: return fmt::format("video frame {} exceeds its partial-frame byte limit", a);
    // The actual size c is printed before the expected size b, unlike the order in which they are
    // stored.
    case Kind::assembledSizeMismatch: return fmt::format("video frame {} assembled to {} bytes; expected {}", a, c, b);
    case Kind::emptyPayload: return "video chunk payload is empty";
    case Kind::aggregatePartialBytesExceeded: return "video partial-frame aggregate byte limit exceeded";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "video chunk payload is empty";
}

}  // namespace qel::transport
