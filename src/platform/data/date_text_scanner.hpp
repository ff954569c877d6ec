// A cursor over a date text for the fixed-layout date parsers (ISO 8601,
// HTTP dates). Internal to the platform module's date code.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qel::platform {

class DateTextScanner {
 public:
  explicit DateTextScanner(std::string_view text) : text_(text) {}

  // Consumes `c` when it is next.
  bool accept(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Consumes `word` when it comes next, exactly (case-sensitive).
  bool accept(std::string_view word) {
    if (text_.substr(pos_).substr(0, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Exactly `count` ASCII digits (count at most 9) as a number; consumes
  // nothing when they are not there.
  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  // The index in `names` of the name that comes next, consumed.
  template <std::size_t N>
  std::optional<int> oneOf(const std::string_view (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      if (accept(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }

  bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace qel::platform
