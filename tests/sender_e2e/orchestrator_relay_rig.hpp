// The whole sending session on the relay-only set-up over real loopback
// QUIC: a session orchestrator whose encoded pictures and sound go to the
// transport service's stream sender -> the local relay -> a relay receiver
// (sender_relay_rig.hpp). A case starts the orchestrator with its sources;
// the rig records what arrives, what was encoded and the modes announced.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/log.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "sender_e2e/sender_relay_rig.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/transport_service.hpp"
#include "support/log_capture.hpp"
#include "transport/relay/quic_relay_dialer.hpp"

namespace qel::transport::sender_e2e {

// The program's UDP dialer, which while `refusing` is set fails every dial
// at once, as a relay host that answers a closed port does: our UDP sockets
// hear no such answer, so a stopped relay would cost each of the sender's
// attempts its whole handshake timeout.
class RefusingDialer final : public QUICRelayDialer {
 public:
  explicit RefusingDialer(platform::RunLoop& networkLoop) : inner_(makeUdpRelayDialer(networkLoop)) {}
  asio::awaitable<std::expected<std::shared_ptr<platform::quic::QuicConnection>, std::string>> dial(
      std::string host, std::uint16_t port, platform::quic::QuicTransportSettings settings) override {
    if (refusing) co_return std::unexpected(std::string("connection refused"));
    auto dial = inner_->dial(std::move(host), port, std::move(settings));
    co_return co_await std::move(dial);
  }
  void close() override { inner_->close(); }

  std::atomic<bool> refusing{false};

 private:
  std::unique_ptr<QUICRelayDialer> inner_;
};

struct ReceivedPicture {
  Bytes data;
  bool isKeyframe = false;
  std::uint64_t timestampUs = 0;
};

class OrchestratorRelayRig : public SenderRelayRig {
 protected:
  void SetUp() override {
    SenderRelayRig::SetUp();
    subscriptions_.push_back(receiver_->videoFrameReceived().subscribe([this](const core::ReceivedVideoFrame& frame) {
      const std::lock_guard lock(mutex_);
      pictures_.push_back({*frame.data, frame.isKeyframe, frame.timestampUs});
    }));

    services::SessionOrchestratorOptions options;
    options.runLoop = &tasks_;
    orchestrator_ = services::SessionOrchestrator::create(core::SessionProfile::editorial(), std::nullopt, false,
                                                          std::move(options));

    QUICRelayTransportOptions relayOptions;
    relayOptions.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
    relayOptions.networkLoop = &network_;
    relayOptions.dialer = dialer_;
    relayOptions.random = [] { return 0.0; };  // the shortest spacing the backoff allows: giving up comes sooner
    relayOptions.environment = [] { return Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}}; };
    service_ = services::TransportService::make(
        {.mainLoop = &main_,
         .transport = {.mainLoop = nullptr,
                       .factory = makeHybridTransportFactory(std::move(relayOptions)),
                       .pathMonitorQueue = &main_,
                       .pathSources = [] { return std::make_unique<SilentPathSource>(); },
                       .discovery = std::nullopt},
         .receiverParseQueue = nullptr});
    service_->setOnModeChange([this](HybridTransportMode mode, const std::string&) {
      {
        const std::lock_guard lock(mutex_);
        modes_.push_back(mode);
      }
      orchestrator_->handleTransportModeChange(mode);
    });
    HybridTransportConfig config;
    config.quicRelayTimeoutSeconds = 60;  // a bound for a loaded machine, not a timing
    main_.sync([&] {
      sender_ =
          service_->createSender(room_, core::SessionType::editorial, config, relay_->receiverUrl(), kPublisherToken);
    });

    services::SessionOrchestratorCallbacks callbacks;
    callbacks.onVideoFrame = [this](const core::EncodedFrameData& frame) {
      {
        const std::lock_guard lock(mutex_);
        encoded_.push_back(frame.isKeyframe);
      }
      sender_->sendVideoFrameDirect(frame.data, frame.isKeyframe, frame.timestampUs, frame.streamId);
    };
    callbacks.onEncodedAudio = [this](const core::EncodedAudio& unit) {
      sender_->sendAudio(std::vector<std::uint8_t>(unit.audioData->begin(), unit.audioData->end()), unit.timestamp);
    };
    orchestrator_->setCallbacks(std::move(callbacks));
  }

  void TearDown() override {
    orchestrator_->stop();
    tasks_.runUntilIdle();
    EXPECT_TRUE(orchestrator_->waitForStoppedVideoPipelines(20));
    service_->setOnModeChange({});
    SenderRelayRig::TearDown();
  }

  std::size_t count(const auto& list) {
    const std::lock_guard lock(mutex_);
    return list.size();
  }
  bool modeSeen(HybridTransportMode mode, std::size_t from) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < modes_.size(); ++i) {
      if (modes_[i] == mode) return true;
    }
    return false;
  }

  platform::SerialQueue network_{"com.qel.test.relay-network", "test-relay-net"};
  std::shared_ptr<RefusingDialer> dialer_ = std::make_shared<RefusingDialer>(network_);
  platform::ManualExecutor tasks_;  // the orchestrator's periodic tasks, on virtual time
  std::shared_ptr<services::SessionOrchestrator> orchestrator_;
  std::shared_ptr<services::TransportService> service_;
  std::vector<ReceivedPicture> pictures_;   // mutex_
  std::vector<bool> encoded_;               // mutex_: whether each encoded frame is a keyframe
  std::vector<HybridTransportMode> modes_;  // mutex_
  test_support::LogCapture log_{platform::logger("qel.services.orchestrator")};
};

}  // namespace qel::transport::sender_e2e
