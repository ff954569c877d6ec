#include "color/cube_lut_parser.hpp"

#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/data/utf8_validation.hpp"

namespace qel::color {

namespace {

constexpr std::int64_t kMaximumEntries =
    CubeLUTParser::kMaximumSize * CubeLUTParser::kMaximumSize * CubeLUTParser::kMaximumSize;

// ---- Characters ---------------------------------------------------------
// The text is valid UTF-8 by the time these run, so a lead byte is always
// followed by its continuation bytes; the bounds checks stay for safety.

unsigned char byteAt(std::string_view text, std::size_t at) { return static_cast<unsigned char>(text[at]); }

constexpr std::array<bool, 256> kMayStartLineBreak = [] {
  std::array<bool, 256> table{};
  for (unsigned byte = 0x0A; byte <= 0x0D; ++byte) table[byte] = true;  // LF VT FF CR
  table[0xC2] = true;                                                   // NEL
  table[0xE2] = true;                                                   // LS PS
  return table;
}();

// Length of the line break at `at`, 0 when there is none.
std::size_t lineBreakLength(std::string_view text, std::size_t at) {
  const unsigned char lead = byteAt(text, at);
  if (lead >= 0x0A && lead <= 0x0D) return 1;
  if (lead == 0xC2) return at + 1 < text.size() && byteAt(text, at + 1) == 0x85 ? 2 : 0;
  if (lead == 0xE2 && at + 2 < text.size() && byteAt(text, at + 1) == 0x80) {
    const unsigned char last = byteAt(text, at + 2);
    return last == 0xA8 || last == 0xA9 ? 3 : 0;
  }
  return 0;
}

// The three-byte space separators: U+1680, U+2000-U+200A, U+202F, U+205F, U+3000.
bool isThreeByteSpace(unsigned char b0, unsigned char b1, unsigned char b2) {
  switch (b0) {
    case 0xE1: return b1 == 0x9A && b2 == 0x80;
    case 0xE2: return (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) || (b1 == 0x81 && b2 == 0x9F);
    case 0xE3: return b1 == 0x80 && b2 == 0x80;
    default: return false;
  }
}

// Blanks are the tab and the Unicode space separators (Zs). Within one line
// they are also exactly the White_Space characters, since line breaks never
// occur inside a line. These give the blank's length in bytes, 0 if none.
std::size_t blankAtStart(std::string_view text) {
  if (text.empty()) return 0;
  const unsigned char lead = byteAt(text, 0);
  if (lead == ' ' || lead == '\t') return 1;
  if (lead < 0x80) return 0;
  if (lead == 0xC2) return text.size() >= 2 && byteAt(text, 1) == 0xA0 ? 2 : 0;
  return text.size() >= 3 && isThreeByteSpace(lead, byteAt(text, 1), byteAt(text, 2)) ? 3 : 0;
}

std::size_t blankAtEnd(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const unsigned char last = byteAt(text, n - 1);
  if (last == ' ' || last == '\t') return 1;
  if (last < 0x80) return 0;
  if (n >= 2 && byteAt(text, n - 2) == 0xC2 && last == 0xA0) return 2;
  return n >= 3 && isThreeByteSpace(byteAt(text, n - 3), byteAt(text, n - 2), last) ? 3 : 0;
}

std::string_view trimBlanks(std::string_view text) {
  while (const std::size_t blank = blankAtStart(text)) text.remove_prefix(blank);
  while (const std::size_t blank = blankAtEnd(text)) text.remove_suffix(blank);
  return text;
}

// ---- Numbers ------------------------------------------------------------

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// strtof in the C locale for the rare number beyond float's range, which
// from_chars reports as an error where strtof gives an infinity or zero.
std::optional<float> parseOutOfRangeFloat(std::string_view piece) {
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (cLocale == static_cast<locale_t>(nullptr)) return std::nullopt;
  const std::string terminated{piece};
  char* end = nullptr;
  const float value = ::strtof_l(terminated.c_str(), &end, cLocale);
  if (end != terminated.c_str() + terminated.size()) return std::nullopt;
  return value;
}

// Steps over one leading '+' or '-'; true when it was '-'.
bool skipSign(const char*& first, const char* last) {
  if (first == last || (*first != '+' && *first != '-')) return false;
  return *first++ == '-';
}

// A whole piece as a float by the C rules: optional sign, decimal or "0x"
// hexadecimal digits with optional exponent, "inf", "infinity" or "nan";
// no blanks, nothing left over. Beyond float's range gives ±inf or ±0.
std::optional<float> parseFloat(std::string_view piece) {
  const char* first = piece.data();
  const char* const last = first + piece.size();
  const bool negative = skipSign(first, last);
  // from_chars takes no '+' and would take a second sign: allow exactly one.
  if (first == last || *first == '+' || *first == '-') return std::nullopt;

  float value = 0;
  std::from_chars_result result{};
  if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
    first += 2;
    // from_chars in hex mode takes no prefix but would take a sign or "inf".
    if (!isHexDigit(*first) && *first != '.') return std::nullopt;
    result = std::from_chars(first, last, value, std::chars_format::hex);
  } else {
    result = std::from_chars(first, last, value);
  }
  if (result.ptr != last) return std::nullopt;
  if (result.ec == std::errc::result_out_of_range) return parseOutOfRangeFloat(piece);
  if (result.ec != std::errc{}) return std::nullopt;
  return negative ? -value : value;
}

// A decimal integer with an optional sign that fits 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  const char* first = text.data();
  const char* const last = first + text.size();
  const bool negative = skipSign(first, last);
  if (first == last || *first < '0' || *first > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto result = std::from_chars(first, last, magnitude);
  if (result.ec != std::errc{} || result.ptr != last) return std::nullopt;
  constexpr auto kMaximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMaximum) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaximum + 1) return std::nullopt;
  if (magnitude == kMaximum + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

// ---- Lines --------------------------------------------------------------

using LineResult = std::expected<void, CubeLUTError>;

class CubeTextReader {
 public:
  LineResult readLine(std::string_view rawLine) {
    const std::string_view line = trimBlanks(rawLine);
    if (line.empty() || line.front() == '#') return {};
    // Keywords start with a capital letter; rows (the bulk of a file) go straight to readRow.
    if (line.front() >= 'A' && line.front() <= 'Z') {
      if (line.starts_with("TITLE")) return readTitle(line);
      if (line.starts_with("LUT_3D_SIZE")) return readSize(line);
      if (line.starts_with("DOMAIN_MIN") || line.starts_with("DOMAIN_MAX")) return readDomain(line);
      if (line.starts_with("LUT_1D_SIZE")) return fail("1D LUTs are not supported");
    }
    readRow(line);
    return {};
  }

  std::expected<CubeLUT, CubeLUTError> finish() && {
    if (!lut_.size) return std::unexpected(CubeLUTError::missingSize());
    for (std::size_t channel = 0; channel < 3; ++channel) {
      if (!(lut_.domainMax[channel] > lut_.domainMin[channel])) {
        return std::unexpected(
            CubeLUTError::invalidFormat("DOMAIN_MAX must be greater than DOMAIN_MIN on every channel"));
      }
    }
    const std::int64_t expected = lut_.size * lut_.size * lut_.size;
    if (entries_ != expected) return std::unexpected(CubeLUTError::dataMismatch(expected, entries_));
    return std::move(lut_);
  }

 private:
  static LineResult fail(std::string message) {
    return std::unexpected(CubeLUTError::invalidFormat(std::move(message)));
  }

  LineResult readTitle(std::string_view line) {
    std::string_view title = trimBlanks(line.substr(5));
    while (title.starts_with('"')) title.remove_prefix(1);
    while (title.ends_with('"')) title.remove_suffix(1);
    lut_.title = std::string{title};
    return {};
  }

  LineResult readSize(std::string_view line) {
    const std::string_view rest = trimBlanks(line.substr(11));
    const auto size = parseInteger(rest);
    if (!size || *size < 2) return fail(fmt::format("Invalid LUT_3D_SIZE: {}", rest));
    if (*size > CubeLUTParser::kMaximumSize) {
      return fail(fmt::format("LUT_3D_SIZE {} exceeds the supported maximum of 128", *size));
    }
    lut_.size = *size;
    // The size is checked, so this reservation is bounded (32 MiB at most).
    lut_.data.reserve(static_cast<std::size_t>(4 * lut_.size * lut_.size * lut_.size));
    return {};
  }

  LineResult readDomain(std::string_view line) {
    std::array<std::string_view, 4> pieces;
    std::size_t count = 0;
    std::string_view rest = line;
    for (;;) {
      while (const std::size_t blank = blankAtStart(rest)) rest.remove_prefix(blank);
      if (rest.empty()) break;
      std::size_t length = 0;
      while (length < rest.size() && blankAtStart(rest.substr(length)) == 0) ++length;
      if (count == pieces.size()) return fail(fmt::format("Invalid domain declaration: {}", line));
      pieces[count++] = rest.substr(0, length);
      rest.remove_prefix(length);
    }
    if (count != 4 || (pieces[0] != "DOMAIN_MIN" && pieces[0] != "DOMAIN_MAX")) {
      return fail(fmt::format("Invalid domain declaration: {}", line));
    }
    std::array<float, 3> values{};
    for (std::size_t channel = 0; channel < 3; ++channel) {
      const auto value = parseFloat(pieces[channel + 1]);
      if (!value || !std::isfinite(*value)) return fail(fmt::format("Invalid domain declaration: {}", line));
      values[channel] = *value;
    }
    (pieces[0] == "DOMAIN_MIN" ? lut_.domainMin : lut_.domainMax) = values;
    return {};
  }

  // Anything that is not three space-separated floats is skipped silently.
  void readRow(std::string_view line) {
    std::array<float, 3> rgb{};
    std::size_t at = 0;
    for (float& component : rgb) {
      while (at < line.size() && line[at] == ' ') ++at;
      if (at == line.size()) return;
      std::size_t end = at;
      while (end < line.size() && line[end] != ' ') ++end;
      const auto value = parseFloat(line.substr(at, end - at));
      if (!value) return;
      component = *value;
      at = end;
    }
    ++entries_;
    // Past the largest table the count alone decides (it will not match),
    // so rows beyond it are counted but not stored.
    if (entries_ <= kMaximumEntries) lut_.data.insert(lut_.data.end(), {rgb[0], rgb[1], rgb[2], 1.0f});
  }

  CubeLUT lut_;
  std::int64_t entries_ = 0;
};

std::expected<CubeLUT, CubeLUTError> parseValidText(std::string_view text) {
  CubeTextReader reader;
  std::size_t lineStart = 0;
  for (;;) {
    std::size_t at = lineStart;
    std::size_t breakLength = 0;
    while (at < text.size()) {
      if (kMayStartLineBreak[byteAt(text, at)] && (breakLength = lineBreakLength(text, at)) != 0) break;
      ++at;
    }
    if (auto read = reader.readLine(text.substr(lineStart, at - lineStart)); !read) {
      return std::unexpected(std::move(read.error()));
    }
    if (at == text.size()) break;
    lineStart = at + breakLength;
  }
  return std::move(reader).finish();
}

}  // namespace

std::string CubeLUTFileError::description() const {
  return std::visit([](const auto& failure) { return failure.description(); }, error);
}

namespace CubeLUTParser {

std::expected<CubeLUT, CubeLUTError> parse(std::string_view text) {
  if (!platform::isValidUtf8(text)) return std::unexpected(CubeLUTError::invalidFormat("Text is not valid UTF-8"));
  return parseValidText(text);
}

std::expected<CubeLUT, CubeLUTFileError> parseFile(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(CubeLUTFileError{CubeLUTError::fileNotFound()});
  auto text = platform::readUtf8TextFile(path, kMaximumFileBytes);
  if (!text) return std::unexpected(CubeLUTFileError{std::move(text.error())});
  auto lut = parseValidText(*text);
  if (!lut) return std::unexpected(CubeLUTFileError{std::move(lut.error())});
  return std::move(*lut);
}

}  // namespace CubeLUTParser

}  // namespace qel::color
