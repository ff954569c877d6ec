// The range rewrite scans by hand instead of through a regular expression:
// std::regex recurses once per character (a long attribute overflows the
// stack) and this runs for every frame. The scanner gives exactly the
// matches of the ECMAScript expression
//   <ndi_color_info(?=[\s/>])(?:[^>"']|"[^"]*"|'[^']*')*?(?:(\s+range\s*=\s*(?:"[^"]*"|'[^']*'))|/?>)
// searched leftmost-first: from any position inside the tag the lazy loop is
// deterministic (its alternatives start with different characters), so the
// outcome of a position never depends on how it was reached. Positions
// already known to fail are remembered, and quotes are found through
// tables, so every byte is looked at a bounded number of times.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/qel_ndi_color_info_xml.hpp"

namespace qel::capture {

namespace {

constexpr std::string_view kElementName = "<ndi_color_info";
constexpr std::size_t kNoPosition = std::string_view::npos;

// The white space of \s in the classic locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

struct ElementMatch {
  std::size_t start = 0;
  std::size_t rangeBegin = kNoPosition;  // the range attribute with its leading space, when found
  std::size_t rangeEnd = kNoPosition;
};

class RangeScanner {
 public:
  explicit RangeScanner(std::string_view text) : text_(text) {}

  std::optional<ElementMatch> find() {
    for (std::size_t start = text_.find(kElementName); start != kNoPosition;
         start = text_.find(kElementName, start + 1)) {
      const std::size_t after = start + kElementName.size();
      if (after >= text_.size()) return std::nullopt;
      const char next = text_[after];
      if (!isSpace(next) && next != '/' && next != '>') continue;
      if (auto match = walk(start, after)) return match;
    }
    return std::nullopt;
  }

 private:
  // The lazy loop from `position`: at each step the ending is tried before
  // one more attribute character or quoted value.
  std::optional<ElementMatch> walk(std::size_t start, std::size_t position) {
    path_.clear();
    const std::size_t size = text_.size();
    while (position < size && !knownToFail(position)) {
      const char c = text_[position];
      if (isSpace(c)) {
        std::size_t runEnd = position;
        while (runEnd < size && isSpace(text_[runEnd])) ++runEnd;
        if (const std::size_t end = rangeAttributeEnd(runEnd); end != kNoPosition) {
          return ElementMatch{start, position, end};
        }
        // Every space of the run fails the same way and steps on by one.
        for (std::size_t p = position; p < runEnd; ++p) path_.push_back(p);
        position = runEnd;
        continue;
      }
      if (c == '>' || (c == '/' && position + 1 < size && text_[position + 1] == '>')) {
        return ElementMatch{start, kNoPosition, kNoPosition};
      }
      path_.push_back(position);
      if (c == '"' || c == '\'') {
        const std::size_t close = nextQuote(c, position + 1);
        if (close == kNoPosition) break;
        position = close + 1;
      } else {
        ++position;
      }
    }
    markFailed();
    return std::nullopt;
  }

  // The end of `range = "..."` starting at `position`, or none.
  std::size_t rangeAttributeEnd(std::size_t position) {
    constexpr std::string_view kRange = "range";
    if (text_.substr(position, kRange.size()) != kRange) return kNoPosition;
    position += kRange.size();
    position = skipSpaces(position);
    if (position >= text_.size() || text_[position] != '=') return kNoPosition;
    position = skipSpaces(position + 1);
    if (position >= text_.size()) return kNoPosition;
    const char quote = text_[position];
    if (quote != '"' && quote != '\'') return kNoPosition;
    const std::size_t close = nextQuote(quote, position + 1);
    return close == kNoPosition ? kNoPosition : close + 1;
  }

  std::size_t skipSpaces(std::size_t position) const {
    while (position < text_.size() && isSpace(text_[position])) ++position;
    return position;
  }

  bool knownToFail(std::size_t position) const { return !failed_.empty() && failed_[position] != 0; }

  void markFailed() {
    if (failed_.empty()) failed_.assign(text_.size(), 0);
    for (const std::size_t p : path_) failed_[p] = 1;
  }

  // The first `quote` at or after `from`. The first walk searches directly;
  // once a walk has failed, later ones use tables built in one pass, so
  // that many unclosed quotes cannot make the search quadratic.
  std::size_t nextQuote(char quote, std::size_t from) {
    if (failed_.empty()) return text_.find(quote, from);
    if (nextDouble_.empty()) buildQuoteTables();
    if (from >= text_.size()) return kNoPosition;
    return quote == '"' ? nextDouble_[from] : nextSingle_[from];
  }

  void buildQuoteTables() {
    const std::size_t size = text_.size();
    nextDouble_.assign(size, kNoPosition);
    nextSingle_.assign(size, kNoPosition);
    std::size_t nextDouble = kNoPosition;
    std::size_t nextSingle = kNoPosition;
    for (std::size_t p = size; p-- > 0;) {
      if (text_[p] == '"') nextDouble = p;
      if (text_[p] == '\'') nextSingle = p;
      nextDouble_[p] = nextDouble;
      nextSingle_[p] = nextSingle;
    }
  }

  std::string_view text_;
  std::vector<std::size_t> path_;
  std::vector<std::uint8_t> failed_;
  std::vector<std::size_t> nextDouble_;
  std::vector<std::size_t> nextSingle_;
};

std::string rangeAttribute(bool fullRange) { return fullRange ? " range=\"full\"" : " range=\"limited\""; }

}  // namespace

std::optional<std::string> QELNDIColorInfoApplyingRange(std::optional<std::string_view> metadata, bool fullRange) {
  if (!metadata || metadata->empty()) {
    if (fullRange) return QELNDIColorInfoXML(std::nullopt, std::nullopt, std::nullopt, true);
    return metadata ? std::optional<std::string>(std::string()) : std::nullopt;
  }
  const std::string_view text = *metadata;
  const auto match = RangeScanner(text).find();
  if (!match) {
    if (!fullRange) return std::string(text);
    return std::string("<ndi_color_info range=\"full\">").append(text).append("</ndi_color_info>");
  }
  if (match->rangeBegin != kNoPosition) {
    std::string result(text.substr(0, match->rangeBegin));
    result += rangeAttribute(fullRange);
    result += text.substr(match->rangeEnd);
    return result;
  }
  if (!fullRange) return std::string(text);
  const std::size_t insertAt = match->start + kElementName.size();
  std::string result(text.substr(0, insertAt));
  result += rangeAttribute(true);
  result += text.substr(insertAt);
  return result;
}

}  // namespace qel::capture
