/*
 * Turns an error value into text; unsupported and unknown carry their own detail, the message or
 * the status number.
 */
#include "transport/native/native_transport_core_error.hpp"

namespace qel::transport {

std::string NativeTransportCoreError::description() const {
  switch (kind) {
    case Kind::unsupported: return message;
    case Kind::unknown: return "native transport returned status " + std::to_string(status);
    case Kind::nullCore: return "native transport core is null";
    case Kind::invalidArgument: return "native transport received an invalid argument";
    case Kind::busy: return "native transport is already connecting or connected";
    case Kind::sendFailed: return "native transport send failed";
    case Kind::createFailed: return "native transport core create failed";
  }
  // Reached only when kind holds a value outside the enumerators; the text is then empty.
  return {};
}

}  // namespace qel::transport
