/*
 * Turns the colour block of a stream description into the colour model's own terms. A contract in
 * the block decides everything by itself; without one, three small switches translate primaries,
 * transfer and matrix, and the range and white point are picked by a two-way test. Each switch has
 * a fallback, so a configuration always results.
 */
#include "transport/description/color_configuration_from_config.hpp"

namespace qel::transport {

namespace {

color::ColorPrimaries primariesOf(SMColorPrimaries primaries) {
  switch (primaries) {
    case SMColorPrimaries::rec709: return color::ColorPrimaries::rec709;
    case SMColorPrimaries::rec2020: return color::ColorPrimaries::rec2020;
    case SMColorPrimaries::p3: return color::ColorPrimaries::displayP3;
    case SMColorPrimaries::dciP3: return color::ColorPrimaries::dciP3;
  }
  // Reached only by a value outside the four enumerators; it is read as BT.709 rather than
  // refused.
  return color::ColorPrimaries::rec709;
}

color::TransferFunction transferOf(SMTransferFunction transfer) {
  switch (transfer) {
    case SMTransferFunction::gamma22: return color::TransferFunction::srgb;
    case SMTransferFunction::gamma24: return color::TransferFunction::gamma24;
    case SMTransferFunction::gamma26: return color::TransferFunction::gamma26;
    case SMTransferFunction::pq: return color::TransferFunction::pq;
    case SMTransferFunction::hlg: return color::TransferFunction::hlg;
  }
  // An unlisted transfer becomes gamma 2.4, not the sRGB that gamma 2.2 maps to.
  return color::TransferFunction::gamma24;
}

color::MatrixCoefficients matrixOf(SMMatrixCoefficients matrix) {
  switch (matrix) {
    case SMMatrixCoefficients::bt601: return color::MatrixCoefficients::bt601;
    case SMMatrixCoefficients::bt709: return color::MatrixCoefficients::bt709;
    case SMMatrixCoefficients::bt2020ncl: return color::MatrixCoefficients::bt2020nc;
    case SMMatrixCoefficients::bt2020cl: return color::MatrixCoefficients::bt2020c;
  }
  return color::MatrixCoefficients::bt709;
}

}  // namespace

color::ColorConfiguration colorConfigurationFrom(const ColorConfig& config) {
  // Must come first: once a contract is present, none of the block's separate fields is looked at.
  if (config.signalColor) return color::ColorConfiguration(*config.signalColor);
  const auto range = config.signalRange == SMSignalRange::full ? core::SignalRange::full : core::SignalRange::video;
  // The white point follows its own field, not the primaries, so DCI-P3 primaries with a D65 field
  // stay at D65.
  const auto whitePoint = config.whitePoint == SMWhitePoint::dci ? color::kDCIWhitePoint : color::WhitePoint::d65;
  return color::ColorConfiguration(primariesOf(config.primaries), transferOf(config.transferFunction),
                                   matrixOf(config.matrixCoefficients), range, std::nullopt, whitePoint);
}

}  // namespace qel::transport
