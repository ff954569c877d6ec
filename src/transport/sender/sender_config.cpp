/*
 * Builds sender configurations through one checking factory, which both presets also use. The
 * factory refuses chunk and parity group sizes outside their bounds, clamps the overhead ceiling
 * instead of refusing it, and copies every other setting unchanged. Chunk errors are found first,
 * so a configuration with several faults reports only one.
 */
#include "transport/sender/sender_config.hpp"

namespace qel::transport {

std::string_view senderConfigErrorText(SenderConfigError error) {
  switch (error) {
    case SenderConfigError::chunkLeavesNoPayload: return "A fixed video chunk must be larger than its 25-byte header";
    case SenderConfigError::chunkPayloadTooLarge: return "A fixed video chunk may carry at most 65535 payload bytes";
    case SenderConfigError::xorGroupSizeOutOfRange: return "An XOR parity group must protect 1 to 255 chunks";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "Unknown sender configuration error";
}

SenderConfig SenderConfig::colourSession() {
  // The presets are within every bound the factory checks.
  return *make(TopicNamespace::stream, true, true, 5, VideoFECMode::reedSolomon(0.1F), 0.2F, TimestampMode::absolute,
               ChunkSizePolicy::dynamic(), false, true, false, 0, false,
               ViewerRoutingPolicy::colourPrimaryWithRelayFanout);
}

// The result is dereferenced unchecked, so edited values must stay within the factory's bounds.
// The fixed 16384 bytes include the header, leaving 16359 for payload.
SenderConfig SenderConfig::editorialSession() {
  return *make(TopicNamespace::editorial, true, false, 5, VideoFECMode::reedSolomon(0.2F), 0.2F,
               TimestampMode::relativeToEpoch, ChunkSizePolicy::fixed(16384), false, false, true, 0, false,
               ViewerRoutingPolicy::replaceDirectTarget);
}

std::expected<SenderConfig, SenderConfigError> SenderConfig::make(
    TopicNamespace topicNamespace, bool audioFEC, bool enableVideoFEC, int videoFECGroupSize, VideoFECMode videoFECMode,
    float videoFECMaxOverheadRatio, TimestampMode timestampMode, ChunkSizePolicy chunkSizePolicy, bool warmupPacing,
    bool enableDirectSendPath, bool autoResendOnJoin, std::uint8_t streamId, bool disableARQ,
    ViewerRoutingPolicy viewerRoutingPolicy) {
  if (chunkSizePolicy.kind == ChunkSizePolicy::Kind::fixed) {
    // A size of 25 is refused and 26 is the smallest accepted, carrying one payload byte; zero and
    // negative sizes fail here too. Dynamic policies skip both size checks.
    if (chunkSizePolicy.fixedBytes <= kChunkHeaderSize) return std::unexpected(SenderConfigError::chunkLeavesNoPayload);
    // The largest accepted packet is 65560 bytes, which is 25 of header plus 65535 of payload.
    if (chunkSizePolicy.fixedBytes > kMaxChunkPacketSize) {
      return std::unexpected(SenderConfigError::chunkPayloadTooLarge);
    }
  }
  // The group size only shapes XOR parity; Reed-Solomon never reads it.
  if (videoFECMode.kind == VideoFECMode::Kind::xorParity &&
      (videoFECGroupSize < 1 || videoFECGroupSize > kMaxXorGroupSize)) {
    // XOR sizes 0 and 256 both end here, even when video FEC is switched off, since that flag is
    // not consulted.
    return std::unexpected(SenderConfigError::xorGroupSizeOutOfRange);
  }
  SenderConfig config;
  config.topicNamespace_ = topicNamespace;
  config.audioFEC_ = audioFEC;
  config.enableVideoFEC_ = enableVideoFEC;
  config.videoFECGroupSize_ = videoFECGroupSize;
  // The mode's own overhead is stored as given. Only the separate ceiling below is clamped: 0.8
  // becomes 0.5 and -1 becomes 0.
  config.videoFECMode_ = videoFECMode;
  // "Not above 0" also catches NaN, which would otherwise pass both bounds.
  config.videoFECMaxOverheadRatio_ =
      !(videoFECMaxOverheadRatio > 0.0F) ? 0.0F : (videoFECMaxOverheadRatio > 0.5F ? 0.5F : videoFECMaxOverheadRatio);
  config.timestampMode_ = timestampMode;
  config.chunkSizePolicy_ = chunkSizePolicy;
  config.warmupPacing_ = warmupPacing;
  config.enableDirectSendPath_ = enableDirectSendPath;
  config.autoResendOnJoin_ = autoResendOnJoin;
  config.streamId_ = streamId;
  config.disableARQ_ = disableARQ;
  config.viewerRoutingPolicy_ = viewerRoutingPolicy;
  return config;
}

}  // namespace qel::transport
