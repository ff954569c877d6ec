/*
 * Flattens the errors a join can end with into one record of text, domain and code, then answers
 * questions about that record. The service's ConnectionError is kept only when the error was one,
 * and both refusal checks need it, so a failure made here from any other error is never a refusal.
 * The detail line uses the HTTP status for a server error and the domain and code otherwise.
 */
#include "app/session/player_join_failure.hpp"

#include <system_error>
#include <type_traits>
#include <variant>

#include "core/whitespace_trim.hpp"
#include "platform/room/room_error.hpp"

namespace qel::app {

namespace {

// Changes ASCII letters only, whatever the locale, so "Viewer" matches a lower-case search word
// and UTF-8 bytes pass unchanged.
std::string lowerCased(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

PlayerJoinFailure PlayerJoinFailure::from(const services::ConnectionError& error) {
  return {error.description(), error, "qel.services.ConnectionError", static_cast<std::int64_t>(error.kind)};
}

// A ConnectionError goes to its own overload, which keeps the refusal readable; the other
// alternatives leave it empty. Of those, only a transport error carries a code, and the rest use
// 0.
PlayerJoinFailure PlayerJoinFailure::from(const services::ServiceError& error) {
  return std::visit(
      [&](const auto& value) -> PlayerJoinFailure {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, services::ConnectionError>) {
          return from(value);
        } else if constexpr (std::is_same_v<T, services::HttpTransportError>) {
          return {services::describe(error), std::nullopt, "libcurl", value.curlCode};
        } else if constexpr (std::is_same_v<T, core::ViewerWatermarkPolicyError>) {
          return {services::describe(error), std::nullopt, "qel.core.ViewerWatermarkPolicyError", 0};
        } else if constexpr (std::is_same_v<T, services::CancellationError>) {
          return {services::describe(error), std::nullopt, "qel.services.CancellationError", 0};
        } else {
          return {services::describe(error), std::nullopt, "qel.services.JsonError", 0};
        }
      },
      error);
}

PlayerJoinFailure PlayerJoinFailure::from(const std::exception& error) {
  // The specific types come before the fallback because they carry a code; a system error also
  // gives its category's name as the domain.
  if (const auto* room = dynamic_cast<const platform::room::RoomError*>(&error))
    return {room->what(), std::nullopt, "qel.platform.room.RoomError", static_cast<std::int64_t>(room->code())};
  if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    return {system->what(), std::nullopt, system->code().category().name(), system->code().value()};
  return {error.what(), std::nullopt, "std.exception", 0};
}

bool PlayerJoinFailure::isPasswordRefusal() const {
  using Kind = services::ConnectionError::Kind;
  return connectionError &&
         (connectionError->kind == Kind::passwordRequired || connectionError->kind == Kind::invalidPassword);
}

bool PlayerJoinFailure::isRefusedRole() const {
  if (!connectionError || connectionError->kind != services::ConnectionError::Kind::serverError) return false;
  // A missing or blank message means the service worded nothing, so the description is not
  // searched.
  if (!connectionError->message || core::trimmingWhitespaceAndNewlines(*connectionError->message).empty())
    return false;
  const auto text = lowerCased(description);
  return text.contains("editorial") || text.contains("use 'streamer' to publish or 'viewer'") ||
         text.contains("viewer");
}

std::string PlayerJoinFailure::detail() const {
  if (connectionError && connectionError->kind == services::ConnectionError::Kind::serverError)
    return "Quick Connect HTTP " + std::to_string(connectionError->status);
  return "Room connection failed (" + domain + " " + std::to_string(code) + ")";
}

}  // namespace qel::app
