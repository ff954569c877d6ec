// The sending application's end of the stream transport: one object per
// sending session. It owns the hybrid transport through which video, audio
// and typed side-channel records reach viewers, the send state every send
// path shares, the video send loop's thread and reference recovery, and it
// is a (weakly held) delegate of the room, from which viewers' control
// messages and joins arrive.
//
//   auto sender = HybridStreamSender::make(room, SenderConfig::colourSession(), transport, mainLoop);
//   co_await sender->startStream(metadata);   // on the main loop
//   ...
//   sender->stopStream();
//
// Threads: connectToViewer, startStream, the side-channel sends, stopStream's
// clean-up and the fields marked "main loop" run on the main loop. The
// transport's callbacks run on its threads. The send loop runs on a thread
// of its own ("qel.sender.vid"). The send state's lock is taken first and
// reference recovery's locks inside it; the transport's fan-out lock and its
// legs' locks are never taken with it held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "core/encoded_frame_data.hpp"
#include "core/media_frames.hpp"
#include "platform/data/json.hpp"
#include "platform/room/room.hpp"
#include "platform/room/room_delegate.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/task.hpp"
#include "transport/description/stream_metadata.hpp"
#include "transport/description/stream_metadata_stamper.hpp"
#include "transport/description/stream_topic.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/sender/colour_viewer_delivery_policy.hpp"
#include "transport/sender/console_line_writer.hpp"
#include "transport/sender/fanout_reference_recovery.hpp"
#include "transport/sender/metadata_request_limiter.hpp"
#include "transport/sender/send_state.hpp"
#include "transport/sender/sender_config.hpp"
#include "transport/sender/topic_set.hpp"
#include "transport/sender/transport_stats_snapshot.hpp"

namespace qel::transport {

// P2PTransportError as a thrown error.
class P2PTransportFailure : public std::exception {
 public:
  explicit P2PTransportFailure(P2PTransportError error) : error(error) {}
  const char* what() const noexcept override { return "The room is not connected"; }
  P2PTransportError error;
};

// The gap between a remote-desktop frame's chunks, in microseconds: the
// time one chunk takes at 85 % of the measured throughput (bytes/s), or
// without a measurement 45 % of a frame interval (9 ms without a frame rate)
// shared among the chunks; always 200...1500 µs, 0 below two chunks.
std::uint32_t remoteDesktopChunkGapUs(std::int64_t chunkCount, std::int64_t chunkBytes, double throughputBps,
                                      double frameRate);

class HybridStreamSender final : public platform::room::RoomDelegate,
                                 public std::enable_shared_from_this<HybridStreamSender> {
 public:
  static constexpr int kChunkHeaderSize = 25;
  static constexpr const char* kSendThreadName = "qel.sender.vid";
  static constexpr const char* kSendQueueLabel = "qel.sender.video";

  // Registers the sender with the room and wires the transport's callbacks,
  // each holding the sender weakly.
  static std::shared_ptr<HybridStreamSender> make(std::shared_ptr<platform::room::Room> room, SenderConfig config,
                                                  std::shared_ptr<HybridP2PTransport> transport,
                                                  platform::RunLoop& mainLoop);
  ~HybridStreamSender() override;
  HybridStreamSender(const HybridStreamSender&) = delete;
  HybridStreamSender& operator=(const HybridStreamSender&) = delete;

  // --- lifecycle
  asio::awaitable<void> connectToViewer(std::string identity);
  // Throws P2PTransportFailure(notConnected) when the room is not
  // connected; nothing changes then.
  asio::awaitable<void> startStream(StreamMetadata metadata);
  void armForRemoteDesktop();
  void stopStream();
  void ensureSendLoop();

  // --- send admission and failures
  bool isBackpressured() const;
  void requestRecoveryKeyframe(std::uint8_t stream);
  void handleVideoSendFailure(const VideoSendFailure& failure, ColourMediaDestinations legs,
                              const std::function<bool()>& shouldRecover);
  struct ViewerParticipant {
    std::string identity;
    std::optional<std::chrono::system_clock::time_point> joinedAt;
    friend bool operator==(const ViewerParticipant&, const ViewerParticipant&) = default;
  };
  std::vector<ViewerParticipant> viewerParticipants() const;

  // --- side-channel delivery (main loop, but sendTimecodePacket: any thread)
  asio::awaitable<ColourMediaDeliveryResult> sendMetadata(StreamMetadata metadata);
  asio::awaitable<ColourMediaDeliveryResult> sendColorMetadata(std::vector<std::uint8_t> message);
  ColourMediaDeliveryResult sendTimecodePacket(std::span<const std::uint8_t> message);
  asio::awaitable<void> sendTimecode(std::vector<std::uint8_t> message);
  asio::awaitable<void> resendMetadataForLateJoiner();

  // --- audio (the direct send path runs on its caller's thread)
  std::uint64_t resolveAudioTimestamp(platform::MediaTime time);
  // The next numbered packet for the payload, carrying the previous frame
  // while audio FEC is on; nothing, and no number used, for an invalid
  // payload (empty or 50,000 bytes and more).
  std::optional<std::pair<std::vector<std::uint8_t>, std::uint32_t>> buildAudioPacketWithFEC(
      std::span<const std::uint8_t> data, std::uint64_t timestamp);
  // Offers the packet to both legs at once; extension bytes travel as a
  // timed packet of their own on the legs that are not congested.
  void sendAudioDirect(std::span<const std::uint8_t> data, std::uint64_t timestamp,
                       std::optional<std::span<const std::uint8_t>> opusExtension = std::nullopt);
  void sendAudioDirect(const core::EncodedAudioFrame& frame);
  // The asynchronous sends (main loop): the route follows the cached mode;
  // nothing is built while connecting or disconnected. A relay send's
  // failure is thrown as HybridTransportFailure; its number stays used.
  asio::awaitable<void> sendAudio(std::vector<std::uint8_t> data, std::uint64_t timestamp);
  // The audio encoder's entry (any thread): true while streaming. The send
  // runs later on the main loop; the sends of all callers run one at a
  // time in call order, so packets leave in the order they were handed in.
  // A send's error is dropped.
  bool sendAudio(std::vector<std::uint8_t> data, platform::MediaTime presentationTime);
  asio::awaitable<void> sendAudioOverRelay(std::vector<std::uint8_t> data, std::uint64_t timestamp);
  asio::awaitable<void> sendAudioFrame(core::EncodedAudioFrame frame);

  // --- queued direct video (any thread; never waits on the network)
  // Queues the frame for the send loop and wakes it; false when the frame
  // was dropped (not streaming, no media path, a backlog, congestion).
  bool sendVideoFrameDirect(std::vector<std::uint8_t> data, bool isKeyFrame, std::uint64_t timestamp,
                            std::uint8_t streamId);
  // The legs among `available` whose transport has as many sends
  // outstanding as it allows.
  ColourMediaDestinations congestedLegs(ColourMediaDestinations available) const;
  // `legs` without those whose connection changed since `connections`.
  ColourMediaDestinations liveLegs(ColourMediaDestinations legs, const PerLegValues& connections) const;
  // Sends one queued frame on the calling thread (the send loop's),
  // sleeping between its chunks. The send loop lends its own context, kept
  // for the thread's life; a caller without one gets a context of its own.
  void transmitPendingFrame(PendingFrame frame);
  void transmitPendingFrame(PendingFrame frame, asio::io_context& context);

  // --- video (the caller's task on the main loop)
  // The legs a frame was tried on and those that still took it at the end.
  struct VideoSendOutcome {
    ColourMediaDestinations attempted;
    ColourMediaDestinations accepted;
    friend bool operator==(const VideoSendOutcome&, const VideoSendOutcome&) = default;
  };
  asio::awaitable<void> send(core::EncodedFrameData frame);
  asio::awaitable<void> sendVideoFrame(std::vector<std::uint8_t> data, bool isKeyFrame, std::uint64_t timestamp,
                                       std::uint8_t streamId);
  std::uint64_t resolveVideoTimestamp(platform::MediaTime time);
  asio::awaitable<VideoSendOutcome> sendVideoChunks(std::span<const std::uint8_t> data, bool isKeyFrame,
                                                    std::uint64_t timestamp, std::uint8_t streamId,
                                                    std::uint32_t frameId, ColourMediaDestinations legs,
                                                    PerLegValues connections);
  std::uint64_t chunkPacingInterval(std::int64_t chunkCount) const;
  std::uint32_t remoteDesktopChunkGap(std::int64_t chunkCount, std::int64_t chunkBytes) const;
  std::vector<std::vector<std::uint8_t>> xorParityPackets(std::uint32_t frameId,
                                                          std::span<const std::span<const std::uint8_t>> chunks) const;
  // With the state lock held.
  static void recordFailedVideoFrame(SendState& state, std::uint32_t frameId, ColourMediaDestinations leg);

  // --- statistics
  TransportStatsSnapshot transportStats() const;
  bool isStreaming() const;
  std::uint64_t bytesSent() const;
  std::uint64_t videoPacketsSent() const;
  std::uint64_t audioPacketsSent() const;
  std::uint64_t videoFramesSent() const;
  std::uint64_t droppedFrameCount() const;
  std::optional<std::chrono::system_clock::time_point> startTime() const;
  std::optional<platform::MediaTime> streamEpochTimestamp() const;
  std::uint64_t consecutiveDropCount() const;
  void setConsecutiveDropCount(std::uint64_t count);
  double currentBitrateMbps() const;
  bool audioFECEnabled() const;
  void setAudioFECEnabled(bool enabled);
  HybridTransportMode transportMode() const { return transport_->mode(); }

  // --- accessors
  const std::shared_ptr<HybridP2PTransport>& transport() const { return transport_; }
  const SenderConfig& config() const { return config_; }
  const TopicSet& topics() const { return topics_; }
  // The send state, for the send paths built on it and for tests.
  SendState& state() const { return *state_; }
  FanoutReferenceRecovery& referenceRecovery() const { return *referenceRecovery_; }

  // The streamer's callbacks; set them before the stream starts.
  std::function<void(HybridTransportMode, const std::string&)> onModeChange;
  std::function<void()> onKeyframeRequested;
  std::function<void(const std::string&)> onParticipantJoined;
  std::function<void(const std::string&)> onParticipantLeft;
  std::function<void(int)> onViewerCountChanged;
  std::function<void(const ColourViewerDeliveryHealth&)> onViewerDeliveryHealthChanged;
  std::function<void(double jitterMs, double throughputMbps, double lossPercent, int bufferLevel)> onQualityReport;
  std::function<void(const platform::Json&)> onViewerCapabilities;
  std::function<void(const std::string&, const std::string&, int, const std::string&)> onCodecRequest;
  // The sampled "[HybridStreamSender] ..." lines of the direct send paths.
  ConsoleLineWriter consoleLines{"HybridStreamSender"};
  // Replaces the send loop's sleeps between a queued frame's chunks (tests).
  std::function<void(std::chrono::microseconds)> sendLoopSleep;
  // Replaces the send loop's transmission of a queued frame (tests).
  std::function<void(PendingFrame)> pendingFrameTransmitter;
  // On the send loop's thread, after each queued frame left (or was given
  // up), with no lock of the sender held: a producer waiting for room in
  // the queue wakes on it. Set before the stream starts.
  std::function<void()> onFrameTransmitted;

  // --- main loop
  std::unordered_set<std::string> connectedViewers;
  ColourViewerDeliveryPolicy colourViewerDeliveryPolicy;
  std::optional<platform::Task<void>> colourRelayRecoveryTask;
  std::uint64_t lastViewerJoinKeyframeRequestNs = 0;
  MetadataRequestLimiter metadataRequests;
  std::optional<platform::ContinuousClock::time_point> nextViewerKeyframeRequest;
  std::optional<platform::Task<void>> pendingViewerKeyframeRequest;
  void cancelPendingViewerKeyframeRequest();

  // --- viewers' control data (main loop)
  // Every remote participant that counts as a viewer now.
  std::unordered_set<std::string> presentViewerIdentities() const;
  // A participant's identity when it counts as a viewer: not the service's
  // own ("qel-"), not a declared "streamer", and allowed to subscribe.
  static std::optional<std::string> viewerIdentity(const platform::room::RemoteParticipant& participant);
  static bool isViewerIdentity(std::string_view identity);
  // Where every control message ends, in arrival order. Bytes that are no
  // control message, and senders not allowed to send it, change nothing.
  void processControlMessage(std::span<const std::uint8_t> data, const std::optional<std::string>& senderIdentity,
                             const std::unordered_set<std::string>& presentViewers);
  // Who may send a message type: any present viewer about its own reception,
  // or only the sole present viewer when it changes the encoder for everyone.
  enum class ControlAuthority : std::uint8_t { ownReception, publisherEncoder };
  static std::optional<ControlAuthority> controlMessageAuthority(std::string_view type);
  bool authorize(ControlAuthority kind, const std::optional<std::string>& senderIdentity,
                 const std::unordered_set<std::string>& presentViewers) const;
  struct VideoNAK {
    std::uint32_t frameId = 0;
    std::vector<std::uint16_t> missingIndices;  // ascending, no repeats
    friend bool operator==(const VideoNAK&, const VideoNAK&) = default;
  };
  static std::optional<VideoNAK> parseVideoNAK(const platform::Json& message);
  // [7, frame id (4 bytes, big-endian), bitmap of missing chunks]; bits for
  // chunk indices past 65,535 are ignored.
  void handleBinaryNAK(std::span<const std::uint8_t> message);
  // Resends the requested chunks still kept and at most 499 ms old, each on
  // the connections it first went out on.
  void handleNAK(std::uint32_t frameId, std::span<const std::uint16_t> missingIndices);
  // One keyframe request at once and at most one more 0.5 s later for any
  // burst (main loop).
  void requestViewerKeyframe();
  // A keyframe for a freshly registered viewer, at most one per 500 ms
  // unless forced.
  void requestCleanStartKeyframe(bool force);
  // Sends the stream description and colour metadata again, preferring the
  // stored ones; true when every leg they were meant for took them.
  asio::awaitable<bool> resendViewerBootstrap(StreamMetadata metadata,
                                              std::optional<std::vector<std::uint8_t>> colorData);

  // --- viewer registration and routing (main loop)
  // Registers the viewers already in the room, earliest joined first.
  asio::awaitable<void> bootstrapExistingViewers(StreamMetadata metadata);
  // Counts, routes and gives a clean start to a viewer not yet registered.
  asio::awaitable<void> registerViewer(std::string identity, StreamMetadata metadata,
                                       std::optional<std::vector<std::uint8_t>> colorData);
  // The transport found a colour session's required relay refusing media.
  void handleRelayFanoutDegraded(const ColourRelayFanoutMetrics& metrics);
  // Up to three attempts to bring the relay fan-out back, 0.25, 0.75 and
  // 1.5 s apart; one recovery at a time.
  void scheduleColourRelayRecovery(bool restartRelayFirst);

  // --- room events (the room's strand); their handling hops to the main loop.
  void roomDidReceiveData(platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override;
  void participantDidConnect(platform::room::Room& room,
                             const std::shared_ptr<platform::room::RemoteParticipant>& participant) override;
  void participantDidDisconnect(platform::room::Room& room,
                                const std::shared_ptr<platform::room::RemoteParticipant>& participant) override;

 private:
  friend struct ControlDataProbe;
  // Control bytes handed in by other code rather than the room. Nothing here
  // checks that `senderIdentity` is a participant of the room, so it stays
  // private: a caller must have authenticated the identity itself.
  void receiveControlData(std::vector<std::uint8_t> data, const std::string& topic,
                          std::optional<std::string> senderIdentity);
  struct Admitted;
  // Set for a frame of the send loop: it waits by sleeping the thread,
  // spaces chunks by the current mode and records the frame id it sent.
  struct QueuedSend {
    bool sent = false;
  };
  asio::awaitable<VideoSendOutcome> sendChunks(std::span<const std::uint8_t> data, bool isKeyFrame,
                                               std::uint64_t timestamp, std::uint8_t streamId, std::uint32_t frameId,
                                               ColourMediaDestinations legs, PerLegValues connections,
                                               QueuedSend* queued);
  void reportFrameOutcome(std::uint32_t frameId, bool isKeyFrame, std::uint8_t streamId,
                          const PerLegValues& recoveryEpochs, ColourMediaDestinations attempted,
                          ColourMediaDestinations accepted);
  void storeSentChunk(SentChunk chunk);
  void reportDeliveryHealth(const ColourViewerDeliveryHealth& health);
  asio::awaitable<void> viewerArrived(std::shared_ptr<platform::room::RemoteParticipant> participant);
  void viewerLeft(const std::string& identity);
  static asio::awaitable<void> runColourRelayRecovery(std::weak_ptr<HybridStreamSender> weak, platform::RunLoop& loop,
                                                      bool restartRelayFirst, std::uint64_t run);
  // Resends those of the frame's kept chunks that `requested` names; the
  // request named `count` indices, `distinct` of them different.
  void resendRequestedChunks(std::uint32_t frameId, std::uint64_t count, std::uint64_t distinct,
                             const std::function<bool(std::uint16_t)>& requested);
  void handleMetadataRequest(const std::optional<std::string>& senderIdentity);
  HybridStreamSender(std::shared_ptr<platform::room::Room> room, SenderConfig config,
                     std::shared_ptr<HybridP2PTransport> transport, platform::RunLoop& mainLoop);
  void wireTransportCallbacks();
  void beginStreamLocked(const StreamMetadata& metadata);
  void stopCleanup(std::uint64_t generation);
  asio::awaitable<void> publish(std::span<const std::uint8_t> payload, const std::string& topic, bool reliable);
  StreamMetadata stampMetadata(StreamMetadata metadata);
  std::uint64_t uptimeNs() const;

  std::shared_ptr<platform::room::Room> room_;
  std::shared_ptr<HybridP2PTransport> transport_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<SendState> state_;
  SenderConfig config_;
  TopicSet topics_;
  platform::RunLoop& mainLoop_;
  std::shared_ptr<FanoutReferenceRecovery> referenceRecovery_;
  StreamMetadataStamper stamper_;
  std::thread sendThread_;
  // The audio entry's frames not yet sent, and whether a drain runs; a leaf
  // lock, never held with another.
  struct QueuedAudio {
    std::vector<std::uint8_t> data;
    platform::MediaTime presentationTime;
  };
  static asio::awaitable<void> drainQueuedAudio(std::weak_ptr<HybridStreamSender> weak);
  std::mutex audioQueueMutex_;
  std::deque<QueuedAudio> audioQueue_;  // audioQueueMutex_
  bool audioDraining_ = false;          // audioQueueMutex_
  // Advanced by every cancellation of the deferred viewer keyframe request
  // (main loop).
  std::uint64_t viewerKeyframeDeferral_ = 0;
  // Advanced by every recovery scheduled: a recovery clears the task handle
  // only while it is still the latest (main loop).
  std::uint64_t colourRecoveryRun_ = 0;
};

}  // namespace qel::transport
