/*
 * Sorts relay records by their first byte, looking further only for types 0x04 and 0x08, and
 * passes those that have an event kind on unchanged.
 */
#include "relay_receiver/emit_frame.hpp"

namespace qel::native::transport_core {

std::optional<EventKind> receiver_event_kind(std::span<const std::uint8_t> record) {
  if (record.empty()) return std::nullopt;
  switch (record[0]) {
    case 0x01: return EventKind::video;
    case 0x02:
    case 0x03: return EventKind::audio;
    case 0x04:
      // A lone type byte still counts as metadata; the length is checked before the second byte is
      // read. So 0x04 0x02 goes out as color, 0x04 0x09 as metadata.
      if (record.size() < 2) return EventKind::metadata;
      if (record[1] == 0x02) return EventKind::color;
      if (record[1] == 0x03) return EventKind::timecode;
      return EventKind::metadata;
    case 0x06:
    case 0x07: return EventKind::control;
    case 0x08:
      // Only the timed audio packet: version 1, marker byte 0xFF.
      if (record.size() >= 4 && record[1] == 0x01 && record[3] == 0xFF) return EventKind::audio;
      return std::nullopt;
    default: return std::nullopt;
  }
}

void emit_frame(const EventDeliverer& deliver, std::span<const std::uint8_t> record) {
  if (const auto kind = receiver_event_kind(record)) deliver(*kind, record);
}

}  // namespace qel::native::transport_core
