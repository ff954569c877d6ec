// The whole sending session on the relay-only set-up over real loopback
// QUIC: a session orchestrator with the real encoders -> the transport
// service's stream sender -> the local relay -> a relay receiver, which
// keeps every picture it hears. What feeds the orchestrator is the case's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codecs/opus_decoder_wrapper.hpp"
#include "codecs/video_decoder.hpp"
#include "core/shared_bytes.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "sender_e2e/sender_relay_rig.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/transport_service.hpp"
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

struct PictureSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// Decodes the received pictures from their first keyframe on, as a viewer
// joining the stream would, and hands each to `visit` with its index among
// `pictures`; a picture that does not decode fails the case. Each decoded
// picture goes back to the decoder's pool once visited.
template <typename Visit>
void forEachDecodedPicture(const std::vector<ReceivedPicture>& pictures, Visit visit) {
  using namespace std::chrono_literals;
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  bool synced = false;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    synced = synced || pictures[i].isKeyframe;
    if (!synced) continue;
    auto promise = std::make_shared<std::promise<codecs::VideoDecoder::Result>>();
    auto answer = promise->get_future();
    decoder->decode(codecs::DecoderInputFrame{.data = core::makeSharedBytes(pictures[i].data),
                                              .isKeyframe = pictures[i].isKeyframe,
                                              .codec = codecs::DecoderCodec::h264,
                                              .timestamp = platform::MediaTime(static_cast<std::int64_t>(i), 25),
                                              .frameNumber = i},
                    {}, [promise](codecs::VideoDecoder::Result result) { promise->set_value(std::move(result)); });
    if (answer.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "picture " << i << " never decoded";
      return;
    }
    const auto picture = answer.get();
    if (!picture.has_value() || *picture == nullptr) {
      ADD_FAILURE() << "picture " << i << " did not decode";
      return;
    }
    visit(i, **picture);
  }
}

// Each decoded picture's size (see forEachDecodedPicture).
inline std::vector<PictureSize> decodedSizes(const std::vector<ReceivedPicture>& pictures) {
  std::vector<PictureSize> sizes;
  forEachDecodedPicture(pictures, [&](std::size_t, const platform::PixelBuffer& picture) {
    sizes.push_back({picture.width(), picture.height()});
  });
  return sizes;
}

// The loudest sample of 48 kHz stereo Opus packets, every one of which must
// decode: a tone the session was given arrives as more than silence.
inline double opusPeak(const std::vector<Bytes>& packets) {
  auto decoder = codecs::OpusDecoderWrapper::create(48'000, 2, std::nullopt);
  if (!decoder.has_value()) {
    ADD_FAILURE() << "no Opus decoder";
    return 0;
  }
  double peak = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    core::EncodedAudio packet;
    packet.audioData = core::makeSharedBytes(packets[i]);
    packet.format = core::AudioFormat::opus;
    packet.sampleRate = 48'000;
    packet.channelCount = 2;
    packet.frameNumber = i;
    const auto decoded = (*decoder)->decode(packet);
    if (!decoded.has_value()) {
      ADD_FAILURE() << "packet " << i << " did not decode";
      return peak;
    }
    const auto& bytes = *decoded->audioData;
    const auto* samples = reinterpret_cast<const float*>(bytes.data());
    for (std::size_t s = 0; s < bytes.size() / sizeof(float); ++s) peak = std::max(peak, std::abs(double(samples[s])));
  }
  return peak;
}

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
    // A short backoff at its shortest spacing: the sender gives a lost relay
    // up within a second.
    relayOptions.backoff = {
        .baseDelay = 0.1, .multiplier = 2, .maxDelay = 0.4, .jitterRatio = 0.25, .healthyUptime = 30};
    relayOptions.random = [] { return 0.0; };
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
        encodedAtMode_.push_back(encoded_.size());
      }
      orchestrator_->handleTransportModeChange(mode);
      const std::lock_guard lock(mutex_);
      ++modesTaken_;
    });
    HybridTransportConfig config;
    config.quicRelayTimeoutSeconds = 60;  // a bound for a loaded machine, not a timing
    main_.sync([&] {
      sender_ =
          service_->createSender(room_, core::SessionType::editorial, config, relay_->receiverUrl(), kPublisherToken);
    });
  }

  void TearDown() override {
    orchestrator_->stop();
    tasks_.runUntilIdle();
    EXPECT_TRUE(orchestrator_->waitForStoppedVideoPipelines(20));
    service_->setOnModeChange({});
    SenderRelayRig::TearDown();
  }

  // The callbacks that carry the session's media to the sender, and its
  // request to try the relay again to the transport service, as the
  // program wires them, with `callbacks`' other hooks kept.
  void wireToSender(services::SessionOrchestratorCallbacks callbacks = {}) {
    callbacks.onVideoFrame = [this](const core::EncodedFrameData& frame) {
      {
        const std::lock_guard lock(mutex_);
        if (frame.isKeyframe) keyframes_.emplace_back(encoded_.size(), frame.data);
        encoded_.push_back(frame.isKeyframe);
      }
      sender_->sendVideoFrameDirect(frame.data, frame.isKeyframe, frame.timestampUs, frame.streamId);
    };
    callbacks.onEncodedAudio = [this](const core::EncodedAudio& unit) {
      sender_->sendAudio(std::vector<std::uint8_t>(unit.audioData->begin(), unit.audioData->end()), unit.timestamp);
    };
    callbacks.onTransportRetryNeeded = [this] { service_->retryRelay(); };
    orchestrator_->setCallbacks(std::move(callbacks));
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
  // How many frames had been sent when `mode` was first recorded from
  // `from` on: what the session asks of the encoder on that mode comes later.
  std::size_t encodedWhenModeSeen(HybridTransportMode mode, std::size_t from) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < modes_.size(); ++i) {
      if (modes_[i] == mode) return encodedAtMode_[i];
    }
    return encoded_.size();
  }
  // True once the session has taken in every mode recorded. A mode is
  // recorded before the session hears of it: a case that moves the
  // session's clock once it has seen a mode waits for this first, or the
  // health check may still read the mode before.
  bool sessionTookModes() {
    const std::lock_guard lock(mutex_);
    return modesTaken_ == modes_.size();
  }
  std::vector<ReceivedPicture> receivedPictures() {
    const std::lock_guard lock(mutex_);
    return pictures_;
  }

  platform::SerialQueue network_{"com.qel.test.relay-network", "test-relay-net"};
  std::shared_ptr<RefusingDialer> dialer_ = std::make_shared<RefusingDialer>(network_);
  platform::ManualExecutor tasks_;  // the orchestrator's periodic tasks, on virtual time
  std::shared_ptr<services::SessionOrchestrator> orchestrator_;
  std::shared_ptr<services::TransportService> service_;
  std::vector<ReceivedPicture> pictures_;   // mutex_
  std::vector<bool> encoded_;               // mutex_: whether each encoded frame is a keyframe
  // mutex_: each keyframe with its place in encoded_
  std::vector<std::pair<std::size_t, Bytes>> keyframes_;
  std::vector<HybridTransportMode> modes_;  // mutex_
  std::vector<std::size_t> encodedAtMode_;  // mutex_: encoded_'s size as each mode was recorded
  std::size_t modesTaken_ = 0;              // mutex_: modes the session has handled
};

}  // namespace qel::transport::sender_e2e
