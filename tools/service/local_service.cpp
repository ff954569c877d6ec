/*
 * Runs a `ServiceCore` behind an HTTPS server inside the calling process. `start` checks the
 * options, prepares the certificate, the trust anchors and the token file, and starts the server
 * last, because requests may arrive from that moment. Each request goes through `serve`, which
 * holds `mutex_` while the core works and releases it before the review notifier runs. The members
 * that read or change the core take the same lock, so tests can set faults or read records while
 * requests are served. The destructor stops the server, then undoes what `start` did to the
 * environment and the disk.
 */
#include "service/local_service.hpp"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/data/text_file.hpp"
#include "platform/quic/quic_configuration.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/runtime/log.hpp"
#include "room/room_admin_client.hpp"
#include "service/service_https_server.hpp"

namespace qel::service {
namespace {

// Anchor files hold a few certificates.
constexpr std::size_t kMaximumAnchorsBytes = 1u << 20;
// A local room service answers in milliseconds; a client's request waits
// this long at most before the token is refused.
constexpr auto kRoomGrantTimeout = std::chrono::seconds(5);

std::expected<std::filesystem::path, std::string> temporaryFile(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // `mkstemp` replaces the six X characters in place and creates the file, so the name is already
  // taken when it is returned. Only the path is needed; callers reopen the file by name.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::unexpected("cannot create a temporary file");
  ::close(fd);
  return std::filesystem::path(pattern);
}

std::expected<void, std::string> writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check flushes the buffer, so a write that fails only at the flush (a full
  // disk, for example) is reported too.
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

// Returns a copy, since a later `setenv` may invalidate the pointer from `getenv`. Unset gives
// nullopt and set-but-empty gives an empty string; the destructor needs that difference to restore
// the variable exactly.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// What the service decides a participant may do in its room: everyone
// publishes data (control messages, chat) and subscribes; the streamer and
// the reviewers publish tracks too. Nobody renames themselves.
platform::room::LoopbackGrant roomServiceGrant(const RoomGrant& grant) {
  platform::room::LoopbackGrant made;
  made.room = grant.roomName;
  made.identity = grant.participantID;
  std::string name = grant.role;
  // The display name is the role with a capital first letter: "streamer" becomes "Streamer". The
  // cast to unsigned char is needed because `toupper` is undefined for negative char values.
  if (!name.empty()) name.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(name.front())));
  made.name = name;
  made.attributes = {{"qel.role", grant.role}};
  made.permissions = platform::room::ParticipantPermissions{
      .canPublish = true, .canPublishData = true, .canSubscribe = true, .canUpdateMetadata = false};
  return made;
}

RoomGrantRegistrar roomServiceRegistrar(ServiceRoomServiceTarget target) {
  // The target is captured by value because the registrar outlives the options that `start` was
  // given.
  return [target = std::move(target)](const std::string& token, const RoomGrant& grant) {
    return room_server::registerRoomGrant({target.host, target.port}, target.adminSecret, token,
                                          roomServiceGrant(grant), kRoomGrantTimeout);
  };
}

}  // namespace

std::expected<std::unique_ptr<LocalService>, std::string> LocalService::start(LocalServiceOptions options) {
  if (options.roomFile) {
    auto rooms = readServiceRoomsFile(*options.roomFile);
    if (!rooms) return std::unexpected(rooms.error());
    options.rooms = std::move(*rooms);
  }
  // Runs after the room file has replaced the rooms, so both sources go through the same
  // completion.
  if (auto complete = completeServiceRooms(options.rooms); !complete) return std::unexpected(complete.error());
  // `baseURL` appends this path straight after the port. "/tenant" passes and an empty path skips
  // the check; "tenant", "/tenant/" and a lone "/" are refused.
  if (!options.basePath.empty() && (options.basePath.front() != '/' || options.basePath.back() == '/')) {
    return std::unexpected("the base path must begin with a slash and not end with one");
  }

  // From here on an early return destroys the half-built service. Each file path and flag is
  // therefore stored as soon as it applies, so that the destructor can clean up.
  std::unique_ptr<LocalService> service(new LocalService());
  service->logRequests_ = options.logRequests;
  service->basePath_ = options.basePath;
  // An IPv6 address needs brackets before a port in a URL: "::1" becomes "[::1]". The server
  // itself is given the address without them.
  service->host_ =
      options.listenAddress.find(':') != std::string::npos ? "[" + options.listenAddress + "]" : options.listenAddress;

  platform::quic::QuicIdentity identity;
  if (options.identity) {
    identity = *options.identity;
  } else {
    platform::quic::QuicSelfSignedOptions selfSigned;
    selfSigned.commonName = "qel local service";
    selfSigned.dnsNames = {"localhost"};
    selfSigned.ipAddresses = {"127.0.0.1", "::1"};
    auto made = platform::quic::QuicIdentity::selfSigned(selfSigned);
    if (!made) return std::unexpected("cannot make the service's certificate: " + made.error().description());
    identity = std::move(*made);
  }
  service->certificatePem_ = identity.certificatePem;

  // The anchors: this certificate, and those another tool of the process
  // (a local relay) already asked clients to trust.
  auto anchors = temporaryFile("qel-service-anchors-");
  if (!anchors) return std::unexpected(anchors.error());
  service->anchorsFile_ = *anchors;
  std::string anchorText = identity.certificatePem;
  const auto previous = environment(platform::quic::kExtraTrustAnchorsVariable);
  if (previous && !previous->empty()) {
    // An earlier file that cannot be read, or is over the size limit, is left out and the start
    // goes on with this service's certificate alone.
    if (auto earlier = platform::readUtf8TextFile(*previous, kMaximumAnchorsBytes)) {
      // Without the line break, the END line of one certificate and the BEGIN line of the next
      // would run together.
      if (!anchorText.ends_with('\n')) anchorText += '\n';
      anchorText += *earlier;
    }
  }
  if (auto written = writeText(service->anchorsFile_, anchorText); !written) return std::unexpected(written.error());
  if (options.setTrustVariable) {
    service->previousTrustVariable_ = previous;
    service->setTrustVariable_ = true;
    ::setenv(platform::quic::kExtraTrustAnchorsVariable, service->anchorsFile_.c_str(), 1);
  }

  // Moves several fields out of `options`; the steps below use only fields that are still whole.
  ServiceCoreOptions coreOptions{.rooms = std::move(options.rooms),
                                 .tokenPoolSize = options.tokenPoolSize,
                                 .defaultServerURL = std::move(options.defaultServerURL),
                                 .basePath = options.basePath,
                                 .roomTokenIssuer = std::move(options.roomTokenIssuer),
                                 .roomGrantRegistrar = {},
                                 .roomServiceURL = {},
                                 .clock = std::move(options.clock),
                                 .playerUpdateFeed = std::move(options.playerUpdateFeed),
                                 .recordRequests = options.recordRequests};
  if (options.roomService) {
    const ServiceRoomServiceTarget& target = *options.roomService;
    const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    coreOptions.roomServiceURL = "qel-room://" + host + ":" + std::to_string(target.port);
    coreOptions.roomGrantRegistrar = roomServiceRegistrar(target);
  }
  service->core_ = std::make_unique<ServiceCore>(std::move(coreOptions));
  service->reviewNotifier_ = std::move(options.reviewNotifier);

  if (options.tokenFile) {
    service->tokenFile_ = *options.tokenFile;
  } else {
    auto file = temporaryFile("qel-service-tokens-");
    if (!file) return std::unexpected(file.error());
    service->tokenFile_ = *file;
    service->ownsTokenFile_ = true;
  }
  if (auto written = service->core_->tokenPool().writeTokenFile(service->tokenFile_); !written) {
    return std::unexpected(written.error());
  }

  ServiceHttpsOptions https{.listenAddress = options.listenAddress,
                            .port = options.port,
                            .certificatePem = identity.certificatePem,
                            .privateKeyPem = identity.privateKeyPem};
  // The handler keeps a plain pointer. The object stays at one address on the heap, and its
  // destructor stops the server before any member goes.
  LocalService* raw = service.get();
  auto server = ServiceHttpsServer::start(https, [raw](const ServiceRequest& request) { return raw->serve(request); });
  if (!server) return std::unexpected(server.error());
  service->server_ = std::move(*server);
  // Read back from the server, since with port 0 the number is known only once it listens.
  service->port_ = service->server_->port();
  return service;
}

LocalService::~LocalService() {
  stop();
  std::error_code ignored;
  if (ownsTokenFile_) std::filesystem::remove(tokenFile_, ignored);
  if (setTrustVariable_) {
    const auto current = environment(platform::quic::kExtraTrustAnchorsVariable);
    // Restores only if the variable still names this file. If a second service started later and
    // pointed it at its own anchors, that value stays.
    if (current && *current == anchorsFile_.string()) {
      if (previousTrustVariable_) {
        ::setenv(platform::quic::kExtraTrustAnchorsVariable, previousTrustVariable_->c_str(), 1);
      } else {
        ::unsetenv(platform::quic::kExtraTrustAnchorsVariable);
      }
    }
  }
  // The path is empty when `start` failed before the file was made.
  if (!anchorsFile_.empty()) std::filesystem::remove(anchorsFile_, ignored);
}

void LocalService::stop() {
  if (server_) server_->stop();
}

ServiceReply LocalService::serve(const ServiceRequest& request) {
  ServiceReply reply;
  {
    std::lock_guard lock(mutex_);
    reply = core_->handle(request);
  }
  // The lock is released by now, so the notifier may call this object's members; under the lock,
  // which is not recursive, that would deadlock.
  if (reply.reviewNotice && reviewNotifier_) {
    reviewNotifier_(reply.reviewNotice->room, "editorial/review", reply.reviewNotice->payload);
  }
  if (logRequests_) {
    const std::string name = reply.endpoint ? std::string(platform::toWire(*reply.endpoint)) : "(no endpoint)";
    if (reply.closeWithoutReply) {
      platform::logger("qel.service")->info("{} {}: closed without reply", request.method, name);
    } else {
      platform::logger("qel.service")->info("{} {}: {}", request.method, name, reply.status);
    }
  }
  return reply;
}

std::string LocalService::baseURL() const { return "https://" + host_ + ":" + std::to_string(port_) + basePath_; }

void LocalService::setFault(ServiceEndpoint endpoint, ServiceFault fault) {
  std::lock_guard lock(mutex_);
  // Both steps share one lock, so no request is served between the clearing and the new fault.
  core_->clearFaults(endpoint);
  core_->addFault(endpoint, std::move(fault));
}

void LocalService::addFault(ServiceEndpoint endpoint, ServiceFault fault) {
  std::lock_guard lock(mutex_);
  core_->addFault(endpoint, std::move(fault));
}

void LocalService::clearFault(ServiceEndpoint endpoint) {
  std::lock_guard lock(mutex_);
  core_->clearFaults(endpoint);
}

void LocalService::clearFaults() {
  std::lock_guard lock(mutex_);
  core_->clearFaults();
}

std::vector<RecordedRequest> LocalService::requests() const {
  std::lock_guard lock(mutex_);
  return core_->requests();
}

// Filters into copies under the lock and keeps the recorded order; later requests or
// `clearRequests` do not affect the result.
std::vector<RecordedRequest> LocalService::requests(ServiceEndpoint endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const RecordedRequest& request : core_->requests()) {
    if (request.endpoint == endpoint) matching.push_back(request);
  }
  return matching;
}

void LocalService::clearRequests() {
  std::lock_guard lock(mutex_);
  core_->clearRequests();
}

std::vector<std::string> LocalService::relayTokens(RelayTokenRole role, const std::string& relayRoom) const {
  std::lock_guard lock(mutex_);
  return core_->tokenPool().tokens(role, relayRoom);
}

void LocalService::registerRoomToken(std::string token, RoomGrant grant) {
  const std::lock_guard lock(mutex_);
  core_->registerRoomToken(std::move(token), std::move(grant));
}

bool LocalService::setRoomLive(const std::string& roomKey, bool live) {
  std::lock_guard lock(mutex_);
  return core_->setRoomLive(roomKey, live);
}

ServiceRooms LocalService::rooms() const {
  std::lock_guard lock(mutex_);
  return core_->rooms();
}

}  // namespace qel::service
