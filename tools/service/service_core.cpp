#include "service/service_core.hpp"

#include <algorithm>
#include <cctype>

#include "platform/data/iso8601.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/random.hpp"
#include "platform/runtime/log.hpp"

namespace qel::service {
namespace {

using platform::Json;

constexpr std::string_view kRoomsPrefix = "/api/v1/public/rooms/";
constexpr std::string_view kSessionReviewPrefix = "/api/v1/public/session-review/";
constexpr std::string_view kPlayerUpdateFeedPath = "/updates/player/feed.json";
// Beyond what the player reads of any reply (8 MiB).
constexpr std::size_t kOversizedBodyBytes = 9 * 1024 * 1024;

constexpr std::pair<std::string_view, ServiceEndpoint> kPostPaths[] = {
    {"/api/v1/public/p2p/connect", ServiceEndpoint::connect},
    {"/api/v1/public/p2p/refresh-token", ServiceEndpoint::refreshToken},
    {"/api/v1/public/streamer/rooms", ServiceEndpoint::streamerRooms},
    {"/api/v1/public/streamer/connect", ServiceEndpoint::streamerConnect},
    {"/api/v1/public/streamer/refresh-token", ServiceEndpoint::streamerRefreshToken},
    {"/api/v1/public/streamer/session-quality", ServiceEndpoint::sessionQuality},
    {"/api/v1/auth/login", ServiceEndpoint::login},
};

// A body that is cut off in the middle of a member.
constexpr std::string_view kMalformedBody = R"({"token": "lk-)";

std::string hexRandom(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : platform::randomBytes(bytes)) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

ServiceReply textReply(int status, std::string body) {
  ServiceReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

ServiceReply jsonReply(int status, const Json& body) {
  return textReply(status, platform::dumpJson(body).value_or("{}"));
}

ServiceReply errorReply(const ServiceErrorReply& error) {
  ServiceReply reply = textReply(error.status, error.body());
  if (error.retryAfter) reply.headers.emplace_back("Retry-After", *error.retryAfter);
  return reply;
}

ServiceReply refusal(int status, std::string error, std::string code, std::optional<std::string> message = {}) {
  ServiceErrorReply body = refusalBody(status, std::move(error), std::move(code));
  body.message = std::move(message);
  return errorReply(body);
}

ServiceReply invalidRequest() { return refusal(400, "Invalid request body", "INVALID_REQUEST"); }
ServiceReply roomNotFound() { return refusal(404, "Room not found", "ROOM_NOT_FOUND"); }
ServiceReply invalidSession() { return refusal(401, "Invalid session", "INVALID_SESSION"); }

std::optional<std::string> textMember(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Secrets are compared without an early exit, so the time taken does not
// tell how much of a guess was right.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

bool hasWatermarkContract(const Json& body) {
  const auto it = body.find("watermark_contract");
  return it != body.end() && it->is_number_integer() && it->get<std::int64_t>() == 1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Puts a room's configured JSON object under `member`, when it has one.
void putObjectText(Json& reply, std::string_view member, const std::optional<std::string>& text) {
  if (!text) return;
  if (auto value = platform::parseJson(*text)) reply[std::string(member)] = std::move(*value);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

platform::JsonResult<Json> RecordedRequest::json() const { return platform::parseJson(body); }

ServiceCore::ServiceCore(ServiceCoreOptions options)
    : options_(std::move(options)),
      tokenPool_(
          [&] {
            std::vector<std::string> names;
            for (const ServiceRoom& room : options_.rooms.rooms) names.push_back(room.relayRoomName());
            return names;
          }(),
          options_.tokenPoolSize) {
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

void ServiceCore::addFault(ServiceEndpoint endpoint, ServiceFault fault) {
  if (fault.times && *fault.times <= 0) return;
  faults_[endpoint].push_back(std::move(fault));
}

void ServiceCore::clearFaults(ServiceEndpoint endpoint) { faults_.erase(endpoint); }

void ServiceCore::clearFaults() { faults_.clear(); }

bool ServiceCore::setRoomLive(std::string_view roomKey, bool live) {
  ServiceRoom* room = options_.rooms.find(roomKey);
  if (room == nullptr) return false;
  room->live = live;
  return true;
}

std::optional<ServiceFault> ServiceCore::takeFault(ServiceEndpoint endpoint) {
  const auto it = faults_.find(endpoint);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  ServiceFault& front = it->second.front();
  ServiceFault fault = front;
  if (front.times && --*front.times <= 0) it->second.pop_front();
  return fault;
}

ServiceReply ServiceCore::handle(const ServiceRequest& request) {
  const std::size_t question = request.target.find('?');
  std::string_view path = std::string_view(request.target).substr(0, question);
  const std::string_view query =
      question == std::string::npos ? std::string_view{} : std::string_view(request.target).substr(question + 1);

  RecordedRequest record;
  record.method = request.method;
  record.path = std::string(path);
  record.query = std::string(query);
  record.headers = request.headers;
  record.body = request.body;

  std::optional<ServiceEndpoint> endpoint;
  std::string_view pathArgument;
  std::string_view subArgument;
  const std::string& base = options_.basePath;
  const bool underBase = base.empty() || (path.starts_with(base) && path.substr(base.size()).starts_with("/"));
  if (underBase) {
    path.remove_prefix(base.size());
    if (path.starts_with(kSessionReviewPrefix)) {
      const std::string_view rest = path.substr(kSessionReviewPrefix.size());
      const std::size_t slash = rest.find('/');
      const std::string_view suffix = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
      if (suffix.empty() && request.method == "GET") {
        endpoint = ServiceEndpoint::sessionReviewSnapshot;
      } else if (suffix.starts_with("/notes/") && request.method == "GET") {
        endpoint = ServiceEndpoint::sessionReviewNote;
        subArgument = suffix.substr(7);
      } else if (suffix.starts_with("/frames/") && request.method == "GET") {
        endpoint = ServiceEndpoint::sessionReviewFrame;
        subArgument = suffix.substr(8);
      } else if ((suffix == "/hold" || suffix == "/resume" || suffix == "/notes" || suffix == "/drawings") &&
                 request.method == "POST") {
        endpoint = ServiceEndpoint::sessionReviewCommand;
        subArgument = suffix.substr(1);
      } else if (suffix == "/comments" && (request.method == "GET" || request.method == "POST")) {
        endpoint = ServiceEndpoint::sessionReviewComments;
      } else if (suffix == "/comments/resolve" && request.method == "POST") {
        endpoint = ServiceEndpoint::sessionReviewCommentsResolve;
      }
      pathArgument = rest.substr(0, slash);
    } else if (request.method == "GET" && path == kPlayerUpdateFeedPath && options_.playerUpdateFeed) {
      endpoint = ServiceEndpoint::playerUpdateFeed;
    } else if (request.method == "GET" && path.starts_with(kRoomsPrefix)) {
      std::string_view rest = path.substr(kRoomsPrefix.size());
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        endpoint = ServiceEndpoint::roomPreview;
        pathArgument = rest;
      } else if (rest.substr(slash) == "/session") {
        endpoint = ServiceEndpoint::liveSession;
        pathArgument = rest.substr(0, slash);
      }
    } else if (request.method == "POST") {
      for (const auto& [candidate, which] : kPostPaths) {
        if (path == candidate) endpoint = which;
      }
    }
  }
  record.endpoint = endpoint;

  ServiceReply reply;
  if (!endpoint) {
    reply = refusal(404, "Not found", "NOT_FOUND");
  } else if (const auto fault = takeFault(*endpoint)) {
    if (fault->closeWithoutReply) {
      reply.closeWithoutReply = true;
    } else if (fault->reply) {
      reply = errorReply(*fault->reply);
    } else if (fault->malformedJson) {
      reply = textReply(200, std::string(kMalformedBody));
    } else {
      if (fault->newReviewSession) {
        if (const auto roomID = percentDecoded(pathArgument)) reviewBoards_[*roomID].startNewSession();
      }
      reply = dispatch(*endpoint, request, pathArgument, subArgument, fault->repeatTokens);
      applyReviewFault(*fault, *endpoint, reply);
      const bool reshaped = !fault->missingMembers.empty() || !fault->replacedMembers.empty() ||
                            fault->invalidComment || fault->oversizedBody;
      if (reply.status == 200 && reshaped) {
        if (auto object = platform::parseJson(reply.body); object && object->is_object()) {
          for (const std::string& member : fault->missingMembers) object->erase(member);
          for (const auto& [member, text] : fault->replacedMembers) {
            auto value = platform::parseJson(text);
            (*object)[member] = value ? std::move(*value) : Json(text);
          }
          if (fault->invalidComment && object->contains("comments") && (*object)["comments"].is_array()) {
            (*object)["comments"].push_back(Json{{"id", "invalid"},
                                                 {"wireId", "invalid"},
                                                 {"authorIdentity", "nobody"},
                                                 {"authorName", "Nobody"},
                                                 {"content", ""},
                                                 {"createdAt", "2024-01-01T00:00:00Z"}});
          }
          if (fault->oversizedBody) (*object)["padding"] = std::string(kOversizedBodyBytes, 'x');
          reply.body = platform::dumpJson(*object).value_or(reply.body);
        }
      }
    }
    reply.delay = fault->delay;
  } else {
    reply = dispatch(*endpoint, request, pathArgument, subArgument, false);
  }

  reply.endpoint = endpoint;
  record.status = reply.closeWithoutReply ? -1 : reply.status;
  if (options_.recordRequests) requests_.push_back(std::move(record));
  return reply;
}

ServiceReply ServiceCore::dispatch(ServiceEndpoint endpoint, const ServiceRequest& request,
                                   std::string_view pathArgument, std::string_view subArgument, bool repeatTokens) {
  if (endpoint == ServiceEndpoint::roomPreview) return roomPreview(pathArgument);
  if (endpoint == ServiceEndpoint::liveSession) return liveSession(pathArgument);
  if (endpoint == ServiceEndpoint::playerUpdateFeed) return textReply(200, *options_.playerUpdateFeed);
  if (endpoint == ServiceEndpoint::sessionReviewComments || endpoint == ServiceEndpoint::sessionReviewCommentsResolve) {
    return sessionReviewComments(endpoint, request, pathArgument);
  }
  if (endpoint == ServiceEndpoint::sessionReviewSnapshot || endpoint == ServiceEndpoint::sessionReviewNote ||
      endpoint == ServiceEndpoint::sessionReviewFrame || endpoint == ServiceEndpoint::sessionReviewCommand) {
    return sessionReview(endpoint, request, pathArgument, subArgument);
  }

  auto body = platform::parseJson(request.body);
  if (!body || !body->is_object()) return invalidRequest();
  switch (endpoint) {
    case ServiceEndpoint::connect: return connect(*body);
    case ServiceEndpoint::refreshToken: return refreshToken(*body, repeatTokens);
    case ServiceEndpoint::streamerRooms: return streamerRooms(*body);
    case ServiceEndpoint::streamerConnect: return streamerConnect(*body);
    case ServiceEndpoint::streamerRefreshToken: return streamerRefreshToken(*body, repeatTokens);
    case ServiceEndpoint::sessionQuality: return sessionQuality(*body);
    case ServiceEndpoint::login: return login(*body);
    case ServiceEndpoint::roomPreview:
    case ServiceEndpoint::liveSession:
    case ServiceEndpoint::sessionReviewComments:
    case ServiceEndpoint::sessionReviewCommentsResolve:
    case ServiceEndpoint::sessionReviewSnapshot:
    case ServiceEndpoint::sessionReviewNote:
    case ServiceEndpoint::sessionReviewFrame:
    case ServiceEndpoint::sessionReviewCommand:
    case ServiceEndpoint::playerUpdateFeed: break;
  }
  return invalidRequest();
}

ServiceReply ServiceCore::roomPreview(std::string_view encodedKey) {
  const auto key = percentDecoded(encodedKey);
  if (!key) return refusal(400, "Invalid room key", "INVALID_REQUEST");
  const ServiceRoom* room = options_.rooms.find(*key);
  if (room == nullptr) return roomNotFound();
  return jsonReply(200, Json{{"hasPassword", !room->password.empty()}, {"displayName", room->name}});
}

ServiceReply ServiceCore::liveSession(std::string_view encodedKey) {
  const auto key = percentDecoded(encodedKey);
  if (!key) return refusal(400, "Invalid room key", "INVALID_REQUEST");
  const ServiceRoom* room = options_.rooms.find(*key);
  if (room == nullptr) return roomNotFound();
  return jsonReply(200, Json{{"hasSession", room->live}});
}

ServiceReply ServiceCore::connect(const Json& body) {
  const auto roomKey = textMember(body, "room_key");
  const auto role = textMember(body, "role");
  if (!roomKey || !role) return invalidRequest();
  const ServiceRoom* room = options_.rooms.find(*roomKey);
  if (room == nullptr) return roomNotFound();
  if (std::find(room->viewerRoles.begin(), room->viewerRoles.end(), *role) == room->viewerRoles.end()) {
    // The player reads this message to fall back to the other role.
    return refusal(400, "Invalid role", "INVALID_ROLE",
                   "This role cannot join the room: use 'streamer' to publish or 'viewer' to watch");
  }
  if (room->watermarkRequired() && !hasWatermarkContract(body)) {
    return errorReply(ServiceFault::watermarkContractRequired().reply.value());
  }
  if (!room->password.empty()) {
    const auto password = textMember(body, "password");
    if (!password || password->empty()) return errorReply(ServiceFault::passwordRequired().reply.value());
    if (!sameSecret(*password, room->password)) return errorReply(ServiceFault::invalidPassword().reply.value());
  }
  const auto streamCode = textMember(body, "stream_code");
  const CodeRole* codeRole = nullptr;
  if (streamCode) {
    for (const CodeRole& entry : room->codeRoles) {
      if (sameSecret(*streamCode, entry.code)) codeRole = &entry;
    }
  }
  if (!room->streamCodes.empty() && !codeRole) {
    const bool known =
        streamCode && std::any_of(room->streamCodes.begin(), room->streamCodes.end(),
                                  [&](const std::string& code) { return sameSecret(*streamCode, code); });
    if (!known) return refusal(403, "Invalid stream code", "INVALID_STREAM_CODE");
  }
  if (!room->live) return errorReply(ServiceFault::waitingForStreamer("2").reply.value());

  // The viewer keeps the role it asked for in the answer; its session, its
  // room grant and the review checks carry the code's role.
  auto [secret, session] = newSession(*room, codeRole ? codeRole->role : *role);
  auto token = roomToken(*room, session);
  if (!token) return token.error();
  Json reply{{"token", *token},
             {"server_url", serverURL(*room)},
             {"room_type", room->type},
             {"room_name", room->name},
             {"role", *role},
             {"room_id", room->id},
             {"expires_at", expiry(*room)},
             {"session_secret", secret},
             {"participant_id", session.participantID},
             {"relay_subscriber_token", session.relayToken}};
  if (streamCode) reply["stream_code"] = *streamCode;
  if (room->relayURL) reply["relay_url"] = *room->relayURL;
  putObjectText(reply, "media_policy", room->mediaPolicyJson);
  putObjectText(reply, "viewer_watermark_policy", room->viewerWatermarkPolicyJson);
  sessions_.emplace(std::move(secret), std::move(session));
  return jsonReply(200, reply);
}

ServiceReply ServiceCore::refreshToken(const Json& body, bool repeatTokens) {
  Session* session = findSession(body);
  if (session == nullptr || session->role == "streamer") return invalidSession();
  const ServiceRoom* room = options_.rooms.find(session->roomKey);
  if (room == nullptr) return roomNotFound();
  if (room->tenantSuspended) return errorReply(ServiceFault::tenantSuspended().reply.value());
  if (room->watermarkRequired() && !hasWatermarkContract(body)) {
    return errorReply(ServiceFault::watermarkContractRequired().reply.value());
  }
  auto token = roomToken(*room, *session);
  if (!token) return token.error();
  if (!repeatTokens) session->relayToken = tokenPool_.next(RelayTokenRole::subscriber, room->relayRoomName());
  Json reply{{"token", *token},
             {"expires_at", expiry(*room)},
             {"room_id", room->id},
             {"relay_subscriber_token", session->relayToken}};
  putObjectText(reply, "viewer_watermark_policy", room->viewerWatermarkPolicyJson);
  return jsonReply(200, reply);
}

ServiceReply ServiceCore::streamerRooms(const Json& body) {
  const auto key = textMember(body, "key");
  if (!key) return invalidRequest();
  const StreamerKey* streamerKey = findStreamerKey(*key);
  if (streamerKey == nullptr) return refusal(401, "Invalid streamer key", "INVALID_KEY");
  Json rooms = Json::array();
  for (const ServiceRoom& room : options_.rooms.rooms) {
    if (!streamerKey->allows(room.key)) continue;
    const auto viewers = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
      return entry.second.roomKey == room.key && entry.second.role != "streamer";
    });
    rooms.push_back(Json{{"id", room.id},
                         {"name", room.name},
                         {"viewers", viewers},
                         {"room_key", room.key},
                         {"room_type", room.type},
                         {"is_live", room.live}});
  }
  return jsonReply(200, Json{{"rooms", std::move(rooms)}});
}

ServiceReply ServiceCore::streamerConnect(const Json& body) {
  const auto key = textMember(body, "key");
  const auto roomKey = textMember(body, "room_key");
  if (!key || !roomKey) return invalidRequest();
  const StreamerKey* streamerKey = findStreamerKey(*key);
  if (streamerKey == nullptr) return refusal(401, "Invalid streamer key", "INVALID_KEY");
  ServiceRoom* room = options_.rooms.find(*roomKey);
  if (room == nullptr) return roomNotFound();
  if (!streamerKey->allows(room->key)) return refusal(403, "This key may not publish to the room", "ROOM_NOT_ALLOWED");
  auto [secret, session] = newSession(*room, "streamer");
  auto token = roomToken(*room, session);
  if (!token) return token.error();
  // A streamer on the way in is what viewers wait for.
  room->live = true;
  Json reply{{"token", *token},
             {"server_url", serverURL(*room)},
             {"room_key", room->key},
             {"room_type", room->type},
             {"room_name", room->name},
             {"role", "streamer"},
             {"room_id", room->id},
             {"expires_at", expiry(*room)},
             {"session_secret", secret},
             {"participant_id", session.participantID},
             {"relay_publisher_token", session.relayToken}};
  if (!room->streamCodes.empty()) reply["stream_code"] = room->streamCodes.front();
  if (room->relayURL) reply["relay_url"] = *room->relayURL;
  putObjectText(reply, "media_policy", room->mediaPolicyJson);
  sessions_.emplace(std::move(secret), std::move(session));
  return jsonReply(200, reply);
}

ServiceReply ServiceCore::streamerRefreshToken(const Json& body, bool repeatTokens) {
  Session* session = findSession(body);
  if (session == nullptr || session->role != "streamer") return invalidSession();
  const ServiceRoom* room = options_.rooms.find(session->roomKey);
  if (room == nullptr) return roomNotFound();
  auto token = roomToken(*room, *session);
  if (!token) return token.error();
  if (!repeatTokens) session->relayToken = tokenPool_.next(RelayTokenRole::publisher, room->relayRoomName());
  return jsonReply(200, Json{{"token", *token},
                             {"expires_at", expiry(*room)},
                             {"room_id", room->id},
                             {"relay_publisher_token", session->relayToken}});
}

ServiceReply ServiceCore::sessionQuality(const Json& body) {
  Session* session = findSession(body);
  if (session == nullptr || session->role != "streamer") return invalidSession();
  const auto window = body.find("window");
  if (window == body.end() || !window->is_object()) return invalidRequest();
  const auto viewers = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
    return entry.second.roomKey == session->roomKey && entry.second.role != "streamer";
  });
  return jsonReply(200, Json{{"streamer_stage", "good"},
                             {"viewers_reporting", viewers},
                             {"viewers_struggling", 0},
                             {"worst_stage", "good"}});
}

ServiceReply ServiceCore::login(const Json& body) {
  const auto email = textMember(body, "email");
  const auto password = textMember(body, "password");
  if (!email || !password) return invalidRequest();
  bool accepted = false;
  for (const ServiceAccount& account : options_.rooms.accounts) {
    accepted |= account.email == *email && sameSecret(*password, account.password);
  }
  if (!accepted) return refusal(401, "Invalid email or password", "INVALID_CREDENTIALS");
  return jsonReply(200, Json{{"token", "account-" + hexRandom(24)}});
}

ServiceCore::Session* ServiceCore::findSession(const Json& body) {
  const auto secret = textMember(body, "session_secret");
  const auto participant = textMember(body, "participant_id");
  const auto roomKey = textMember(body, "room_key");
  if (!secret || !participant || !roomKey) return nullptr;
  const auto it = sessions_.find(*secret);
  if (it == sessions_.end()) return nullptr;
  Session& session = it->second;
  if (session.participantID != *participant || session.roomKey != *roomKey) return nullptr;
  return &session;
}

std::pair<std::string, ServiceCore::Session> ServiceCore::newSession(const ServiceRoom& room, std::string role) {
  Session session;
  session.roomKey = room.key;
  session.participantID = role + "-" + hexRandom(8);
  session.relayToken = tokenPool_.next(role == "streamer" ? RelayTokenRole::publisher : RelayTokenRole::subscriber,
                                       room.relayRoomName());
  session.role = std::move(role);
  return {"secret-" + hexRandom(32), std::move(session)};
}

std::expected<std::string, ServiceReply> ServiceCore::roomToken(const ServiceRoom& room, const Session& session) {
  const RoomGrant grant{.roomName = room.relayRoomName(),
                        .roomKey = room.key,
                        .participantID = session.participantID,
                        .role = session.role,
                        .displayName = ""};
  std::string token = options_.roomTokenIssuer ? options_.roomTokenIssuer(grant) : "room-token-" + hexRandom(24);
  if (options_.roomGrantRegistrar) {
    if (auto registered = options_.roomGrantRegistrar(token, grant); !registered) {
      platform::logger("qel.service")->warn("a room token could not be registered: {}", registered.error());
      // A token no room would take is worse than none: the client retries.
      return std::unexpected(refusal(503, "Room service unavailable", "ROOM_SERVICE_UNAVAILABLE"));
    }
  }
  grants_.insert_or_assign(token, grant);
  return token;
}

std::string ServiceCore::serverURL(const ServiceRoom& room) const {
  if (room.serverURL) return *room.serverURL;
  if (options_.roomServiceURL) return *options_.roomServiceURL + "/" + room.relayRoomName();
  return options_.defaultServerURL;
}

std::string ServiceCore::expiry(const ServiceRoom& room) const {
  return platform::formatIso8601(options_.clock() + std::chrono::seconds(room.credentialLifetimeSeconds));
}

const StreamerKey* ServiceCore::findStreamerKey(std::string_view key) const {
  const StreamerKey* found = nullptr;
  for (const StreamerKey& candidate : options_.rooms.streamerKeys) {
    if (sameSecret(key, candidate.key) && found == nullptr) found = &candidate;
  }
  return found;
}

void ServiceCore::registerRoomToken(std::string token, RoomGrant grant) {
  grants_.insert_or_assign(std::move(token), std::move(grant));
}

const RoomGrant* ServiceCore::bearerGrant(const ServiceRequest& request) const {
  for (const auto& [name, value] : request.headers) {
    if (!equalsIgnoringCase(name, "Authorization")) continue;
    constexpr std::string_view kBearer = "Bearer ";
    if (!value.starts_with(kBearer)) return nullptr;
    const auto found = grants_.find(std::string_view(value).substr(kBearer.size()));
    return found == grants_.end() ? nullptr : &found->second;
  }
  return nullptr;
}

ServiceReply ServiceCore::savedCommentsReply(const std::string& roomID) const {
  Json list = Json::array();
  if (const auto found = comments_.find(roomID); found != comments_.end()) {
    for (const Json& comment : found->second) list.push_back(comment);
  }
  return jsonReply(200, Json{{"version", 1}, {"comments", std::move(list)}});
}

ServiceReply ServiceCore::sessionReviewComments(ServiceEndpoint endpoint, const ServiceRequest& request,
                                                std::string_view encodedRoomID) {
  const RoomGrant* grant = bearerGrant(request);
  if (grant == nullptr) return refusal(401, "Unauthorized", "UNAUTHORIZED");
  const auto roomID = percentDecoded(encodedRoomID);
  const auto room = std::ranges::find_if(options_.rooms.rooms, [&](const ServiceRoom& candidate) {
    return roomID && !candidate.id.empty() && candidate.id == *roomID;
  });
  if (room == options_.rooms.rooms.end()) return roomNotFound();
  if (room->key != grant->roomKey) return refusal(403, "Forbidden", "FORBIDDEN");
  if (request.method == "GET") return savedCommentsReply(room->id);

  const auto body = platform::parseJson(request.body);
  if (!body || !body->is_object()) return invalidRequest();
  const auto wireID = textMember(*body, "wireId");
  if (!wireID || wireID->empty()) return invalidRequest();
  auto& comments = comments_[room->id];
  const auto authorName = grant->displayName.empty() ? grant->participantID : grant->displayName;
  // Saved comments belong to the token's participant: a body names no
  // author, and a resolve names the comment by its author and wire id.
  const auto findComment = [&](std::string_view author) {
    return std::ranges::find_if(comments, [&](const Json& comment) {
      return comment["authorIdentity"] == author && comment["wireId"] == *wireID;
    });
  };

  if (endpoint == ServiceEndpoint::sessionReviewCommentsResolve) {
    const auto author = textMember(*body, "authorIdentity");
    const auto resolved = body->find("resolved");
    if (!author || resolved == body->end() || !resolved->is_boolean()) return invalidRequest();
    const auto comment = findComment(*author);
    if (comment == comments.end()) return refusal(404, "Comment not found", "COMMENT_NOT_FOUND");
    (*comment)["resolved"] = resolved->get<bool>();
    if (resolved->get<bool>()) {
      (*comment)["resolvedBy"] = authorName;
    } else {
      comment->erase("resolvedBy");
    }
    return savedCommentsReply(room->id);
  }

  const auto content = textMember(*body, "content");
  if (!content || content->empty()) return invalidRequest();
  if (findComment(grant->participantID) == comments.end()) {
    Json comment{{"id", "comment-" + hexRandom(8)},
                 {"wireId", *wireID},
                 {"authorIdentity", grant->participantID},
                 {"authorName", authorName},
                 {"content", *content},
                 {"createdAt", platform::formatIso8601WithMilliseconds(options_.clock())},
                 {"resolved", false}};
    for (const std::string_view member : {"timecode", "kind", "markerColor", "parentKey"}) {
      if (const auto text = textMember(*body, member)) comment[std::string(member)] = *text;
    }
    comments.push_back(std::move(comment));
  }
  return savedCommentsReply(room->id);
}


std::expected<const ServiceRoom*, ServiceReply> ServiceCore::reviewRoom(const RoomGrant* grant,
                                                                        std::string_view encodedRoomID) const {
  if (grant == nullptr) return std::unexpected(refusal(401, "Unauthorized", "UNAUTHORIZED"));
  const auto roomID = percentDecoded(encodedRoomID);
  const auto room = std::ranges::find_if(options_.rooms.rooms, [&](const ServiceRoom& candidate) {
    return roomID && !candidate.id.empty() && candidate.id == *roomID;
  });
  if (room == options_.rooms.rooms.end()) return std::unexpected(roomNotFound());
  if (room->key != grant->roomKey) return std::unexpected(refusal(403, "Forbidden", "FORBIDDEN"));
  return &*room;
}

ServiceReply ServiceCore::sessionReview(ServiceEndpoint endpoint, const ServiceRequest& request,
                                        std::string_view encodedRoomID, std::string_view subArgument) {
  const RoomGrant* grant = bearerGrant(request);
  const auto room = reviewRoom(grant, encodedRoomID);
  if (!room) return room.error();
  SessionReviewBoard& board = reviewBoards_[(*room)->id];
  // Who acts is the token's participant, whatever a body says.
  const SessionReviewAuthor author{grant->participantID,
                                   grant->displayName.empty() ? grant->participantID : grant->displayName,
                                   std::ranges::find((*room)->reviewPresenterRoles, grant->role) != (*room)->reviewPresenterRoles.end()};

  if (endpoint == ServiceEndpoint::sessionReviewSnapshot) return jsonReply(200, board.snapshot(author.mayPresent));
  if (endpoint == ServiceEndpoint::sessionReviewNote) {
    const auto noteID = percentDecoded(subArgument);
    const auto detail = noteID ? board.noteDetail(*noteID) : std::nullopt;
    if (!detail) return refusal(404, "Note not found", "NOTE_NOT_FOUND");
    return jsonReply(200, *detail);
  }
  if (endpoint == ServiceEndpoint::sessionReviewFrame) {
    const auto frameID = percentDecoded(subArgument);
    const auto* jpeg = frameID ? board.frameImage(*frameID) : nullptr;
    if (jpeg == nullptr) return refusal(404, "Frame not found", "FRAME_NOT_FOUND");
    ServiceReply reply;
    reply.headers = {{"Content-Type", "image/jpeg"}};
    reply.body.assign(jpeg->begin(), jpeg->end());
    return reply;
  }

  const auto body = platform::parseJson(request.body);
  if (!body || !body->is_object()) return invalidRequest();
  const auto answer =
      board.command(subArgument, *body, author, platform::formatIso8601WithMilliseconds(options_.clock()));
  ServiceReply reply = jsonReply(answer.status, answer.body);
  if (answer.changed) {
    // Sent by the service itself: no sender, so clients take it as the service's.
    const auto notice =
        platform::dumpJson(Json{{"version", 1}, {"type", "review-updated"}, {"sessionId", board.sessionId()}});
    if (notice) reply.reviewNotice = ReviewNotice{(*room)->relayRoomName(), *notice};
  }
  return reply;
}

void ServiceCore::applyReviewFault(const ServiceFault& fault, ServiceEndpoint endpoint, ServiceReply& reply) {
  if (fault.wrongContentType) reply.headers = {{"Content-Type", "text/plain"}};
  if (reply.status != 200) return;
  if (endpoint == ServiceEndpoint::sessionReviewFrame) {
    if (fault.tamperedStill && !reply.body.empty()) reply.body[reply.body.size() / 2] ^= 0x01;
    // A JPEG start, then more than any still may hold.
    if (fault.oversizedStill) reply.body = std::string("\xFF\xD8\xFF\xE0") + std::string(2 * 1024 * 1024, 'x');
  }
  if (fault.invalidNote && endpoint == ServiceEndpoint::sessionReviewSnapshot) {
    auto object = platform::parseJson(reply.body);
    if (object && object->is_object() && (*object)["notes"].is_array()) {
      (*object)["notes"].push_back(Json{{"id", "not-a-uuid"}, {"content", ""}});
      reply.body = platform::dumpJson(*object).value_or(reply.body);
    }
  }
}

}  // namespace qel::service
