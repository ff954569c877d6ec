#include "capture/ndi/ndi_source_info.hpp"

namespace qel::capture {

namespace {

// Only spaces and tabs: line breaks and every other byte (including bytes
// that are not valid UTF-8) belong to the name.
std::string_view trimNDINameBlanks(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string_view NDISourceInfo::machineName() const {
  const std::string_view name = name_;
  const auto open = name.find('(');
  if (open == std::string_view::npos) return name;
  return trimNDINameBlanks(name.substr(0, open));
}

std::string_view NDISourceInfo::streamName() const {
  const std::string_view name = name_;
  const auto open = name.find('(');
  if (open == std::string_view::npos) return name;
  const auto close = name.rfind(')');
  if (close == std::string_view::npos || close < open) return name;
  const std::string_view inner = trimNDINameBlanks(name.substr(open + 1, close - open - 1));
  return inner.empty() ? name : inner;
}

}  // namespace qel::capture
