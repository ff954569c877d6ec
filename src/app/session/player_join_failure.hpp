// Why a join failed, as the failure handler reads it: the text shown to the
// user, the service's refusal when there was one, and the error's domain
// and code for the diagnostic detail.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "services/service_error.hpp"

namespace qel::app {

struct PlayerJoinFailure {
  std::string description;
  std::optional<services::ConnectionError> connectionError;
  std::string domain;
  std::int64_t code = 0;

  static PlayerJoinFailure from(const services::ConnectionError& error);
  static PlayerJoinFailure from(const services::ServiceError& error);
  // A room's, the system's or any other exception.
  static PlayerJoinFailure from(const std::exception& error);

  bool isPasswordRefusal() const;
  // A refusal of the role "player" that the service worded itself: only a
  // service error carrying the service's own message, never a watermark,
  // password, rate-limit, relay, time-out or local error.
  bool isRefusedRole() const;
  // "Quick Connect HTTP <status>" for a service error, else
  // "Room connection failed (<domain> <code>)".
  std::string detail() const;
};

}  // namespace qel::app
