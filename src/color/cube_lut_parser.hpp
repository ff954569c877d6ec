// Reading ".cube" look-up-table files (3D tables only, 2 to 128 points per
// edge) into a CubeLUT.
//
// Text rules: lines end at LF, VT, FF, CR, NEL, LS or PS; each line is
// trimmed of blanks (tab and the Unicode space separators) and then read as
// the first of: empty or "#" comment (skipped); TITLE; LUT_3D_SIZE;
// DOMAIN_MIN / DOMAIN_MAX; LUT_1D_SIZE (refused); otherwise a candidate data
// row of at least three space-separated floats (tabs do not separate). Rows
// that do not read as three floats are skipped silently, which is how other
// keywords (LUT_3D_INPUT_RANGE, lower-case keywords) pass. Keywords and rows
// may come in any order. The first failing line decides the error; the
// missing size, the domain order and the entry count are checked at the end,
// in that order.
//
// Outside input: nothing throws, nothing is read out of bounds, and memory is
// bounded by the checked size and the input length.
//
// Thread note: stateless, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "color/cube_lut.hpp"
#include "color/cube_lut_error.hpp"
#include "platform/data/text_file.hpp"

namespace qel::color {

// What loading a file can fail with: the parser's own errors, or the file
// could not be read as UTF-8 text.
struct CubeLUTFileError {
  std::variant<CubeLUTError, platform::TextFileError> error;

  std::string description() const;

  friend bool operator==(const CubeLUTFileError&, const CubeLUTFileError&) = default;
};

namespace CubeLUTParser {

inline constexpr std::int64_t kMaximumSize = 128;
// Generous for the largest table (2,097,152 rows) with long numbers, and a
// bound on what a stray file can make us read.
inline constexpr std::size_t kMaximumFileBytes = std::size_t{256} << 20;

// Parses .cube text. Errors: invalidFormat with one of the messages
//   "Invalid LUT_3D_SIZE: <rest of the line>",
//   "LUT_3D_SIZE <n> exceeds the supported maximum of 128",
//   "Invalid domain declaration: <line>",
//   "1D LUTs are not supported",
//   "DOMAIN_MAX must be greater than DOMAIN_MIN on every channel",
//   "Text is not valid UTF-8";
// missingSize; dataMismatch (size³ expected, entries found).
std::expected<CubeLUT, CubeLUTError> parse(std::string_view text);

// Reads and parses a file. Errors: fileNotFound when nothing exists at the
// path; the file reader's error when it cannot be read, is larger than
// kMaximumFileBytes or is not UTF-8; then those of parse(text).
std::expected<CubeLUT, CubeLUTFileError> parseFile(const std::filesystem::path& path);

}  // namespace CubeLUTParser

}  // namespace qel::color
