/*
 * Maps colour descriptions to the colour model along two paths that meet in
 * ColorConfig::colorConfiguration. The contract path may refuse, because its primaries and
 * transfer maps return optionals; the block path cannot, since each of its maps ends in a
 * fallback. The member function tries the contract first and takes up the block's fields only when
 * that yields nothing.
 */
#include "transport/description/signal_color_configuration.hpp"

#include "transport/description/color_config.hpp"

namespace qel::transport {

namespace {

// Used on the contract path only, where the white point is derived from the primaries; the block
// path has a white point field of its own.
color::WhitePoint whitePointFor(color::ColorPrimaries primaries) {
  return primaries == color::ColorPrimaries::dciP3 ? color::kDCIWhitePoint : color::WhitePoint::d65;
}

// An empty result rejects the whole contract, not just its primaries, and sends the caller to the
// block's fields.
std::optional<color::ColorPrimaries> contractPrimaries(core::VTColorPrimaries primaries) {
  switch (primaries) {
    case core::VTColorPrimaries::bt709: return color::ColorPrimaries::rec709;
    case core::VTColorPrimaries::bt2020: return color::ColorPrimaries::rec2020;
    case core::VTColorPrimaries::displayP3: return color::ColorPrimaries::displayP3;
    case core::VTColorPrimaries::dciP3: return color::ColorPrimaries::dciP3;
    case core::VTColorPrimaries::smpteC:
    case core::VTColorPrimaries::ebu3213: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<color::TransferFunction> contractTransfer(core::VTTransferFunction transfer) {
  switch (transfer) {
    // The contract's BT.709 lands on the model's gamma 2.4, which is why the contract's own gamma
    // 2.4 below cannot map there too without the two becoming indistinguishable.
    case core::VTTransferFunction::bt709: return color::TransferFunction::gamma24;
    case core::VTTransferFunction::srgb: return color::TransferFunction::srgb;
    case core::VTTransferFunction::gamma26: return color::TransferFunction::gamma26;
    case core::VTTransferFunction::pq: return color::TransferFunction::pq;
    case core::VTTransferFunction::hlg: return color::TransferFunction::hlg;
    case core::VTTransferFunction::gamma24: return std::nullopt;
  }
  return std::nullopt;
}

// Not optional, unlike the two maps above: a matrix never causes a contract to be refused, and an
// unlisted value reads as BT.709. Constant-luminance BT.2020 can only come from the block path.
color::MatrixCoefficients contractMatrix(core::VTMatrixCoefficients matrix) {
  switch (matrix) {
    case core::VTMatrixCoefficients::bt709: return color::MatrixCoefficients::bt709;
    case core::VTMatrixCoefficients::bt2020nc: return color::MatrixCoefficients::bt2020nc;
    case core::VTMatrixCoefficients::bt601: return color::MatrixCoefficients::bt601;
  }
  return color::MatrixCoefficients::bt709;
}

color::ColorPrimaries blockPrimaries(SMColorPrimaries primaries) {
  switch (primaries) {
    case SMColorPrimaries::rec709: return color::ColorPrimaries::rec709;
    case SMColorPrimaries::rec2020: return color::ColorPrimaries::rec2020;
    case SMColorPrimaries::p3: return color::ColorPrimaries::displayP3;
    case SMColorPrimaries::dciP3: return color::ColorPrimaries::dciP3;
  }
  return color::ColorPrimaries::rec709;
}

color::TransferFunction blockTransfer(SMTransferFunction transfer) {
  switch (transfer) {
    case SMTransferFunction::gamma22: return color::TransferFunction::srgb;
    case SMTransferFunction::gamma24: return color::TransferFunction::gamma24;
    case SMTransferFunction::gamma26: return color::TransferFunction::gamma26;
    case SMTransferFunction::pq: return color::TransferFunction::pq;
    case SMTransferFunction::hlg: return color::TransferFunction::hlg;
  }
  // Fallback for values outside the enumeration. The block path has no way to report failure, so
  // it must end in some transfer.
  return color::TransferFunction::gamma24;
}

color::MatrixCoefficients blockMatrix(SMMatrixCoefficients matrix) {
  switch (matrix) {
    case SMMatrixCoefficients::bt601: return color::MatrixCoefficients::bt601;
    case SMMatrixCoefficients::bt709: return color::MatrixCoefficients::bt709;
    case SMMatrixCoefficients::bt2020ncl: return color::MatrixCoefficients::bt2020nc;
    case SMMatrixCoefficients::bt2020cl: return color::MatrixCoefficients::bt2020c;
  }
  return color::MatrixCoefficients::bt709;
}

}  // namespace

std::optional<color::ColorConfiguration> colorConfiguration(const std::optional<core::VideoColorContract>& signalContract) {
  if (!signalContract) return std::nullopt;
  const auto primaries = contractPrimaries(signalContract->primaries);
  const auto transfer = contractTransfer(signalContract->transfer);
  // Both must map. For example, BT.2020 primaries with PQ give a configuration, while SMPTE C
  // primaries with PQ give none even though PQ itself is known.
  if (!primaries || !transfer) return std::nullopt;
  // Built without a contract, so the fields are stored exactly as mapped.
  return color::ColorConfiguration(*primaries, *transfer, contractMatrix(signalContract->matrix),
                                   signalContract->range, std::nullopt, whitePointFor(*primaries));
}

color::ColorConfiguration ColorConfig::colorConfiguration() const {
  // The transport:: qualifier is needed: inside this member the plain name finds the member
  // itself, which takes no argument. An absent contract and an unmappable one both come back empty
  // and fall through alike.
  if (auto fromContract = transport::colorConfiguration(signalColor)) return *fromContract;
  const auto range = signalRange == SMSignalRange::full ? core::SignalRange::full : core::SignalRange::video;
  const auto white = whitePoint == SMWhitePoint::dci ? color::kDCIWhitePoint : color::WhitePoint::d65;
  return color::ColorConfiguration(blockPrimaries(primaries), blockTransfer(transferFunction),
                                   blockMatrix(matrixCoefficients), range, std::nullopt, white);
}

}  // namespace qel::transport
