// What the benchmarks of the sending side over a local relay share: a room
// joined on the loopback room service, a relay receiver counting what
// arrives, a relay-only hybrid transport, and the Mbit/s of a phase read
// from the arrivals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/hybrid/hybrid_transport_factory.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/relay/quic_relay_transport.hpp"

namespace qel::bench {

// The benchmarks watch no network paths: nothing changes under them.
class NoNetworkPaths final : public platform::NetworkPathSource {
 public:
  void start(platform::RunLoop&, UpdateHandler) override {}
  void cancel() override {}
};

template <class Predicate>
bool waitFor(Predicate done, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A room joined as "host", and a relay receiver whose records are counted
// (and handed to `onRecord` when set, on the receiver's thread).
struct RelayLegSession {
  explicit RelayLegSession(const char* queueName) : main(queueName, "bench-main") {}

  platform::SerialQueue main;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  std::shared_ptr<platform::room::Room> room;
  std::unique_ptr<transport::QUICRelayReceiver> receiver;
  platform::Subscription counting;
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::int64_t> lastReceivedNs{0};
  std::function<void(const std::vector<std::uint8_t>&, std::int64_t nowNs)> onRecord;

  std::optional<std::string> joinRoom(const std::string& name) {
    service->createRoom(name);
    service->registerGrant("token-host",
                           {.room = name, .identity = "host", .name = {}, .attributes = {}, .permissions = {}});
    room = platform::room::Room::create(link, &main);
    std::atomic<bool> joined{false};
    room->connect(platform::room::LoopbackRoom::kUrl, "token-host", {},
                  [&joined](platform::room::RoomResult<void> result) { joined = result.has_value(); });
    if (!waitFor([&] { return joined.load(); })) return "the room was not joined";
    return std::nullopt;
  }

  void startReceiver(const std::string& url, const std::string& token, const std::string& roomName) {
    transport::QUICRelayReceiverServices services;
    services.mainLoop = &main;
    receiver = std::make_unique<transport::QUICRelayReceiver>(transport::QUICRelayReceiverConfiguration{},
                                                              std::move(services));
    counting = receiver->rawFrameReceived().subscribe([this](const core::SharedBytes& record) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      bytesReceived.fetch_add(record->size(), std::memory_order_relaxed);
      lastReceivedNs.store(now, std::memory_order_relaxed);
      if (onRecord) onRecord(*record, now);
    });
    receiver->connect(url, token, roomName);
  }

  // A hybrid transport with its direct path off, made on the main queue.
  std::shared_ptr<transport::HybridP2PTransport> makeRelayOnlyHybrid(const std::string& url, const std::string& token) {
    transport::HybridTransportConfig config;
    config.disableP2P = true;
    config.relayURL = url;
    config.relayPublisherToken = token;
    config.quicRelayTimeoutSeconds = 30;
    transport::QUICRelayTransportOptions relayOptions;
    relayOptions.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
    return transport::HybridP2PTransport::make(
        room, config,
        {.mainLoop = &main,
         .factory = transport::makeHybridTransportFactory(std::move(relayOptions)),
         .pathMonitorQueue = &main,
         .pathSources = [] { return std::make_unique<NoNetworkPaths>(); },
         .discovery = std::nullopt});
  }

  // Mbit/s from `start` to the last arrival, once `expected` bytes beyond
  // `receivedBefore` arrived or nothing more came for a second; nothing when
  // nothing arrived.
  std::optional<double> arrivedMbps(std::uint64_t receivedBefore, std::uint64_t expected,
                                    std::chrono::steady_clock::time_point start) {
    auto seen = bytesReceived.load();
    auto progress = std::chrono::steady_clock::now();
    while (seen - receivedBefore < expected && std::chrono::steady_clock::now() - progress < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (const auto now = bytesReceived.load(); now != seen) {
        seen = now;
        progress = std::chrono::steady_clock::now();
      }
    }
    const auto received = seen - receivedBefore;
    const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastReceivedNs.load()));
    const double seconds = std::chrono::duration<double>(last - start).count();
    if (received == 0 || seconds <= 0) return std::nullopt;
    if (received < expected)
      std::printf("  (%llu of %llu bytes arrived)\n", (unsigned long long)received, (unsigned long long)expected);
    return double(received) * 8 / seconds / 1e6;
  }

  // The receiver goes before the room, which goes on its own queue.
  void closeReceiverAndRoom() {
    if (receiver) receiver->disconnect();
    counting = {};
    receiver.reset();
    main.sync([this] { room.reset(); });
  }
};

}  // namespace qel::bench
