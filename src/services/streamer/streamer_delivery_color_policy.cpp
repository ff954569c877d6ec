/*
 * Maps a source's colour onto one the stream may carry, and checks encoder configurations against
 * the same limits. deliveryContract only chooses colour; codec and bit depth are known to validate
 * alone, so a configuration built on a mapped contract still has to pass it.
 */
#include "services/streamer/streamer_delivery_color_policy.hpp"

#include <algorithm>

namespace qel::services {

namespace {

using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;
using DeliveryError = StreamerDeliveryColorPolicy::DeliveryError;

// Wide-gamut SDR sources keep their gamut on BT.2020; the old narrow
// broadcast primaries sit inside BT.709.
VTColorPrimaries deliveredSDRPrimaries(VTColorPrimaries source) {
  switch (source) {
    case VTColorPrimaries::bt2020:
    case VTColorPrimaries::displayP3:
    case VTColorPrimaries::dciP3: return VTColorPrimaries::bt2020;
    case VTColorPrimaries::bt709:
    case VTColorPrimaries::smpteC:
    case VTColorPrimaries::ebu3213: return VTColorPrimaries::bt709;
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new one is added.
  return VTColorPrimaries::bt709;
}

}  // namespace

std::string_view StreamerDeliveryColorPolicy::description(DeliveryError error) {
  switch (error) {
    case DeliveryError::unqualifiedColour:
      return "Choose Automatic output colour, BT.709 or BT.2020. Streamer converts P3, DCI and custom input to the "
             "output colour you choose.";
    case DeliveryError::hdrRequiresMain10:
      return "Stream HDR with 10-bit HEVC and BT.2020. For SDR output, turn on HDR-to-SDR mapping and choose an SDR "
             "format.";
  }
  return {};
}

core::VideoColorContract StreamerDeliveryColorPolicy::deliveryContract(const core::VideoColorContract& source) {
  const bool hdr = source.isHDR();
  // An HDR source goes to BT.2020 whatever primaries it states, so P3 with PQ becomes BT.2020 with
  // PQ.
  const auto primaries = hdr ? VTColorPrimaries::bt2020 : deliveredSDRPrimaries(source.primaries);
  const auto transfer = hdr ? source.transfer : VTTransferFunction::bt709;
  // A matrix only survives with its own primaries, and BT.601 never does.
  const bool keepMatrix = primaries == source.primaries && source.matrix != VTMatrixCoefficients::bt601;
  // Display P3 SDR moves to BT.2020 primaries, so its own matrix is dropped for BT.2020
  // non-constant. SMPTE C with a BT.601 matrix ends as BT.709 in both.
  const auto matrix = keepMatrix                              ? source.matrix
                      : primaries == VTColorPrimaries::bt2020 ? VTMatrixCoefficients::bt2020nc
                                                              : VTMatrixCoefficients::bt709;
  return {.primaries = primaries, .transfer = transfer, .matrix = matrix, .range = source.range};
}

std::expected<void, DeliveryError> StreamerDeliveryColorPolicy::validate(const core::VideoEncoderConfig& config) {
  const auto primaries = config.colorPrimaries;
  const auto matrix = config.matrixCoefficients;
  const auto transfer = config.transferFunction;
  // The colour values are checked before codec and depth, so 8-bit P3 with PQ is reported as an
  // unqualified colour, not as HDR lacking 10 bits. The range is not examined.
  if (primaries != VTColorPrimaries::bt709 && primaries != VTColorPrimaries::bt2020) {
    return std::unexpected(DeliveryError::unqualifiedColour);
  }
  if (matrix != VTMatrixCoefficients::bt709 && matrix != VTMatrixCoefficients::bt2020nc) {
    return std::unexpected(DeliveryError::unqualifiedColour);
  }
  if (std::ranges::find(deliverableTransfers, transfer) == deliverableTransfers.end()) {
    return std::unexpected(DeliveryError::unqualifiedColour);
  }
  // SDR ends here, so codec and bit depth restrict only PQ and HLG.
  if (transfer == VTTransferFunction::bt709) return {};
  const bool main10 = primaries == VTColorPrimaries::bt2020 && matrix == VTMatrixCoefficients::bt2020nc &&
                      config.codec == core::VideoCodec::hevc && config.bitDepth == core::BitDepth::bit10;
  // All four conditions share one error: HLG in 8-bit HEVC and 10-bit HLG in another codec get the
  // same text.
  if (!main10) return std::unexpected(DeliveryError::hdrRequiresMain10);
  return {};
}

}  // namespace qel::services
