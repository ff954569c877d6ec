// A viewer's colour session for the namespace tests: a player in a loopback
// room whose colour stream receiver (a 5 s P2P window, a warm relay
// receiver when given one) binds the room's streamer, and the log of what
// the player gets from it, in order, each with when. The test checks each
// picture's bytes and confirms it as the player's decoder would.
//
// Threads: the viewer's main loop runs the receiver; the log is read from
// any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "color/color_metadata_message.hpp"
#include "core/media_frames.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/subscription.hpp"
#include "support/test_colour_viewers.hpp"
#include "transport/description/stream_metadata.hpp"
#include "transport/environment.hpp"
#include "transport/hybrid/hybrid_path_discovery.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"
#include "transport/p2p/p2p_network_settings.hpp"
#include "transport/receivers/colour_stream/colour_receiver_route.hpp"
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::transport::netns_viewer {

// What the player gets from the colour receiver, in order, each with when.
struct Seen {
  enum class Kind : std::uint8_t { mode, terminal, keyframeRequest, description, colour, video };
  Kind kind = Kind::mode;
  std::string text;  // the mode's message, the failure, the request's reason
  HybridTransportMode mode = HybridTransportMode::connecting;
  std::uint32_t frame = 0;
  bool key = false;
  bool intact = false;  // a picture with the host's bytes
  ColourReceiverRoute route = ColourReceiverRoute::awaitingP2P;
  std::chrono::steady_clock::time_point at;
};

class SeenLog {
 public:
  void add(Seen::Kind kind, std::string text, HybridTransportMode mode = HybridTransportMode::connecting) {
    Seen seen;
    seen.kind = kind;
    seen.text = std::move(text);
    seen.mode = mode;
    add(std::move(seen));
  }
  void add(Seen::Kind kind, ColourReceiverRoute route) {
    Seen seen;
    seen.kind = kind;
    seen.route = route;
    add(std::move(seen));
  }
  void add(Seen seen) {
    seen.at = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }
  std::vector<Seen> snapshot() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  // The first entry from `from` on that `matches`.
  std::optional<Seen> first(const std::function<bool(const Seen&)>& matches, std::size_t from = 0) const {
    const auto all = snapshot();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (matches(all[i])) return all[i];
    }
    return std::nullopt;
  }
  std::size_t count(const std::function<bool(const Seen&)>& matches) const {
    const auto all = snapshot();
    return static_cast<std::size_t>(std::ranges::count_if(all, matches));
  }
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

inline auto modeSaying(const std::string& message) {
  return [message](const Seen& seen) { return seen.kind == Seen::Kind::mode && seen.text == message; };
}
inline auto requestFor(const std::string& reason) {
  return [reason](const Seen& seen) { return seen.kind == Seen::Kind::keyframeRequest && seen.text == reason; };
}
inline bool isPicture(const Seen& seen) { return seen.kind == Seen::Kind::video; }

// The viewer: a player in the room whose colour receiver binds the host as
// its streamer. Construct it inside the namespace it lives in: its main
// loop, its direct transports' and parse queues and the relay receiver's
// network loop are all made there. `intact` tells a picture with the
// streamer's bytes, which is then confirmed as decoded.
class ColourViewer {
 public:
  struct Relay {
    std::string url;
    std::string token;
  };

  ColourViewer(const std::shared_ptr<platform::room::LoopbackRoom>& service, const std::string& room,
               std::optional<Relay> relay, std::function<bool(const core::ReceivedVideoFrame&)> intact)
      : roomName_(room),
        link_(service),
        interfaces_(std::make_shared<platform::ListedInterfaceAddressSource>(
            platform::makeSystemInterfaceAddressSource()->interfaceAddresses())),
        factory_(std::make_shared<testing::ViewerDirectFactory>(interfaces_)),
        intact_(std::move(intact)) {
    const auto token = "token-viewer-1-" + room;
    service->registerGrant(
        token,
        {.room = room, .identity = "viewer-1", .name = {}, .attributes = {{"qel.role", "player"}}, .permissions = {}});
    std::promise<void> joined;
    main_.sync([&] {
      room_ = platform::room::Room::create(link_, &main_);
      room_->connect(platform::room::LoopbackRoom::kUrl, token, {},
                     [&joined](platform::room::RoomResult<void>) { joined.set_value(); });
    });
    joined.get_future().wait();
    main_.sync([&] { make(relay); });
  }

  ~ColourViewer() {
    main_.sync([&] { colour->stop(); });
    main_.sync([&] {
      for (const auto& made : factory_->made) made->stop();
    });
    factory_->queue->sync([] {});
    parse_->sync([] {});
    main_.sync([&] {
      subscriptions_.clear();
      colour.reset();
      room_->disconnect([](platform::room::RoomResult<void>) {});
    });
    // A parse-queue job may still hold the direct receiver for a moment; its
    // last release stops the path monitor through the main loop.
    parse_->sync([] {});
    main_.sync([] {});
  }

  ColourReceiverRoute route() const { return colour->route(); }
  std::string label() const {
    return main_.sync([&] { return colour->activeTransportLabel(); });
  }
  bool bound() const {
    return main_.sync([&] { return colour->boundStreamer().has_value(); });
  }

  SeenLog seen;
  std::shared_ptr<ColourStreamReceiver> colour;  // its setters and start/stop on the viewer's main loop

 private:
  void make(const std::optional<Relay>& relay) {
    // No STUN server and no UPnP: the viewer offers only its LAN address.
    P2PNetworkSettings settings;
    settings.upnpEnabled = false;
    colour = ColourStreamReceiver::make(
        {.room = room_,
         .relayURL = relay ? std::optional(relay->url) : std::nullopt,
         .relayToken = relay ? std::optional(relay->token) : std::nullopt,
         .roomName = roomName_,
         .confirmsDecodedVideo = true,
         .p2pWindowSeconds = 5.0},
        {.mainLoop = &main_,
         .makeRelayReceiver =
             [this](const QUICRelayReceiverConfiguration& configuration) {
               QUICRelayReceiverServices services;
               services.mainLoop = &main_;
               services.makePathMonitor = [] { return nullptr; };
               services.environment = Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};
               services.relayV2Switch = false;
               // The backoff's middle: a reconnection is due 1 s after a loss.
               services.unitDraw = [] { return 0.5; };
               return std::make_shared<QUICRelayReceiver>(configuration, std::move(services));
             },
         .parseQueue = parse_,
         .transport = {.mainLoop = &main_,
                       .factory = factory_,
                       .pathMonitorQueue = &main_,
                       .pathSources = [] { return std::make_unique<testing::SteadyPath>(); },
                       .discovery = HybridPathDiscovery{.interfaces = interfaces_,
                                                        .iceQueue = &main_,
                                                        .io = factory_->queue.get(),
                                                        .http = &http_,
                                                        .settings = settings,
                                                        .queryReflexiveAddress = {}}}});
    colour->setOnModeChange(
        [this](HybridTransportMode mode, const std::string& message) { seen.add(Seen::Kind::mode, message, mode); });
    colour->setOnTerminalFailure([this](const std::string& message) { seen.add(Seen::Kind::terminal, message); });
    colour->setKeyframeRequestPublisher(
        [this](const std::string& reason) { seen.add(Seen::Kind::keyframeRequest, reason); });
    const std::weak_ptr<ColourStreamReceiver> weak = colour;
    // The stand-in for the decoder: a picture whose bytes are the
    // streamer's counts as decoded, and the receiver is told so.
    subscriptions_.push_back(
        colour->videoFrameReceived().subscribe([this, weak](const core::ReceivedVideoFrame& frame) {
          const auto receiver = weak.lock();
          if (!receiver) return;
          const bool intact = frame.data && intact_(frame);
          Seen picture;
          picture.kind = Seen::Kind::video;
          picture.frame = frame.frameId;
          picture.key = frame.isKeyframe;
          picture.intact = intact;
          picture.route = receiver->route();
          seen.add(std::move(picture));
          if (intact) receiver->confirmDecodedDirectVideo();
        }));
    subscriptions_.push_back(colour->metadataReceived().subscribe([this, weak](const StreamMetadata&) {
      if (const auto receiver = weak.lock()) seen.add(Seen::Kind::description, receiver->route());
    }));
    subscriptions_.push_back(
        colour->colorMetadataReceived().subscribe([this, weak](const color::ColorMetadataMessage&) {
          if (const auto receiver = weak.lock()) seen.add(Seen::Kind::colour, receiver->route());
        }));
    colour->start();
  }

  const std::string roomName_;
  mutable platform::SerialQueue main_{"qel.test.colour-viewer", "colour-viewer"};
  std::shared_ptr<platform::SerialQueue> parse_ =
      std::make_shared<platform::SerialQueue>("qel.test.colour-viewer-parse", "colour-parse");
  platform::room::LoopbackRoomLink link_;
  std::shared_ptr<platform::ListedInterfaceAddressSource> interfaces_;
  std::shared_ptr<testing::ViewerDirectFactory> factory_;
  testing::NoGateway http_;
  std::function<bool(const core::ReceivedVideoFrame&)> intact_;
  std::shared_ptr<platform::room::Room> room_;
  std::vector<platform::Subscription> subscriptions_;
};

}  // namespace qel::transport::netns_viewer
