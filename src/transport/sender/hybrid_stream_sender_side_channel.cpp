// The stream description, colour metadata and timecode: each as a typed
// record on the media legs and as a room data message.
#include <stdexcept>

#include "transport/description/transport_audio_wire_contract.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::transport {

namespace {
constexpr std::uint8_t kMetadataRecord = 1;
constexpr std::uint8_t kColorMetadataRecord = 2;
constexpr std::uint8_t kTimecodeRecord = 3;

class StreamMetadataEncodingFailure : public std::runtime_error {
 public:
  explicit StreamMetadataEncodingFailure(StreamMetadataEncodingError error)
      : std::runtime_error(std::string(description(error))) {}
};
}  // namespace

StreamMetadata HybridStreamSender::stampMetadata(StreamMetadata metadata) {
  // The stamper encodes the canonical content before it takes its own lock;
  // the send state's lock is taken only for the field updates below.
  StreamMetadata stamped = stamper_.stamped(std::move(metadata), mainLoop_.clocks().wallNow());
  const std::lock_guard lock(state_->lock);
  SendState& s = *state_;
  if (TransportAudioWireContract::hasChanged(s.metadata, stamped)) {
    // Receivers restart their audio numbering with the new decoder.
    s.audioPacketHistory.nextSequenceNumber = 0;
    s.audioPacketHistory.previous.reset();
    s.audioEpochTimestamp.reset();
  }
  s.metadata = stamped;
  return stamped;
}

asio::awaitable<ColourMediaDeliveryResult> HybridStreamSender::sendMetadata(StreamMetadata metadata) {
  const StreamMetadata stamped = stampMetadata(std::move(metadata));
  auto payload = stamped.encodedPayload();
  if (!payload) throw StreamMetadataEncodingFailure(payload.error());
  // With the fan-out requirement read under the transport's own lock, and
  // recorded for the relay's fan-out health.
  const ColourMediaDeliveryResult result = transport_->deliverColourTypedPacket(kMetadataRecord, *payload);
  co_await publish(*payload, topics_.metadata, true);
  logger_->debug("Sent metadata: {} bytes", payload->size());
  co_return result;
}

asio::awaitable<ColourMediaDeliveryResult> HybridStreamSender::sendColorMetadata(std::vector<std::uint8_t> message) {
  {
    // Kept first, so the viewers' bootstrap can re-send it even when this
    // delivery fails.
    const std::lock_guard lock(state_->lock);
    state_->colorMetadata = message;
  }
  const ColourMediaDeliveryResult result = transport_->deliverColourTypedPacket(kColorMetadataRecord, message);
  co_await publish(message, topics_.color, true);
  logger_->debug("Sent color metadata: {} bytes", message.size());
  co_return result;
}

ColourMediaDeliveryResult HybridStreamSender::sendTimecodePacket(std::span<const std::uint8_t> message) {
  return transport_->deliverColourTypedPacketUnrecorded(kTimecodeRecord, message);
}

asio::awaitable<void> HybridStreamSender::sendTimecode(std::vector<std::uint8_t> message) {
  co_await publish(message, topics_.timecode, false);
}

asio::awaitable<void> HybridStreamSender::resendMetadataForLateJoiner() {
  std::optional<StreamMetadata> metadata;
  {
    const std::lock_guard lock(state_->lock);
    if (state_->isStreaming) metadata = state_->metadata;
  }
  if (!metadata) co_return;
  try {
    co_await sendMetadata(std::move(*metadata));
    logger_->info("Resent metadata for late joiner");
  } catch (const std::exception& error) {
    logger_->error("Failed to resend metadata: {}", error.what());
  }
}

asio::awaitable<void> HybridStreamSender::publish(std::span<const std::uint8_t> payload, const std::string& topic,
                                                  bool reliable) {
  const auto local = room_ ? room_->localParticipant() : nullptr;
  if (!local) throw P2PTransportFailure(P2PTransportError::notConnected);
  // The publication is made before it is awaited: GCC 12 destroys the
  // temporaries of a co_await expression twice.
  platform::room::DataPublishOptions options{.topic = topic, .reliable = reliable, .destinationIdentities = {}};
  auto publication = local->publishData(payload, std::move(options));
  co_await std::move(publication);
}

}  // namespace qel::transport
