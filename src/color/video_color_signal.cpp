/*
 * Maps between the colour attachments of a pixel buffer and the contract's enumerations, in both
 * directions. The cv tables give the attachment text for a case, and caseWithValue searches the
 * same tables to read a buffer, so reading and writing cannot drift apart. fromPixelBuffer fills a
 * contract and flags the gaps it closed with defaults. effectiveContract needs those flags
 * together with the same buffer, as it replaces only assumed values, apart from a configured
 * transfer, which wins outright. attach writes a contract in the form that fromPixelBuffer reads
 * back without assumptions.
 */
#include "color/video_color_signal.hpp"

#include <cmath>
#include <string>

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::color {

namespace p = platform;
using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;

namespace {

constexpr double kGamma24 = 2.4;
// How close a gamma-level attachment must be to 2.4 to count as gamma 2.4.
constexpr double kGammaLevelTolerance = 0.0001;

std::string_view cvValue(VTColorPrimaries primaries) { return cvColorPrimaries(primaries); }
std::string_view cvValue(VTTransferFunction transfer) { return cvTransferFunction(transfer); }
std::string_view cvValue(VTMatrixCoefficients matrix) { return cvYCbCrMatrix(matrix); }

// The case whose attachment value is `value`: the tables read backwards.
template <p::WireEnum E>
std::optional<E> caseWithValue(std::string_view value) {
  // The first match wins, so two cases of one enumeration must not share an attachment value, or
  // the later one could not be read back.
  for (E candidate : p::allWireCases<E>()) {
    if (cvValue(candidate) == value) return candidate;
  }
  return std::nullopt;
}

// The transfer a buffer states, if any. The use-gamma value only means
// gamma 2.4 with a 2.4 level beside it; the BT.2020 transfer value, which
// no contract writes, is the BT.709 curve.
std::optional<VTTransferFunction> statedTransfer(const p::AttachmentDictionary& attachments,
                                                 const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // Has to precede the table search: no case maps to this value, so it would otherwise come back
  // as unstated and be flagged as assumed.
  if (*value == p::kCVImageBufferTransferFunction_ITU_R_2020) return VTTransferFunction::bt709;
  auto transfer = caseWithValue<VTTransferFunction>(*value);
  if (transfer == VTTransferFunction::gamma24) {
    auto level = attachments.number(p::kCVImageBufferGammaLevelKey);
    // A level of 2.40005 passes, while 2.2 or a missing level leaves the transfer unstated. The
    // negated comparison also turns away NaN.
    if (!level || !(std::fabs(*level - kGamma24) <= kGammaLevelTolerance)) return std::nullopt;
  }
  return transfer;
}

}  // namespace

// ---- Input levels -----------------------------------------------------------------

std::optional<core::SignalRange> rangeOverride(InputDataLevels levels) {
  switch (levels) {
    case InputDataLevels::auto_: return std::nullopt;
    case InputDataLevels::video: return core::SignalRange::video;
    case InputDataLevels::full: return core::SignalRange::full;
  }
  return std::nullopt;
}

// Inverse of rangeOverride: no override is auto_, and each of the two ranges maps back to the
// choice it came from.
InputDataLevels inputDataLevels(std::optional<core::SignalRange> override) {
  if (!override) return InputDataLevels::auto_;
  return *override == core::SignalRange::full ? InputDataLevels::full : InputDataLevels::video;
}

// ---- Attachment tables --------------------------------------------------------------

std::string_view cvColorPrimaries(VTColorPrimaries primaries) {
  switch (primaries) {
    case VTColorPrimaries::bt709: return p::kCVImageBufferColorPrimaries_ITU_R_709_2;
    case VTColorPrimaries::bt2020: return p::kCVImageBufferColorPrimaries_ITU_R_2020;
    case VTColorPrimaries::displayP3: return p::kCVImageBufferColorPrimaries_P3_D65;
    case VTColorPrimaries::dciP3: return p::kCVImageBufferColorPrimaries_DCI_P3;
    case VTColorPrimaries::smpteC: return p::kCVImageBufferColorPrimaries_SMPTE_C;
    case VTColorPrimaries::ebu3213: return p::kCVImageBufferColorPrimaries_EBU_3213;
  }
  // Reached only by a value outside the enumerators; the same BT.709 fallback closes the other two
  // tables.
  return p::kCVImageBufferColorPrimaries_ITU_R_709_2;
}

std::string_view cvTransferFunction(VTTransferFunction transfer) {
  switch (transfer) {
    case VTTransferFunction::bt709: return p::kCVImageBufferTransferFunction_ITU_R_709_2;
    case VTTransferFunction::srgb: return p::kCVImageBufferTransferFunction_sRGB;
    case VTTransferFunction::gamma24: return p::kCVImageBufferTransferFunction_UseGamma;
    case VTTransferFunction::gamma26: return p::kCVImageBufferTransferFunction_SMPTE_ST_428_1;
    case VTTransferFunction::pq: return p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ;
    case VTTransferFunction::hlg: return p::kCVImageBufferTransferFunction_ITU_R_2100_HLG;
  }
  return p::kCVImageBufferTransferFunction_ITU_R_709_2;
}

std::string_view cvYCbCrMatrix(VTMatrixCoefficients matrix) {
  switch (matrix) {
    case VTMatrixCoefficients::bt709: return p::kCVImageBufferYCbCrMatrix_ITU_R_709_2;
    case VTMatrixCoefficients::bt2020nc: return p::kCVImageBufferYCbCrMatrix_ITU_R_2020;
    case VTMatrixCoefficients::bt601: return p::kCVImageBufferYCbCrMatrix_ITU_R_601_4;
  }
  return p::kCVImageBufferYCbCrMatrix_ITU_R_709_2;
}

// ---- Pixel formats ------------------------------------------------------------------

bool isRGBPixelFormat(p::FourCharCode pixelFormat) {
  switch (pixelFormat) {
    case p::kCVPixelFormatType_32BGRA:
    case p::kCVPixelFormatType_32RGBA:
    case p::kCVPixelFormatType_ARGB2101010LEPacked:
    case p::kCVPixelFormatType_64RGBAHalf:
    case p::kCVPixelFormatType_32ARGB: return true;
    // An unlisted format counts as Y'CbCr for the callers here, which makes it subject to level
    // overrides and to the matrix assumption.
    default: return false;
  }
}

bool isFullRangePixelFormat(p::FourCharCode pixelFormat) {
  switch (pixelFormat) {
    case p::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
    case p::kCVPixelFormatType_422YpCbCr8BiPlanarFullRange:
    case p::kCVPixelFormatType_444YpCbCr8BiPlanarFullRange:
    case p::kCVPixelFormatType_420YpCbCr10BiPlanarFullRange:
    case p::kCVPixelFormatType_422YpCbCr10BiPlanarFullRange:
    case p::kCVPixelFormatType_444YpCbCr10BiPlanarFullRange:
    case p::kCVPixelFormatType_422YpCbCr8FullRange: return true;
    default: return isRGBPixelFormat(pixelFormat);
  }
}

bool isFullRangeSignal(p::FourCharCode pixelFormat, std::optional<core::SignalRange> levels) {
  // Tested ahead of the override, so choosing video levels has no effect on RGB samples.
  if (isRGBPixelFormat(pixelFormat)) return true;
  if (levels) return *levels == core::SignalRange::full;
  return isFullRangePixelFormat(pixelFormat);
}

// Touches only the static metadata; primaries, transfer and matrix stay as they were, so an HDR
// transfer remains tagged.
void removeHDRAttachments(p::PixelBuffer& pixelBuffer) {
  pixelBuffer.attachments().remove(p::kCVImageBufferContentLightLevelInfoKey);
  pixelBuffer.attachments().remove(p::kCVImageBufferMasteringDisplayColorVolumeKey);
}

// ---- Detection ------------------------------------------------------------------------

VideoColorDetection VideoColorDetection::fromPixelBuffer(const p::PixelBuffer& pixelBuffer) {
  const auto& attachments = pixelBuffer.attachments();
  auto primariesText = attachments.text(p::kCVImageBufferColorPrimariesKey);
  auto transferText = attachments.text(p::kCVImageBufferTransferFunctionKey);
  const auto matrixText = attachments.text(p::kCVImageBufferYCbCrMatrixKey);

  // Screen and image sources often tag only a named colour space; sRGB and
  // Display P3 say enough about primaries and transfer to count as stated.
  if (!primariesText && !transferText && !attachments.contains(p::kCVImageBufferICCProfileKey)) {
    // Fills both texts or neither. A PQ or HLG space leaves them empty, so both facts are flagged
    // as assumed and effectiveContract can still take them from the space.
    if (auto space = attachments.colorSpace(p::kCVImageBufferCGColorSpaceKey)) {
      if (space->name == p::kCGColorSpaceSRGB) {
        primariesText = std::string(p::kCVImageBufferColorPrimaries_ITU_R_709_2);
        transferText = std::string(p::kCVImageBufferTransferFunction_sRGB);
      } else if (space->name == p::kCGColorSpaceDisplayP3) {
        primariesText = std::string(p::kCVImageBufferColorPrimaries_P3_D65);
        transferText = std::string(p::kCVImageBufferTransferFunction_sRGB);
      }
    }
  }

  const bool rgb = isRGBPixelFormat(pixelBuffer.pixelFormat());
  VideoColorDetection detection;

  // Text that no case matches is treated like missing text: the default goes in and the flag is
  // set.
  auto primaries = primariesText ? caseWithValue<VTColorPrimaries>(*primariesText) : std::nullopt;
  detection.contract.primaries = primaries.value_or(VTColorPrimaries::bt709);
  detection.assumedPrimaries = !primaries;

  auto transfer = statedTransfer(attachments, transferText);
  detection.contract.transfer = transfer.value_or(rgb ? VTTransferFunction::srgb : VTTransferFunction::bt709);
  detection.assumedTransfer = !transfer;

  auto matrix = matrixText ? caseWithValue<VTMatrixCoefficients>(*matrixText) : std::nullopt;
  detection.contract.matrix = matrix.value_or(VTMatrixCoefficients::bt709);
  // RGB samples use no matrix, so nothing about them is assumed.
  detection.assumedMatrix = !matrix && !rgb;

  detection.contract.range =
      isFullRangePixelFormat(pixelBuffer.pixelFormat()) ? core::SignalRange::full : core::SignalRange::video;
  return detection;
}

// ---- VideoColorSignal -------------------------------------------------------------------

namespace VideoColorSignal {

std::optional<p::ColorSpace> colorSpace(const p::PixelBuffer& pixelBuffer) {
  const auto& attachments = pixelBuffer.attachments();
  if (auto space = attachments.colorSpace(p::kCVImageBufferCGColorSpaceKey)) return space;
  if (auto profile = attachments.bytes(p::kCVImageBufferICCProfileKey)) {
    return p::ColorSpace::fromICCProfile(*profile);
  }
  return std::nullopt;
}

core::VideoColorContract effectiveContract(const p::PixelBuffer& pixelBuffer,
                                           std::optional<VTTransferFunction> configuredTransfer,
                                           const VideoColorDetection& detection) {
  core::VideoColorContract contract = detection.contract;
  // Read the colour space (which may parse an ICC profile) at most once.
  std::optional<std::optional<p::ColorSpace>> space;
  // The outer optional records whether the lookup has run, the inner one whether it found a space,
  // so a buffer without any is not searched twice. The returned reference points at the local
  // variable and must not leave this function.
  auto bufferSpace = [&]() -> const std::optional<p::ColorSpace>& {
    if (!space) space = colorSpace(pixelBuffer);
    return *space;
  };

  // A configured transfer is taken even over one the buffer states, and skips the colour space
  // lookup in this step.
  if (configuredTransfer) {
    contract.transfer = *configuredTransfer;
  } else if (detection.assumedTransfer && !pixelBuffer.attachments().contains(p::kCVImageBufferTransferFunctionKey)) {
    // Reached only if the attachment is absent. A transfer text that was present but unrecognised
    // also sets assumedTransfer, yet there the default stays and the space is ignored. A space
    // that is neither PQ nor HLG changes nothing either.
    if (const auto& candidate = bufferSpace()) {
      if (candidate->isPQ())
        contract.transfer = VTTransferFunction::pq;
      else if (candidate->isHLG())
        contract.transfer = VTTransferFunction::hlg;
    }
  }

  // Has to follow the transfer step, because a configured or inferred PQ or HLG can make the
  // contract HDR. A buffer with no colour attachments and PQ configured thus goes from BT.709 to
  // BT.2020 primaries; stated primaries are kept.
  if (contract.isHDR() && detection.assumedPrimaries) {
    const auto& candidate = bufferSpace();
    // The view borrows from the candidate held in the local optional, which must outlive it. With
    // no space at all, the last branch below applies.
    const std::string_view name = candidate ? std::string_view(candidate->name) : std::string_view{};
    if (name == p::kCGColorSpaceITUR_709_PQ || name == p::kCGColorSpaceITUR_709_HLG) {
      contract.primaries = VTColorPrimaries::bt709;
    } else if (name == p::kCGColorSpaceDisplayP3_PQ || name == p::kCGColorSpaceDisplayP3_HLG) {
      contract.primaries = VTColorPrimaries::displayP3;
    } else {
      // Unlabelled HDR is BT.2100, whose primaries are BT.2020's.
      contract.primaries = VTColorPrimaries::bt2020;
    }
  }
  return contract;
}

void attach(const core::VideoColorContract& contract, p::PixelBuffer& pixelBuffer) {
  auto& attachments = pixelBuffer.attachments();
  // The contract now describes the picture; an old profile, colour space or
  // source complaint would contradict it.
  attachments.remove(issueAttachmentKey);
  // colorSpace would go on returning the old space if either of these stayed, since it checks one
  // and then the other.
  attachments.remove(p::kCVImageBufferICCProfileKey);
  attachments.remove(p::kCVImageBufferCGColorSpaceKey);

  // Under Core Video's rules, propagating attachments are carried over to buffers derived from
  // this one.
  constexpr auto propagate = p::AttachmentMode::shouldPropagate;
  attachments.set(p::kCVImageBufferColorPrimariesKey, std::string(cvColorPrimaries(contract.primaries)), propagate);
  attachments.set(p::kCVImageBufferTransferFunctionKey, std::string(cvTransferFunction(contract.transfer)), propagate);
  attachments.set(p::kCVImageBufferYCbCrMatrixKey, std::string(cvYCbCrMatrix(contract.matrix)), propagate);
  if (contract.transfer == VTTransferFunction::gamma24) {
    // statedTransfer recognises use-gamma only with this level beside it; without it, the transfer
    // would read back as assumed.
    attachments.set(p::kCVImageBufferGammaLevelKey, kGamma24, propagate);
  } else {
    // A buffer reused after gamma24 would otherwise keep a 2.4 level that contradicts the new
    // transfer.
    attachments.remove(p::kCVImageBufferGammaLevelKey);
  }
}

}  // namespace VideoColorSignal

}  // namespace qel::color
