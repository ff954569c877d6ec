// The streamer's keyframe check over any SPS: the encoder's own H.264 SPS
// reader and the observation built from it (H.264 and HEVC) end cleanly,
// and a parsed SPS yields an observation with the same fields.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_target.hpp"
#include "codecs/encoder/encoder_output_observation.hpp"
#include "codecs/encoder/h264_sps_parser.hpp"
#include "fuzz_support.hpp"

using namespace qel;

QEL_FUZZ_TARGET(encoder_sps_observation, bytes, size) {
  const std::span<const std::uint8_t> unit(bytes, size);
  const auto sps = codecs::parseH264SPS(unit);
  if (size == 0) return 0;
  const std::vector<codecs::NALUnit> sets{codecs::NALUnit{7, {unit.begin(), unit.end()}, true},
                                          codecs::NALUnit{33, {unit.begin(), unit.end()}, true}};
  core::VideoEncoderConfig config;
  const auto observation = codecs::EncoderOutputObservation::observe(sets, config, {});
  fuzz::require(observation.has_value() == sps.has_value());
  if (observation) {
    fuzz::require(observation->profileIDC == sps->profileIdc && observation->bitDepth == sps->bitDepth &&
                  observation->chromaFormatIDC == sps->chromaFormatIdc && observation->primaries == sps->primaries);
    (void)observation->verify(config);
  }
  config.codec = core::VideoCodec::hevc;
  if (const auto hevc = codecs::EncoderOutputObservation::observe(sets, config, {})) (void)hevc->verify(config);
  return 0;
}
