#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qel::transport {

namespace {

// A window that is not a number, infinite or too long for the clock is the
// longest the clock can wait; the player always passes 5 s.
platform::Duration windowLength(double seconds) {
  const double clamped = std::isnan(seconds) ? 0.1 : std::max(seconds, 0.1);
  const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2) / 1e9;
  return std::chrono::duration_cast<platform::Duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(clamped, limit) * 1e9)));
}

std::shared_ptr<QUICRelayReceiver> makeWarmRelay(const ColourStreamReceiverOptions& options,
                                                 const ColourStreamReceiverServices& services) {
  if (!options.relayURL || !options.relayToken) return nullptr;
  const auto configuration = ColourStreamReceiver::warmRelayConfiguration();
  std::shared_ptr<QUICRelayReceiver> relay;
  if (services.makeRelayReceiver) {
    relay = services.makeRelayReceiver(configuration);
  } else {
    QUICRelayReceiverServices relayServices;
    relayServices.mainLoop = services.mainLoop;
    relay = std::make_shared<QUICRelayReceiver>(configuration, std::move(relayServices));
  }
  if (relay) {
    relay->setVideoReorderLimits(ColourStreamReceiver::warmRelayReorderFrames,
                                 ColourStreamReceiver::warmRelayReorderBytes,
                                 ColourStreamReceiver::warmRelayReorderTimeoutSeconds);
  }
  return relay;
}

}  // namespace

HybridTransportConfig ColourStreamReceiver::directConfiguration(const P2PNetworkSettings& settings) {
  HybridTransportConfig config;
  ICEServerConfig stun;
  for (const auto& server : settings.browserProbeServers) {
    stun.urls.push_back("stun:" + server.host + ":" + std::to_string(server.port));
  }
  config.iceServers = {std::move(stun)};
  return config;
}

QUICRelayReceiverConfiguration ColourStreamReceiver::warmRelayConfiguration() {
  return {.backend = QUICRelayReceiverBackend::networkFramework,
          .programmeFeedback = false,
          .disablesRelayV2 = true,
          .requestsStreamKeyframes = true,
          .frameDelivery = QUICRelayFrameDelivery::programme};
}

std::shared_ptr<ColourStreamReceiver> ColourStreamReceiver::make(ColourStreamReceiverOptions options,
                                                                 ColourStreamReceiverServices services) {
  auto receiver = std::make_shared<ColourStreamReceiver>(Private{}, std::move(options), std::move(services));
  receiver->wire();
  return receiver;
}

ColourStreamReceiver::ColourStreamReceiver(Private, ColourStreamReceiverOptions options,
                                           ColourStreamReceiverServices services)
    : mainLoop_(*services.mainLoop),
      room_(options.room),
      relayURL_(options.relayURL),
      relayToken_(options.relayToken),
      roomName_(options.roomName),
      confirmsDecodedVideo_(options.confirmsDecodedVideo),
      p2pWindow_(windowLength(options.p2pWindowSeconds)),
      gate_(options.relayURL.has_value() && options.relayToken.has_value()),
      relay_(makeWarmRelay(options, services)),
      binding_(
          room_, gate_,
          {.terminalReported = [this] { return terminalReported(); },
           .resetP2PWindow =
               [this] {
                 cancelP2PWindow();
                 p2pWindowArmingPolicy_ = {};
               },
           .resetDirectRedial =
               [this] {
                 directDown_ = false;
                 cancelDirectRedialGrace();
                 directGraceElapsed_ = false;
               },
           .bindStreamerPeer = [this](const std::string& identity,
                                      bool forceReset) { directReceiver_->bindStreamerPeer(identity, forceReset); },
           .releaseSignalingPeer = [this] { directReceiver_->transport()->releaseSignalingPeer(); }}) {
  auto discoverySettings =
      services.transport.discovery ? services.transport.discovery->settings : P2PNetworkSettings::fromEnvironment();
  services.transport.mainLoop = services.mainLoop;
  directReceiver_ = HybridStreamReceiver::make(options.room, directConfiguration(discoverySettings),
                                               {.mainLoop = services.mainLoop,
                                                .parseQueue = std::move(services.parseQueue),
                                                .transport = std::move(services.transport)});
}

ColourStreamReceiver::~ColourStreamReceiver() {
  terminalReported_.store(true, std::memory_order_release);
  if (p2pWindowTask_) p2pWindowTask_->cancel();
  if (terminalCheckTask_) terminalCheckTask_->cancel();
  auto& transport = directReceiver_->transport();
  transport->shouldAdmitRoomSignaling = nullptr;
  transport->onTargetedDirectNegotiationStarted = nullptr;
  transport->onModeChange = nullptr;
  directReceiver_->setOnKeyframeNeeded({});
  directReceiver_->stopReceiving();
  if (relay_) {
    relay_->setOnKeyframeNeeded({});
    relay_->setOnStateChange({});
    relay_->disconnect();
  }
}

// Every closure holds the receiver weakly: the receivers it owns may call
// in while it is going away.
void ColourStreamReceiver::wire() {
  const std::weak_ptr<ColourStreamReceiver> weak = weak_from_this();
  auto& transport = directReceiver_->transport();
  transport->shouldAdmitRoomSignaling = [weak](platform::room::Room& room,
                                               const std::shared_ptr<platform::room::RemoteParticipant>& participant) {
    const auto self = weak.lock();
    return self && self->shouldAdmitSignaling(room, participant);
  };
  transport->onTargetedDirectNegotiationStarted = [weak] {
    if (const auto self = weak.lock()) self->noteDirectNegotiationStarted();
  };
  directReceiver_->setOnKeyframeNeeded([weak] {
    if (const auto self = weak.lock()) self->keyframeRequests_.request("direct_decoder_recovery");
  });
  if (relay_) {
    relay_->setOnKeyframeNeeded([weak] {
      if (const auto self = weak.lock()) self->keyframeRequests_.request("relay_decoder_recovery");
    });
  }
  transport->onModeChange = [weak](HybridTransportMode mode, const std::string& message) {
    if (const auto self = weak.lock()) self->handleDirectModeChange(mode, message);
  };
  if (relay_) {
    relay_->setOnStateChange([weak](QUICRelayReceiverState state) {
      const auto self = weak.lock();
      if (!self) return;
      self->onMainLoop([state](ColourStreamReceiver& receiver) { receiver.handleRelayStateChange(state); });
    });
  }

  auto& direct = *directReceiver_;
  cancellables_.push_back(direct.videoFrameReceived().subscribe([weak](const core::ReceivedVideoFrame& frame) {
    if (const auto self = weak.lock()) self->forwardDirectVideo(frame);
  }));
  if (relay_) {
    cancellables_.push_back(relay_->videoFrameReceived().subscribe([weak](const core::ReceivedVideoFrame& frame) {
      if (const auto self = weak.lock()) self->forwardRelayVideo(frame);
    }));
    cancellables_.push_back(relay_->videoFrameReceived().subscribe([weak](const core::ReceivedVideoFrame&) {
      const auto self = weak.lock();
      if (!self || self->firstRelayFrameSeen_.exchange(true)) return;
      self->onMainLoop(
          [](ColourStreamReceiver& receiver) { receiver.armP2PWindow(ColourP2PWindowTrigger::firstRelayVideoFrame); });
    }));
  }
  cancellables_.push_back(direct.audioFrameReceived().subscribe([weak](const AudioFrame& frame) {
    const auto self = weak.lock();
    if (self && !self->silenced() && self->gate_.accept(ColourReceiverMediaSource::direct)) {
      self->audioFrameReceived_.send(frame);
    }
  }));
  if (relay_) {
    cancellables_.push_back(relay_->audioFrameReceived().subscribe([weak](const AudioFrame& frame) {
      const auto self = weak.lock();
      if (!self || self->silenced() || !self->gate_.accept(ColourReceiverMediaSource::relay)) return;
      self->replayRelayMetadataIfNeeded();
      self->audioFrameReceived_.send(frame);
    }));
  }
  cancellables_.push_back(direct.metadataReceived().subscribe([weak](const StreamMetadata& metadata) {
    const auto self = weak.lock();
    if (!self || self->silenced()) return;
    self->onMainLoop(
        [](ColourStreamReceiver& receiver) { receiver.armP2PWindow(ColourP2PWindowTrigger::streamDescription); });
    if (self->route() != ColourReceiverRoute::relay) self->metadataReceived_.send(metadata);
  }));
  if (relay_) {
    cancellables_.push_back(relay_->metadataReceived().subscribe([weak](const StreamMetadata& metadata) {
      if (const auto self = weak.lock()) self->forwardRelayStreamDescription(metadata);
    }));
  }
  cancellables_.push_back(direct.colorMetadataReceived().subscribe([weak](const color::ColorMetadataMessage& message) {
    const auto self = weak.lock();
    if (self && !self->silenced() && self->route() != ColourReceiverRoute::relay) {
      self->colorMetadataReceived_.send(message);
    }
  }));
  if (relay_) {
    cancellables_.push_back(
        relay_->colorMetadataReceived().subscribe([weak](const color::ColorMetadataMessage& message) {
          if (const auto self = weak.lock()) self->forwardRelayColour(message);
        }));
  }
  cancellables_.push_back(direct.timecodeReceived().subscribe([weak](const color::TimecodeMessage& message) {
    const auto self = weak.lock();
    if (self && !self->silenced() && self->route() != ColourReceiverRoute::relay) self->timecodeReceived_.send(message);
  }));
  if (relay_) {
    // Timecode is not cached: only the routed relay's counts.
    cancellables_.push_back(relay_->timecodeReceived().subscribe([weak](const color::TimecodeMessage& message) {
      const auto self = weak.lock();
      if (self && !self->silenced() && self->route() == ColourReceiverRoute::relay) {
        self->timecodeReceived_.send(message);
      }
    }));
  }
}

// --- forwarding

void ColourStreamReceiver::forwardDirectVideo(const core::ReceivedVideoFrame& frame) {
  if (silenced() || !gate_.accept(ColourReceiverMediaSource::direct)) return;
  if (!confirmsDecodedVideo_) gate_.noteUsableDirectVideo(now());
  videoFrameReceived_.send(frame);
}

void ColourStreamReceiver::forwardRelayVideo(const core::ReceivedVideoFrame& frame) {
  if (silenced()) return;
  checkDirectVideoStall();
  const bool deliver = gate_.locked([&](ColourReceiverRoutingGate::State& state) {
    if (state.route() != ColourReceiverRoute::relay) return false;
    // After a switch or a relay reconnection the decoder needs a key frame
    // first: anything else would only show damage.
    if (frame.isKeyframe) {
      state.setWaitingForRelayKeyframe(false);
      return true;
    }
    return !state.waitingForRelayKeyframe();
  });
  if (!deliver) return;
  replayRelayMetadataIfNeeded();
  videoFrameReceived_.send(frame);
}

void ColourStreamReceiver::forwardRelayStreamDescription(const StreamMetadata& metadata) {
  if (silenced()) return;
  onMainLoop([](ColourStreamReceiver& receiver) { receiver.armP2PWindow(ColourP2PWindowTrigger::streamDescription); });
  bool send = false;
  {
    const std::lock_guard lock(relayMetadataLock_);
    latestRelayMetadata_ = metadata;
    if (gate_.route() == ColourReceiverRoute::relay) {
      relayMetadataForwarded_ = true;
      send = true;
    }
  }
  if (send) metadataReceived_.send(metadata);
}

void ColourStreamReceiver::forwardRelayColour(const color::ColorMetadataMessage& message) {
  if (silenced()) return;
  bool send = false;
  {
    const std::lock_guard lock(relayMetadataLock_);
    latestRelayColour_ = message;
    if (gate_.route() == ColourReceiverRoute::relay) {
      relayColourForwarded_ = true;
      send = true;
    }
  }
  if (send) colorMetadataReceived_.send(message);
}

// Before the relay's first picture or sound, the player learns the relay's
// description and colour, once; afterwards they flow straight through.
void ColourStreamReceiver::replayRelayMetadataIfNeeded() {
  std::optional<StreamMetadata> metadata;
  std::optional<color::ColorMetadataMessage> colour;
  {
    const std::lock_guard lock(relayMetadataLock_);
    if (!relayMetadataForwarded_) metadata = latestRelayMetadata_;
    if (!relayColourForwarded_) colour = latestRelayColour_;
    relayMetadataForwarded_ = true;
    relayColourForwarded_ = true;
  }
  if (metadata) metadataReceived_.send(*metadata);
  if (colour) colorMetadataReceived_.send(*colour);
}

// --- the player's operations

void ColourStreamReceiver::start() {
  directReceiver_->startReceiving();
  if (const auto room = room_.lock()) {
    if (!streamerBinder_) streamerBinder_ = std::make_shared<StreamerBinder>(weak_from_this(), mainLoop_);
    room->addDelegate(streamerBinder_);
    bindStreamer(room);
  }
  if (relay_ && relayURL_ && relayToken_) relay_->connect(*relayURL_, *relayToken_, roomName_);
}

void ColourStreamReceiver::stop() {
  cancelP2PWindow();
  cancelDirectRedialGrace();
  terminalReported_.store(true, std::memory_order_release);
  if (const auto room = room_.lock(); room && streamerBinder_) room->removeDelegate(streamerBinder_.get());
  binding_.clear();
  directReceiver_->stopReceiving();
  if (relay_) relay_->disconnect();
}

void ColourStreamReceiver::updateRelayToken(std::string token) {
  if (relay_) relay_->updateSubscriberToken(std::move(token));
}

void ColourStreamReceiver::requestKeyframe(const std::string& reason) {
  if (relay_ && route() == ColourReceiverRoute::relay) {
    relay_->requestKeyframe(reason);
    return;
  }
  keyframeRequests_.request(reason);
}

void ColourStreamReceiver::setKeyframeRequestPublisher(ColourKeyframeRequestCoordinator::Publisher publisher) {
  keyframeRequests_.setPublisher(std::move(publisher));
}

std::function<void()> ColourStreamReceiver::keyframeRequestPublisher() const {
  if (!keyframeRequests_.hasPublisher()) return {};
  return [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->keyframeRequests_.request("external_callback");
  };
}

void ColourStreamReceiver::confirmDecodedDirectVideo() { gate_.noteUsableDirectVideo(now()); }

void ColourStreamReceiver::setPartialFrameTimeout(double seconds) {
  directReceiver_->setPartialFrameTimeout(seconds);
  if (relay_) relay_->setPartialFrameTimeout(seconds);
}

// --- what the player shows

HybridTransportMode ColourStreamReceiver::mode() const {
  if (route() == ColourReceiverRoute::relay) {
    return relay_ && relay_->state() == QUICRelayReceiverState::connected ? HybridTransportMode::quicRelay
                                                                          : HybridTransportMode::connecting;
  }
  return directReceiver_->mode();
}

double ColourStreamReceiver::throughputMbps() const {
  if (relay_ && route() == ColourReceiverRoute::relay) return relay_->throughputMbps();
  return directReceiver_->throughputMbps();
}

std::optional<core::ReceiverPathMetrics> ColourStreamReceiver::receiverPathMetrics() const {
  switch (route()) {
    case ColourReceiverRoute::awaitingP2P: return std::nullopt;
    case ColourReceiverRoute::direct: return directReceiver_->receiverPathMetrics();
    case ColourReceiverRoute::relay: return relay_ ? relay_->receiverPathMetrics() : std::nullopt;
  }
  return std::nullopt;
}

std::string ColourStreamReceiver::activeTransportLabel() const {
  switch (route()) {
    case ColourReceiverRoute::awaitingP2P: return "quic_p2p_first_window";
    case ColourReceiverRoute::direct: return "quic_direct";
    case ColourReceiverRoute::relay: break;
  }
  if (relay_ && relay_->transportCarrier() == kNativeReceiverCarrier) return std::string(kNativeReceiverCarrier);
  if (relay_ && relay_->activeProtocolVersion() == 2) return "quic_relay_v2_receiver";
  return "quic_relay_v1_persistent_stream";
}

NativeReceiverTraceSnapshot ColourStreamReceiver::nativeReceiverTraceSnapshot() const {
  if (relay_ && route() == ColourReceiverRoute::relay) return relay_->nativeReceiverTraceSnapshot();
  return directReceiver_->nativeReceiverTraceSnapshot();
}

std::uint64_t ColourStreamReceiver::routedVideoFramesReceived() const {
  if (relay_ && route() == ColourReceiverRoute::relay) return relay_->framesReceived();
  return directReceiver_->videoFramesReceived();
}

// --- streamer binding

void ColourStreamReceiver::bindStreamer(const std::shared_ptr<platform::room::Room>& room) {
  binding_.bindStreamer(room);
}

bool ColourStreamReceiver::shouldAdmitSignaling(platform::room::Room& room,
                                                const std::shared_ptr<platform::room::RemoteParticipant>& participant) {
  return binding_.shouldAdmitSignaling(room, participant);
}

}  // namespace qel::transport
