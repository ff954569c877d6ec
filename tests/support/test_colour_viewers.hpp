// The viewers of the test colour host: the primary, a player in the room
// whose hybrid transport waits for the host and dials it, keeping every
// record it receives; and a relay receiver on the ordered stream, keeping
// the records, frames, descriptions, colour metadata and timecodes it reads.
//
// Sockets and threads take the network namespace of the thread that makes
// them: construct a viewer inside the namespace it should live in.
//
// Threads: each viewer runs on queues of its own; the collections may be
// read from any thread.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/http/http_transport.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::transport::testing {

using Bytes = std::vector<std::uint8_t>;

inline platform::InterfaceAddress interfaceAt(std::string address, int family) {
  return {.name = "lo",
          .up = true,
          .running = true,
          .loopback = false,
          .family = family,
          .address = std::move(address),
          .zone = {},
          .prefixLength = family == AF_INET ? 8 : 128};
}

// Real direct transports for the viewer, on one queue the test can wait on.
class ViewerDirectFactory final : public HybridTransportFactory {
 public:
  explicit ViewerDirectFactory(std::shared_ptr<const platform::InterfaceAddressSource> interfaces)
      : interfaces_(std::move(interfaces)) {}
  std::shared_ptr<HybridDirectLeg> makeDirectTransport(QUICDirectRole role, bool remoteDesktopMode) override {
    QUICDirectTransport::Options options;
    options.networkQueue = queue;
    options.environment = Environment{};
    options.interfaces = interfaces_;
    auto transport = QUICDirectTransport::make(role, remoteDesktopMode, std::move(options));
    made.push_back(transport);
    return makeHybridDirectLeg(std::move(transport));
  }
  std::shared_ptr<HybridRelayLeg> makeRelayPublisher() override { return nullptr; }
  std::shared_ptr<platform::SerialQueue> queue = std::make_shared<platform::SerialQueue>("qel.test.viewer-direct");
  std::vector<std::shared_ptr<QUICDirectTransport>> made;  // the viewer's main loop

 private:
  std::shared_ptr<const platform::InterfaceAddressSource> interfaces_;
};

class NoGateway final : public platform::HttpTransport {
 public:
  asio::awaitable<platform::HttpOutcome> send(platform::HttpRequest) override {
    co_return std::unexpected(platform::HttpTransportError{.reason = "no gateway in this test"});
  }
};

class SteadyPath final : public platform::NetworkPathSource {
 public:
  void start(platform::RunLoop&, UpdateHandler) override {}
  void cancel() override {}
};

// What a receiver got, from its own threads.
template <class T>
class Collected {
 public:
  void add(T value) {
    const std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
  }
  std::vector<T> snapshot() const {
    const std::lock_guard lock(mutex_);
    return values_;
  }
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return values_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> values_;
};

// The primary viewer: a player in the room whose hybrid transport waits for
// the host and dials it.
class DirectViewer {
 public:
  // `interfaces`: what the viewer takes for its own addresses.
  DirectViewer(const std::shared_ptr<platform::room::LoopbackRoom>& service, const std::string& identity,
               std::vector<platform::InterfaceAddress> interfaces = {interfaceAt("127.0.0.3", AF_INET)})
      : link_(service),
        interfaces_(std::make_shared<platform::ListedInterfaceAddressSource>(std::move(interfaces))),
        factory_(std::make_shared<ViewerDirectFactory>(interfaces_)) {
    service->registerGrant(
        "token-" + identity,
        {.room = "session", .identity = identity, .name = {}, .attributes = {{"qel.role", "player"}}});
    std::promise<void> joined;
    main_.sync([&] {
      room_ = platform::room::Room::create(link_, &main_);
      room_->connect(platform::room::LoopbackRoom::kUrl, "token-" + identity, {},
                     [&joined](platform::room::RoomResult<void>) { joined.set_value(); });
    });
    joined.get_future().wait();
    main_.sync([&] {
      P2PNetworkSettings settings;
      settings.upnpEnabled = false;
      transport_ = HybridP2PTransport::make(room_, {},
                                            {.mainLoop = &main_,
                                             .factory = factory_,
                                             .pathMonitorQueue = &main_,
                                             .pathSources = [] { return std::make_unique<SteadyPath>(); },
                                             .discovery = HybridPathDiscovery{.interfaces = interfaces_,
                                                                              .iceQueue = &main_,
                                                                              .io = factory_->queue.get(),
                                                                              .http = &http_,
                                                                              .settings = settings,
                                                                              .queryReflexiveAddress = {}}});
      transport_->onDataReceived = [this](std::span<const std::uint8_t> record) {
        records.add(Bytes(record.begin(), record.end()));
      };
      transport_->waitForConnection("host");
      transport_->startReceiverDirectNegotiation();
    });
  }
  ~DirectViewer() {
    main_.sync([&] {
      transport_->shutdown();
      transport_.reset();
    });
    main_.sync([&] {
      for (const auto& made : factory_->made) made->stop();
    });
    factory_->queue->sync([] {});
    main_.sync([&] { room_->disconnect([](platform::room::RoomResult<void>) {}); });
  }

  bool isDirect() {
    return main_.sync([&] { return transport_->mode() == HybridTransportMode::quicP2P; });
  }

  Collected<Bytes> records;

 private:
  platform::SerialQueue main_{"qel.test.direct-viewer", "direct-viewer"};
  platform::room::LoopbackRoomLink link_;
  std::shared_ptr<platform::ListedInterfaceAddressSource> interfaces_;
  std::shared_ptr<ViewerDirectFactory> factory_;
  NoGateway http_;
  std::shared_ptr<platform::room::Room> room_;
  std::shared_ptr<HybridP2PTransport> transport_;
};

// The second viewer: the relay receiver on the ordered stream.
class RelayViewer {
 public:
  RelayViewer(const std::string& url, const std::string& token, const std::string& room) {
    QUICRelayReceiverServices services;
    services.mainLoop = &main_;
    services.environment = Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};
    services.relayV2Switch = false;
    receiver_ = std::make_unique<QUICRelayReceiver>(
        QUICRelayReceiverConfiguration{.backend = QUICRelayReceiverBackend::orderedStream}, std::move(services));
    subscriptions_.push_back(receiver_->rawFrameReceived().subscribe(
        [this](const core::SharedBytes& record) { raw.add(Bytes(record->begin(), record->end())); }));
    subscriptions_.push_back(receiver_->videoFrameReceived().subscribe(
        [this](const core::ReceivedVideoFrame& frame) { frames.add(frame); }));
    subscriptions_.push_back(
        receiver_->metadataReceived().subscribe([this](const StreamMetadata& value) { descriptions.add(value); }));
    subscriptions_.push_back(receiver_->colorMetadataReceived().subscribe(
        [this](const color::ColorMetadataMessage& value) { colours.add(value); }));
    subscriptions_.push_back(
        receiver_->timecodeReceived().subscribe([this](const color::TimecodeMessage& value) { timecodes.add(value); }));
    receiver_->connect(url, token, room);
  }
  ~RelayViewer() { receiver_->disconnect(); }

  bool isConnected() const { return receiver_->state() == QUICRelayReceiverState::connected; }

  Collected<Bytes> raw;
  Collected<core::ReceivedVideoFrame> frames;
  Collected<StreamMetadata> descriptions;
  Collected<color::ColorMetadataMessage> colours;
  Collected<color::TimecodeMessage> timecodes;

 private:
  platform::SerialQueue main_{"qel.test.relay-viewer", "relay-viewer"};
  std::unique_ptr<QUICRelayReceiver> receiver_;
  std::vector<platform::Subscription> subscriptions_;
};

}  // namespace qel::transport::testing
