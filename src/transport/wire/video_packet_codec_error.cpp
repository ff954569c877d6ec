/*
 * Renders a codec error as text, choosing the sentence by kind and filling in the one or two
 * numbers the factory functions stored.
 */
#include "transport/wire/video_packet_codec_error.hpp"

#include <fmt/format.h>

namespace qel::transport {

std::string VideoPacketCodecError::description() const {
  switch (kind) {
    case Kind::invalidMaxPayloadBytes: return fmt::format("invalid max payload bytes: {}", first);
    case Kind::tooManyChunks: return fmt::format("too many chunks for UInt16 wire header: {}", first);
    case Kind::packetTooSmall: return fmt::format("video packet too small: {} bytes", first);
    // The mask keeps the value to two hex digits even if `first` was set by hand; the factory
    // stores a single byte, so 2 prints as 0x02.
    case Kind::missingTypeByte: return fmt::format("expected video type byte 0x01, got 0x{:02x}", first & 0xFF);
    case Kind::invalidTotalChunks: return fmt::format("invalid total chunk count: {}", first);
    case Kind::invalidChunkIndex: return fmt::format("invalid chunk index {} for {} chunks", first, second);
    case Kind::inconsistentFrameHeader: return fmt::format("inconsistent packet header for frame {}", first);
    case Kind::totalSizeMismatch:
      return fmt::format("reassembled frame size mismatch: expected {}, got {}", first, second);
    case Kind::emptyPayload: return "video payload is empty";
    case Kind::frameTooLarge: return fmt::format("frame too large for UInt32 wire header: {} bytes", first);
  }
  // Reached only when kind holds a value outside the enum. Leaving out a default case lets
  // compilers warn when a new kind has no text.
  return "video payload is empty";
}

}  // namespace qel::transport
