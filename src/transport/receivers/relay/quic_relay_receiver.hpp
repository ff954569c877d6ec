// The viewer's subscriber to the media relay for one room.
//
// It dials the relay on our QUIC stack (relay protocol v2, one multiplexed
// connection with relay-opened streams and datagrams, falling back to v1,
// one ordered stream) or drives the native transport core's receiver mode;
// authenticates with the viewer's token; reads relay records; reassembles
// and reorders video, repairs losses with FEC and waits for keyframes
// (asking the sender for them); forwards audio, stream descriptions, colour
// metadata and timecode; sends reverse records; and reconnects by itself
// with bounded backoff.
//
//   QUICRelayReceiver receiver({.backend = QUICRelayReceiverBackend::orderedStream, .programmeFeedback = true},
//                              {.mainLoop = &mainLoop});
//   auto video = receiver.videoFrameReceived().subscribe([](const core::ReceivedVideoFrame& f) { ... });
//   receiver.setOnStateChange([](QUICRelayReceiverState s) { ... });
//   receiver.connect("https://relay.example:4443", token, room);
//   ...
//   receiver.disconnect();
//
// Threads: every member may be called from any thread. Network work,
// timers, reading and all media processing run on one serial network loop
// (its own queue "com.qel.quic-relay-receiver", or the loop given); the
// subjects publish there. onStateChange and onFailure run on the thread that
// changed the state (the network loop for everything the receiver does by
// itself; the caller's for connect's refusals and disconnect);
// onKeyframeNeeded runs on the main loop; onReverseSendFailure on the thread
// that recorded the failure. The synchronous reads (receiverPathMetrics,
// nativeReceiverTraceSnapshot) wait for one turn of the network loop, or
// run inline when called on it. Destroying the receiver disconnects it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "color/color_metadata_message.hpp"
#include "color/timecode_message.hpp"
#include "core/media_frames.hpp"
#include "core/receiver_path_metrics.hpp"
#include "core/shared_bytes.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subject.hpp"
#include "platform/runtime/task.hpp"
#include "platform/storage/key_value_store.hpp"
#include "transport/native/native_transport_core_adapter.hpp"
#include "transport/p2p/network_path_monitor.hpp"
#include "transport/native/native_transport_engine.hpp"
#include "transport/receivers/received_programme.hpp"
#include "transport/receivers/relay/native_receiver_trace_snapshot.hpp"
#include "transport/qel_transport_failure.hpp"
#include "transport/receivers/relay/quic_relay_receiver_dialer.hpp"
#include "transport/receivers/relay/quic_relay_receiver_types.hpp"
#include "transport/receivers/relay/programme_reconnect_reason.hpp"
#include "transport/receivers/relay/programme_relay_traffic.hpp"
#include "transport/wire/audio_frame.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::platform::room {
class Room;
class RoomDelegate;
}  // namespace qel::platform::room

namespace qel::transport {

struct QUICRelayReceiverConfiguration {
  QUICRelayReceiverBackend backend = QUICRelayReceiverBackend::orderedStream;
  // Surface programme failures, and never give up once connected.
  bool programmeFeedback = false;
  bool disablesRelayV2 = false;
  // Send keyframe requests to the publisher over the relay.
  bool requestsStreamKeyframes = true;
  QUICRelayFrameDelivery frameDelivery = QUICRelayFrameDelivery::programme;
};

// What the receiver takes from its surroundings. Every member but the main
// loop has a program default; tests replace them.
struct QUICRelayReceiverServices {
  // Where onKeyframeNeeded runs. Required.
  platform::RunLoop* mainLoop = nullptr;
  // The network loop; null: a queue of the receiver's own.
  std::shared_ptr<platform::RunLoop> networkLoop;
  // The platform path's way to the relay; null: UDP.
  std::shared_ptr<QUICRelayReceiverDialer> dialer;
  // The network path monitor (debounced 0.5 s); empty: the system's.
  std::function<std::unique_ptr<NetworkPathMonitor>()> makePathMonitor;
  // The native transport core for the receiver role; empty: the bridge.
  std::function<std::shared_ptr<NativeTransportCoreAdapter>(NativeRelayQueuePolicy)> makeNativeAdapter;
  // Where the engine settings are read; absent: the process environment.
  std::optional<Environment> environment;
  // The standard user defaults; null: none stored.
  std::shared_ptr<const platform::KeyValueStore> userDefaults;
  // Whether relay v2 is tried first; absent: QEL_NATIVE_RELAY_V2, read once
  // per process.
  std::optional<bool> relayV2Switch;
  // A uniform draw in [0, 1] for the backoff's jitter; empty: random.
  std::function<double()> unitDraw;
};

// The label transportCarrier gives while the native core carries the
// subscription.
inline constexpr std::string_view kNativeReceiverCarrier = "native_transport_core_relay_receiver";

// The relay-v2 switch of an environment: on unless QEL_NATIVE_RELAY_V2,
// lower-cased, is exactly "0", "false", "no" or "off" (absent: on).
bool relayV2SwitchFromEnvironment(const Environment& environment);

class QUICRelayReceiver final : public ReceivedProgramme {
 public:
  QUICRelayReceiver(QUICRelayReceiverConfiguration configuration, QUICRelayReceiverServices services);
  ~QUICRelayReceiver() override;
  QUICRelayReceiver(const QUICRelayReceiver&) = delete;
  QUICRelayReceiver& operator=(const QUICRelayReceiver&) = delete;

  // Media, published on the network loop.
  platform::Subject<core::ReceivedVideoFrame>& videoFrameReceived() override;
  platform::Subject<AudioFrame>& audioFrameReceived() override;
  platform::Subject<StreamMetadata>& metadataReceived() override;
  platform::Subject<color::ColorMetadataMessage>& colorMetadataReceived() override;
  platform::Subject<color::TimecodeMessage>& timecodeReceived() override;
  // Never publishes: the relay carries no stream-ended record.
  platform::Subject<void>& streamEnded() override;
  // Every relay record as received, before it is dispatched.
  platform::Subject<core::SharedBytes>& rawFrameReceived();
  // The publisher's stream as this receiver follows it, numbered from 1. A
  // new number is published whenever the stream may have changed: a
  // description of another stream, or of the same stream with other audio,
  // or audio on a new connection that does not continue the numbering of
  // the audio before it. It comes before the first audio frame of the
  // changed stream and before the description that names it; each
  // description belongs to the number published last before it. Audio
  // frames name no stream, so whoever decodes them drops the audio that
  // follows a new number until the description after it has configured the
  // decoder. Published on the network loop, in order with the media.
  platform::Subject<std::uint64_t>& streamChanged() override;

  void setOnKeyframeNeeded(std::function<void()> handler);
  void setOnStateChange(std::function<void(QUICRelayReceiverState)> handler);
  void setOnFailure(std::function<void(const QELTransportFailure&)> handler);
  void setOnReverseSendFailure(std::function<void(const std::string&)> handler);

  QUICRelayReceiverState state() const;
  std::optional<QELTransportFailure> latestFailure() const;
  std::optional<core::ReceiverPathMetrics> receiverPathMetrics() const;
  // The records, video frames and bytes of the current connection, not
  // totals: each connection attempt on our QUIC path (a reconnect, the
  // v2-to-v1 fallback, a new connect) starts them again from 0, so a caller
  // that keeps totals sums them per connection. programmeRelayTraffic names
  // the connection (its generation) beside them. The trace snapshot's
  // counters, by contrast, run on across reconnects and restart only with
  // connect after a disconnect.
  std::uint64_t framesReceived() const;
  std::uint64_t videoFramesDelivered() const;
  ProgrammeRelayTraffic programmeRelayTraffic() const;
  std::uint64_t bytesReceived() const;
  std::string transportCarrier() const;
  std::uint8_t activeProtocolVersion() const;
  std::uint64_t reverseFramesQueued() const;
  std::uint64_t reverseSendFailures() const;
  std::optional<std::string> lastReverseSendError() const;
  std::map<ProgrammeReconnectReason, std::int64_t> reconnectReasons() const;
  bool hasStreamMetadata() const;
  std::int64_t reconnectCount() const;
  double throughputMbps() const;
  NativeReceiverTraceSnapshot nativeReceiverTraceSnapshot() const;

  // Applied on the network loop, so they may come while frames flow. A new
  // reorder timeout discards the frames the reorder buffer holds.
  void setPartialFrameTimeout(double seconds);
  void setVideoReorderTimeout(double seconds);
  // Replaces the reorder buffer with one of these limits (frames, bytes and
  // the wait for a gap).
  void setVideoReorderLimits(std::size_t maxFrames, std::size_t maxBytes, double timeoutSeconds);

  void requestKeyframe(std::string reason);
  // The programme stall check: reconnects when nothing moved since
  // `baseline` (no records for relaySilent, no video frame otherwise). The
  // caller chooses the interval; the check runs on the network loop.
  void checkProgrammeTraffic(ProgrammeReconnectReason reason, ProgrammeRelayTraffic baseline, bool captureBaselineNow);

  void connect(std::string relayURL, std::string token, std::string roomName);
  void updateSubscriberToken(std::string token);
  void disconnect();

  // A reverse record (types 5 to 7) towards the sender; true when accepted
  // for sending. A coalescible type-5 record is motion input: on relay v2
  // only the newest waits while one is in flight.
  bool sendReverseRecord(std::span<const std::uint8_t> record, bool coalescible);

  // Asks the publisher for its stream description on `controlTopic`, after
  // each delay in turn, until the receiver holds one; runs on the main loop.
  platform::Task<void> requestStreamMetadataUntilReceived(std::weak_ptr<platform::room::Room> room,
                                                          std::string controlTopic, std::string client,
                                                          std::vector<double> delays);
  // The room delegate that hands stream descriptions from the streamer to
  // the receiver (register it with the room; the room holds it weakly).
  std::shared_ptr<platform::room::RoomDelegate> roomDelegate();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qel::transport
