// A sending road in the relay-only rig's room over real loopback QUIC: the
// road's session orchestrator with the real encoders -> the stream sender
// the road's transport service makes -> the local relay -> a relay
// receiver, which keeps every picture it hears. The orchestrator's periodic
// tasks run on virtual time. What the road sends is the case's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/session_profile.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "sender_e2e/orchestrator_relay_rig.hpp"
#include "services/streamer/sending_road.hpp"
#include "transport/hybrid/hybrid_path_discovery.hpp"

namespace qel::transport::sender_e2e {

// A colour session's direct side on this machine's interfaces only: no
// STUN server, no router port.
inline HybridPathDiscovery localDiscovery() {
  auto discovery = HybridPathDiscovery::system();
  discovery.settings.stunServers.clear();
  discovery.settings.browserProbeServers.clear();
  discovery.settings.serverStartStunServer.reset();
  discovery.settings.upnpEnabled = false;
  return discovery;
}

class SendingRoadRig : public SenderRelayRig {
 protected:
  void SetUp() override {
    SenderRelayRig::SetUp();
    subscriptions_.push_back(receiver_->videoFrameReceived().subscribe([this](const core::ReceivedVideoFrame& frame) {
      const std::lock_guard lock(mutex_);
      pictures_.push_back({*frame.data, frame.isKeyframe, frame.timestampUs});
    }));
  }
  void TearDown() override {
    if (road_) road_->stop();
    tasks_.runUntilIdle();
    road_.reset();
    SenderRelayRig::TearDown();
  }

  // The road in the rig's room, its relay connected.
  void open(core::SessionType type,
            std::optional<services::streamer::SendingRoadAdaptiveBitrate> adaptiveBitrate = std::nullopt) {
    services::streamer::SendingRoadOptions options;
    options.adaptiveBitrate = adaptiveBitrate;
    options.link.sessionType = type;
    options.link.relayUrl = relay_->receiverUrl();
    options.link.relayToken = kPublisherToken;
    options.link.relayRoom = kRoom;
    QUICRelayTransportOptions relayOptions;
    relayOptions.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
    relayOptions.networkLoop = &network_;
    relayOptions.dialer = dialer_;
    // A short backoff at its shortest spacing: the sender gives a lost relay
    // up within a second.
    relayOptions.backoff = {
        .baseDelay = 0.1, .multiplier = 2, .maxDelay = 0.4, .jitterRatio = 0.25, .healthyUptime = 30};
    relayOptions.random = [] { return 0.0; };
    relayOptions.environment = [] { return Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}}; };
    options.link.transports = {.mainLoop = nullptr,
                               .factory = makeHybridTransportFactory(std::move(relayOptions)),
                               .pathMonitorQueue = &main_,
                               .pathSources = [] { return std::make_unique<SilentPathSource>(); },
                               .discovery = localDiscovery()};
    options.link.transport.quicRelayTimeoutSeconds = 60;  // a bound for a loaded machine, not a timing
    options.sessionTasks = &tasks_;
    services::streamer::SendingRoadEvents events;
    events.onEnded = [this](const services::streamer::SendingRoadEnd& end) {
      const std::lock_guard lock(mutex_);
      ends_.push_back(end);
    };
    auto opened = services::streamer::SendingRoad::open(main_, std::move(options), room_, std::move(events));
    ASSERT_TRUE(opened) << opened.error().message;
    road_ = std::move(*opened);
  }

  std::size_t framesReceived() {
    const std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::vector<ReceivedPicture> receivedPictures() {
    const std::lock_guard lock(mutex_);
    return pictures_;
  }

  platform::SerialQueue network_{"com.qel.test.relay-network", "test-relay-net"};
  std::shared_ptr<RefusingDialer> dialer_ = std::make_shared<RefusingDialer>(network_);
  platform::ManualExecutor tasks_;  // the orchestrator's periodic tasks, on virtual time
  std::unique_ptr<services::streamer::SendingRoad> road_;
  std::vector<services::streamer::SendingRoadEnd> ends_;  // mutex_
  std::vector<ReceivedPicture> pictures_;                 // mutex_
};

}  // namespace qel::transport::sender_e2e
