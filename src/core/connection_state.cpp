/*
 * Turns a connection state into its log text, which the stream operator reuses so both always
 * agree.
 */
#include "core/connection_state.hpp"

#include <ostream>

#include <fmt/format.h>

namespace qel::core {

std::string ConnectionState::description() const {
  switch (kind_) {
    case Kind::reconnecting: return fmt::format("reconnecting({})", attempt_);
    case Kind::failed: return fmt::format("failed({})", reason_);
    case Kind::disconnected: return "disconnected";
    case Kind::connecting: return "connecting";
    case Kind::connected: return "connected";
  }
  // Reached only when kind_ holds none of the enumerators, since every case above returns.
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, const ConnectionState& state) { return out << state.description(); }

}  // namespace qel::core
