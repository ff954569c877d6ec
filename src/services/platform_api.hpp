// The account sign-in client: sends an e-mail address and a password to the
// service's authentication endpoint and keeps the access token it returns.
// Separate from ConnectionService: its own base URL, its own HTTP transport,
// its own error type. No room request carries its token.
//
// Logs go to "PlatformAPI"; the password and the token never reach a log or
// an error text.
//
// Threads: confined to the run loop given at creation (call it from
// coroutines there). While a sign-in waits for its reply, setAuthToken() or
// another sign-in may run; each sign-in stores its token when its own reply
// arrives.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "platform/data/json.hpp"
#include "platform/data/url.hpp"
#include "platform/runtime/log.hpp"
#include "services/http_transport.hpp"
#include "services/service_error.hpp"

namespace qel::services {

struct PlatformAPIError {
  enum class Kind : std::uint8_t {
    authenticationFailed,
    requestFailed,
    serverError,
    invalidURL,
    invalidResponse,
    notAuthenticated,
  };
  Kind kind = Kind::invalidResponse;
  std::int64_t status = 0;  // authenticationFailed, requestFailed
  std::string message;      // serverError

  static PlatformAPIError authenticationFailed(std::int64_t status) { return {Kind::authenticationFailed, status, {}}; }
  static PlatformAPIError requestFailed(std::int64_t status) { return {Kind::requestFailed, status, {}}; }
  static PlatformAPIError serverError(std::string message) { return {Kind::serverError, 0, std::move(message)}; }
  static PlatformAPIError of(Kind kind) { return {kind, 0, {}}; }

  std::string errorDescription() const;
  friend bool operator==(const PlatformAPIError&, const PlatformAPIError&) = default;
};

using PlatformAPIFailure =
    std::variant<PlatformAPIError, HttpTransportError, JsonReadError, JsonWriteError, CancellationError>;

struct LoginResponse {
  std::string token;
  static platform::JsonResult<LoginResponse> fromJson(const platform::Json& value);
};

struct CreateRoomResponse {
  std::string id;
  std::string name;
  std::string livekitRoomName;
  std::string type;

  static platform::JsonResult<CreateRoomResponse> fromJson(const platform::Json& value);
  platform::Json toJson() const;
  friend bool operator==(const CreateRoomResponse&, const CreateRoomResponse&) = default;
};

enum class P2PRole : std::uint8_t { streamer, player };
std::string_view toWire(P2PRole role);
// Exact texts only: "Player" is no role.
std::optional<P2PRole> p2pRoleFromWire(std::string_view text);

class PlatformAPI : public std::enable_shared_from_this<PlatformAPI> {
 public:
  // Without a transport, the client makes one of its own (libcurl).
  static std::shared_ptr<PlatformAPI> create(platform::Url baseURL, std::shared_ptr<HttpTransport> http = nullptr);
  // invalidURL when the text is no absolute URL with a host.
  static std::expected<std::shared_ptr<PlatformAPI>, PlatformAPIError> create(
      std::string_view baseURL, std::shared_ptr<HttpTransport> http = nullptr);

  asio::awaitable<std::expected<void, PlatformAPIFailure>> login(std::string email, std::string password);
  void setAuthToken(std::string token) { authToken_ = std::move(token); }
  const std::optional<std::string>& authToken() const { return authToken_; }

  // The sign-in URL: the base path, one slash, "api/v1/auth/login".
  std::string loginURL() const;

 private:
  PlatformAPI(platform::Url baseURL, std::shared_ptr<HttpTransport> http);

  platform::Url baseURL_;
  std::shared_ptr<HttpTransport> http_;
  std::shared_ptr<spdlog::logger> logger_;
  std::optional<std::string> authToken_;
};

}  // namespace qel::services
