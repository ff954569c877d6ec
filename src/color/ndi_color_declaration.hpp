// Colour tags for a picture received over NDI.
//
// An NDI sender declares its colour in an `ndi_color_info` metadata element
// whose primaries, transfer, matrix and range attributes are free texts.
// The receive bridge reads those attributes (XML parsing is its business)
// and hands them here; this code turns them into the picture's colour
// attachments, choosing defaults by picture size for what was not declared,
// and names what was declared but cannot be honoured in the source-issue
// attachment, so the colour stages refuse the picture instead of guessing.
//
// Thread note: pure function of its arguments; the caller owns the buffer.
#pragma once

#include <optional>
#include <string>

#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::color {

// The attribute values as the sender wrote them (any case); absent when the
// attribute was not there.
struct NDIColorDeclaration {
  std::optional<std::string> primaries;
  std::optional<std::string> transfer;
  std::optional<std::string> matrix;
  std::optional<std::string> range;

  friend bool operator==(const NDIColorDeclaration&, const NDIColorDeclaration&) = default;
};

// Removes every attachment of the buffer (pooled buffers come back with the
// previous picture's), then sets the primaries, transfer and matrix
// attachments it can decide and, when a declared value is not supported,
// "QELSourceColorIssue" = "NDI declares unsupported " + the property names
// ("primaries", "transfer", "matrix", "range") joined by ", ". Never fails.
void attachNDIColorMetadata(platform::PixelBuffer& pixelBuffer, const NDIColorDeclaration& declaration);

}  // namespace qel::color
