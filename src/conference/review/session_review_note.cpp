#include "conference/review/session_review_note.hpp"

#include <string_view>

#include "conference/review/session_review_text_rules.hpp"
#include "core/whitespace_trim.hpp"

namespace qel::conference {
namespace {

// The byte length of the line break at `at`, 0 when none starts there: LF,
// CR (CR LF as one), VT, FF, U+0085, U+2028 and U+2029.
std::size_t noteLineBreakLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  switch (byte(at)) {
    case '\n':
    case '\v':
    case '\f': return 1;
    case '\r': return byte(at + 1) == '\n' ? 2 : 1;
    case 0xC2: return byte(at + 1) == 0x85 ? 2 : 0;
    case 0xE2: return byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9) ? 3 : 0;
    default: return 0;
  }
}

// The first piece of `text` between line breaks that is not empty (it may
// still be all blanks).
std::string_view firstNonEmptyNoteLine(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = noteLineBreakLength(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    if (i > start) return text.substr(start, i - start);
    i += length;
    start = i;
  }
  return text.substr(start);
}

}  // namespace

std::string SessionReviewNoteSummary::displayTitle() const {
  if (const auto trimmed = core::trimmingWhitespaceAndNewlines(title); !trimmed.empty()) return std::string(trimmed);
  if (const auto line = core::trimmingWhitespaceAndNewlines(firstNonEmptyNoteLine(body)); !line.empty()) {
    return std::string(line);
  }
  return "Frame @ " + formatSessionReviewMediaTime(frame.mediaTimeUs);
}

}  // namespace qel::conference
