/*
 * Gives the sending road a room and the link settings that go with it. join() either keeps the
 * caller's room or builds a loopback service, a link and a room client, then blocks until the
 * client has connected. linkOptions() turns the publish options into sender settings and reads
 * whether the room is its own, so it belongs after join(). leave() disconnects only a room made
 * here, and the destructor calls it too.
 */
#include "programme_room.hpp"

#include <chrono>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "publisher.hpp"
#include "transport/hybrid/hybrid_path_discovery.hpp"
#include "transport/hybrid/hybrid_transport_factory.hpp"
#include "transport/relay/quic_relay_transport.hpp"

namespace qel::publish {
// Local to this file (the folder is compiled in batches).
namespace programme_room {

using namespace std::chrono_literals;

// Bounds each room operation and the relay's connection alike. A join that times out can therefore
// block for 20 s, and the disconnect in leave() for up to 20 s more.
constexpr auto kRoomAndRelayPatience = 20s;
constexpr const char* kStreamerIdentity = "streamer";
constexpr const char* kStreamerToken = "programme-streamer";

// No path changes: the session's transport watches no network interfaces.
class SilentPathSource final : public platform::NetworkPathSource {
 public:
  void start(platform::RunLoop&, UpdateHandler) override {}
  void cancel() override {}
};

// A viewer in the room may get a direct path, found on this machine's own
// interfaces only: the development publisher asks no STUN server and maps
// no router port, so nothing of it leaves the machine unasked.
transport::HybridPathDiscovery localDiscovery() {
  auto discovery = transport::HybridPathDiscovery::system();
  discovery.settings.stunServers.clear();
  discovery.settings.browserProbeServers.clear();
  discovery.settings.serverStartStunServer.reset();
  discovery.settings.upnpEnabled = false;
  return discovery;
}

// Blocks until the room's operation completes.
template <class Start>
platform::room::RoomResult<void> awaitRoom(Start start) {
  using Result = platform::room::RoomResult<void>;
  // Shared with the callback, because an answer may come after the wait below has given up: it
  // then fills a promise nobody reads instead of one already destroyed.
  auto promise = std::make_shared<std::promise<Result>>();
  auto answer = promise->get_future();
  start([promise](Result result) { promise->set_value(std::move(result)); });
  // A timeout ends only the wait; the operation itself is not called off.
  if (answer.wait_for(kRoomAndRelayPatience) != std::future_status::ready) {
    return std::unexpected(
        platform::room::RoomError(platform::room::RoomErrorCode::cancelled, "the room did not answer in time"));
  }
  return answer.get();
}

}  // namespace programme_room

using namespace programme_room;

ProgrammeRoom::ProgrammeRoom(platform::SerialQueue& main) : main_(main) {}

ProgrammeRoom::~ProgrammeRoom() { leave(); }

std::expected<void, ProgrammeSessionError> ProgrammeRoom::join(const PublishOptions& options,
                                                               std::shared_ptr<platform::room::Room> room) {
  if (room) {
    // ownRoom_ stays false here, so leave() never disconnects the caller's room.
    room_ = std::move(room);
    return {};
  }
  const std::string& name = options.room;
  ownService_ = std::make_shared<platform::room::LoopbackRoom>();
  ownService_->createRoom(name);
  // Registered before connect(), which presents this same token.
  ownService_->registerGrant(
      kStreamerToken,
      {.room = name, .identity = kStreamerIdentity, .name = std::nullopt, .attributes = {}, .permissions = {}});
  ownLink_ = std::make_unique<platform::room::LoopbackRoomLink>(ownService_);
  room_ = platform::room::Room::create(*ownLink_, &main_);
  // Set before connecting, so that leave() also disconnects after a connect that failed or timed
  // out.
  ownRoom_ = true;
  const auto joined = awaitRoom(
      [&](auto done) { room_->connect(platform::room::LoopbackRoom::kUrl, kStreamerToken, {}, std::move(done)); });
  if (!joined)
    return std::unexpected(ProgrammeSessionError{1, fmt::format("cannot open a room: {}", joined.error().what())});
  return {};
}

services::streamer::SendingRoadLinkOptions ProgrammeRoom::linkOptions(const PublishOptions& options) const {
  transport::QUICRelayTransportOptions relayOptions;
  // The environment is worked out once and held by value, so the callback does not depend on the
  // lifetime of `options`.
  relayOptions.environment = [environment = backendEnvironment(options.backend)] { return environment; };
  relayOptions.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
  services::streamer::SendingRoadLinkOptions link;
  link.sessionType = options.roomType.value_or(core::SessionType::colour);
  link.relayUrl = options.relayUrl;
  link.relayToken = options.token;
  link.relayRoom = options.room;
  link.transports = {.mainLoop = nullptr,
                     .factory = transport::makeHybridTransportFactory(std::move(relayOptions)),
                     .pathMonitorQueue = &main_,
                     .pathSources = [] { return std::make_unique<SilentPathSource>(); },
                     .discovery = localDiscovery()};
  // The field takes seconds as a double: 20s becomes 20.0.
  link.transport.quicRelayTimeoutSeconds = std::chrono::duration<double>(kRoomAndRelayPatience).count();
  link.resendSideData = ownRoom_;
  return link;
}

void ProgrammeRoom::leave() {
  // An explicit leave() is followed by the destructor's. The flag is set before the disconnect, so
  // a failed one is not tried again.
  if (left_) return;
  left_ = true;
  if (ownRoom_ && room_) (void)awaitRoom([&](auto done) { room_->disconnect(std::move(done)); });
}

}  // namespace qel::publish
