// The player's receiver for a colour room: a direct receiver (a hybrid
// stream receiver dialling the streamer peer to peer) and, when the room
// gives relay values, a warm relay receiver that stays subscribed beside it
// with its media held back until it is needed. A routing gate decides which
// path feeds the player; the receiver presents both as one, with one set of
// subjects, one mode and one terminal failure.
//
//   auto colour = ColourStreamReceiver::make({.room = room, .relayURL = url, .relayToken = token,
//                                             .roomName = name, .confirmsDecodedVideo = true},
//                                            {.mainLoop = &mainLoop});
//   colour->setOnModeChange([](HybridTransportMode mode, const std::string& message) { ... });
//   colour->setKeyframeRequestPublisher([](const std::string& reason) { ... });
//   auto video = colour->videoFrameReceived().subscribe(...);
//   colour->start();
//   ...
//   colour->stop();
//
// The route starts awaitingP2P: the first direct media item commits it to
// the direct path. A P2P window expiry without usable direct video, a direct
// failure or a direct stall (one keyframe request after 1 s without usable
// video, the switch 2 s later) moves it to a connected warm relay, and the
// relay route is final. The session fails for good only when no live relay
// remains and either the window ran out without any direct offer or the
// direct path stayed down for 10 s, or when the relay fails on the relay
// route. While awaiting the direct path the relay's descriptions and colour
// are cached; the player learns them, once, before the relay's first
// picture or sound.
//
// Threads: the setters, start, stop and the routing handlers run on the main
// loop (callbacks are installed before start). Media handlers run on the
// direct receiver's parse queue or the relay receiver's network loop and
// send on this receiver's subjects from there. The gate's lock and the
// relay-metadata lock (taken first) are the receiver's only locks; no
// callback or subject is called while either is held. terminalReported is
// written on the main loop and read everywhere. The reads for statistics
// (receiverPathMetrics, nativeReceiverTraceSnapshot) wait for a turn of the
// receiving queue and must not be made on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/room/room.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subject.hpp"
#include "platform/runtime/task.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"
#include "transport/p2p/p2p_network_settings.hpp"
#include "transport/receivers/colour_stream/colour_keyframe_request_coordinator.hpp"
#include "transport/receivers/colour_stream/colour_p2p_window.hpp"
#include "transport/receivers/colour_stream/colour_receiver_routing_gate.hpp"
#include "transport/receivers/colour_stream/colour_streamer_binding.hpp"
#include "transport/receivers/colour_stream/streamer_binder.hpp"
#include "transport/receivers/hybrid_stream/hybrid_stream_receiver.hpp"
#include "transport/receivers/received_programme.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/transport_defaults.hpp"
#include "transport/transport_lock_ranks.hpp"

namespace qel::transport {

// What a colour join hands the receiver.
struct ColourStreamReceiverOptions {
  std::shared_ptr<platform::room::Room> room;
  // The warm relay exists only when both are given.
  std::optional<std::string> relayURL;
  std::optional<std::string> relayToken;
  std::string roomName;
  // The player confirms each direct frame once it has decoded it; without
  // that, a delivered direct frame counts as usable video.
  bool confirmsDecodedVideo = false;
  // At least 0.1 s.
  double p2pWindowSeconds = 5.0;
};

struct ColourStreamReceiverServices {
  // The main loop. Required.
  platform::RunLoop* mainLoop = nullptr;
  // Makes the warm relay receiver; empty: the program's, on the main loop.
  std::function<std::shared_ptr<QUICRelayReceiver>(const QUICRelayReceiverConfiguration&)> makeRelayReceiver;
  // The direct receiver's parse queue (null: its own) and transport
  // (factory, path monitor, discovery; the main loop is filled in). The STUN
  // servers named in the direct configuration are the discovery's.
  std::shared_ptr<platform::RunLoop> parseQueue;
  HybridP2PTransportOptions transport;
};

class ColourStreamReceiver final : public StreamerBindingOwner,
                                   public ReceivedProgramme,
                                   public std::enable_shared_from_this<ColourStreamReceiver> {
 public:
  using ModeHandler = std::function<void(HybridTransportMode, const std::string& message)>;

  // A dropped or starting direct path is given this long before it may count
  // as failed.
  static constexpr std::chrono::nanoseconds directRedialGrace = ColourStreamReceiverDefaults::directRedialGrace;
  // The warm relay's reorder buffer.
  static constexpr std::size_t warmRelayReorderFrames = 16;
  static constexpr std::size_t warmRelayReorderBytes = 16 * 1024 * 1024;
  static constexpr double warmRelayReorderTimeoutSeconds = 0.2;

  // The direct path's configuration: the viewer's values, with the STUN
  // servers of `settings` as "stun:host:port" URLs and no relay of its own.
  static HybridTransportConfig directConfiguration(const P2PNetworkSettings& settings);
  // The warm relay receiver's configuration.
  static QUICRelayReceiverConfiguration warmRelayConfiguration();

  // Makes both receivers and wires them; nothing connects before start().
  static std::shared_ptr<ColourStreamReceiver> make(ColourStreamReceiverOptions options,
                                                    ColourStreamReceiverServices services);
  ~ColourStreamReceiver() override;
  ColourStreamReceiver(const ColourStreamReceiver&) = delete;
  ColourStreamReceiver& operator=(const ColourStreamReceiver&) = delete;

  // --- outputs: the routed path's media and side messages
  platform::Subject<core::ReceivedVideoFrame>& videoFrameReceived() override { return videoFrameReceived_; }
  platform::Subject<AudioFrame>& audioFrameReceived() override { return audioFrameReceived_; }
  platform::Subject<StreamMetadata>& metadataReceived() override { return metadataReceived_; }
  platform::Subject<color::ColorMetadataMessage>& colorMetadataReceived() override { return colorMetadataReceived_; }
  platform::Subject<color::TimecodeMessage>& timecodeReceived() override { return timecodeReceived_; }
  // Neither publishes: the direct path's stream end is not passed on, and
  // the routed paths' streams are not numbered.
  platform::Subject<void>& streamEnded() override { return streamEnded_; }
  platform::Subject<std::uint64_t>& streamChanged() override { return streamChanged_; }
  // The player's connection status and failure hook (main loop).
  void setOnModeChange(ModeHandler handler) { onModeChange_ = std::move(handler); }
  void setOnTerminalFailure(std::function<void(const std::string&)> handler) {
    onTerminalFailure_ = std::move(handler);
  }

  // --- the player's operations
  void start();
  // Silences the receiver for good without reporting anything.
  void stop();
  void updateRelayToken(std::string token);
  // The relay route asks the relay; the others the player's publisher.
  void requestKeyframe(const std::string& reason);
  void setKeyframeRequestPublisher(ColourKeyframeRequestCoordinator::Publisher publisher);
  // Empty without a publisher; otherwise one that asks for a keyframe
  // through it (reason "external_callback") while the receiver exists.
  std::function<void()> keyframeRequestPublisher() const;
  // The player decoded a frame of this receiver (any thread).
  void confirmDecodedDirectVideo();
  // The stall rule (any thread).
  void checkDirectVideoStall();
  void setPartialFrameTimeout(double seconds);

  // --- what the player shows
  ColourReceiverRoute route() const { return gate_.route(); }
  HybridTransportMode mode() const;
  double throughputMbps() const;
  std::optional<core::ReceiverPathMetrics> receiverPathMetrics() const;
  std::string activeTransportLabel() const;
  NativeReceiverTraceSnapshot nativeReceiverTraceSnapshot() const;
  std::uint64_t directKeyframeRequestCount() const { return keyframeRequests_.requests(); }
  // On the relay route the relay receiver's count of its current connection
  // (it restarts with each connection); otherwise the direct receiver's.
  std::uint64_t routedVideoFramesReceived() const;
  std::uint64_t directVideoFramesReceived() const { return directReceiver_->videoFramesReceived(); }
  std::uint64_t relayVideoFramesDelivered() const { return relay_ ? relay_->videoFramesDelivered() : 0; }
  bool terminalReported() const { return terminalReported_.load(std::memory_order_acquire); }
  const std::optional<StreamerCandidate>& boundStreamer() const { return binding_.boundStreamer(); }
  // The direct receiver, whose transport reports the direct path's modes.
  const std::shared_ptr<HybridStreamReceiver>& directReceiver() const { return directReceiver_; }

  // --- streamer binding (main loop)
  void bindStreamer(const std::shared_ptr<platform::room::Room>& room) override;
  bool shouldAdmitSignaling(platform::room::Room& room,
                            const std::shared_ptr<platform::room::RemoteParticipant>& participant);

  // --- route switching (main loop)
  void armP2PWindow(ColourP2PWindowTrigger trigger);
  void noteDirectNegotiationStarted();
  void handleDirectModeChange(HybridTransportMode mode, const std::string& message);
  void handleRelayStateChange(QUICRelayReceiverState state);

 private:
  struct Private {};

 public:
  ColourStreamReceiver(Private, ColourStreamReceiverOptions options, ColourStreamReceiverServices services);

 private:
  void wire();
  bool silenced() const { return terminalReported(); }
  platform::MonotonicClock::time_point now() const { return mainLoop_.clocks().monotonicNow(); }
  // Runs `work` on the main loop while the receiver exists and is not silenced.
  template <class F>
  void onMainLoop(F work);

  // --- forwarding (the producing receiver's queue)
  void forwardDirectVideo(const core::ReceivedVideoFrame& frame);
  void forwardRelayVideo(const core::ReceivedVideoFrame& frame);
  void forwardRelayStreamDescription(const StreamMetadata& metadata);
  void forwardRelayColour(const color::ColorMetadataMessage& message);
  void replayRelayMetadataIfNeeded();

  // --- route switching (main loop)
  void handleP2PWindowExpiry(std::uint64_t generation);
  void cancelP2PWindow();
  void switchToWarmRelay(const std::string& message, const std::string& reason);
  void scheduleDirectRedialGrace();
  void cancelDirectRedialGrace();
  void checkTerminalState();
  void reportTerminalFailure(const std::string& message);
  void tell(HybridTransportMode mode, const std::string& message) const;

  platform::RunLoop& mainLoop_;
  std::weak_ptr<platform::room::Room> room_;
  const std::optional<std::string> relayURL_;
  const std::optional<std::string> relayToken_;
  const std::string roomName_;
  const bool confirmsDecodedVideo_;
  const platform::Duration p2pWindow_;

  platform::Subject<core::ReceivedVideoFrame> videoFrameReceived_;
  platform::Subject<AudioFrame> audioFrameReceived_;
  platform::Subject<StreamMetadata> metadataReceived_;
  platform::Subject<color::ColorMetadataMessage> colorMetadataReceived_;
  platform::Subject<color::TimecodeMessage> timecodeReceived_;
  platform::Subject<void> streamEnded_;
  platform::Subject<std::uint64_t> streamChanged_;
  ModeHandler onModeChange_;
  std::function<void(const std::string&)> onTerminalFailure_;

  std::atomic<bool> terminalReported_{false};
  std::atomic<bool> firstRelayFrameSeen_{false};

  // Taken before the gate's lock.
  mutable platform::OrderedMutex relayMetadataLock_{lock_rank::kColourRelayMetadata, "colour relay metadata"};
  std::optional<StreamMetadata> latestRelayMetadata_;             // relayMetadataLock_
  std::optional<color::ColorMetadataMessage> latestRelayColour_;  // relayMetadataLock_
  bool relayMetadataForwarded_ = false;                           // relayMetadataLock_
  bool relayColourForwarded_ = false;                             // relayMetadataLock_

  ColourReceiverRoutingGate gate_;
  // Mutable: a publisher handed out by a const read still asks through it.
  mutable ColourKeyframeRequestCoordinator keyframeRequests_;
  std::shared_ptr<HybridStreamReceiver> directReceiver_;
  std::shared_ptr<QUICRelayReceiver> relay_;
  std::shared_ptr<StreamerBinder> streamerBinder_;
  ColourStreamerBinding binding_;

  // --- main loop state
  bool directDown_ = false;
  bool relayFailed_ = false;
  bool directGraceElapsed_ = false;
  ColourP2PWindowArmingPolicy p2pWindowArmingPolicy_;
  std::optional<platform::Task<void>> p2pWindowTask_;
  std::optional<platform::Task<void>> terminalCheckTask_;
  // A cancelled timer that wakes anyway finds its generation passed.
  std::uint64_t p2pWindowGeneration_ = 0;
  std::uint64_t graceGeneration_ = 0;

  std::vector<platform::Subscription> cancellables_;
};

template <class F>
void ColourStreamReceiver::onMainLoop(F work) {
  mainLoop_.post([weak = weak_from_this(), work = std::move(work)]() mutable {
    const auto self = weak.lock();
    if (self && !self->silenced()) work(*self);
  });
}

}  // namespace qel::transport
