// The records that are not video chunks: audio with its reorder and
// redundancy recovery and the 12 ms flush, Opus extension packets, video
// and audio parity, and sideband messages (stream descriptions, colour
// metadata, timecode), also stream descriptions from the room's data
// channel.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/data/byte_reader.hpp"
#include "transport/receivers/relay/quic_relay_receiver_impl.hpp"
#include "transport/wire/audio_parity_record.hpp"
#include "transport/wire/audio_sequence.hpp"
#include "transport/description/pcm_packet_duration.hpp"
#include "transport/description/stream_contract.hpp"
#include "transport/description/transport_audio_wire_contract.hpp"

namespace qel::transport {
namespace {

constexpr std::string_view kMetadataTopic = "editorial/metadata";
constexpr std::string_view kStreamerRole = "streamer";

std::uint64_t frameDurationMicroseconds(const AudioConfig& config, std::int64_t framesPerPacket,
                                        std::size_t payloadBytes) {
  if (auto pcm = pcmPacketDurationMicroseconds(config, payloadBytes)) return *pcm;
  if (config.sampleRate <= 0 || framesPerPacket <= 0) return 20'000;
  return static_cast<std::uint64_t>(
      std::llround(static_cast<double>(framesPerPacket) / static_cast<double>(config.sampleRate) * 1'000'000.0));
}

// How far behind the last frame delivered the first frame of a new
// connection may be and still count as the same numbering (a relay that
// hands a new subscriber some recent records); a publisher that started over
// numbers from 0, which lies further back after a third of a second.
constexpr std::uint32_t kAudioRestartMargin = 16;

std::int64_t framesPerPacketOf(const AudioConfig& config) {
  if (config.codec == SMAudioCodec::aac) return 1024;
  return std::max<std::int64_t>(1, config.sampleRate / 50);
}

// What the recovery buffer takes from outside its own packets: a frame
// rebuilt from parity joins the pending ones unless it was delivered, is
// already pending, or comes before the next number expected.
void insertPending(AudioPacketRecoveryBuffer& buffer, RecoveredTransportAudioFrame frame) {
  const std::uint32_t sequence = frame.sequenceNumber;
  if (buffer.deliveredSequences.contains(sequence) || buffer.pendingFrames.contains(sequence)) return;
  if (buffer.nextExpectedSequence && !audioSequenceIsAhead(sequence, *buffer.nextExpectedSequence)) return;
  buffer.pendingFrames.emplace(sequence, AudioPacketRecoveryBuffer::PendingFrame{std::move(frame)});
}

}  // namespace

std::uint64_t QUICRelayReceiver::Impl::nowNanoseconds() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clocks_.monotonicNow().time_since_epoch()).count());
}

// --- audio ---------------------------------------------------------------------------------

void QUICRelayReceiver::Impl::handleAudioRecord(const Bytes& record) {
  auto packet = TransportAudioPacket::decode(record);
  if (!packet) return;
  AudioConfig config;
  std::int64_t framesPerPacket = 0;
  {
    std::lock_guard lock(mutex_);
    config = audioConfig_;
    framesPerPacket = audioFramesPerPacket_;
  }
  const std::size_t redundantBytes = packet->previous ? packet->previous->payload.size() : 0;
  const std::uint64_t duration = frameDurationMicroseconds(config, framesPerPacket, redundantBytes);
  auto frames = audioRecoveryBuffer_.insert(std::move(*packet), duration, nowNanoseconds());
  deliverAudioFrames(std::move(frames));
  scheduleAudioReorderFlush();
}

void QUICRelayReceiver::Impl::deliverAudioFrames(std::vector<RecoveredTransportAudioFrame> frames) {
  for (auto& frame : frames) {
    if (std::exchange(audioContinuityPending_, false) && lastAudioSequence_ &&
        !audioSequenceIsAhead(frame.sequenceNumber + kAudioRestartMargin, *lastAudioSequence_)) {
      // The audio on this connection started over: another programme (or
      // the same one restarted) may have replaced the one described, and
      // its description has not come yet.
      announceStreamChange();
      describeAgain_ = true;
    }
    lastAudioSequence_ = frame.sequenceNumber;
    storeAudioFrameForFEC(frame.sequenceNumber, frame.timestamp, frame.payload);
    audioFrameReceived_.send(opusExtensionBuffer_.extensionPayload(std::move(frame)));
  }
}

void QUICRelayReceiver::Impl::scheduleAudioReorderFlush() {
  if (!audioRecoveryBuffer_.gapStartedAtNanoseconds || audioRecoveryBuffer_.pendingFrames.empty() ||
      audioReorderFlushScheduled_) {
    return;
  }
  audioReorderFlushScheduled_ = true;
  net_.after(QUICRelayReceiverLimits::audioFlushInterval,
             [weak = weak_from_this(), generation = audioReorderFlushGeneration_] {
               if (const auto self = weak.lock()) self->audioReorderFlushFired(generation);
             });
}

void QUICRelayReceiver::Impl::audioReorderFlushFired(std::uint64_t generation) {
  if (generation != audioReorderFlushGeneration_) return;
  audioReorderFlushScheduled_ = false;
  deliverAudioFrames(audioRecoveryBuffer_.drain(nowNanoseconds(), true));
  scheduleAudioReorderFlush();
}

void QUICRelayReceiver::Impl::storeAudioFrameForFEC(std::uint32_t sequence, std::uint64_t timestamp,
                                                    const Bytes& payload) {
  fecFrameBuffer_[sequence] = {timestamp, payload};
  fecBufferKeys_.push_back(sequence);
  while (fecBufferKeys_.size() > QUICRelayReceiverLimits::fecBufferMaxSize) {
    const std::uint32_t oldest = fecBufferKeys_.front();
    fecBufferKeys_.pop_front();
    fecFrameBuffer_.erase(oldest);
  }
}

void QUICRelayReceiver::Impl::handleOpusExtensionRecord(const Bytes& record) {
  {
    std::lock_guard lock(mutex_);
    if (audioConfig_.codec != SMAudioCodec::opus || audioConfig_.channelCount != 8 ||
        !audioConfig_.opusExtensionHeadBase64) {
      return;
    }
  }
  opusExtensionBuffer_.ingest(record);
}

// --- FEC ----------------------------------------------------------------------------------------

void QUICRelayReceiver::Impl::handleFECRecord(const Bytes& record) {
  if (record.size() < 3) return;
  if (record[1] > 1) {
    recoverAudioFrameFromParity(record);
    return;
  }
  ++videoFECParityPacketsReceived_;
  const std::weak_ptr<Impl> weak = weak_from_this();
  auto chunks = videoFECDecoder_->processFECPacket(
      record,
      [weak](std::uint32_t frameId, std::int64_t chunkIndex) -> std::optional<std::span<const std::uint8_t>> {
        const auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->videoReassembly_.storedChunk(frameId, chunkIndex);
      },
      [weak](std::uint32_t frameId) -> std::optional<std::int64_t> {
        const auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->videoReassembly_.partialFrameTotalChunks(frameId);
      });
  applyRecoveredVideoChunks(std::move(chunks));
}

void QUICRelayReceiver::Impl::applyRecoveredVideoChunks(std::vector<VideoFECDecoder::RecoveredChunk> chunks) {
  for (auto& chunk : chunks) {
    const auto outcome = videoReassembly_.insertRecoveredChunk(chunk.frameId, chunk.chunkIndex, chunk.payload);
    if (outcome.disposition == QUICRelayVideoReassemblyDisposition::stored ||
        outcome.disposition == QUICRelayVideoReassemblyDisposition::completed) {
      ++videoFECRecoveredChunks_;
    }
    handleVideoReassemblyOutcome(outcome, true);
  }
}

void QUICRelayReceiver::Impl::recoverAudioFrameFromParity(const Bytes& record) {
  const auto parity = AudioParityRecord::read(record);
  if (!parity || parity->lengths.size() > 8) return;
  const std::size_t count = parity->lengths.size();
  const std::uint32_t first = parity->firstSequence;

  std::optional<std::uint32_t> missing;
  int missingCount = 0;
  std::vector<std::span<const std::uint8_t>> held(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t sequence = first + static_cast<std::uint32_t>(i);
    if (const auto found = fecFrameBuffer_.find(sequence); found != fecFrameBuffer_.end()) {
      held[i] = found->second.second;
    } else {
      missing = sequence;
      ++missingCount;
    }
  }
  if (missingCount != 1) return;
  auto rebuilt = parity->rebuild(*missing - first, held);
  if (!rebuilt) return;
  const std::size_t length = rebuilt->size();

  AudioConfig config;
  std::int64_t framesPerPacket = 0;
  {
    std::lock_guard lock(mutex_);
    config = audioConfig_;
    framesPerPacket = audioFramesPerPacket_;
  }
  std::uint64_t timestamp = 0;
  if (auto before = fecFrameBuffer_.find(*missing - 1); before != fecFrameBuffer_.end()) {
    const std::uint64_t duration = frameDurationMicroseconds(config, framesPerPacket, before->second.second.size());
    const std::uint64_t start = before->second.first;
    timestamp = duration > std::numeric_limits<std::uint64_t>::max() - start ? std::numeric_limits<std::uint64_t>::max()
                                                                             : start + duration;
  } else if (auto after = fecFrameBuffer_.find(*missing + 1); after != fecFrameBuffer_.end()) {
    const std::uint64_t duration = frameDurationMicroseconds(config, framesPerPacket, length);
    timestamp = after->second.first > duration ? after->second.first - duration : 0;
  }
  ++fecRecoveries_;
  if (!audioRecoveryBuffer_.nextExpectedSequence) audioRecoveryBuffer_.nextExpectedSequence = *missing;
  insertPending(audioRecoveryBuffer_, {*missing, timestamp, std::move(*rebuilt), true});
  deliverAudioFrames(audioRecoveryBuffer_.drain(nowNanoseconds(), false));
  scheduleAudioReorderFlush();
}

// --- sideband and stream descriptions ---------------------------------------------------------

void QUICRelayReceiver::Impl::handleSidebandRecord(const Bytes& record) {
  if (record.size() < 2) return;
  const std::span<const std::uint8_t> payload = std::span(record).subspan(2);
  switch (record[1]) {
    case 1: acceptMetadata(payload); break;
    case 2: sideRecords_.colourMetadata(payload); break;
    case 3: sideRecords_.timecode(payload); break;
    default: break;
  }
}

void QUICRelayReceiver::Impl::acceptMetadata(std::span<const std::uint8_t> payload) {
  auto decoded = StreamMetadata::decode(payload);
  if (!decoded) return;
  StreamMetadata& metadata = *decoded;
  const std::optional<std::string> followed = metadataOrdering_.streamId;
  switch (metadataOrdering_.admit(metadata)) {
    case StreamMetadataOrdering::Admission::duplicate:
      // Repeated once after audio that started over, so that whoever waits
      // for the description of the new stream number gets it.
      if (!describeAgain_) return;
      break;
    case StreamMetadataOrdering::Admission::stale:
      if (followed && *followed != metadata.streamId) {
        logReplacedStreamOnce(metadata.streamId);
      } else {
        log_->info("Ignoring older stream metadata revision {}", metadata.revision.value_or(0));
      }
      return;
    case StreamMetadataOrdering::Admission::accepted: break;
  }
  lastMetadataPayload_ = Bytes(payload.begin(), payload.end());
  if (const auto violations = StreamContract::violations(metadata, std::nullopt); !violations.empty()) {
    std::string joined;
    for (const auto& violation : violations) joined += (joined.empty() ? "" : "; ") + violation;
    log_->error("Media policy violation: {}", joined);
  }
  const bool newStream = !mediaStreamID_ || *mediaStreamID_ != metadata.streamId;
  bool audioRenumbered = false;
  {
    std::lock_guard lock(mutex_);
    audioRenumbered = hasStreamMetadata_ &&
                      TransportAudioWireContract::from(metadata.audio) != TransportAudioWireContract::from(audioConfig_);
  }
  if (mediaStreamID_ && newStream) {
    resetAudioAndFECState();
    resetVideoState(false);
    lastAudioSequence_.reset();
  } else if (audioRenumbered) {
    // The sender numbers the audio of a new decoder from 0 again under the
    // same stream id: kept, the old numbering would drop the new audio as
    // late, and its restart would read as a stream still to be described.
    resetAudioAndFECState();
    lastAudioSequence_.reset();
  }
  mediaStreamID_ = metadata.streamId;
  bool audioChanged = false;
  {
    std::lock_guard lock(mutex_);
    audioChanged = !hasStreamMetadata_ || metadata.audio != audioConfig_;
    hasStreamMetadata_ = true;
    if (metadata.audio.opusExtensionHeadBase64 != audioConfig_.opusExtensionHeadBase64) opusExtensionBuffer_ = {};
    audioConfig_ = metadata.audio;
    audioFramesPerPacket_ = framesPerPacketOf(metadata.audio);
  }
  if (newStream || audioChanged) announceStreamChange();
  describeAgain_ = false;
  metadataReceived_.send(std::move(metadata));
}

void QUICRelayReceiver::Impl::announceStreamChange() { streamChanged_.send(++streamNumber_); }

// Two publishers in one room take turns: each return of the replaced one is
// refused, and said once, not with every description it repeats.
void QUICRelayReceiver::Impl::logReplacedStreamOnce(const std::string& streamId) {
  if (std::ranges::find(replacedStreamsLogged_, streamId) != replacedStreamsLogged_.end()) return;
  replacedStreamsLogged_.push_back(streamId);
  if (replacedStreamsLogged_.size() > StreamMetadataOrdering::kReplacedStreamIdLimit)
    replacedStreamsLogged_.pop_front();
  log_->info("Ignoring stream {}: it was replaced by stream {}; its descriptions are dropped", streamId,
             metadataOrdering_.streamId.value_or(""));
}

void QUICRelayReceiver::Impl::acceptRoomMetadata(std::span<const std::uint8_t> payload, const std::string& topic,
                                                 const std::optional<std::string>& role) {
  if (topic != kMetadataTopic || role != kStreamerRole) return;
  net_.post([weak = weak_from_this(), bytes = Bytes(payload.begin(), payload.end())] {
    const auto self = weak.lock();
    if (!self) return;
    if (!self->describeAgain_ && self->lastMetadataPayload_ && *self->lastMetadataPayload_ == bytes) return;
    self->acceptMetadata(bytes);
  });
}

void QUICRelayReceiver::Impl::resetAudioAndFECState() {
  fecFrameBuffer_.clear();
  fecBufferKeys_.clear();
  fecRecoveries_ = 0;
  audioRecoveryBuffer_.reset();
  opusExtensionBuffer_ = {};
  ++audioReorderFlushGeneration_;
  audioReorderFlushScheduled_ = false;
  // The first frame after a reset shows whether the audio numbering went on.
  audioContinuityPending_ = true;
}

}  // namespace qel::transport
