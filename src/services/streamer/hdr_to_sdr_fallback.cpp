/*
 * Settles what can pass unchanged before looking at the permission, so SDR and 10-bit HEVC succeed
 * even when mapping is not allowed.
 */
#include "services/streamer/hdr_to_sdr_fallback.hpp"

namespace qel::services {

std::expected<core::VideoEncoderConfig, codecs::VTSessionError> applyHDRToSDRFallback(
    const core::VideoEncoderConfig& config, bool allowed) {
  if (!config.colorContract().isHDR()) return config;
  if (config.bitDepth == core::BitDepth::bit10 && config.codec == core::VideoCodec::hevc) return config;
  if (!allowed) {
    return std::unexpected(codecs::VTSessionError::invalidConfiguration(
        "viewer requires SDR; enable HDR-to-SDR mapping before adapting the stream"));
  }
  // Only the configuration's colour fields change, on a copy; 8-bit HEVC in HDR, for instance,
  // stays 8-bit HEVC.
  auto sdr = config;
  sdr.colorPrimaries = core::VTColorPrimaries::bt709;
  sdr.transferFunction = core::VTTransferFunction::bt709;
  sdr.matrixCoefficients = core::VTMatrixCoefficients::bt709;
  sdr.hdrMetadata.reset();
  return sdr;
}

}  // namespace qel::services
