// The part of a stream description's audio block that fixes how audio
// packets are decoded. A sender compares it between its previous and its new
// description: when it changed, packets already sent (and their timestamps)
// belong to another decoder, so the audio send history starts again. Layout,
// sample size and format, and the Opus extension header are not part of it.
//
// Thread note: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transport/description/stream_metadata.hpp"

namespace qel::transport {

struct TransportAudioWireContract {
  SMAudioCodec codec = SMAudioCodec::none;
  std::int64_t sampleRate = 0;
  std::int64_t channelCount = 0;
  std::optional<std::string> aacAudioSpecificConfigBase64{};
  std::optional<std::string> opusHeadBase64{};

  static TransportAudioWireContract from(const AudioConfig& audio);

  // False without a previous description; otherwise whether the two audio
  // blocks' contracts differ.
  static bool hasChanged(const std::optional<StreamMetadata>& from, const StreamMetadata& to);

  friend bool operator==(const TransportAudioWireContract&, const TransportAudioWireContract&) = default;
};

}  // namespace qel::transport
