/*
 * Checks one reverse record's length and leading type byte, then passes the same bytes to the
 * deliverer before returning.
 */
#include "relay/publisher_reverse.hpp"

namespace qel::native::transport_core {

std::expected<void, NativeError> report_publisher_reverse(const EventDeliverer& deliver,
                                                          std::span<const std::uint8_t> frame) {
  // Must precede the read of frame[0], which needs a non-empty span; 65,536 bytes still pass,
  // 65,537 do not.
  if (frame.size() < 2 || frame.size() > kMaxPublisherReverseFrame) {
    return std::unexpected(NativeError::make("invalid publisher reverse frame length"));
  }
  const auto type = frame[0];
  if (type != 0x05 && type != 0x06 && type != 0x07) {
    return std::unexpected(NativeError::make("invalid publisher reverse frame type"));
  }
  deliver(EventKind::control, frame);
  return {};
}

}  // namespace qel::native::transport_core
