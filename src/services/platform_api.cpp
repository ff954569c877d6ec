#include "services/platform_api.hpp"

#include <asio/error.hpp>
#include <fmt/format.h>

#include "platform/data/json_object_reader.hpp"
#include "services/curl_http_transport.hpp"

namespace qel::services {

std::string PlatformAPIError::errorDescription() const {
  switch (kind) {
    case Kind::authenticationFailed:
      return fmt::format("Authentication failed (HTTP {})", status);
    case Kind::requestFailed:
      return fmt::format("Request failed (HTTP {})", status);
    case Kind::serverError:
      return "Server error: " + message;
    case Kind::invalidURL:
      return "Invalid API URL";
    case Kind::invalidResponse:
      return "Invalid response from server";
    case Kind::notAuthenticated:
      return "Sign in to QEL to continue.";
  }
  return "Invalid response from server";
}

platform::JsonResult<LoginResponse> LoginResponse::fromJson(const platform::Json& value) {
  LoginResponse response;
  platform::JsonObjectReader reader(value, "");
  reader.required("token", platform::jsonString, response.token);
  return reader.finish(std::move(response));
}

platform::JsonResult<CreateRoomResponse> CreateRoomResponse::fromJson(const platform::Json& value) {
  CreateRoomResponse room;
  platform::JsonObjectReader reader(value, "");
  reader.required("id", platform::jsonString, room.id);
  reader.required("name", platform::jsonString, room.name);
  reader.required("livekit_room_name", platform::jsonString, room.livekitRoomName);
  reader.required("type", platform::jsonString, room.type);
  return reader.finish(std::move(room));
}

platform::Json CreateRoomResponse::toJson() const {
  return {{"id", id}, {"name", name}, {"livekit_room_name", livekitRoomName}, {"type", type}};
}

std::string_view toWire(P2PRole role) { return role == P2PRole::streamer ? "streamer" : "player"; }

std::optional<P2PRole> p2pRoleFromWire(std::string_view text) {
  if (text == "streamer") return P2PRole::streamer;
  if (text == "player") return P2PRole::player;
  return std::nullopt;
}

std::shared_ptr<PlatformAPI> PlatformAPI::create(platform::Url baseURL, std::shared_ptr<HttpTransport> http) {
  if (!http) http = std::make_shared<CurlHttpTransport>();
  return std::shared_ptr<PlatformAPI>(new PlatformAPI(std::move(baseURL), std::move(http)));
}

std::expected<std::shared_ptr<PlatformAPI>, PlatformAPIError> PlatformAPI::create(std::string_view baseURL,
                                                                                  std::shared_ptr<HttpTransport> http) {
  auto parsed = platform::Url::parse(baseURL);
  if (!parsed || !parsed->hasHost()) return std::unexpected(PlatformAPIError::of(PlatformAPIError::Kind::invalidURL));
  return create(std::move(*parsed), std::move(http));
}

PlatformAPI::PlatformAPI(platform::Url baseURL, std::shared_ptr<HttpTransport> http)
    : baseURL_(std::move(baseURL)), http_(std::move(http)), logger_(platform::logger("PlatformAPI")) {}

std::string PlatformAPI::loginURL() const {
  std::string url = baseURL_.scheme + "://";
  if (baseURL_.userinfo) url += *baseURL_.userinfo + "@";
  const std::string& host = *baseURL_.host;
  url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (baseURL_.port) url += fmt::format(":{}", *baseURL_.port);
  url += baseURL_.path;
  if (!url.ends_with('/')) url += '/';
  url += "api/v1/auth/login";
  if (baseURL_.query) url += "?" + *baseURL_.query;
  return url;
}

asio::awaitable<std::expected<void, PlatformAPIFailure>> PlatformAPI::login(std::string email, std::string password) {
  const auto self = shared_from_this();
  auto body = platform::dumpJson(platform::Json{{"email", email}, {"password", password}});
  if (!body) co_return std::unexpected(JsonWriteError{"a text member is not valid UTF-8"});
  HttpRequest request{"POST", loginURL(), {{"Content-Type", "application/json"}}, std::move(*body),
                      std::chrono::seconds(60)};
  std::optional<HttpOutcome> outcome;
  try {
    auto operation = http_->send(std::move(request));
    outcome = co_await std::move(operation);
  } catch (const std::system_error& error) {
    if (error.code() != asio::error::operation_aborted) throw;
  }
  if (!outcome) co_return std::unexpected(CancellationError{});
  if (!*outcome) co_return std::unexpected(outcome->error());
  const HttpReply& reply = **outcome;
  if (!reply.status) co_return std::unexpected(PlatformAPIError::of(PlatformAPIError::Kind::invalidResponse));
  if (*reply.status != 200) co_return std::unexpected(PlatformAPIError::authenticationFailed(*reply.status));
  auto parsed = platform::parseJson(reply.body);
  if (!parsed) co_return std::unexpected(JsonReadError{parsed.error()});
  auto response = LoginResponse::fromJson(*parsed);
  if (!response) co_return std::unexpected(JsonReadError{response.error()});
  authToken_ = std::move(response->token);
  logger_->info("Successfully logged in");
  co_return std::expected<void, PlatformAPIFailure>{};
}

}  // namespace qel::services
