// Small helpers of the hybrid transport's failure paths: throwing its own
// error and the text of whatever an operation threw, for a warning line.
//
// Thread note: pure functions.
#pragma once

#include <exception>
#include <string>
#include <system_error>

#include <asio/error.hpp>

#include "transport/hybrid/transport_tier_orchestrator.hpp"

namespace qel::transport {

[[noreturn]] inline void throwHybridError(HybridTransportError error) { throw HybridTransportFailure(error); }

// What a coroutine throws when it finds its task cancelled.
[[noreturn]] inline void throwCancellation() { throw std::system_error(asio::error::operation_aborted); }

// The exception's own text (error texts here never carry a payload).
inline std::string describeError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace qel::transport
