/*
 * Translates the colour names an NDI source declares into pixel-buffer attachments. Primaries,
 * transfer and matrix are each decided on their own, from the declared name or, when nothing is
 * declared, from a default that for primaries and matrix depends on picture size. The three
 * decisions are made before the buffer's old attachments are cleared, and the new ones follow. A
 * name that is not recognised sets no colour attachment and is listed in one issue text, which
 * sourceColorIssue can later read.
 */
#include "color/ndi_color_declaration.hpp"

#include <string_view>
#include <vector>

#include "color/video_color_signal.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::color {

namespace p = platform;

namespace {

// Attribute values are compared case-insensitively. Every recognised value
// is ASCII, so ASCII lower-casing decides exactly as full lower-casing would.
std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decision for one attribute: the attachment value to set (none when
// there is nothing to set) and whether a declared value was unsupported.
struct Decision {
  std::string_view value;
  bool unsupported = false;
};

struct PictureSize {
  int width;
  int height;
  // Both limits must hold for SD, but exceeding either one is enough for beyond HD: 1280×720 is
  // neither, and 1920×1200 counts as beyond HD.
  bool isSD() const { return width <= 720 && height <= 576; }
  bool isBeyondHD() const { return width > 1920 || height > 1080; }
};

// BT.601 primaries depend on the line count: 486-line (NTSC) pictures are
// SMPTE C, 576-line (PAL) ones EBU 3213.
std::string_view bt601Primaries(PictureSize size) {
  // The height alone decides, also for a declared bt_601 on a larger picture: 480 lines give SMPTE
  // C, 1080 lines EBU 3213.
  return size.height <= 486 ? p::kCVImageBufferColorPrimaries_SMPTE_C : p::kCVImageBufferColorPrimaries_EBU_3213;
}

Decision primaries(const std::optional<std::string>& declared, PictureSize size) {
  // This size-based default applies only when nothing was declared; an unknown name ends as
  // unsupported instead of taking it.
  if (!declared) {
    if (size.isSD()) return {bt601Primaries(size)};
    return {size.isBeyondHD() ? p::kCVImageBufferColorPrimaries_ITU_R_2020
                              : p::kCVImageBufferColorPrimaries_ITU_R_709_2};
  }
  const std::string value = lowercased(*declared);
  if (value == "bt_2020" || value == "bt_2100") return {p::kCVImageBufferColorPrimaries_ITU_R_2020};
  if (value == "bt_709") return {p::kCVImageBufferColorPrimaries_ITU_R_709_2};
  if (value == "bt_601") return {bt601Primaries(size)};
  if (value == "display_p3") return {p::kCVImageBufferColorPrimaries_P3_D65};
  return {{}, true};
}

Decision transfer(const std::optional<std::string>& declared) {
  // Size plays no part here, so an undeclared 3840×2160 picture gets BT.2020 primaries and matrix
  // with the BT.709 transfer; PQ and HLG have to be declared.
  if (!declared) return {p::kCVImageBufferTransferFunction_ITU_R_709_2};
  const std::string value = lowercased(*declared);
  if (value == "bt_2100_pq" || value == "bt_2020_pq" || value == "pq") {
    return {p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ};
  }
  if (value == "bt_2100_hlg" || value == "bt_2020_hlg" || value == "hlg") {
    return {p::kCVImageBufferTransferFunction_ITU_R_2100_HLG};
  }
  // These three names share one transfer attachment, so a plain bt_2020 here does not select an
  // HDR curve.
  if (value == "bt_709" || value == "bt_2020" || value == "bt_601") {
    return {p::kCVImageBufferTransferFunction_ITU_R_709_2};
  }
  if (value == "srgb") return {p::kCVImageBufferTransferFunction_sRGB};
  return {{}, true};
}

Decision matrix(const std::optional<std::string>& declared, PictureSize size) {
  if (!declared) {
    if (size.isSD()) return {p::kCVImageBufferYCbCrMatrix_ITU_R_601_4};
    return {size.isBeyondHD() ? p::kCVImageBufferYCbCrMatrix_ITU_R_2020 : p::kCVImageBufferYCbCrMatrix_ITU_R_709_2};
  }
  const std::string value = lowercased(*declared);
  if (value == "bt_2020" || value == "bt_2100") return {p::kCVImageBufferYCbCrMatrix_ITU_R_2020};
  if (value == "bt_709") return {p::kCVImageBufferYCbCrMatrix_ITU_R_709_2};
  if (value == "bt_601") return {p::kCVImageBufferYCbCrMatrix_ITU_R_601_4};
  return {{}, true};
}

// The range itself travels in the pixel format; only a value that names no
// range is of interest here.
bool unsupportedRange(const std::optional<std::string>& declared) {
  if (!declared) return false;
  const std::string value = lowercased(*declared);
  return value != "full" && value != "limited" && value != "video";
}

}  // namespace

void attachNDIColorMetadata(p::PixelBuffer& pixelBuffer, const NDIColorDeclaration& declaration) {
  const PictureSize size{pixelBuffer.width(), pixelBuffer.height()};
  const Decision primariesDecision = primaries(declaration.primaries, size);
  const Decision transferDecision = transfer(declaration.transfer);
  const Decision matrixDecision = matrix(declaration.matrix, size);

  auto& attachments = pixelBuffer.attachments();
  // Clearing must come before the first set: it drops tags and any issue text left from earlier
  // use, which would otherwise survive where this declaration sets nothing.
  attachments.removeAll();

  std::string unsupported;
  // Unsupported primaries and range give "NDI declares unsupported primaries, range"; the order of
  // the calls below fixes the order of the names.
  auto note = [&](bool isUnsupported, std::string_view name) {
    if (!isUnsupported) return;
    if (!unsupported.empty()) unsupported += ", ";
    unsupported += name;
  };
  note(primariesDecision.unsupported, "primaries");
  note(transferDecision.unsupported, "transfer");
  note(matrixDecision.unsupported, "matrix");
  note(unsupportedRange(declaration.range), "range");
  if (!unsupported.empty()) {
    attachments.set(VideoColorSignal::issueAttachmentKey, "NDI declares unsupported " + unsupported,
                    p::AttachmentMode::shouldPropagate);
  }

  // One unsupported attribute does not hold back the others; its own key stays absent after the
  // clearing above.
  auto setIfDecided = [&](std::string_view key, const Decision& decision) {
    if (!decision.value.empty()) {
      attachments.set(key, std::string(decision.value), p::AttachmentMode::shouldPropagate);
    }
  };
  setIfDecided(p::kCVImageBufferColorPrimariesKey, primariesDecision);
  setIfDecided(p::kCVImageBufferTransferFunctionKey, transferDecision);
  setIfDecided(p::kCVImageBufferYCbCrMatrixKey, matrixDecision);
}

}  // namespace qel::color
