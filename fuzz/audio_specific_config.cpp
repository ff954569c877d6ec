// The AAC AudioSpecificConfig reader, and the configuration the decoder is
// opened with for what it read.
//
// Promises checked: a read rate is one of the table's or a 24-bit explicit
// one, a read channel count is 1 to 6 or 8; the decoder's configuration for
// an accepted shape reads back as the nearest table rate and the same
// channels.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_target.hpp"
#include "codecs/audio_specific_config.hpp"
#include "fuzz_support.hpp"

using namespace qel;

QEL_FUZZ_TARGET(audio_specific_config, data, size) {
  const auto fields = codecs::readAudioSpecificConfig(std::span(data, size));
  if (!fields) return 0;
  fuzz::require(fields->sampleRate >= 0 && fields->sampleRate < (1 << 24));
  fuzz::require(fields->channelConfiguration >= 0 && fields->channelConfiguration <= 15);
  if (fields->channelCount) {
    fuzz::require((*fields->channelCount >= 1 && *fields->channelCount <= 6) || *fields->channelCount == 8);
  }
  if (fields->sampleRate < 7350 || fields->sampleRate > 96000 || !fields->channelCount) return 0;

  const auto config = codecs::decoderAudioSpecificConfig(fields->sampleRate, *fields->channelCount);
  const auto again = codecs::readAudioSpecificConfig(config);
  fuzz::require(again.has_value() && again->sampleRate == codecs::nearestAacTableRate(fields->sampleRate) &&
                again->channelCount == fields->channelCount);
  return 0;
}
