/*
 * Reduces audio blocks to their decoding fields and compares the results.
 */
#include "transport/description/transport_audio_wire_contract.hpp"

namespace qel::transport {

TransportAudioWireContract TransportAudioWireContract::from(const AudioConfig& audio) {
  // Positional, in field order: sampleRate and channelCount share a type, so swapping them would
  // compile unnoticed.
  return {audio.codec, audio.sampleRate, audio.channelCount, audio.aacAudioSpecificConfigBase64, audio.opusHeadBase64};
}

bool TransportAudioWireContract::hasChanged(const std::optional<StreamMetadata>& from, const StreamMetadata& to) {
  if (!from) return false;
  return TransportAudioWireContract::from(from->audio) != TransportAudioWireContract::from(to.audio);
}

}  // namespace qel::transport
