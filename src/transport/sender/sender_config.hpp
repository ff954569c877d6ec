// The stream sender's fixed configuration: which topic family it uses, how
// video and audio are protected, how timestamps and chunk sizes are chosen,
// and how the viewers of a colour session are routed. The streamer builds
// one of the two presets; the full factory exists for tools and tests and
// refuses the values the wire cannot carry.
//
// Thread note: plain values, fixed at creation.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace qel::transport {

enum class TopicNamespace : std::uint8_t { stream, editorial };
enum class TimestampMode : std::uint8_t { absolute, relativeToEpoch };
enum class ViewerRoutingPolicy : std::uint8_t { replaceDirectTarget, colourPrimaryWithRelayFanout };

// `fixed` carries the whole chunk packet size, the 25-byte header included.
struct ChunkSizePolicy {
  enum class Kind : std::uint8_t { fixed, dynamic };
  Kind kind = Kind::dynamic;
  int fixedBytes = 0;

  static constexpr ChunkSizePolicy fixed(int bytes) { return {Kind::fixed, bytes}; }
  static constexpr ChunkSizePolicy dynamic() { return {}; }
  friend bool operator==(const ChunkSizePolicy&, const ChunkSizePolicy&) = default;
};

// `overhead` is the parity-to-data ratio of a frame's Reed-Solomon parity.
struct VideoFECMode {
  enum class Kind : std::uint8_t { reedSolomon, xorParity };
  Kind kind = Kind::reedSolomon;
  float overhead = 0.2F;

  static constexpr VideoFECMode reedSolomon(float overhead) { return {Kind::reedSolomon, overhead}; }
  static constexpr VideoFECMode xorParity() { return {Kind::xorParity, 0.0F}; }
  friend bool operator==(const VideoFECMode&, const VideoFECMode&) = default;
};

// Why the full factory refused a configuration.
enum class SenderConfigError : std::uint8_t {
  // A fixed chunk of 25 bytes or less is all header: no payload fits.
  chunkLeavesNoPayload,
  // A payload above 65,535 bytes does not fit the parity packets' 2-byte lengths.
  chunkPayloadTooLarge,
  // An XOR group of 0 chunks protects nothing; above 255 the parity's count byte overflows.
  xorGroupSizeOutOfRange,
};
std::string_view senderConfigErrorText(SenderConfigError error);

class SenderConfig {
 public:
  static constexpr int kChunkHeaderSize = 25;
  static constexpr int kMaxChunkPacketSize = kChunkHeaderSize + 65535;
  static constexpr int kMaxXorGroupSize = 255;

  // The defaults: stream topics, Reed-Solomon 0.2, dynamic chunks, warm-up pacing.
  SenderConfig() = default;

  static SenderConfig colourSession();
  static SenderConfig editorialSession();

  // Every field in order; the overhead ceiling is clamped into 0...0.5.
  static std::expected<SenderConfig, SenderConfigError> make(
      TopicNamespace topicNamespace, bool audioFEC, bool enableVideoFEC, int videoFECGroupSize,
      VideoFECMode videoFECMode, float videoFECMaxOverheadRatio, TimestampMode timestampMode,
      ChunkSizePolicy chunkSizePolicy, bool warmupPacing, bool enableDirectSendPath, bool autoResendOnJoin,
      std::uint8_t streamId, bool disableARQ, ViewerRoutingPolicy viewerRoutingPolicy);

  TopicNamespace topicNamespace() const { return topicNamespace_; }
  bool audioFEC() const { return audioFEC_; }
  bool enableVideoFEC() const { return enableVideoFEC_; }
  int videoFECGroupSize() const { return videoFECGroupSize_; }
  VideoFECMode videoFECMode() const { return videoFECMode_; }
  float videoFECMaxOverheadRatio() const { return videoFECMaxOverheadRatio_; }
  TimestampMode timestampMode() const { return timestampMode_; }
  ChunkSizePolicy chunkSizePolicy() const { return chunkSizePolicy_; }
  bool warmupPacing() const { return warmupPacing_; }
  // Carried for the streamer's services; the sender itself never reads it.
  bool enableDirectSendPath() const { return enableDirectSendPath_; }
  bool autoResendOnJoin() const { return autoResendOnJoin_; }
  std::uint8_t streamId() const { return streamId_; }
  bool disableARQ() const { return disableARQ_; }
  ViewerRoutingPolicy viewerRoutingPolicy() const { return viewerRoutingPolicy_; }

  friend bool operator==(const SenderConfig&, const SenderConfig&) = default;

 private:
  TopicNamespace topicNamespace_ = TopicNamespace::stream;
  bool audioFEC_ = true;
  bool enableVideoFEC_ = true;
  int videoFECGroupSize_ = 5;
  VideoFECMode videoFECMode_ = VideoFECMode::reedSolomon(0.2F);
  float videoFECMaxOverheadRatio_ = 0.2F;
  TimestampMode timestampMode_ = TimestampMode::absolute;
  ChunkSizePolicy chunkSizePolicy_ = ChunkSizePolicy::dynamic();
  bool warmupPacing_ = true;
  bool enableDirectSendPath_ = true;
  bool autoResendOnJoin_ = false;
  std::uint8_t streamId_ = 0;
  bool disableARQ_ = false;
  ViewerRoutingPolicy viewerRoutingPolicy_ = ViewerRoutingPolicy::replaceDirectTarget;
};

}  // namespace qel::transport
