// Audio with its loss recovery and the 12 ms reorder flush, the Opus
// extension stream, stream descriptions, colour metadata, timecode, control
// messages, and the keyframe request the owner can send. Everything but
// requestKeyframe() runs on the parse queue.
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "transport/description/pcm_packet_duration.hpp"
#include "transport/description/stream_contract.hpp"
#include "transport/description/transport_audio_wire_contract.hpp"
#include "transport/receivers/hybrid_stream/hybrid_stream_receiver.hpp"
#include "transport/wire/transport_audio_packet.hpp"

namespace qel::transport {
namespace {

constexpr std::chrono::nanoseconds kAudioReorderFlushDelay{AudioPacketRecoveryBuffer::defaultReorderTimeoutNanoseconds};

// The nominal duration of one packet of this audio: 1024 samples for AAC,
// 20 ms for everything else.
std::uint64_t audioPacketDuration(const AudioConfig& audio) {
  if (audio.codec == SMAudioCodec::aac && audio.sampleRate > 0) {
    return static_cast<std::uint64_t>(std::llround(1024.0 / static_cast<double>(audio.sampleRate) * 1'000'000.0));
  }
  return static_cast<std::uint64_t>(HybridStreamReceiverDefaults::audioPacketDurationUs);
}

}  // namespace

// --- audio ---------------------------------------------------------------------------------

void HybridStreamReceiver::handleAudioPacket(std::span<const std::uint8_t> record) {
  auto packet = TransportAudioPacket::decode(record);
  if (!packet) return;
  // A frame restored from redundancy is dated this long before the packet's
  // own: a PCM payload's length says how long it plays.
  std::uint64_t duration = audioPacketDurationUs_;
  if (metadata_) {
    const std::size_t previousBytes = packet->previous ? packet->previous->payload.size() : 0;
    if (const auto pcm = pcmPacketDurationMicroseconds(metadata_->audio, previousBytes)) duration = *pcm;
  }
  auto frames = audioRecoveryBuffer_.insert(std::move(*packet), duration, uptimeNanoseconds());
  bump(audioPacketsReceived_);
  bump(bytesReceived_, record.size());
  deliverAudioFrames(std::move(frames));
  scheduleAudioReorderFlush();
}

void HybridStreamReceiver::deliverAudioFrames(std::vector<RecoveredTransportAudioFrame> frames) {
  for (auto& frame : frames) audioFrameReceived_.send(opusExtensionBuffer_.extensionPayload(std::move(frame)));
}

void HybridStreamReceiver::scheduleAudioReorderFlush() {
  if (!audioRecoveryBuffer_.gapStartedAtNanoseconds || audioRecoveryBuffer_.pendingFrames.empty() ||
      audioReorderFlushScheduled_) {
    return;
  }
  audioReorderFlushScheduled_ = true;
  // Voided by generation rather than cancelled: a reset moves it on.
  parseQueue_->after(kAudioReorderFlushDelay, [weak = weak_from_this(), generation = audioReorderFlushGeneration_] {
    if (const auto self = weak.lock()) self->flushAudioReorder(generation);
  });
}

void HybridStreamReceiver::flushAudioReorder(std::uint64_t generation) {
  if (generation != audioReorderFlushGeneration_) return;
  audioReorderFlushScheduled_ = false;
  deliverAudioFrames(audioRecoveryBuffer_.drain(uptimeNanoseconds(), true));
  scheduleAudioReorderFlush();
}

void HybridStreamReceiver::handleOpusExtensionRecord(std::span<const std::uint8_t> record) {
  // Only an eight-channel Opus stream described with its extension header
  // carries an extension stream.
  if (!metadata_) return;
  const AudioConfig& audio = metadata_->audio;
  if (audio.codec != SMAudioCodec::opus || audio.channelCount != 8 || !audio.opusExtensionHeadBase64) return;
  opusExtensionBuffer_.ingest(record);
}

// --- side messages ---------------------------------------------------------------------------

void HybridStreamReceiver::handleMetadata(std::span<const std::uint8_t> data) {
  auto decoded = StreamContract::decodeStreamMetadata(data);
  if (!decoded) {
    logger_->error("Failed to decode metadata: {}", decoded.error().description());
    return;
  }
  const auto roomType = useEditorialTopics() ? core::SessionType::editorial : core::SessionType::colour;
  if (const auto violations = StreamContract::violations(*decoded, roomType); !violations.empty()) {
    std::string joined;
    for (const auto& violation : violations) {
      if (!joined.empty()) joined += "; ";
      joined += violation;
    }
    // Reported, not refused: the stream plays on.
    logger_->error("Media policy violation: {}", joined);
  }

  if (metadata_ && metadata_->streamId != decoded->streamId) {
    // Another stream session: its audio numbering starts over. Video keeps
    // its own state; the keyframe wait guards it.
    resetAudioState();
  } else if (TransportAudioWireContract::hasChanged(metadata_, *decoded)) {
    // The same stream with another audio decoder: the sender numbers its
    // audio from 0 again, which the old numbering would drop as late.
    resetAudioState();
  } else {
    const auto& before = metadata_ ? metadata_->audio.opusExtensionHeadBase64 : std::optional<std::string>{};
    if (before != decoded->audio.opusExtensionHeadBase64) {
      opusExtensionBuffer_.pending.clear();
      opusExtensionBuffer_.lastDeliveredSequence.reset();
    }
  }

  metadata_ = std::move(*decoded);
  audioPacketDurationUs_ = audioPacketDuration(metadata_->audio);
  metadataReceived_.send(*metadata_);
  logger_->info("Received stream metadata: {}, {}x{}", metadata_->name, metadata_->video.width,
                metadata_->video.height);
}

void HybridStreamReceiver::handleColorMetadata(std::span<const std::uint8_t> data) {
  sideRecords_.colourMetadata(data);
}

void HybridStreamReceiver::handleTimecode(std::span<const std::uint8_t> data) { sideRecords_.timecode(data); }

void HybridStreamReceiver::handleControlMessage(std::span<const std::uint8_t> data) {
  sideRecords_.controlMessage(data);
}

void HybridStreamReceiver::runStreamEndedHandler() {
  std::function<void()> handler;
  {
    const std::lock_guard lock(callbackLock_);
    handler = onStreamEnded_;
  }
  if (handler) handler();
}

// --- keyframe request --------------------------------------------------------------------------

void HybridStreamReceiver::requestKeyframe() {
  closeRecordBatch();
  parseQueue_->post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) ++self->keyframeRequestsSent_;
  });
  const double now = std::chrono::duration<double>(clocks_.wallNow().time_since_epoch()).count();
  Bytes bytes;
  try {
    const auto text = nlohmann::json{{"type", "keyframe-request"}, {"timestamp", now}}.dump();
    bytes.assign(text.begin(), text.end());
  } catch (const std::exception&) {
    return;
  }
  std::string topic(useEditorialTopics() ? "editorial/control" : "qel/control");
  // Holds the receiver until the publication has ended.
  mainLoop_.post([self = shared_from_this(), bytes = std::move(bytes), topic = std::move(topic)] {
    const auto local = self->room_->localParticipant();
    if (!local) {
      self->logger_->warn("Failed to send keyframe request: {}",
                          platform::room::RoomError(platform::room::RoomErrorCode::notConnected).what());
      return;
    }
    platform::room::DataPublishOptions options;
    options.topic = topic;
    options.reliable = true;
    local->publishData(bytes, std::move(options), [self](platform::room::RoomResult<void> result) {
      if (result) {
        self->logger_->info("Keyframe requested via control channel");
      } else {
        self->logger_->warn("Failed to send keyframe request: {}", result.error().what());
      }
    });
  });
}

}  // namespace qel::transport
