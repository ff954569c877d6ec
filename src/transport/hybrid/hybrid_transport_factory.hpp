// The hybrid transport's children, behind one port: the direct QUIC path of
// a role and the relay publisher. Programs use the real transports
// (makeHybridTransportFactory); tests hand in scripted ones.
//
// The legs expose what the hybrid transport, its orchestrator and its
// monitor use of QUICDirectTransport and QUICRelayTransport, with the same
// threading: getters take the child's own lock and are safe from any thread;
// callbacks run on the child's network queue.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/runtime/run_loop.hpp"
#include "transport/direct/quic_direct_transport.hpp"
#include "transport/quic_relay_state.hpp"
#include "transport/relay/quic_relay_state_observation.hpp"
#include "transport/video_send_failure.hpp"

namespace qel::transport {

class QUICRelayTransport;
struct QUICRelayTransportOptions;

class HybridDirectLeg {
 public:
  using VideoSendFailedHandler = std::function<void(const VideoSendFailure&, const std::function<bool()>&)>;

  virtual ~HybridDirectLeg() = default;

  virtual QUICDirectRole role() const = 0;
  virtual QUICDirectState state() const = 0;
  virtual std::uint32_t lifecycleGeneration() const = 0;
  virtual int pendingSends() const = 0;
  virtual int maxPendingSends() const = 0;
  virtual std::uint64_t backpressureDrops() const = 0;
  virtual QUICDirectMediaCarrier mediaCarrier() const = 0;
  virtual std::shared_ptr<QUICPathTiming> connectedPathTiming() const = 0;
  // Callable in any state, from any thread, also on the leg's own queue.
  virtual void stop() = 0;

  virtual void setOnStateChange(std::function<void(QUICDirectState)> handler) = 0;
  virtual void setOnFailure(std::function<void(const QELTransportFailure&)> handler) = 0;
  virtual void setOnFrameReceived(std::function<void(const QUICReceivedFrame&)> handler) = 0;
  virtual void setOnVideoSendFailed(VideoSendFailedHandler handler) = 0;

  // --- the viewer's dial (client role only): connected and authenticated,
  // or the reason not; a cancellation of the caller stops the dial.
  virtual asio::awaitable<std::expected<void, QUICDirectError>> connectToServer(
      std::string host, std::uint16_t port, std::string expectedFingerprint, std::set<std::string> peerCapabilities,
      std::optional<QUICDirectClientAuth> clientAuth, double timeoutSeconds) = 0;

  // --- the host's server (server role only)
  virtual std::optional<QUICDirectEndpoint> endpoint() const = 0;
  // Starts the listener and issues the first credential; the endpoint to
  // advertise once the listener is ready.
  virtual asio::awaitable<std::expected<QUICDirectEndpoint, QUICDirectError>> startServer(std::string stunServer,
                                                                                          std::uint16_t stunPort) = 0;
  virtual std::expected<QUICDirectEndpoint, QUICDirectError> rotateClientAuthCredential() = 0;
  virtual void setOnConnectionReady(std::function<void()> handler) = 0;
  virtual void setOnEndpointRotated(std::function<void(const QUICDirectEndpoint&)> handler) = 0;

  // --- sends, from any thread: true when the leg accepted the bytes.
  // A video chunk on the frame-aware carrier (the host's media).
  virtual bool sendRawVideoPacket(std::span<const std::uint8_t> packet, const QUICDirectVideoPacketSummary& info) = 0;
  // One record on the primary stream.
  virtual bool sendRawPersistent(std::span<const std::uint8_t> packet, bool enforceDroppableBackpressure) = 0;
  // A reverse-channel message on a stream of its own; the completion is
  // called exactly once when accepted, never when refused.
  virtual bool sendReverseStream(std::span<const std::uint8_t> message, std::uint8_t channelTag,
                                 const std::string& label, bool coalescible,
                                 QUICDirectReverseCompletion completion) = 0;

  // The real transport behind the leg, for the operations of the direct
  // negotiation; null for a scripted leg.
  virtual std::shared_ptr<QUICDirectTransport> transport() const { return nullptr; }
};

class HybridRelayLeg : public QUICRelayStateSource {
 public:
  using VideoSendFailedHandler = std::function<void(const VideoSendFailure&, const std::function<bool()>&)>;

  virtual QUICRelayState state() const = 0;
  virtual std::uint32_t connectionGeneration() const = 0;
  // Both run on the relay's network loop: inline when called there, else
  // synchronously on it.
  virtual void connect(const std::string& relayURL, const std::string& token, const std::string& roomName) = 0;
  virtual void disconnect() = 0;
  // An empty token is ignored; otherwise the relay adopts it on its loop.
  virtual void updatePublisherToken(const std::string& token) = 0;

  virtual void setOnStateChange(std::function<void(QUICRelayState)> handler) = 0;
  virtual void setOnReconnected(std::function<void()> handler) = 0;
  virtual void setOnRecoveryKeyframeRequired(std::function<void()> handler) = 0;
  virtual void setOnViewerKeyframeRequested(std::function<void(std::uint8_t)> handler) = 0;
  virtual void setOnVideoSendFailed(VideoSendFailedHandler handler) = 0;

  virtual int pendingSends() const = 0;
  virtual std::uint64_t backpressureDrops() const = 0;
  virtual std::uint64_t queuedBytes() const = 0;
  virtual std::uint64_t queueHighWater() const = 0;
  virtual std::uint64_t connectAttempts() const = 0;
  // Stream bytes the relay has not acknowledged yet (waits for the relay's
  // network loop); nothing where the backend cannot tell.
  virtual std::optional<std::uint64_t> unacknowledgedBytes() const = 0;
  // Fixed texts, so that holders of them need not copy.
  virtual std::string_view transportEngine() const = 0;
  virtual std::string_view transportCarrier() const = 0;
  virtual std::optional<std::string> fallbackReason() const = 0;

  // Sends, from any thread. One relay record: true when accepted.
  virtual bool sendRawPacket(std::span<const std::uint8_t> record) = 0;
  // sendRawPacket() while connected; otherwise false, unsent.
  virtual bool sendRawPacketIfConnected(std::span<const std::uint8_t> record) = 0;
  // One video frame; the relay may drop it (and logs the drop).
  virtual void sendVideoFrame(std::span<const std::uint8_t> data, bool isKeyFrame, std::uint64_t timestamp,
                              std::uint32_t frameId) = 0;

  virtual std::shared_ptr<QUICRelayTransport> transport() const { return nullptr; }
};

class HybridTransportFactory {
 public:
  virtual ~HybridTransportFactory() = default;
  virtual std::shared_ptr<HybridDirectLeg> makeDirectTransport(QUICDirectRole role, bool remoteDesktopMode) = 0;
  virtual std::shared_ptr<HybridRelayLeg> makeRelayPublisher() = 0;
};

// The real children: QUICDirectTransport and QUICRelayTransport with their
// program defaults.
std::shared_ptr<HybridTransportFactory> makeHybridTransportFactory();
// The same, with every relay publisher made with `relayOptions`: a program
// that picks the relay's backend or environment passes them through here.
std::shared_ptr<HybridTransportFactory> makeHybridTransportFactory(QUICRelayTransportOptions relayOptions);

// Legs over existing transports.
std::shared_ptr<HybridDirectLeg> makeHybridDirectLeg(std::shared_ptr<QUICDirectTransport> transport);
std::shared_ptr<HybridRelayLeg> makeHybridRelayLeg(std::shared_ptr<QUICRelayTransport> transport);

}  // namespace qel::transport
