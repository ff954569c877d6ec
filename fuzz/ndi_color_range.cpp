// Any metadata, either range: the hand-written range rewrite of the NDI
// colour element gives exactly what the ECMAScript expression it replaces
// gives. Inputs stay short: std::regex recurses once per character.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "capture/qel_ndi_color_info_xml.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"

using namespace qel;

namespace {

constexpr std::size_t kLongestInput = 512;

std::string rewrittenByExpression(const std::string& text, bool fullRange) {
  static const std::regex expression(
      R"re(<ndi_color_info(?=[\s/>])(?:[^>"']|"[^"]*"|'[^']*')*?(?:(\s+range\s*=\s*(?:"[^"]*"|'[^']*'))|/?>))re");
  if (text.empty()) return fullRange ? R"(<ndi_color_info range="full"/>)" : text;
  const std::string range = fullRange ? R"( range="full")" : R"( range="limited")";
  std::smatch match;
  if (!std::regex_search(text, match, expression)) {
    return fullRange ? R"(<ndi_color_info range="full">)" + text + "</ndi_color_info>" : text;
  }
  if (match[1].matched) {
    return text.substr(0, std::size_t(match.position(1))) + range +
           text.substr(std::size_t(match.position(1) + match.length(1)));
  }
  if (!fullRange) return text;
  std::string result = text;
  result.insert(std::size_t(match.position(0)) + 15, range);
  return result;
}

}  // namespace

QEL_FUZZ_TARGET(ndi_color_range, data, size) {
  if (size > kLongestInput) return 0;
  const std::string text(fuzz::asText(data, size));
  for (const bool fullRange : {false, true}) {
    const auto rewritten = capture::QELNDIColorInfoApplyingRange(text, fullRange);
    fuzz::require(rewritten.has_value() && *rewritten == rewrittenByExpression(text, fullRange));
  }
  return 0;
}
