/*
 * Wraps a transport factory so that chosen video chunks and audio packets are dropped on their
 * first send over the relay, while a later send of the same record goes through. The factory puts
 * a filtering leg around each relay publisher it makes, and that leg asks the shared
 * RecordWithholding about a record before passing it on. The choice is a hash of the seed and the
 * record's identity, so it does not depend on timing or on the order of sends. What was withheld,
 * and how often such a record passed later, is kept under one mutex for a test to read.
 */
#include "sender_e2e/record_withholding.hpp"

#include <utility>

#include "transport/wire/transport_audio_packet.hpp"
#include "transport/wire/video_chunk_header.hpp"

namespace qel::transport::sender_e2e {
namespace {

// Reads the first four bytes and checks no length: the caller makes sure they are there.
std::uint32_t bigEndian32(std::span<const std::uint8_t> bytes) {
  return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
}

// SplitMix64's finaliser: every input bit moves every output bit.
std::uint64_t mixed(std::uint64_t value) {
  // Without this addition an input of 0 would stay 0 through every shift and multiplication below.
  value += 0x9E3779B97F4A7C15ULL;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
  return value ^ (value >> 31);
}

// Gives a record its identity from its header bytes alone, so a resend with the same header fields
// maps to the same Record. Anything else, a truncated header included, yields nullopt, which
// admits lets through.
std::optional<RecordWithholding::Record> mediaRecordOf(std::span<const std::uint8_t> record) {
  using Kind = RecordWithholding::Kind;
  if (record.empty()) return std::nullopt;
  if (record[0] == videoChunkTypeByte && record.size() >= videoChunkHeaderSize) {
    return RecordWithholding::Record{Kind::videoChunk, bigEndian32(record.subspan(1)),
                                     std::uint16_t(record[5] << 8 | record[6])};
  }
  // Type, then the primary frame's sequence number.
  if (record[0] == TransportAudioPacket::packetType && record.size() >= 5) {
    return RecordWithholding::Record{Kind::audioPacket, bigEndian32(record.subspan(1)), 0};
  }
  return std::nullopt;
}

// The real relay leg, its sends filtered; everything else passes through.
class WithholdingRelayLeg final : public HybridRelayLeg {
 public:
  WithholdingRelayLeg(std::shared_ptr<HybridRelayLeg> inner, std::shared_ptr<RecordWithholding> step)
      : inner_(std::move(inner)), step_(std::move(step)) {}

  std::unique_ptr<QUICRelayStateObservation> addStateObserver(std::function<void(QUICRelayState)> observer) override {
    return inner_->addStateObserver(std::move(observer));
  }
  QUICRelayState state() const override { return inner_->state(); }
  std::uint32_t connectionGeneration() const override { return inner_->connectionGeneration(); }
  void connect(const std::string& relayURL, const std::string& token, const std::string& roomName) override {
    inner_->connect(relayURL, token, roomName);
  }
  void disconnect() override { inner_->disconnect(); }
  void updatePublisherToken(const std::string& token) override { inner_->updatePublisherToken(token); }
  void setOnStateChange(std::function<void(QUICRelayState)> handler) override {
    inner_->setOnStateChange(std::move(handler));
  }
  void setOnReconnected(std::function<void()> handler) override { inner_->setOnReconnected(std::move(handler)); }
  void setOnRecoveryKeyframeRequired(std::function<void()> handler) override {
    inner_->setOnRecoveryKeyframeRequired(std::move(handler));
  }
  void setOnViewerKeyframeRequested(std::function<void(std::uint8_t)> handler) override {
    inner_->setOnViewerKeyframeRequested(std::move(handler));
  }
  void setOnVideoSendFailed(VideoSendFailedHandler handler) override {
    inner_->setOnVideoSendFailed(std::move(handler));
  }
  int pendingSends() const override { return inner_->pendingSends(); }
  std::uint64_t backpressureDrops() const override { return inner_->backpressureDrops(); }
  std::uint64_t queuedBytes() const override { return inner_->queuedBytes(); }
  std::uint64_t queueHighWater() const override { return inner_->queueHighWater(); }
  std::uint64_t connectAttempts() const override { return inner_->connectAttempts(); }
  std::optional<std::uint64_t> unacknowledgedBytes() const override { return inner_->unacknowledgedBytes(); }
  std::string_view transportEngine() const override { return inner_->transportEngine(); }
  std::string_view transportCarrier() const override { return inner_->transportCarrier(); }
  std::optional<std::string> fallbackReason() const override { return inner_->fallbackReason(); }

  // A withheld record counts as accepted: to the sender it left, as a
  // record lost beyond the relay would have.
  bool sendRawPacket(std::span<const std::uint8_t> record) override {
    return !step_->admits(record) || inner_->sendRawPacket(record);
  }
  bool sendRawPacketIfConnected(std::span<const std::uint8_t> record) override {
    // While the leg is not connected the record skips the step. Otherwise a failed attempt would
    // use up its first sight, and the real first send would pass as a repeat.
    if (inner_->state() != QUICRelayState::connected) return inner_->sendRawPacketIfConnected(record);
    return !step_->admits(record) || inner_->sendRawPacketIfConnected(record);
  }
  void sendVideoFrame(std::span<const std::uint8_t> data, bool isKeyFrame, std::uint64_t timestamp,
                      std::uint32_t frameId) override {
    // Whole frames are not drawn for; only records handed over one at a time are.
    inner_->sendVideoFrame(data, isKeyFrame, timestamp, frameId);
  }
  std::shared_ptr<QUICRelayTransport> transport() const override { return inner_->transport(); }

 private:
  const std::shared_ptr<HybridRelayLeg> inner_;
  const std::shared_ptr<RecordWithholding> step_;
};

class WithholdingFactory final : public HybridTransportFactory {
 public:
  WithholdingFactory(std::shared_ptr<HybridTransportFactory> inner, std::shared_ptr<RecordWithholding> step)
      : inner_(std::move(inner)), step_(std::move(step)) {}

  std::shared_ptr<HybridDirectLeg> makeDirectTransport(QUICDirectRole role, bool remoteDesktopMode) override {
    return inner_->makeDirectTransport(role, remoteDesktopMode);
  }
  std::shared_ptr<HybridRelayLeg> makeRelayPublisher() override {
    // Every publisher shares one step, so a record seen on an earlier leg still counts as seen on
    // a later one.
    return std::make_shared<WithholdingRelayLeg>(inner_->makeRelayPublisher(), step_);
  }

 private:
  const std::shared_ptr<HybridTransportFactory> inner_;
  const std::shared_ptr<RecordWithholding> step_;
};

}  // namespace

bool RecordWithholding::admits(std::span<const std::uint8_t> bytes) {
  const auto record = mediaRecordOf(bytes);
  if (!record) return true;
  const std::lock_guard lock(mutex_);
  // The record is marked as seen before the draw, so each is drawn for at most once and its resend
  // always passes. The counter goes up on every such pass: a withheld record sent three times adds
  // two.
  if (!seen_.insert(*record).second) {
    if (withheldSet_.contains(*record)) ++repairsPassed_;
    return true;
  }
  if (!drawn(*record)) return true;
  // The set answers the lookup above; the list keeps the order of withholding.
  withheldSet_.insert(*record);
  withheld_.push_back(*record);
  return false;
}

bool RecordWithholding::drawn(const Record& record) const {
  const double rate = record.kind == Kind::videoChunk ? rates_.videoChunks : rates_.audioPackets;
  if (rate <= 0) return false;
  // The id fills bits 16 to 47 and the index bits 0 to 15, so they never overlap: id 2 with index
  // 3 gives 131075 below the kind's bits.
  const std::uint64_t key =
      std::uint64_t(record.kind) << 48 ^ std::uint64_t(record.id) << 16 ^ std::uint64_t(record.index);
  // The seed is mixed before it meets the key, or seed 1 with key 2 would draw the same as seed 2
  // with key 1. The shift keeps 53 bits, which a double holds exactly, so a rate of 1 withholds
  // every first send and 0.25 those whose top two bits are zero.
  const double draw = double(mixed(mixed(rates_.seed) ^ key) >> 11) * 0x1.0p-53;  // uniform in [0, 1)
  return draw < rate;
}

// Returns a copy made under the lock, so the caller can read it while sends go on.
std::vector<RecordWithholding::Record> RecordWithholding::withheld() const {
  const std::lock_guard lock(mutex_);
  return withheld_;
}

std::size_t RecordWithholding::repairsPassed() const {
  const std::lock_guard lock(mutex_);
  return repairsPassed_;
}

std::shared_ptr<HybridTransportFactory> withholdingFactory(std::shared_ptr<HybridTransportFactory> inner,
                                                           std::shared_ptr<RecordWithholding> step) {
  return std::make_shared<WithholdingFactory>(std::move(inner), std::move(step));
}

}  // namespace qel::transport::sender_e2e
