// Which event kind a record received from the relay goes out under, and the
// delivery itself. Malformed or unknown records are never an error: they
// are simply not delivered.
//
// Thread note: pure, plus one call of the deliverer on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core_state/session_closures.hpp"

namespace qel::native::transport_core {

// The event kind of a record, or nothing when it is not delivered.
std::optional<EventKind> receiver_event_kind(std::span<const std::uint8_t> record);

// Delivers the whole record, type byte included, when it has an event kind.
void emit_frame(const EventDeliverer& deliver, std::span<const std::uint8_t> record);

}  // namespace qel::native::transport_core
