// The identity of the one reconnect that is scheduled, so that a superseded
// delayed reconnect does nothing when it fires: arming stores a new UUID,
// which the delayed work captures; when it runs it proceeds only if
// consume() accepts that UUID.
//
// Thread note: a plain value; its owner guards it.
#pragma once

#include <optional>

#include "platform/data/uuid.hpp"

namespace qel::transport {

struct QUICRelayRetrySchedule {
  std::optional<platform::Uuid> pending;

  // A new identity, which replaces any armed one.
  platform::Uuid arm() {
    pending = platform::Uuid::generate();
    return *pending;
  }
  void clear() { pending.reset(); }

  // True (and disarmed) only for the armed identity; anything else leaves
  // the armed one in place.
  bool consume(const platform::Uuid& id) {
    if (pending != id) return false;
    pending.reset();
    return true;
  }
};

}  // namespace qel::transport
