// Reverse records at the publisher: what viewers send back through the relay
// (input, control, NAK), handed to the host unchanged as control events.
//
// Thread note: pure checks plus one call of the deliverer, on the caller's
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "common/native_error.hpp"
#include "core_state/session_closures.hpp"

namespace qel::native::transport_core {

// The longest reverse record the relay may pass back.
inline constexpr std::size_t kMaxPublisherReverseFrame = 65536;

// Checks one reverse record (2 to 65,536 bytes, type 0x05, 0x06 or 0x07) and
// delivers it as event kind 6. Errors: "invalid publisher reverse frame
// length", "invalid publisher reverse frame type"; nothing is delivered then.
std::expected<void, NativeError> report_publisher_reverse(const EventDeliverer& deliver,
                                                          std::span<const std::uint8_t> frame);

}  // namespace qel::native::transport_core
