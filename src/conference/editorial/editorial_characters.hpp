// User-perceived characters (grapheme clusters) and the string order of
// editorial text, through ICU. A name's "64 characters" or an identity's
// "first 4 characters" count what a reader sees, not code units.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel::conference {

// Byte offsets of every character boundary of UTF-8 `text`, 0 and
// text.size() included (so an empty text gives {0}). Invalid bytes count as
// characters of their own.
std::vector<std::size_t> characterBoundaries(std::string_view text);

std::size_t characterCount(std::string_view text);

// Ascending string order: byte order of the texts' NFC forms, so two
// spellings of one accented letter sort alike.
bool precedesInStringOrder(std::string_view left, std::string_view right);

// Case-insensitive equality (full case folding of the NFC forms).
bool equalIgnoringCase(std::string_view left, std::string_view right);

// True when some scalar is a control or format character (Cc, Cf); invalid
// UTF-8 counts as one.
bool containsControlOrFormatCharacter(std::string_view text);

}  // namespace qel::conference
