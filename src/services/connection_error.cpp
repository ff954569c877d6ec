#include "services/connection_error.hpp"

#include <fmt/format.h>

namespace qel::services {

namespace {
bool hasText(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }
}  // namespace

std::string ConnectionError::description() const {
  switch (kind) {
    case Kind::serverError:
      return hasText(message) ? *message : fmt::format("Server error: {}", status);
    case Kind::rateLimited:
      return "Too many connection attempts. Try again later.";
    case Kind::waitingForStreamer:
      return "Waiting for the stream to start";
    case Kind::relayUnavailable: {
      std::string text = hasText(message) ? *message : "Stream temporarily unavailable for this region";
      if (hasText(region)) text += fmt::format(" (region: {})", *region);
      return text;
    }
    case Kind::tenantSuspended:
      return "This workspace is suspended.";
    case Kind::invalidResponse:
      return "Invalid response";
    case Kind::invalidKey:
      return "Invalid streamer key";
    case Kind::passwordRequired:
      return "Room password required.";
    case Kind::invalidPassword:
      return "Wrong password. Try again.";
    case Kind::timeout:
      return "Connection timeout";
  }
  return "Invalid response";
}

}  // namespace qel::services
