/*
 * Sorts a record into a media kind from its leading bytes, and falls back on the queue class given
 * with it when those bytes do not settle the matter. classify_frame switches on byte 0 and passes
 * video and sideband records to helpers that read further. Only a video packet that parses fills
 * in frame, stream, chunk and keyframe details; every other result sets the kind alone. No state
 * is kept between calls.
 */
#include "relay_queue/queued_media_kind.hpp"

#include "framing/video_packet.hpp"

namespace qel::native {

namespace {

ClassifiedFrame fromKind(QueuedMediaKind kind) { return ClassifiedFrame{.kind = kind}; }

ClassifiedFrame fromQueueClass(std::uint8_t queueClass) {
  switch (QueueClass{queueClass}) {
    case QueueClass::video: return fromKind(QueuedMediaKind::videoUndecoded);
    case QueueClass::audio: return fromKind(QueuedMediaKind::audio);
    case QueueClass::metadata: return fromKind(QueuedMediaKind::streamMetadata);
    case QueueClass::color: return fromKind(QueuedMediaKind::colorMetadata);
    case QueueClass::timecode: return fromKind(QueuedMediaKind::timecode);
    case QueueClass::control: return fromKind(QueuedMediaKind::control);
    default: return fromKind(QueuedMediaKind::other);
  }
}

ClassifiedFrame classifyVideo(std::span<const std::uint8_t> frame) {
  const auto packet = framing::parse_video_packet(frame, true);
  // Unparsable bytes after the 0x01 mark still count as video, whatever queueClass says, but carry
  // no frame or chunk identity.
  if (!packet) return fromKind(QueuedMediaKind::videoUndecoded);
  const auto& header = packet->header;
  return ClassifiedFrame{QueuedMediaKind::videoChunk, header.frame_id,     header.stream_id,
                         header.chunk_index,          header.total_chunks, header.keyframe};
}

ClassifiedFrame classifySideband(std::span<const std::uint8_t> frame) {
  // Byte 1 selects the kind, so a one-byte record must leave before it is read. Bytes 04 03 give
  // timecode, 04 09 give other.
  if (frame.size() < 2) return fromKind(QueuedMediaKind::other);
  switch (frame[1]) {
    case 1: return fromKind(QueuedMediaKind::streamMetadata);
    case 2: return fromKind(QueuedMediaKind::colorMetadata);
    case 3: return fromKind(QueuedMediaKind::timecode);
    default: return fromKind(QueuedMediaKind::other);
  }
}

// The timed audio packet marks itself with version 1 in byte 1 and 0xFF in
// byte 3; a 0x08 record without them says nothing about itself.
bool isTimedAudio(std::span<const std::uint8_t> frame) {
  return frame.size() >= 4 && frame[1] == 0x01 && frame[3] == 0xFF;
}

}  // namespace

ClassifiedFrame classify_frame(std::span<const std::uint8_t> frame, std::uint8_t queueClass) {
  if (frame.empty()) return fromQueueClass(queueClass);
  switch (frame[0]) {
    case 0x01: return classifyVideo(frame);
    case 0x02: return fromKind(QueuedMediaKind::audio);
    case 0x03: return fromKind(QueuedMediaKind::fecParity);
    case 0x04: return classifySideband(frame);
    case 0x06:
    case 0x07: return fromKind(QueuedMediaKind::control);
    case 0x08:
      // Bytes 08 01 00 FF are timed audio; 08 01 00 00 take their kind from queueClass.
      if (isTimedAudio(frame)) return fromKind(QueuedMediaKind::timedAudio);
      return fromQueueClass(queueClass);
    default: return fromQueueClass(queueClass);
  }
}

}  // namespace qel::native
