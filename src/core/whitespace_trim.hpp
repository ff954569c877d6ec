// Trimming white space and line breaks from both ends of UTF-8 text.
//
// Names and references that come from the service are checked for being
// blank after trimming, so a label made only of spaces (ASCII or Unicode,
// such as a no-break or ideographic space) or line breaks counts as empty.
// The set is Unicode's space separators (Zs), the line and paragraph
// separators, the C0 controls TAB to CR and NEL (U+0085). Bytes that are not
// valid UTF-8 are never white space and are kept.
#pragma once

#include <string_view>

namespace qel::core {

// The part of `text` between its leading and trailing white space and line
// breaks; a view into `text`.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

// True for the scalar values trimmed above.
bool isWhitespaceOrNewline(char32_t scalar);

}  // namespace qel::core
