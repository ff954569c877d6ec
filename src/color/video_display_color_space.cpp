/*
 * Finds the display space for a colour contract in two steps: a fixed table of named spaces keyed
 * by primaries and transfer comes first, and a space built from image buffer attachments serves
 * the pairs the table lacks. The built space is checked against an HDR transfer before it is
 * handed out. Separately, the contract's primaries are folded onto three sets that have an
 * extended-linear named space, which gives the working space for SDR contracts. The functions keep
 * no state and can be called in any order.
 */
#include "color/video_display_color_space.hpp"

#include <string>
#include <string_view>

#include "color/video_color_signal.hpp"
#include "platform/media/attachment_dictionary.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::color::VideoDisplayColorSpace {

namespace p = platform;
using core::VTColorPrimaries;
using core::VTTransferFunction;

namespace {

// An empty result means the pair has no named space and sends colorSpace to the attachment route.
// BT.2020 with gamma 2.4, for example, matches none of its three tests, leaves the switch and
// comes back empty. The matrix plays no part in this choice.
std::string_view namedSpace(VTColorPrimaries primaries, VTTransferFunction transfer) {
  using T = VTTransferFunction;
  switch (primaries) {
    case VTColorPrimaries::bt709:
      if (transfer == T::bt709 || transfer == T::gamma24) return p::kCGColorSpaceITUR_709;
      if (transfer == T::srgb) return p::kCGColorSpaceSRGB;
      if (transfer == T::pq) return p::kCGColorSpaceITUR_709_PQ;
      if (transfer == T::hlg) return p::kCGColorSpaceITUR_709_HLG;
      break;
    case VTColorPrimaries::bt2020:
      if (transfer == T::bt709) return p::kCGColorSpaceITUR_2020;
      if (transfer == T::pq) return p::kCGColorSpaceITUR_2100_PQ;
      if (transfer == T::hlg) return p::kCGColorSpaceITUR_2100_HLG;
      break;
    case VTColorPrimaries::displayP3:
      if (transfer == T::srgb) return p::kCGColorSpaceDisplayP3;
      if (transfer == T::pq) return p::kCGColorSpaceDisplayP3_PQ;
      if (transfer == T::hlg) return p::kCGColorSpaceDisplayP3_HLG;
      break;
    case VTColorPrimaries::dciP3:
      if (transfer == T::gamma26) return p::kCGColorSpaceDCIP3;
      break;
    case VTColorPrimaries::smpteC:
    case VTColorPrimaries::ebu3213: break;
  }
  return {};
}

std::optional<p::ColorSpace> spaceFromAttachments(const core::VideoColorContract& contract) {
  p::AttachmentDictionary attachments;
  attachments.set(p::kCVImageBufferColorPrimariesKey, std::string(cvColorPrimaries(contract.primaries)));
  attachments.set(p::kCVImageBufferTransferFunctionKey, std::string(cvTransferFunction(contract.transfer)));
  attachments.set(p::kCVImageBufferYCbCrMatrixKey, std::string(cvYCbCrMatrix(contract.matrix)));
  // BT.709 content is shown with a pure 2.4 power (BT.1886 on a display
  // with zero black), DCI material with its 2.6 power.
  switch (contract.transfer) {
    case VTTransferFunction::bt709:
    case VTTransferFunction::gamma24:
    case VTTransferFunction::gamma26:
      // Replaces the transfer function set above, since the gamma level accompanies the UseGamma
      // value. A BT.709 contract gets 2.4 here, and only gamma26 gets 2.6.
      attachments.set(p::kCVImageBufferTransferFunctionKey, std::string(p::kCVImageBufferTransferFunction_UseGamma));
      attachments.set(p::kCVImageBufferGammaLevelKey, contract.transfer == VTTransferFunction::gamma26 ? 2.6 : 2.4);
      break;
    default: break;
  }
  return p::ColorSpace::fromAttachments(attachments);
}

}  // namespace

std::optional<p::ColorSpace> colorSpace(const core::VideoColorContract& contract) {
  if (auto name = namedSpace(contract.primaries, contract.transfer); !name.empty()) return p::ColorSpace::named(name);

  // Reached for pairs such as SMPTE C with BT.709, or DCI P3 with PQ. Only this route needs the
  // HDR checks below, because the table pairs PQ and HLG with spaces of the same transfer.
  auto space = spaceFromAttachments(contract);
  if (!space) return std::nullopt;
  // An HDR contract must never be shown through an SDR curve.
  if (contract.transfer == VTTransferFunction::pq && !space->isPQ()) return std::nullopt;
  if (contract.transfer == VTTransferFunction::hlg && !space->isHLG()) return std::nullopt;
  return space;
}

VTColorPrimaries linearWorkingPrimaries(VTColorPrimaries primaries) {
  // Callers have to convert their light to the returned set, not assume the contract's own: SMPTE
  // C and EBU 3213 both become BT.709, and DCI P3 becomes Display P3, which has a different white.
  switch (primaries) {
    case VTColorPrimaries::bt2020: return VTColorPrimaries::bt2020;
    case VTColorPrimaries::displayP3:
    case VTColorPrimaries::dciP3: return VTColorPrimaries::displayP3;
    case VTColorPrimaries::bt709:
    case VTColorPrimaries::smpteC:
    case VTColorPrimaries::ebu3213: return VTColorPrimaries::bt709;
  }
  return VTColorPrimaries::bt709;
}

std::optional<p::ColorSpace> linearWorkingColorSpace(const core::VideoColorContract& contract) {
  if (contract.isHDR()) return std::nullopt;
  switch (linearWorkingPrimaries(contract.primaries)) {
    case VTColorPrimaries::bt2020: return p::ColorSpace::named(p::kCGColorSpaceExtendedLinearITUR_2020);
    case VTColorPrimaries::displayP3: return p::ColorSpace::named(p::kCGColorSpaceExtendedLinearDisplayP3);
    // Only bt709 arrives here, as linearWorkingPrimaries returns just three values. sRGB shares
    // the BT.709 primaries, and in a linear space their differing curves no longer matter.
    default: return p::ColorSpace::named(p::kCGColorSpaceExtendedLinearSRGB);
  }
}

}  // namespace qel::color::VideoDisplayColorSpace
