// The service client's one error for refusals of the service: a case and,
// for four cases, what the service said. description() is the one English
// text the player shows; only serverError and relayUnavailable take anything
// from the service (its message, the region), never a waiting time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel::services {

struct ConnectionError {
  enum class Kind : std::uint8_t {
    serverError,
    rateLimited,
    waitingForStreamer,
    relayUnavailable,
    tenantSuspended,
    invalidResponse,
    invalidKey,
    passwordRequired,
    invalidPassword,
    timeout,
  };

  Kind kind = Kind::invalidResponse;
  std::int64_t status = 0;             // serverError: the HTTP status, -1 for a reply that was no HTTP reply
  std::optional<std::string> message;  // serverError, relayUnavailable
  std::optional<std::string> region;   // relayUnavailable
  double retryAfter = 0;               // rateLimited, waitingForStreamer: seconds

  static ConnectionError serverError(std::int64_t status, std::optional<std::string> message) {
    return {Kind::serverError, status, std::move(message), {}, 0};
  }
  static ConnectionError rateLimited(double retryAfter) { return {Kind::rateLimited, 0, {}, {}, retryAfter}; }
  static ConnectionError waitingForStreamer(double retryAfter) {
    return {Kind::waitingForStreamer, 0, {}, {}, retryAfter};
  }
  static ConnectionError relayUnavailable(std::optional<std::string> region, std::optional<std::string> message) {
    return {Kind::relayUnavailable, 0, std::move(message), std::move(region), 0};
  }
  static ConnectionError of(Kind kind) { return {kind, 0, {}, {}, 0}; }
  static ConnectionError invalidResponse() { return of(Kind::invalidResponse); }

  std::string description() const;
};

}  // namespace qel::services
