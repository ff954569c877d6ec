// AAC decoding of arbitrary access units. The input's first byte picks the
// decoder (48 kHz with 1 to 6 or 8 channels, or 44.1 kHz stereo); the rest
// is a run of records
//   u8 op, u16 length, `length` bytes
// each decoded as one access unit.
//
// Promises checked: a decoded unit is whole frames of the decoder's
// channels, at most 2048 of them (SBR doubles the 1024); every call that
// reaches the decoder is counted, and only failures count as errors.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <spdlog/spdlog.h>

#include "fuzz_target.hpp"
#include "codecs/aac_decoder_wrapper.hpp"
#include "fuzz_support.hpp"

using namespace qel;

// Each input builds decoders, which log their creation: kept quiet.
QEL_FUZZ_TARGET(aac_decode, data, size) {
  if (size < 1) return 0;
  constexpr std::array<std::pair<std::int64_t, std::int64_t>, 8> kShapes{
      {{48000, 1}, {48000, 2}, {48000, 3}, {48000, 4}, {48000, 5}, {48000, 6}, {48000, 8}, {44100, 2}}};
  const auto [rate, channels] = kShapes[data[0] % kShapes.size()];
  auto decoder = codecs::AACDecoderWrapper::create(rate, channels, std::nullopt);
  if (!decoder) fuzz::broken();

  platform::ByteReader reader(std::span(data + 1, size - 1));
  while (const auto record = fuzz::nextOpRecord(reader)) {
    const auto before = (*decoder)->statistics();
    const auto pcm = (*decoder)->decode(record->body);
    const auto after = (*decoder)->statistics();
    fuzz::require(after.frameNumber == before.frameNumber + 1);
    fuzz::require(after.totalErrors == before.totalErrors + (pcm ? 0 : 1));
    if (!pcm) continue;
    const auto frameBytes = static_cast<std::size_t>(channels) * sizeof(float);
    fuzz::require(pcm->size() % frameBytes == 0 && pcm->size() / frameBytes <= 2048);
  }
  return 0;
}
