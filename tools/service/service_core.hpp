// The local service's behaviour without any I/O: a request (method, target,
// headers, body) in, the reply out. It keeps the rooms, the sessions it
// admitted, the relay token pools, the faults queued per endpoint and the
// record of every request.
//
// Replies follow what the player's service client reads: error bodies with
// "error", "message", "code", "region" and "reason"; 429 and the
// waiting-for-streamer refusal with a Retry-After header; room descriptions
// with snake_case members; previews and session probes in camelCase.
//
// Thread note: not synchronised; its owner calls it under one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/data/calendar_fields.hpp"
#include "platform/data/json.hpp"
#include "service/relay_token_pool.hpp"
#include "service/service_endpoint.hpp"
#include "service/service_fault.hpp"
#include "service/service_rooms.hpp"
#include "service/session_review_board.hpp"

namespace qel::service {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct ServiceRequest {
  std::string method;
  std::string target;  // as on the request line: path and query, percent-encoding kept
  HttpHeaders headers;
  std::string body;
};

// What a session review change tells the room: the payload, and the room
// service's room it goes to (the room's relay room name).
struct ReviewNotice {
  std::string room;
  std::string payload;
};

struct ServiceReply {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // Played by whoever sends the reply: wait this long first, and then
  // close the connection instead of answering when asked to.
  std::chrono::milliseconds delay{0};
  bool closeWithoutReply = false;
  std::optional<ServiceEndpoint> endpoint;  // which endpoint answered, for logs
  // A session review change notice for "editorial/review", for whoever
  // publishes into the room once the reply is made.
  std::optional<ReviewNotice> reviewNotice;
};

// One request as the service received it.
struct RecordedRequest {
  std::optional<ServiceEndpoint> endpoint;  // absent: no endpoint has this path
  std::string method;
  std::string path;   // percent-encoding kept, without the query
  std::string query;  // after "?", empty when none
  HttpHeaders headers;
  std::string body;
  int status = 0;  // the reply's; -1 when the connection closed without one

  // The first value of a header, by name in any letter case.
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON (an error when it is not).
  platform::JsonResult<platform::Json> json() const;
};

// What a room service token is made for; a test may mint tokens its own
// room service accepts.
struct RoomGrant {
  std::string roomName;  // the room's relay room name, the room service's room
  std::string roomKey;
  std::string participantID;
  std::string role;
  std::string displayName;  // empty: the participant id
};

// Hands a room token and what it grants to the room service before the
// token goes out; an error (one line) means the token cannot be used.
using RoomGrantRegistrar = std::function<std::expected<void, std::string>(const std::string& token, const RoomGrant&)>;

struct ServiceCoreOptions {
  ServiceRooms rooms;
  std::size_t tokenPoolSize = RelayTokenPool::kDefaultSize;
  // The room service URL of rooms that name none.
  std::string defaultServerURL = "wss://127.0.0.1:7880";
  // Served below this path ("" or "/prefix").
  std::string basePath;
  std::function<std::string(const RoomGrant&)> roomTokenIssuer;  // default: random tokens
  // With a room service to grant at: every token minted is registered
  // there before the reply leaves, and rooms that name no server URL name
  // `roomServiceURL` + "/" + their relay room name.
  RoomGrantRegistrar roomGrantRegistrar;
  std::optional<std::string> roomServiceURL;    // e.g. "qel-room://127.0.0.1:4446"
  std::function<platform::SystemTime()> clock;  // default: the system clock
  // The player's update feed, served as it is; none: not served.
  std::optional<std::string> playerUpdateFeed;
  bool recordRequests = true;
};

class ServiceCore {
 public:
  explicit ServiceCore(ServiceCoreOptions options);

  ServiceReply handle(const ServiceRequest& request);

  // Queued behind the endpoint's earlier faults.
  void addFault(ServiceEndpoint endpoint, ServiceFault fault);
  void clearFaults(ServiceEndpoint endpoint);
  void clearFaults();

  const std::vector<RecordedRequest>& requests() const { return requests_; }
  void clearRequests() { requests_.clear(); }

  const RelayTokenPool& tokenPool() const { return tokenPool_; }
  const ServiceRooms& rooms() const { return options_.rooms; }
  // False when no room has that key.
  bool setRoomLive(std::string_view roomKey, bool live);
  // A bearer token of the saved-comment endpoints (for a participant who
  // joins a room directly); every room token the service mints is
  // registered by itself.
  void registerRoomToken(std::string token, RoomGrant grant);

 private:
  struct Session {
    std::string roomKey;
    std::string role;
    std::string participantID;
    std::string relayToken;  // the relay token it holds now
  };

  std::optional<ServiceFault> takeFault(ServiceEndpoint endpoint);
  ServiceReply dispatch(ServiceEndpoint endpoint, const ServiceRequest& request, std::string_view pathArgument,
                        std::string_view subArgument, bool repeatTokens);
  ServiceReply roomPreview(std::string_view encodedKey);
  ServiceReply liveSession(std::string_view encodedKey);
  ServiceReply connect(const platform::Json& body);
  ServiceReply refreshToken(const platform::Json& body, bool repeatTokens);
  ServiceReply streamerRooms(const platform::Json& body);
  ServiceReply streamerConnect(const platform::Json& body);
  ServiceReply streamerRefreshToken(const platform::Json& body, bool repeatTokens);
  ServiceReply sessionQuality(const platform::Json& body);
  ServiceReply login(const platform::Json& body);
  // Saved review comments, answered with the room's list; the author is the
  // bearer token's participant.
  ServiceReply sessionReviewComments(ServiceEndpoint endpoint, const ServiceRequest& request,
                                     std::string_view encodedRoomID);
  const RoomGrant* bearerGrant(const ServiceRequest& request) const;
  // The shared session review: snapshot, note, frame and commands; every
  // author is the bearer token's participant. `subArgument` is the note or
  // frame id (still encoded) or the command.
  ServiceReply sessionReview(ServiceEndpoint endpoint, const ServiceRequest& request, std::string_view encodedRoomID,
                             std::string_view subArgument);
  // The room of a session review path that the token's grant may use, or a refusal.
  std::expected<const ServiceRoom*, ServiceReply> reviewRoom(const RoomGrant* grant,
                                                             std::string_view encodedRoomID) const;
  static void applyReviewFault(const ServiceFault& fault, ServiceEndpoint endpoint, ServiceReply& reply);
  ServiceReply savedCommentsReply(const std::string& roomID) const;

  // The session the body names (secret, participant and room key must
  // agree), or nothing.
  Session* findSession(const platform::Json& body);
  std::pair<std::string, Session> newSession(const ServiceRoom& room, std::string role);
  // The token minted for the session, registered with the room service
  // when there is one; an error reply when it could not be.
  std::expected<std::string, ServiceReply> roomToken(const ServiceRoom& room, const Session& session);
  std::string serverURL(const ServiceRoom& room) const;
  std::string expiry(const ServiceRoom& room) const;
  const StreamerKey* findStreamerKey(std::string_view key) const;

  ServiceCoreOptions options_;
  RelayTokenPool tokenPool_;
  std::map<ServiceEndpoint, std::deque<ServiceFault>> faults_;
  std::map<std::string, Session, std::less<>> sessions_;  // by session secret
  std::vector<RecordedRequest> requests_;
  std::map<std::string, RoomGrant, std::less<>> grants_;          // by room token
  std::map<std::string, std::vector<platform::Json>> comments_;  // by room id, oldest first
  std::map<std::string, SessionReviewBoard> reviewBoards_;       // by room id
};

}  // namespace qel::service
