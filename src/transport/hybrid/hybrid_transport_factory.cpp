/*
 * Adapts the real direct and relay transports to the leg interfaces of the hybrid transport. The
 * factory creates a transport and wraps it in a leg; after that, calls on the leg go straight to
 * the transport, which holds all the state. A leg adds only its shared reference and a few
 * conversions: a 32-bit generation, a start wrapped as a coroutine, and relay labels mapped to
 * fixed texts. Legs can also be built over a transport that already exists.
 */
#include "transport/hybrid/hybrid_transport_factory.hpp"

#include "transport/relay/quic_relay_native_publisher_backend.hpp"
#include "transport/relay/quic_relay_transport.hpp"

namespace qel::transport {

namespace {

// Keeps no state besides the pointer, so two legs over one transport see the same values and share
// its handler slots: a handler set through one leg replaces the one set through the other.
class RealDirectLeg final : public HybridDirectLeg {
 public:
  explicit RealDirectLeg(std::shared_ptr<QUICDirectTransport> transport) : transport_(std::move(transport)) {}
  // The leg owns the transport for the hybrid transport: stopping it when the
  // last holder goes is the transport's own destructor's work.

  QUICDirectRole role() const override { return transport_->role(); }
  QUICDirectState state() const override { return transport_->state(); }
  std::uint32_t lifecycleGeneration() const override {
    // Only the low 32 bits are kept: a generation of 4294967297 would read as 1. Compare these
    // values for equality, not by size.
    return static_cast<std::uint32_t>(transport_->lifecycleGeneration());
  }
  int pendingSends() const override { return transport_->pendingSends(); }
  int maxPendingSends() const override { return transport_->pendingSendLimit(); }
  std::uint64_t backpressureDrops() const override { return transport_->backpressureDrops(); }
  QUICDirectMediaCarrier mediaCarrier() const override { return transport_->mediaCarrier(); }
  std::shared_ptr<QUICPathTiming> connectedPathTiming() const override { return transport_->connectedPathTiming(); }
  void stop() override { transport_->stop(); }

  void setOnStateChange(std::function<void(QUICDirectState)> handler) override {
    transport_->onStateChange = std::move(handler);
  }
  void setOnFailure(std::function<void(const QELTransportFailure&)> handler) override {
    transport_->onFailure = std::move(handler);
  }
  void setOnFrameReceived(std::function<void(const QUICReceivedFrame&)> handler) override {
    transport_->onFrameReceived = std::move(handler);
  }
  void setOnVideoSendFailed(VideoSendFailedHandler handler) override {
    transport_->onVideoSendFailed = std::move(handler);
  }
  asio::awaitable<std::expected<void, QUICDirectError>> connectToServer(std::string host, std::uint16_t port,
                                                                        std::string expectedFingerprint,
                                                                        std::set<std::string> peerCapabilities,
                                                                        std::optional<QUICDirectClientAuth> clientAuth,
                                                                        double timeoutSeconds) override {
    // This method is not a coroutine itself: it returns the transport's own awaitable, so no extra
    // frame stands between the caller's await and the dial.
    return transport_->connectToServer(std::move(host), port, std::move(expectedFingerprint),
                                       std::move(peerCapabilities), std::move(clientAuth), timeoutSeconds);
  }
  std::optional<QUICDirectEndpoint> endpoint() const override { return transport_->endpoint(); }
  // The start makes its certificate and opens its listener before it
  // returns, which takes milliseconds: the caller's loop waits for it.
  asio::awaitable<std::expected<QUICDirectEndpoint, QUICDirectError>> startServer(std::string stunServer,
                                                                                  std::uint16_t stunPort) override {
    // The transport's start is an ordinary blocking call; co_return only gives it the shape the
    // interface asks for. As the awaitable is lazy, the listener does not open until the caller
    // awaits it. The host name is taken by value and lives in the coroutine frame until then,
    // where a reference could dangle.
    co_return transport_->startServer(stunServer, stunPort);
  }
  std::expected<QUICDirectEndpoint, QUICDirectError> rotateClientAuthCredential() override {
    return transport_->rotateClientAuthCredential();
  }
  void setOnConnectionReady(std::function<void()> handler) override {
    transport_->onConnectionReady = std::move(handler);
  }
  void setOnEndpointRotated(std::function<void(const QUICDirectEndpoint&)> handler) override {
    transport_->onEndpointRotated = std::move(handler);
  }
  bool sendRawVideoPacket(std::span<const std::uint8_t> packet, const QUICDirectVideoPacketSummary& info) override {
    // The span is passed on without a copy here, so the caller's bytes must stay valid at least
    // until the call returns.
    return transport_->sendRawVideoPacket(packet, info);
  }
  bool sendRawPersistent(std::span<const std::uint8_t> packet, bool enforceDroppableBackpressure) override {
    return transport_->sendRawPersistent(packet, enforceDroppableBackpressure);
  }
  bool sendReverseStream(std::span<const std::uint8_t> message, std::uint8_t channelTag, const std::string& label,
                         bool coalescible, QUICDirectReverseCompletion completion) override {
    return transport_->sendReverseStream(message, channelTag, label, coalescible, std::move(completion));
  }
  // Replaces the interface's null default. The result shares ownership, so it may outlive the leg.
  std::shared_ptr<QUICDirectTransport> transport() const override { return transport_; }

 private:
  // Dereferenced without a check throughout, so a leg must be built over a non-null transport.
  // Being const, the pointer never changes and can be read from any thread without a lock.
  const std::shared_ptr<QUICDirectTransport> transport_;
};

// Handlers go through the transport's setter methods here, not into its members as on the direct
// leg. State changes can be followed in two ways: through the one handler, or through observers
// that the caller holds as objects.
class RealRelayLeg final : public HybridRelayLeg {
 public:
  explicit RealRelayLeg(std::shared_ptr<QUICRelayTransport> transport) : transport_(std::move(transport)) {}

  std::unique_ptr<QUICRelayStateObservation> addStateObserver(std::function<void(QUICRelayState)> observer) override {
    return transport_->addStateObserver(std::move(observer));
  }
  QUICRelayState state() const override { return transport_->state(); }
  std::uint32_t connectionGeneration() const override { return transport_->connectionGeneration(); }
  void connect(const std::string& relayURL, const std::string& token, const std::string& roomName) override {
    transport_->connect(relayURL, token, roomName);
  }
  void disconnect() override { transport_->disconnect(); }
  void updatePublisherToken(const std::string& token) override { transport_->updatePublisherToken(token); }

  void setOnStateChange(std::function<void(QUICRelayState)> handler) override {
    transport_->setOnStateChange(std::move(handler));
  }
  void setOnReconnected(std::function<void()> handler) override { transport_->setOnReconnected(std::move(handler)); }
  void setOnRecoveryKeyframeRequired(std::function<void()> handler) override {
    transport_->setOnRecoveryKeyframeRequired(std::move(handler));
  }
  void setOnViewerKeyframeRequested(std::function<void(std::uint8_t)> handler) override {
    transport_->setOnViewerKeyframeRequested(std::move(handler));
  }
  void setOnVideoSendFailed(VideoSendFailedHandler handler) override {
    transport_->setOnVideoSendFailed(std::move(handler));
  }

  int pendingSends() const override { return transport_->pendingSends(); }
  std::uint64_t backpressureDrops() const override { return transport_->backpressureDrops(); }
  std::uint64_t queuedBytes() const override { return transport_->pendingSendBytes(); }
  std::uint64_t queueHighWater() const override { return transport_->pendingSendHighWater(); }
  std::uint64_t connectAttempts() const override { return transport_->connectAttempts(); }
  std::optional<std::uint64_t> unacknowledgedBytes() const override { return transport_->unacknowledgedBytes(); }
  // The result is a view, so its text must outlive the call. The engine read from the transport is
  // therefore only compared, and the matching constant is returned in its place. Any engine other
  // than the two tested is reported as platform.
  std::string_view transportEngine() const override {
    const auto engine = transport_->transportEngine();
    if (engine == QUICRelayEngineLabels::nativeTransportCore) return QUICRelayEngineLabels::nativeTransportCore;
    if (engine == QUICRelayEngineLabels::relayPublisherLibrary) return QUICRelayEngineLabels::relayPublisherLibrary;
    return QUICRelayEngineLabels::platform;
  }
  std::string_view transportCarrier() const override {
    static constexpr std::string_view labels[] = {
        "quic_relay_v1_persistent_stream", "quic_relay_v2_one_shot_stream", "quic_relay_v3_persistent_stream",
        QUICRelayEngineLabels::nativeTransportCoreCarrier, QUICRelayEngineLabels::relayPublisherLibraryCarrier};
    const auto label = transport_->carrierLabel();
    for (const auto known : labels) {
      // Returns the table's view, not the transport's: for "quic_relay_v2_one_shot_stream" the
      // second entry matches, and its literal lasts as long as the program. A label missing from
      // the table ends up as plain "quic_relay", so a new carrier needs an entry to be told apart.
      if (label == known) return known;
    }
    return "quic_relay";
  }
  std::optional<std::string> fallbackReason() const override { return transport_->fallbackReason(); }
  bool sendRawPacket(std::span<const std::uint8_t> record) override { return transport_->sendRawPacket(record); }
  bool sendRawPacketIfConnected(std::span<const std::uint8_t> record) override {
    return transport_->sendRawPacketIfConnected(record);
  }
  void sendVideoFrame(std::span<const std::uint8_t> data, bool isKeyFrame, std::uint64_t timestamp,
                      std::uint32_t frameId) override {
    transport_->sendVideoFrame(data, isKeyFrame, timestamp, frameId);
  }
  std::shared_ptr<QUICRelayTransport> transport() const override { return transport_; }

 private:
  const std::shared_ptr<QUICRelayTransport> transport_;
};

// Holds only the relay options and keeps no reference to the legs it makes, so they can outlive
// the factory.
class RealFactory final : public HybridTransportFactory {
 public:
  explicit RealFactory(QUICRelayTransportOptions relayOptions) : relayOptions_(std::move(relayOptions)) {}

  std::shared_ptr<HybridDirectLeg> makeDirectTransport(QUICDirectRole role, bool remoteDesktopMode) override {
    return makeHybridDirectLeg(QUICDirectTransport::make(role, remoteDesktopMode));
  }
  std::shared_ptr<HybridRelayLeg> makeRelayPublisher() override {
    // The options are a const member and are never moved out, so a second publisher is made with
    // the same ones as the first.
    return makeHybridRelayLeg(QUICRelayTransport::create(relayOptions_));
  }

 private:
  const QUICRelayTransportOptions relayOptions_;
};

}  // namespace

// The braces select the overload with one parameter, so this does not call itself; they stand for
// default relay options.
std::shared_ptr<HybridTransportFactory> makeHybridTransportFactory() { return makeHybridTransportFactory({}); }

std::shared_ptr<HybridTransportFactory> makeHybridTransportFactory(QUICRelayTransportOptions relayOptions) {
  return std::make_shared<RealFactory>(std::move(relayOptions));
}

// Shares the transport with the caller, who may keep a pointer and use it beside the leg; it is
// destroyed only after both let go.
std::shared_ptr<HybridDirectLeg> makeHybridDirectLeg(std::shared_ptr<QUICDirectTransport> transport) {
  return std::make_shared<RealDirectLeg>(std::move(transport));
}

std::shared_ptr<HybridRelayLeg> makeHybridRelayLeg(std::shared_ptr<QUICRelayTransport> transport) {
  return std::make_shared<RealRelayLeg>(std::move(transport));
}

}  // namespace qel::transport
