// The colour element an NDI video frame carries as its metadata:
//   <ndi_color_info transfer="bt_2100_pq" matrix="bt_2020" primaries="bt_2020" range="limited"/>
// Each of transfer, matrix and primaries is written only when given and not
// empty, escaped for a double-quoted attribute; the range is always written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::capture {

std::string QELNDIColorInfoXML(std::optional<std::string_view> primaries, std::optional<std::string_view> transfer,
                               std::optional<std::string_view> matrix, bool fullRange);

// The HDR form: BT.2020 primaries and matrix, PQ or HLG transfer, limited
// range.
std::string QELNDIHDRColorInfoXML(bool pq);

// "&" → "&amp;", then '"' → "&quot;", then "<" → "&lt;" (ampersand first, so
// nothing is escaped twice).
std::string escapeNDIXMLAttribute(std::string_view text);

// The metadata with its colour element's range set to the pixels actually
// sent. The first "<ndi_color_info" followed by white space, "/" or ">" is
// the element; its attributes are stepped over (quoted values whole, in
// either quote style) up to a range attribute preceded by white space or the
// end of the start tag. A range attribute found is rewritten; none, and full
// range, inserts one after the element name (absent reads as limited); no
// element, and full range, wraps the metadata in one. Absent or empty
// metadata with full range becomes the bare full-range element. Linear in
// the metadata's length whatever its shape.
std::optional<std::string> QELNDIColorInfoApplyingRange(std::optional<std::string_view> metadata, bool fullRange);

}  // namespace qel::capture
