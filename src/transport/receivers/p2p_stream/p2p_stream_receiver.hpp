// The older stream receiver: it reads a whole programme (stream description,
// colour metadata, timecode, video chunks, audio packets, control messages)
// from the data messages of a room, with no transport of its own, and
// publishes what it receives through the same subjects as the other
// receivers. It can ask the sender for a keyframe on the room's control
// topic. Nothing in the player creates one.
//
// Trust: a room message counts only when it comes from the streamer, the
// participant whose "qel.role" is "streamer" and who cannot update its own
// attributes (so the service set the role). Anyone else in the room could
// otherwise feed or end the stream. receiveData() and the direct packet
// entries are the owner's own and stay open.
//
// Video uses the legacy 24-byte chunk header (the current header without its
// type byte, which the dispatch removes); reassembly has no ordering or
// keyframe wait, only a time-out and an eviction rule, and the bytes held in
// partial frames are bounded (kPartialFrameByteLimit) so that one sender
// cannot grow memory without end.
//
// Threads: confined to the main loop. The room's callback only posts a task
// to it (holding the receiver until it has run); every other operation is
// called on it, and every subject fires on it. No locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "color/color_metadata_message.hpp"
#include "color/timecode_message.hpp"
#include "core/media_frames.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subject.hpp"
#include "transport/description/stream_metadata.hpp"
#include "transport/receivers/programme_side_records.hpp"
#include "transport/transport_defaults.hpp"
#include "transport/wire/audio_frame.hpp"

namespace qel::transport {

class P2PStreamReceiver final : public std::enable_shared_from_this<P2PStreamReceiver> {
 public:
  // The legacy chunk header; a packet holds it and at least one payload byte.
  static constexpr std::size_t kLegacyChunkHeaderSize = 24;
  // The cap on partial frames, and the age at which one times out.
  static constexpr std::size_t maxPartialFrames = 200;
  static constexpr double partialFrameTimeout = P2PStreamReceiverDefaults::partialFrameTimeoutSeconds;
  // Partial frames younger than this are not evicted for the frame cap.
  static constexpr double kOverflowMinimumAgeSeconds = 1.0;
  // Bytes held in partial frames (payloads and their bookkeeping) beyond
  // which the oldest frame is evicted whatever its age.
  static constexpr std::size_t kPartialFrameByteLimit = 64 * 1024 * 1024;
  // What one stored chunk and one partial frame cost beyond their payload,
  // counted against the limit so that many tiny chunks are bounded too.
  static constexpr std::size_t kChunkBookkeepingBytes = 64;
  static constexpr std::size_t kFrameBookkeepingBytes = 128;
  static constexpr std::uint32_t kMaxAudioPayloadBytes = 1'000'000;

  // Stores the room and sets every field to its initial value; registers
  // nothing. `main` is the loop the receiver is confined to.
  static std::shared_ptr<P2PStreamReceiver> create(std::shared_ptr<platform::room::Room> room, platform::RunLoop& main);
  ~P2PStreamReceiver();
  P2PStreamReceiver(const P2PStreamReceiver&) = delete;
  P2PStreamReceiver& operator=(const P2PStreamReceiver&) = delete;

  // Registers with the room and opens the gate; resets the packet and byte
  // counters and the start time, keeps the reassembly state.
  void startReceiving();
  // Unregisters and closes the gate; messages still queued are dropped when
  // they run. Partial frames are kept.
  void stopReceiving();

  // A message that did not come from the room: handled in a main-loop task
  // like a room message, without the sender check.
  void receiveData(std::span<const std::uint8_t> data, std::string topic);
  // One packet straight to the video or audio handler, synchronously: no
  // gate, no byte count, no type byte removed.
  void receiveVideoPacket(std::span<const std::uint8_t> packet);
  void receiveAudioPacket(std::span<const std::uint8_t> packet);

  // Sends one keyframe request on the control topic of the family heard so
  // far; every call sends one.
  void requestKeyframe();

  // Bits per second (in millions) of everything received since the start;
  // 0 before it.
  double throughputMbps() const;

  platform::Published<std::optional<StreamMetadata>>& metadata() { return metadata_; }
  platform::Subject<core::ReceivedVideoFrame>& videoFrameReceived() { return videoFrameReceived_; }
  platform::Subject<AudioFrame>& audioFrameReceived() { return audioFrameReceived_; }
  platform::Subject<StreamMetadata>& metadataReceived() { return metadataReceived_; }
  platform::Subject<color::ColorMetadataMessage>& colorMetadataReceived() { return colorMetadataReceived_; }
  platform::Subject<color::TimecodeMessage>& timecodeReceived() { return timecodeReceived_; }
  platform::Subject<void>& streamEnded() { return streamEnded_; }

  // Called after streamEnded fires.
  std::function<void()> onStreamEnded;
  // The owner's to set; this receiver never calls it.
  std::function<void()> onStreamerReconnected;

  std::uint64_t videoPacketsReceived() const { return videoPacketsReceived_; }
  std::uint64_t videoFramesReceived() const { return videoFramesReceived_; }
  std::uint64_t audioPacketsReceived() const { return audioPacketsReceived_; }
  std::uint64_t bytesReceived() const { return bytesReceived_; }
  std::uint64_t framesDropped() const { return framesDropped_; }
  // Room messages refused because their sender is not the streamer.
  std::uint64_t untrustedMessagesDropped() const { return untrustedMessagesDropped_; }
  std::optional<platform::WallClock::time_point> startTime() const { return startTime_; }
  bool isReceiving() const { return isReceiving_; }
  bool useEditorialTopics() const { return useEditorialTopics_; }
  std::size_t partialFrameCount() const { return partialFrames_.size(); }
  // Payloads and bookkeeping held in partial frames; at most
  // kPartialFrameByteLimit once a packet has been handled.
  std::size_t partialFrameBytes() const { return partialFrameBytes_; }

 private:
  class RoomDataDelegate;

  struct PartialFrame {
    std::uint32_t frameId = 0;
    int totalChunks = 0;
    std::int64_t totalSize = 0;
    bool isKeyFrame = false;
    std::uint64_t timestamp = 0;
    std::map<int, std::vector<std::uint8_t>> chunks;
    std::int64_t receivedBytes = 0;
    platform::MonotonicClock::time_point createdAt{};
    std::size_t heldBytes = 0;  // counted against kPartialFrameByteLimit
    std::list<std::uint32_t>::iterator age;
  };

  P2PStreamReceiver(std::shared_ptr<platform::room::Room> room, platform::RunLoop& main);

  void handleReceivedData(std::span<const std::uint8_t> data, const std::string& topic);
  void handleMetadata(std::span<const std::uint8_t> data);

  void handleVideoFrame(std::span<const std::uint8_t> packet);
  void handleAudioFrame(std::span<const std::uint8_t> packet);
  void publishSingleChunkFrame(std::uint32_t frameId, std::int64_t totalSize, bool isKeyFrame,
                               std::uint64_t timestamp, std::span<const std::uint8_t> payload);
  void completeFrame(const PartialFrame& frame, int headerTotalChunks);
  void cleanupPartialFrames(bool aggressive);
  void enforcePartialFrameByteLimit();
  void removePartialFrame(std::map<std::uint32_t, PartialFrame>::iterator frame);
  void evictOldest(std::map<std::uint32_t, PartialFrame>::iterator frame, double age);
  double ageOf(const PartialFrame& frame) const;

  std::shared_ptr<platform::room::Room> room_;
  platform::RunLoop& main_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<RoomDataDelegate> delegate_;

  platform::Published<std::optional<StreamMetadata>> metadata_{std::nullopt};
  platform::Subject<core::ReceivedVideoFrame> videoFrameReceived_;
  platform::Subject<AudioFrame> audioFrameReceived_;
  platform::Subject<StreamMetadata> metadataReceived_;
  platform::Subject<color::ColorMetadataMessage> colorMetadataReceived_;
  platform::Subject<color::TimecodeMessage> timecodeReceived_;
  platform::Subject<void> streamEnded_;
  ProgrammeSideRecords sideRecords_{{colorMetadataReceived_, timecodeReceived_, streamEnded_}, logger_, [this] {
                                      if (onStreamEnded) onStreamEnded();
                                    }};

  // Keyed by frame id; `creationOrder_` lists the ids oldest first (the
  // monotonic clock never goes back, so arrival order is age order).
  std::map<std::uint32_t, PartialFrame> partialFrames_;
  std::list<std::uint32_t> creationOrder_;
  std::size_t partialFrameBytes_ = 0;

  std::uint64_t videoPacketsReceived_ = 0;
  std::uint64_t videoFramesReceived_ = 0;
  std::uint64_t audioPacketsReceived_ = 0;
  std::uint64_t bytesReceived_ = 0;
  std::uint64_t framesDropped_ = 0;
  std::uint64_t untrustedMessagesDropped_ = 0;
  std::optional<platform::WallClock::time_point> startTime_;
  std::optional<platform::MonotonicClock::time_point> startedAt_;
  bool isReceiving_ = false;
  bool useEditorialTopics_ = false;
};

}  // namespace qel::transport
