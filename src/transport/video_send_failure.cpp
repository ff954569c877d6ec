/*
 * Reads the identifying fields of a video chunk straight from its record.
 */
#include "transport/video_send_failure.hpp"

namespace qel::transport {

std::optional<VideoSendFailure> videoSendFailureFromPacket(std::span<const std::uint8_t> record) {
  // The size test comes first, so an empty record is never indexed.
  if (record.size() < 25 || record[0] != 0x01) return std::nullopt;
  // Bytes are widened before shifting so the top one cannot overflow a signed int; 00 00 01 02
  // gives 258.
  const std::uint32_t frameId = (std::uint32_t{record[1]} << 24) | (std::uint32_t{record[2]} << 16) |
                                (std::uint32_t{record[3]} << 8) | std::uint32_t{record[4]};
  return VideoSendFailure{frameId, record[10], (record[9] & 0x01) != 0};
}

}  // namespace qel::transport
