// The H.273 code points of colour primaries, transfer characteristics and
// Y'CbCr matrices, to and from the attachment texts of
// pixel_buffer_attachments.hpp.
//
// One table per property serves both directions, so a text written for a
// code point always reads back as a code point with the same meaning. Where
// several code points share a text (BT.601 and BT.709 transfer, the two
// BT.2020 transfers, the two BT.601 matrices) the text reads back as the
// first of them.
//
// Thread note: constant tables; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace qel::platform {

// The text for a code point, or no value for a code point without one
// (2, unspecified, among them).
std::optional<std::string_view> colorPrimariesStringForIntegerCodePoint(int codePoint);
std::optional<std::string_view> transferFunctionStringForIntegerCodePoint(int codePoint);
std::optional<std::string_view> yCbCrMatrixStringForIntegerCodePoint(int codePoint);

// The code point for a text; 0 for a text the table does not hold (and for
// no text at all), as 0 is reserved for primaries and transfer.
int colorPrimariesIntegerCodePointForString(std::optional<std::string_view> text);
int transferFunctionIntegerCodePointForString(std::optional<std::string_view> text);
int yCbCrMatrixIntegerCodePointForString(std::optional<std::string_view> text);

}  // namespace qel::platform
