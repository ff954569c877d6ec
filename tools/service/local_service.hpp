// The local service in the same process, for tests: the player's service
// REST interface over HTTPS on 127.0.0.1 (port 0: the system picks), with
// rooms from a room file or given in memory, relay tokens from a pool per
// room written as a relay token file, faults per endpoint and a record of
// every request.
//
//   LocalServiceOptions options;
//   ServiceRoom room;
//   room.key = "demo";
//   room.live = true;
//   options.rooms.rooms.push_back(room);       // or options.roomFile = "rooms.json"
//   auto service = LocalService::start(std::move(options)).value();
//   client.setBaseURL(service->baseURL());            // "https://127.0.0.1:PORT"
//   service->setFault(ServiceEndpoint::connect, ServiceFault::rateLimited("7").limitedTo(1));
//   ... run the client ...
//   for (const RecordedRequest& r : service->requests(ServiceEndpoint::connect)) r.json(), r.header("Content-Type");
//
// Trust: without `identity` the service makes a self-signed certificate for
// 127.0.0.1, ::1 and localhost and writes it to anchorsFile(), together
// with the certificates the anchors file already named by
// QEL_QUIC_EXTRA_TRUST_ANCHORS holds (a LocalRelay started first keeps
// working), and points that variable at it, so HTTP and QUIC clients of the
// process trust both. The variable is restored when the service goes, if it
// still names the service's file. `setTrustVariable = false` leaves the
// variable alone. With `identity` (e.g. the tests' relay identity, already
// trusted) the anchors file holds that certificate.
//
// Relay tokens: relayTokens(role, room) is the pool of a relay room, and
// tokenFile() the same pools as a file for `qel_relay --token-file` (or, for
// a LocalRelay in the same process, RelayOptions::tokens filled with
// RelayTokens::addFileContents of that file before it starts: neither
// relay reads tokens again once started, so the pools are made up front).
// Every connect and refresh hands out the pool's next token, so a refresh
// always rotates.
//
// Threads: start, stop and the destructor on one thread; every other member
// from any thread (requests are served on worker threads of their own).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/quic/quic_identity.hpp"
#include "service/service_core.hpp"

namespace qel::service {

class ServiceHttpsServer;

// A room service (qel_room, or a LocalRoomService) that the service grants
// each room token at, through its admin call, before it answers.
struct ServiceRoomServiceTarget {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string adminSecret;  // never logged
};

using ReviewNotifier =
    std::function<void(const std::string& room, const std::string& topic, const std::string& payload)>;

struct LocalServiceOptions {
  // The rooms, streamer keys and accounts; replaced by the room file's when
  // `roomFile` is set.
  ServiceRooms rooms;
  std::optional<std::filesystem::path> roomFile;

  std::string listenAddress = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<platform::quic::QuicIdentity> identity;
  bool setTrustVariable = true;

  // Where the relay token file goes; default: a temporary file removed with
  // the service.
  std::optional<std::filesystem::path> tokenFile;
  std::size_t tokenPoolSize = RelayTokenPool::kDefaultSize;

  // Served below this path, e.g. "/tenant" (baseURL() includes it).
  std::string basePath;
  std::string defaultServerURL = "wss://127.0.0.1:7880";
  // Mints the room service token of each connect and refresh (default: a
  // random text). Called on a worker thread under the service's lock: it
  // must not call back into the service.
  std::function<std::string(const RoomGrant&)> roomTokenIssuer;
  // With a room service: every room token handed out is first registered
  // there (identity: the participant id; name: the role's; attribute
  // "qel.role"), and rooms that name no server URL name
  // "qel-room://<host>:<port>/<relay room>". A token it cannot register is
  // not handed out (503). Without one, tokens are checked by nobody.
  std::optional<ServiceRoomServiceTarget> roomService;
  // The clock expiries are counted from (default: the system clock); same
  // calling rules as the issuer.
  std::function<platform::SystemTime()> clock;

  // Publishes each session review change notice on "editorial/review" with
  // no sender, into `room` (the room service's room of the review's room):
  // LoopbackRoom::sendData in tests, RoomNoticeSender with a room service.
  // Called on a worker thread, outside the service's lock, before the
  // request is answered. Absent: no notice is sent, and clients learn of
  // changes by asking again.
  ReviewNotifier reviewNotifier;

  // The player's update feed (its JSON text), served as it is; absent: the
  // service has none to serve.
  std::optional<std::string> playerUpdateFeed;

  bool recordRequests = true;
  // One info line per request: method, endpoint name and status (never the
  // path, a body or a header).
  bool logRequests = false;
};

class LocalService {
 public:
  // Errors are one line.
  static std::expected<std::unique_ptr<LocalService>, std::string> start(LocalServiceOptions options);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" (with the base path), no slash at the end.
  std::string baseURL() const;
  const std::filesystem::path& anchorsFile() const { return anchorsFile_; }
  const std::string& certificatePem() const { return certificatePem_; }
  const std::filesystem::path& tokenFile() const { return tokenFile_; }

  // Faults: setFault replaces the endpoint's queue, addFault queues behind it.
  void setFault(ServiceEndpoint endpoint, ServiceFault fault);
  void addFault(ServiceEndpoint endpoint, ServiceFault fault);
  void clearFault(ServiceEndpoint endpoint);
  void clearFaults();

  // The record, oldest first.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(ServiceEndpoint endpoint) const;
  void clearRequests();

  std::vector<std::string> relayTokens(RelayTokenRole role, const std::string& relayRoom) const;
  // False when no room has that key.
  bool setRoomLive(const std::string& roomKey, bool live);
  // The bearer token of a participant who joined a LoopbackRoom directly,
  // for the saved-comment endpoints (tokens the service mints are known).
  void registerRoomToken(std::string token, RoomGrant grant);
  ServiceRooms rooms() const;

  // Stops serving (idempotent); the destructor does it too.
  void stop();

 private:
  LocalService() = default;
  ServiceReply serve(const ServiceRequest& request);

  mutable std::mutex mutex_;  // guards core_
  std::unique_ptr<ServiceCore> core_;
  std::unique_ptr<ServiceHttpsServer> server_;
  bool logRequests_ = false;
  ReviewNotifier reviewNotifier_;
  std::string host_;
  std::string basePath_;
  std::uint16_t port_ = 0;
  std::string certificatePem_;
  std::filesystem::path anchorsFile_;
  std::filesystem::path tokenFile_;
  bool ownsTokenFile_ = false;
  // The trust variable's value before the service set it.
  std::optional<std::string> previousTrustVariable_;
  bool setTrustVariable_ = false;
};

}  // namespace qel::service
