#include "programme_sender_link.hpp"

#include <future>
#include <thread>

#include <fmt/format.h>

#include "color/timecode_message.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/runtime/sleep.hpp"
#include "programme_room_control.hpp"
#include "publisher.hpp"
#include "services/streamer/stream_description_conversion.hpp"
#include "services/streamer/transport_service.hpp"
#include "transport/hybrid/hybrid_path_discovery.hpp"
#include "transport/hybrid/hybrid_transport_factory.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::publish {
// Local to this file (the folder is compiled in batches).
namespace sender_link {

using namespace std::chrono_literals;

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
  auto promise = std::make_shared<std::promise<Result>>();
  auto answer = promise->get_future();
  start([promise](Result result) { promise->set_value(std::move(result)); });
  if (answer.wait_for(kRoomAndRelayPatience) != std::future_status::ready) {
    return std::unexpected(
        platform::room::RoomError(platform::room::RoomErrorCode::cancelled, "the room did not answer in time"));
  }
  return answer.get();
}

}  // namespace sender_link

using namespace sender_link;

ProgrammeSenderLink::ProgrammeSenderLink(platform::SerialQueue& main) : main_(main) {}

ProgrammeSenderLink::~ProgrammeSenderLink() { close(); }

std::expected<void, ProgrammeSessionError> ProgrammeSenderLink::open(const PublishOptions& options,
                                                                     std::shared_ptr<platform::room::Room> room) {
  relayUrl_ = options.relayUrl;
  relayRoom_ = options.room;
  if (room) {
    room_ = std::move(room);
  } else if (auto joined = joinOwnRoom(options.room); !joined) {
    return joined;
  }
  return connectRelay(options);
}

std::expected<void, ProgrammeSessionError> ProgrammeSenderLink::joinOwnRoom(const std::string& name) {
  ownService_ = std::make_shared<platform::room::LoopbackRoom>();
  ownService_->createRoom(name);
  ownService_->registerGrant(
      kStreamerToken,
      {.room = name, .identity = kStreamerIdentity, .name = std::nullopt, .attributes = {}, .permissions = {}});
  ownLink_ = std::make_unique<platform::room::LoopbackRoomLink>(ownService_);
  room_ = platform::room::Room::create(*ownLink_, &main_);
  ownRoom_ = true;
  const auto joined = awaitRoom(
      [&](auto done) { room_->connect(platform::room::LoopbackRoom::kUrl, kStreamerToken, {}, std::move(done)); });
  if (!joined)
    return std::unexpected(ProgrammeSessionError{1, fmt::format("cannot open a room: {}", joined.error().what())});
  return {};
}

std::expected<void, ProgrammeSessionError> ProgrammeSenderLink::connectRelay(const PublishOptions& options) {
  transport::QUICRelayTransportOptions relayOptions;
  relayOptions.environment = [environment = backendEnvironment(options.backend)] { return environment; };
  relayOptions.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
  service_ = services::TransportService::make(
      {.mainLoop = &main_,
       .transport = {.mainLoop = nullptr,
                     .factory = transport::makeHybridTransportFactory(std::move(relayOptions)),
                     .pathMonitorQueue = &main_,
                     .pathSources = [] { return std::make_unique<SilentPathSource>(); },
                     .discovery = localDiscovery()},
       .receiverParseQueue = nullptr});
  transport::HybridTransportConfig config;
  config.disableP2P = true;
  config.quicRelayTimeoutSeconds = std::chrono::duration<double>(kRoomAndRelayPatience).count();
  main_.sync([&] {
    sender_ = service_->createSender(room_, core::SessionType::colour, config, options.relayUrl, options.token);
  });
  // In a caller's room players may ask on the editorial rooms' control topic.
  if (!ownRoom_) {
    roomControl_ = std::make_shared<ProgrammeRoomControl>(sender_);
    room_->addDelegate(roomControl_);
  }
  // No viewer joins the session's room to start the transport's tiers from:
  // the relay tier is opened before the stream starts.
  auto relay = platform::spawn(main_, sender_->transport()->attemptQUICRelay());
  relay.join();
  if (!relay.result() || !relay.result().value()) return std::unexpected(relayRefused());
  return {};
}

ProgrammeSessionError ProgrammeSenderLink::relayRefused() const {
  return ProgrammeSessionError{
      1, fmt::format("relay {} refused the publisher or cannot be reached (room {})", relayUrl_, relayRoom_)};
}

std::expected<void, ProgrammeSessionError> ProgrammeSenderLink::startStream(
    const transport::StreamMetadata& description, const transport::ColorConfig& colour) {
  auto streaming = platform::spawn(main_, sender_->startStream(description));
  streaming.join();
  if (!streaming.result()) return std::unexpected(relayRefused());
  if (auto message = services::colorMetadataMessage(colour).encoded()) {
    auto sent = platform::spawn(main_, sender_->sendColorMetadata(std::move(*message)));
    sent.join();
  }
  return {};
}

void ProgrammeSenderLink::publish(const transport::StreamMetadata& description, const transport::ColorConfig& colour) {
  auto message = services::colorMetadataMessage(colour).encoded();
  auto published =
      platform::spawn(main_, [sender = sender_, description, message = std::move(message)]() -> asio::awaitable<void> {
        try {
          auto metadata = sender->sendMetadata(description);
          co_await std::move(metadata);
          if (message) {
            auto sent = sender->sendColorMetadata(*message);
            co_await std::move(sent);
          }
        } catch (const std::exception&) {
          // The once-a-second re-send (or a viewer's request) gives it again.
        }
      });
  published.join();
}

void ProgrammeSenderLink::sendTimecode(const core::SMPTETimecode& timecode) {
  const auto message = color::TimecodeMessage(timecode, color::TimecodeSource::software).encoded();
  if (!message) return;
  (void)sender_->sendTimecodePacket(*message);
  (void)platform::spawn(main_, [sender = sender_, message = *message]() -> asio::awaitable<void> {
    auto publication = sender->sendTimecode(message);
    co_await std::move(publication);
  });
}

void ProgrammeSenderLink::startSideDataResend() {
  if (!ownRoom_) return;
  resend_ = platform::spawn(main_, [this]() -> asio::awaitable<void> {
    for (;;) {
      auto pause = platform::sleepFor(main_, 1s);
      co_await std::move(pause);
      std::optional<transport::StreamMetadata> metadata;
      {
        auto& state = sender_->state();
        const std::lock_guard lock(state.lock);
        if (state.isStreaming) metadata = state.metadata;
      }
      if (!metadata) continue;
      try {
        auto description = sender_->sendMetadata(std::move(*metadata));
        co_await std::move(description);
        // Read only now: a description published meanwhile came with its
        // own colour message, which an older copy must not follow (nor
        // replace as the one kept for re-sending).
        std::optional<std::vector<std::uint8_t>> colour;
        {
          auto& state = sender_->state();
          const std::lock_guard lock(state.lock);
          colour = state.colorMetadata;
        }
        if (colour) {
          auto message = sender_->sendColorMetadata(std::move(*colour));
          co_await std::move(message);
        }
      } catch (const std::exception&) {
        // The next second tries again; the stream itself goes on.
      }
    }
  });
}

void ProgrammeSenderLink::drain(std::chrono::steady_clock::duration limit) {
  if (!sender_) return;
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto holding = [this] {
    {
      auto& state = sender_->state();
      const std::lock_guard lock(state.lock);
      // A picture the send loop has taken is in neither queue until the
      // transport holds it.
      if (!state.pendingFrames.empty() || state.videoSendInFlight) return true;
    }
    const auto relay = sender_->transport()->currentRelayTransport();
    return (relay && relay->pendingSends() > 0) || sender_->isBackpressured();
  };
  while (holding() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

void ProgrammeSenderLink::close(const std::function<void()>& beforeTeardown) {
  if (closed_) return;
  closed_ = true;
  if (resend_) {
    resend_->cancel();
    resend_->join();
  }
  if (roomControl_) room_->removeDelegate(roomControl_.get());
  if (sender_) {
    main_.sync([&] {
      if (beforeTeardown) beforeTeardown();
      service_->teardown();
      sender_->transport()->shutdown();
    });
  }
  if (ownRoom_ && room_) (void)awaitRoom([&](auto done) { room_->disconnect(std::move(done)); });
}

}  // namespace qel::publish
