// The Opus identification header reader, and a decoder built from whatever
// it accepts (libopus judges the mapping entries).
//
// Promises checked: an accepted header has channels, a mapping of exactly
// that many entries and sane stream counts; a decoder built from it has the
// header's channel count and one of the five Opus rates.
#include <cstddef>
#include <cstdint>
#include <span>

#include <spdlog/spdlog.h>

#include "fuzz_target.hpp"
#include "codecs/opus_decoder_wrapper.hpp"
#include "codecs/opus_head.hpp"
#include "fuzz_support.hpp"

using namespace qel;

// Each input builds decoders, which log their creation: kept quiet.
QEL_FUZZ_TARGET(opus_head, data, size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto head = codecs::parseOpusHead(bytes);
  if (!head) return 0;
  fuzz::require(head->channelCount >= 1 && head->channelCount <= 255);
  fuzz::require(head->channelMapping.size() == static_cast<std::size_t>(head->channelCount));
  fuzz::require(head->streamCount >= 1 && head->coupledStreamCount <= head->streamCount);

  const auto decoder = codecs::OpusDecoderWrapper::create(44100, 2, bytes);
  if (!decoder) return 0;
  const auto rate = (*decoder)->sampleRate();
  fuzz::require((*decoder)->channelCount() == head->channelCount);
  fuzz::require(rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000);
  return 0;
}
