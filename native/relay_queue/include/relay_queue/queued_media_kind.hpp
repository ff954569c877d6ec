// What a queued relay record is, as far as the media-aware queue's eviction
// and admission rules care.
#pragma once

#include <cstdint>
#include <span>

#include "transport/wire/native_transport_codes.hpp"

namespace qel::native {

// Numeric values matter: limits and evictions are expressed over them.
enum class QueuedMediaKind : std::uint8_t {
  videoUndecoded = 0,  // video whose chunk header could not be read
  videoChunk = 1,      // video chunk with identity and keyframe flag
  audio = 2,
  timedAudio = 3,
  streamMetadata = 4,
  colorMetadata = 5,
  timecode = 6,
  control = 7,
  fecParity = 8,
  other = 9,
};

// The caller's hint, used only when the record does not identify itself: the
// event kind of the media it carries, video to control (1 to 6). Any other
// value classifies as other.
using QueueClass = transport::NativeTransportEventType;

// A record's kind plus, for video, the chunk identity the queue tracks.
struct ClassifiedFrame {
  QueuedMediaKind kind = QueuedMediaKind::other;
  std::uint32_t frame_id = 0;
  std::uint8_t stream_id = 0;
  std::uint16_t chunk_index = 0;
  std::uint16_t total_chunks = 1;
  bool keyframe = false;

  bool isVideo() const { return kind == QueuedMediaKind::videoUndecoded || kind == QueuedMediaKind::videoChunk; }
  bool isKeyframeVideo() const { return isVideo() && keyframe; }
  bool isNonKeyframeVideo() const { return isVideo() && !keyframe; }

  friend bool operator==(const ClassifiedFrame&, const ClassifiedFrame&) = default;
};

// Classifies by the record type byte (decoding the chunk header of video),
// falling back to `queueClass` for records that do not say what they are.
ClassifiedFrame classify_frame(std::span<const std::uint8_t> frame, std::uint8_t queueClass);

}  // namespace qel::native
