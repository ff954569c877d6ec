#include "relay_stream_sender.hpp"

#include <cmath>
#include <thread>

#include "transport/relay/quic_relay_transport.hpp"
#include "transport/wire/chunk_pacing.hpp"
#include "transport/wire/opus_extension_buffer.hpp"
#include "transport/wire/video_fec_parity_builder.hpp"
#include "transport/wire/video_fec_protection_policy.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace qel::publish {
namespace {

constexpr std::size_t kChunkHeaderBytes = 25;
constexpr double kPacingSpread = 0.6;
constexpr auto kPacingSlack = std::chrono::microseconds(50);
constexpr std::uint8_t kSidebandMetadata = 1;
constexpr std::uint8_t kSidebandColour = 2;
constexpr std::uint8_t kSidebandTimecode = 3;

// What a receiver's audio decoder is configured from: a change restarts the
// audio numbering.
bool sameAudioDecoder(const transport::AudioConfig& a, const transport::AudioConfig& b) {
  return a.codec == b.codec && a.sampleRate == b.sampleRate && a.channelCount == b.channelCount &&
         a.aacAudioSpecificConfigBase64 == b.aacAudioSpecificConfigBase64 && a.opusHeadBase64 == b.opusHeadBase64;
}

}  // namespace

RelayStreamSender::RelayStreamSender(RelayStreamSenderConfig config, RecordSink records, SidebandSink sidebands,
                                     PendingSends pending)
    : config_(config), records_(std::move(records)), sidebands_(std::move(sidebands)), pending_(std::move(pending)) {
  audioHistory_.setFecEnabled(config_.audioFec);
}

RelayStreamSender::RelayStreamSender(RelayStreamSenderConfig config,
                                     std::shared_ptr<transport::QUICRelayTransport> transport)
    : RelayStreamSender(
          config, [transport](std::span<const std::uint8_t> record) { return transport->sendRawFrame(record); },
          [transport](std::uint8_t subType, std::span<const std::uint8_t> payload) {
            return transport->state() == transport::QUICRelayState::connected &&
                   transport->sendSideband(subType, payload);
          },
          [transport] { return transport->pendingSends(); }) {}

bool RelayStreamSender::waitForRoom() {
  if (!pending_ || pending_() < config_.maxPendingSends) return true;
  const auto until = std::chrono::steady_clock::now() + config_.drainPatience;
  while (pending_() >= config_.maxPendingSends) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool RelayStreamSender::sendRecord(std::span<const std::uint8_t> record) {
  if (!waitForRoom() || !records_(record)) return false;
  bytesSent_ += record.size();
  return true;
}

std::optional<std::uint32_t> RelayStreamSender::sendVideoFrame(std::span<const std::uint8_t> frame, bool isKeyframe,
                                                               std::uint64_t timestampUs, double frameRate) {
  const std::uint32_t frameId = nextFrameId_++;
  const auto maxPayload = static_cast<std::int64_t>(config_.chunkBytes) - static_cast<std::int64_t>(kChunkHeaderBytes);
  auto packets =
      transport::VideoPacketizer::packetize(frame, frameId, isKeyframe, config_.streamId, timestampUs, maxPayload);
  if (!packets) {
    ++droppedFrames_;
    return std::nullopt;
  }
  const std::size_t count = packets->size();
  const auto interval = std::chrono::nanoseconds(transport::chunkPacingIntervalNanoseconds(
      static_cast<std::int64_t>(count), frameRate > 0 && std::isfinite(frameRate) ? frameRate : 25.0, kPacingSpread));
  const auto frameStart = std::chrono::steady_clock::now();
  std::vector<std::span<const std::uint8_t>> payloads;
  payloads.reserve(count);
  std::int64_t packetBytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto packet = (*packets)[i];
    if (!sendRecord(packet)) {
      // A chunk the relay did not take abandons the frame: the receiver
      // cannot finish it and asks for a keyframe.
      ++droppedFrames_;
      return std::nullopt;
    }
    ++videoPacketsSent_;
    packetBytes += static_cast<std::int64_t>(packet.size());
    payloads.push_back(packet.subspan(kChunkHeaderBytes));
    if (config_.paceChunks && i + 1 < count) {
      const auto target = frameStart + interval * static_cast<std::int64_t>(i + 1);
      if (std::chrono::steady_clock::now() + kPacingSlack < target) std::this_thread::sleep_until(target);
    }
  }
  if (payloads.size() >= 2) {
    auto parity = transport::VideoFECParityBuilder::reedSolomonPackets(frameId, payloads, config_.fecOverhead);
    for (const auto& packet : transport::VideoFECProtectionPolicy::packetsWithinBudget(std::move(parity), packetBytes,
                                                                                        config_.maxFecOverheadRatio)) {
      if (sendRecord(packet)) ++parityPacketsSent_;
    }
  }
  ++videoFramesSent_;
  if (isKeyframe) ++keyframesSent_;
  return frameId;
}

std::optional<std::uint32_t> RelayStreamSender::sendAudio(std::span<const std::uint8_t> payload,
                                                          std::uint64_t timestampUs,
                                                          std::span<const std::uint8_t> extension) {
  auto packet = audioHistory_.nextPacket(payload, timestampUs);
  if (!packet) return std::nullopt;
  // The extension stream's packet goes first so that the receiver holds it
  // when the frame it belongs to comes out of the recovery buffer.
  if (!extension.empty()) {
    if (const auto timed = transport::OpusExtensionBuffer::makePacket(extension, packet->sequenceNumber, timestampUs))
      (void)sendRecord(*timed);
  }
  if (sendRecord(packet->bytes)) ++audioPacketsSent_;
  return packet->sequenceNumber;
}

std::uint64_t RelayStreamSender::stampRevision(const transport::StreamMetadata& metadata) {
  transport::StreamMetadata content = metadata;
  content.revision.reset();
  auto encoded = content.encodedPayload();
  std::optional<std::vector<std::uint8_t>> bytes;
  if (encoded) bytes = std::move(*encoded);
  if (!bytes || !revisionContent_ || *bytes != *revisionContent_) {
    revision_ = transport::StreamMetadata::nextRevision(revision_, std::chrono::system_clock::now());
    revisionContent_ = std::move(bytes);
  }
  return revision_;
}

std::optional<transport::StreamMetadata> RelayStreamSender::sendMetadata(transport::StreamMetadata metadata) {
  metadata.revision = stampRevision(metadata);
  if (lastAudioConfig_ && !sameAudioDecoder(*lastAudioConfig_, metadata.audio)) {
    audioHistory_ = {};
    audioHistory_.setFecEnabled(config_.audioFec);
  }
  lastAudioConfig_ = metadata.audio;
  const auto payload = metadata.encodedPayload();
  if (!payload) return std::nullopt;
  if (waitForRoom()) (void)sidebands_(kSidebandMetadata, *payload);
  return metadata;
}

bool RelayStreamSender::sendColorMetadata(std::span<const std::uint8_t> message) {
  return waitForRoom() && sidebands_(kSidebandColour, message);
}

bool RelayStreamSender::sendTimecode(std::span<const std::uint8_t> message) {
  return waitForRoom() && sidebands_(kSidebandTimecode, message);
}

RelayStreamCounters RelayStreamSender::counters() const {
  return RelayStreamCounters{videoFramesSent_.load(), keyframesSent_.load(),     droppedFrames_.load(),
                             videoPacketsSent_.load(), parityPacketsSent_.load(), audioPacketsSent_.load(),
                             bytesSent_.load()};
}

}  // namespace qel::publish
