// Text rules of the editorial wire: lengths in UTF-16 code units counted
// over UTF-8, lower-casing and decimal digits as Unicode (ICU) defines them.
// Limits on peer text are counted the way the other players count them, so a
// name one player accepts is accepted by every other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::conference {

// UTF-16 code units of UTF-8 text: one per scalar, two for one outside the
// Basic Multilingual Plane. Text that is not valid UTF-8 gets a count of its
// lead bytes; callers bound such text by bytes as well (hasUtf16LengthIn).
std::size_t utf16Length(std::string_view text);

// True when `text` has first..last UTF-16 units, both included.
bool hasUtf16LengthIn(std::string_view text, std::size_t first, std::size_t last);

// core::trimmingWhitespaceAndNewlines, with a fast answer for the common
// text whose first and last scalars are no white space (the whole text,
// without walking the 12 KB a chat message may hold).
std::string_view trimmedEditorialText(std::string_view text);

// Unicode full lower-casing without a locale (as "ADMIN" → "admin", "İ" →
// "i̇"). Invalid UTF-8 is read as replacement characters.
std::string lowercasedText(std::string_view text);

// Any Unicode decimal digit (general category Nd), not only ASCII 0-9.
bool isUnicodeDecimalDigit(char32_t scalar);

}  // namespace qel::conference
