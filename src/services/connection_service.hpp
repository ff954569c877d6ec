// The player's client of the service's REST interface: room preview,
// live-session probe, viewer connect and credential refresh, and the sending
// side's room list, connect, credential refresh and session-quality report.
//
// The client publishes the description of the last successful connect and a
// connected flag, and tells its reconnection state machine where the
// connection stands. Every connect and every disconnect advances a
// generation; a connect reply counts only while the generation is still the
// one its request started with, so a newer connect or a disconnect makes an
// older reply end with a cancellation and publish nothing. Refusals become
// ConnectionError values; watermark refusals the watermark policy's error.
// Nothing is retried here (ViewerAdmission does that).
//
// Logs go to "qel.services.connection" and never hold a room key, password,
// stream code, token, session secret, body or header.
//
// Threads: create it on the main loop and call everything from coroutines on
// that loop; requests resume there. No lock guards the fields. The
// operations keep the client alive until they end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/reconnection_state_machine.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/run_loop.hpp"
#include "services/http_transport.hpp"
#include "services/room_info.hpp"
#include "services/service_error.hpp"
#include "services/streamer_quality.hpp"
#include "services/streamer_room_info.hpp"

namespace qel::services {

class ConnectionService : public std::enable_shared_from_this<ConnectionService> {
 public:
  struct RoomPreview {
    bool hasPassword = false;
    std::optional<std::string> displayName;

    friend bool operator==(const RoomPreview&, const RoomPreview&) = default;
  };

  struct ConnectRequest {
    std::string roomKey;
    std::string role;
    std::optional<std::string> streamCode;
    std::optional<std::string> password;
    std::optional<std::string> clientInstanceID;
  };

  // `http` is shared with other users of the service's REST interface.
  static std::shared_ptr<ConnectionService> create(platform::RunLoop& mainLoop, std::string apiBaseURL,
                                                   std::int64_t maxReconnectAttempts,
                                                   std::shared_ptr<HttpTransport> http);
  ConnectionService(const ConnectionService&) = delete;
  ConnectionService& operator=(const ConnectionService&) = delete;

  platform::Published<std::optional<RoomInfo>>& roomInfo() { return roomInfo_; }
  platform::Published<bool>& isConnected() { return isConnected_; }
  core::ReconnectionStateMachine& reconnectionState() { return *reconnectionState_; }
  const std::string& apiBaseURL() const { return apiBaseURL_; }
  std::uint64_t connectionGeneration() const { return connectionGeneration_; }

  // ---- Viewer side ----
  asio::awaitable<ServiceResult<RoomPreview>> fetchRoomPreview(std::string roomKey);
  asio::awaitable<ServiceResult<bool>> roomRequiresPassword(std::string roomKey);
  asio::awaitable<ServiceResult<bool>> fetchLiveSessionStatus(std::string roomKey);
  asio::awaitable<ServiceResult<RoomInfo>> connect(ConnectRequest request);
  asio::awaitable<ServiceResult<RoomInfo>> refreshToken(RoomInfo current);
  // By role: "player" and "viewer" refresh as a viewer, "streamer" as the
  // sender; any other role is invalidResponse.
  asio::awaitable<ServiceResult<RoomInfo>> refreshCredentials(RoomInfo current);
  void disconnect();
  // Hands the reconnection state machine repeated connects with this room
  // key and role (no stream code, password or instance identifier).
  void scheduleReconnect(std::string roomKey, std::string role);

  // The trimmed name, absent when blank or when it begins with "qel-room-".
  static std::optional<std::string> displayRoomName(const std::optional<std::string>& name);
  // The canonical room identifier in a room's metadata JSON, if any.
  static std::optional<std::string> roomID(const std::optional<std::string>& metadata);

  // ---- Sending side ----
  asio::awaitable<ServiceResult<std::vector<StreamerRoomInfo>>> fetchStreamerRooms(std::string streamerKey);
  asio::awaitable<ServiceResult<RoomInfo>> connectStreamer(std::string streamerKey, std::string roomKey,
                                                           std::optional<std::string> streamName,
                                                           std::optional<std::string> client);
  asio::awaitable<ServiceResult<RoomInfo>> refreshStreamerToken(RoomInfo current);
  asio::awaitable<ServiceResult<StreamerViewerHealth>> reportSessionQuality(StreamerQualityWindow window,
                                                                            RoomInfo current);

 private:
  ConnectionService(platform::RunLoop& mainLoop, std::string apiBaseURL, std::int64_t maxReconnectAttempts,
                    std::shared_ptr<HttpTransport> http);

  // The reply, or nothing when the awaiting task was cancelled meanwhile.
  asio::awaitable<std::optional<HttpOutcome>> sendOrCancel(HttpRequest request);
  asio::awaitable<ServiceResult<HttpReply>> sendRoomLookup(const std::string& roomKey, bool liveSession);
  ServiceResult<HttpRequest> postRequest(std::string_view path, const platform::Json& body,
                                         std::chrono::seconds timeout) const;
  // A body already written as JSON text (one whose key order matters).
  ServiceResult<HttpRequest> postTextRequest(std::string_view path, std::string body,
                                             std::chrono::seconds timeout) const;
  asio::awaitable<ServiceResult<RoomInfo>> runConnect(ServiceResult<HttpRequest> request,
                                                      RoomInfoRequestDefaults defaults, bool streamer);
  ServiceResult<RoomInfo> readRefreshReply(const HttpOutcome& outcome, const RoomInfo& current) const;
  void beginConnect();
  platform::SystemTime now() const;

  platform::RunLoop& mainLoop_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<core::ReconnectionStateMachine> reconnectionState_;
  platform::Published<std::optional<RoomInfo>> roomInfo_{std::nullopt};
  platform::Published<bool> isConnected_{false};
  const std::string apiBaseURL_;
  const std::shared_ptr<HttpTransport> http_;
  std::uint64_t connectionGeneration_ = 0;  // wraps on overflow
};

}  // namespace qel::services
