// Reading the colour an NDI frame declares: the `ndi_color_info` element of
// its metadata, the signal range it implies, and the colour attachments of
// the converted picture.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <expat.h>

#include "capture/ndi/qel_ndi_video_frame_converter.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::capture {

namespace pf = qel::platform;

namespace ndi_color_metadata {

// Compared exactly by startElement, case and any prefix included, because the parser is created
// without namespace handling: "NDI_Color_Info" or "x:ndi_color_info" is passed over.
constexpr std::string_view kElementName = "ndi_color_info";

// XML_Parser is itself a pointer type, so the handle strips the pointer and frees through Expat;
// the parser is released on every return path of parseNDIColorInfoXML.
struct ParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

// Whenever the colour element starts, its attributes replace the ones kept,
// so the last element wins.
void XMLCALL startElement(void* userData, const XML_Char* name, const XML_Char** attributes) {
  // No depth is tracked, so the element counts wherever it is nested.
  if (std::string_view(name) != kElementName) return;
  auto& kept = *static_cast<NDIColorInfoAttributes*>(userData);
  // Attributes of two elements never mix: range="full" followed by a second element with only
  // primaries="bt_709" leaves just the primaries.
  kept.clear();
  // Expat passes names and values alternately and ends the list with a null name, so attribute[1]
  // exists whenever attribute[0] is not null.
  for (const XML_Char** attribute = attributes; attribute[0] != nullptr; attribute += 2) {
    kept.insert_or_assign(std::string(attribute[0]), std::string(attribute[1]));
  }
}

bool feed(XML_Parser parser, std::string_view text, bool isFinal) {
  // XML_Parse takes an int length; larger text goes in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // The body runs before the test, so an empty text still makes one XML_Parse call and can still
  // end the document when isFinal is set.
  do {
    const std::size_t size = std::min(text.size(), kPiece);
    // Only the piece that uses up the text may close the document. With isFinal, 2.5 MiB goes as
    // 1, 1 and 0.5 MiB, and only the third is marked final.
    const bool last = isFinal && size == text.size();
    if (XML_Parse(parser, text.data(), static_cast<int>(size), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      return false;
    }
    text.remove_prefix(size);
  } while (!text.empty());
  return true;
}

// An absent attribute gives nullopt, while one present with an empty value gives an empty string;
// callers rely on this to tell "not declared" from "declared but unsupported". Only the value is
// lowered, so "BT_709" matches but an attribute named "Range" does not.
std::optional<std::string> lowered(const NDIColorInfoAttributes& attributes, std::string_view name) {
  const auto found = attributes.find(name);
  if (found == attributes.end()) return std::nullopt;
  std::string value = found->second;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be where char is signed.
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

// A present attribute maps to one of these, or to none when unsupported.
std::optional<std::string_view> primariesFor(std::string_view value, int height) {
  if (value == "bt_2020" || value == "bt_2100") return pf::kCVImageBufferColorPrimaries_ITU_R_2020;
  if (value == "bt_709") return pf::kCVImageBufferColorPrimaries_ITU_R_709_2;
  // BT.601 covers two line systems with different primaries, so the height decides: 480 or 486
  // lines give SMPTE C, 576 lines give EBU 3213.
  if (value == "bt_601") {
    return height <= 486 ? pf::kCVImageBufferColorPrimaries_SMPTE_C : pf::kCVImageBufferColorPrimaries_EBU_3213;
  }
  if (value == "display_p3") return pf::kCVImageBufferColorPrimaries_P3_D65;
  return std::nullopt;
}

std::optional<std::string_view> transferFor(std::string_view value) {
  if (value == "bt_2100_pq" || value == "bt_2020_pq" || value == "pq") {
    return pf::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ;
  }
  if (value == "bt_2100_hlg" || value == "bt_2020_hlg" || value == "hlg") {
    return pf::kCVImageBufferTransferFunction_ITU_R_2100_HLG;
  }
  // All three standard-range names share one curve, so "bt_2020" without a PQ or HLG suffix is not
  // treated as HDR.
  if (value == "bt_709" || value == "bt_2020" || value == "bt_601")
    return pf::kCVImageBufferTransferFunction_ITU_R_709_2;
  if (value == "srgb") return pf::kCVImageBufferTransferFunction_sRGB;
  return std::nullopt;
}

std::optional<std::string_view> matrixFor(std::string_view value) {
  if (value == "bt_2020" || value == "bt_2100") return pf::kCVImageBufferYCbCrMatrix_ITU_R_2020;
  if (value == "bt_709") return pf::kCVImageBufferYCbCrMatrix_ITU_R_709_2;
  // Unlike the primaries, the matrix is the same for both BT.601 line systems, so no height is
  // needed.
  if (value == "bt_601") return pf::kCVImageBufferYCbCrMatrix_ITU_R_601_4;
  return std::nullopt;
}

// Keep these words in step with detectFullRangeFromMetadata: a word accepted only there would
// still be reported as unsupported.
bool rangeRecognised(std::string_view value) { return value == "full" || value == "limited" || value == "video"; }

}  // namespace ndi_color_metadata

using namespace ndi_color_metadata;

NDIColorInfoAttributes parseNDIColorInfoXML(std::optional<std::string_view> metadata) {
  if (!metadata || metadata->empty()) return {};
  ParserHandle parser(XML_ParserCreate("UTF-8"));
  if (!parser) return {};
  // Entities are never fetched: no external entity handler is installed and
  // parameter entities are not parsed. Expat's own amplification limits stay
  // on against nested internal entities.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  NDIColorInfoAttributes attributes;
  XML_SetUserData(parser.get(), &attributes);
  XML_SetStartElementHandler(parser.get(), startElement);
  // Wrapped so that several top-level elements form one document.
  if (!feed(parser.get(), "<qel_root>", false) || !feed(parser.get(), *metadata, false) ||
      !feed(parser.get(), "</qel_root>", true)) {
    // Attributes gathered before the error are dropped too, so malformed metadata counts as
    // declaring nothing.
    return {};
  }
  return attributes;
}

// A recognised declared range wins over the pixel format. With none, or with an unknown word such
// as "wide", the four RGB formats count as full range and every other format as limited.
bool QELNDIVideoFrameConverter::detectFullRangeFromMetadata(const char* metadata, std::uint32_t fourCC) {
  const auto attributes = parseNDIColorInfoXML(metadata ? std::optional<std::string_view>(metadata) : std::nullopt);
  if (const auto range = lowered(attributes, "range")) {
    if (*range == "full") return true;
    if (*range == "limited" || *range == "video") return false;
  }
  return fourCC == pf::kNDIFourCCRGBA || fourCC == pf::kNDIFourCCBGRA || fourCC == pf::kNDIFourCCRGBX ||
         fourCC == pf::kNDIFourCCBGRX;
}

void QELNDIVideoFrameConverter::attachColorMetadataToPixelBuffer(pf::PixelBuffer& buffer,
                                                                 std::optional<std::string_view> metadata) {
  const auto attributes = parseNDIColorInfoXML(metadata);
  const auto primariesValue = lowered(attributes, "primaries");
  const auto transferValue = lowered(attributes, "transfer");
  const auto matrixValue = lowered(attributes, "matrix");
  const auto rangeValue = lowered(attributes, "range");

  const int width = buffer.width();
  const int height = buffer.height();
  // Both limits must hold for standard definition, but passing either one is enough for beyondHD:
  // 720×576 is SD, 1280×720 and 1920×1080 are neither, and 2048×1080 is beyond HD by its width
  // alone.
  const bool standardDefinition = width <= 720 && height <= 576;
  const bool beyondHD = width > 1920 || height > 1080;

  std::optional<std::string_view> primaries;
  // The size is consulted for a default only when nothing is declared; a declared but unsupported
  // value leaves `primaries` empty instead of being replaced by a guess.
  if (!primariesValue) {
    if (standardDefinition) {
      primaries = height <= 486 ? pf::kCVImageBufferColorPrimaries_SMPTE_C : pf::kCVImageBufferColorPrimaries_EBU_3213;
    } else {
      primaries = beyondHD ? pf::kCVImageBufferColorPrimaries_ITU_R_2020 : pf::kCVImageBufferColorPrimaries_ITU_R_709_2;
    }
  } else {
    primaries = primariesFor(*primariesValue, height);
  }
  // The default does not depend on size: an undeclared 3840×2160 picture gets BT.2020 primaries
  // and matrix but the BT.709 curve, so HDR is marked only when declared.
  const std::optional<std::string_view> transfer =
      transferValue ? transferFor(*transferValue) : pf::kCVImageBufferTransferFunction_ITU_R_709_2;
  std::optional<std::string_view> matrix;
  if (!matrixValue) {
    matrix = standardDefinition ? pf::kCVImageBufferYCbCrMatrix_ITU_R_601_4
             : beyondHD         ? pf::kCVImageBufferYCbCrMatrix_ITU_R_2020
                                : pf::kCVImageBufferYCbCrMatrix_ITU_R_709_2;
  } else {
    matrix = matrixFor(*matrixValue);
  }

  // Pooled buffers come back carrying the previous picture's attachments.
  auto& attachments = buffer.attachments();
  // This must come before the sets below, which skip an unsupported value; its old attachment
  // would otherwise stay and describe the wrong picture.
  attachments.removeAll();

  std::vector<std::string_view> unsupported;
  if (primariesValue && !primaries) unsupported.emplace_back("primaries");
  if (transferValue && !transfer) unsupported.emplace_back("transfer");
  if (matrixValue && !matrix) unsupported.emplace_back("matrix");
  // The range gets no attachment of its own here; it is only checked so that an unknown word is
  // reported.
  if (rangeValue && !rangeRecognised(*rangeValue)) unsupported.emplace_back("range");
  if (!unsupported.empty()) {
    // For primaries="xyz" and range="wide" the text becomes "NDI declares unsupported primaries,
    // range".
    std::string issue = "NDI declares unsupported ";
    for (std::size_t i = 0; i < unsupported.size(); ++i) {
      if (i > 0) issue += ", ";
      issue += unsupported[i];
    }
    attachments.set(kQELSourceColorIssueKey, std::move(issue), pf::AttachmentMode::shouldPropagate);
  }
  if (primaries) {
    attachments.set(pf::kCVImageBufferColorPrimariesKey, std::string(*primaries), pf::AttachmentMode::shouldPropagate);
  }
  if (transfer) {
    attachments.set(pf::kCVImageBufferTransferFunctionKey, std::string(*transfer), pf::AttachmentMode::shouldPropagate);
  }
  if (matrix) {
    attachments.set(pf::kCVImageBufferYCbCrMatrixKey, std::string(*matrix), pf::AttachmentMode::shouldPropagate);
  }
}

}  // namespace qel::capture
