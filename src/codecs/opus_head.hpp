// The Opus identification header ("OpusHead", RFC 7845 section 5.1) as the
// receiving side reads it, and the channel orders between Opus (Vorbis) and
// the player's surround order (L, R, C, LFE, Ls, Rs, then the back pair).
//
// The header reaches the player Base64-encoded in the stream's audio
// configuration; the transport module decodes it and hands the bytes here
// (this module sits below the transport and never reads its types).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio_encoding_error.hpp"

namespace qel::codecs {

struct OpusHeadDescriptor {
  std::int64_t channelCount = 0;
  std::uint16_t preSkip = 0;  // priming samples at 48 kHz
  std::uint32_t inputSampleRate = 0;
  std::int16_t outputGain = 0;  // Q7.8 dB
  std::uint8_t mappingFamily = 0;
  std::int64_t streamCount = 0;
  std::int64_t coupledStreamCount = 0;
  std::vector<std::uint8_t> channelMapping{};

  friend bool operator==(const OpusHeadDescriptor&, const OpusHeadDescriptor&) = default;
};

// Reads the fields the decoder needs; fails with initializationFailed and
// the text of the first check that fails. Bytes after the mapping table are
// ignored; the mapping entries are left to libopus to judge.
std::expected<OpusHeadDescriptor, core::AudioEncodingError> parseOpusHead(std::span<const std::uint8_t> bytes);

// Asked to decode more than eight channels without a header: no default
// stream layout exists for that many.
struct MissingOpusHead {
  std::int64_t channelCount = 0;

  // "An OpusHead is required to decode <n> channels".
  std::string description() const;
  friend bool operator==(const MissingOpusHead&, const MissingOpusHead&) = default;
};

// Stream split of a multistream programme of 3 to 8 channels that comes
// without a header (RFC 7845 mapping family 1).
struct DefaultOpusLayout {
  int streams = 0;
  int coupledStreams = 0;
  std::vector<std::uint8_t> mapping{};
};
std::optional<DefaultOpusLayout> defaultOpusLayout(std::int64_t channelCount);

// Output channel i (player order) takes decoded channel order[i] (Vorbis
// order). Empty for counts without a table (1, 2 and more than 8).
std::span<const std::uint8_t> opusDecodeChannelOrder(std::int64_t channelCount);
// Encoder channel i (Vorbis order) takes input channel order[i] (player
// order): the inverse of the decode table.
std::span<const std::uint8_t> opusEncodeChannelOrder(std::int64_t channelCount);

// Re-orders interleaved float frames in place: frame channel i takes the
// frame's channel order[i]. Does nothing without a table of `channelCount`
// entries or when `samples` is not a whole number of frames.
void reorderOpusChannels(std::span<float> samples, std::span<const std::uint8_t> order);

// The sample rates libopus codes at: 8, 12, 16, 24 and 48 kHz.
bool isOpusRate(std::int64_t rate);

}  // namespace qel::codecs
