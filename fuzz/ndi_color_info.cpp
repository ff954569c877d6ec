// Any metadata text as an NDI frame's colour element: the reader never
// fails, the range decision follows what it read, and the attachments hold
// only the colour keys and, for declarations that cannot be honoured, the
// issue text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "capture/ndi/qel_ndi_video_frame_converter.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

using namespace qel;

QEL_FUZZ_TARGET(ndi_color_info, data, size) {
  namespace pf = qel::platform;
  const std::string text(fuzz::asText(data, size));
  const auto attributes = capture::parseNDIColorInfoXML(text);

  const bool full = capture::QELNDIVideoFrameConverter::detectFullRangeFromMetadata(text.c_str(), pf::kNDIFourCCUYVY);
  const auto range = attributes.find("range");
  std::string lowered = range == attributes.end() ? std::string() : range->second;
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Text cut at a NUL reads as less, never as more.
  if (text.find('\0') == std::string::npos) fuzz::require(full == (lowered == "full"));

  static const auto buffer = pf::PixelBuffer::create(pf::kCVPixelFormatType_32BGRA, 16, 8);
  if (!buffer) fuzz::broken();
  capture::QELNDIVideoFrameConverter::attachColorMetadataToPixelBuffer(**buffer, text);
  for (const auto& [key, attachment] : (*buffer)->attachments().all()) {
    fuzz::require(key == pf::kCVImageBufferColorPrimariesKey || key == pf::kCVImageBufferTransferFunctionKey ||
                  key == pf::kCVImageBufferYCbCrMatrixKey || key == capture::kQELSourceColorIssueKey);
  }
  if (const auto issue = (*buffer)->attachments().text(capture::kQELSourceColorIssueKey)) {
    fuzz::require(issue->starts_with("NDI declares unsupported "));
  }
  return 0;
}
