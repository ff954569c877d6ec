// Everything a service operation can end with besides its value, with the
// kinds kept apart: callers retry some ConnectionError cases, treat a
// watermark error as final, and must tell a cancellation from a refusal.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "core/viewer_watermark_policy.hpp"
#include "platform/data/json.hpp"
#include "services/connection_error.hpp"
#include "services/http_transport.hpp"

namespace qel::services {

// A reply body that the JSON reader or a decoder refused.
struct JsonReadError {
  platform::JsonError error;
};

// A request body that could not be written (text that is not UTF-8, a number
// that JSON cannot hold).
struct JsonWriteError {
  std::string reason;
};

// The operation was cancelled, or a newer request or a disconnect took over.
struct CancellationError {};

using ServiceError = std::variant<ConnectionError, core::ViewerWatermarkPolicyError, HttpTransportError,
                                  JsonReadError, JsonWriteError, CancellationError>;

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

// The text shown or logged for an error; never holds a secret, a body or a
// header (service messages aside, which ConnectionError shows by design).
std::string describe(const ServiceError& error);

template <class E>
const E* errorAs(const ServiceError& error) {
  return std::get_if<E>(&error);
}

inline bool isCancellation(const ServiceError& error) { return std::holds_alternative<CancellationError>(error); }

}  // namespace qel::services
