#include "media/scopes/scope_kernel_source.hpp"

#include <cctype>
#include <cstddef>

namespace qel::media {

namespace {

std::string_view trimmedStart(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// `name` at `at` in `text` as a whole identifier.
bool wholeWordAt(std::string_view text, std::size_t at, std::string_view name) {
  if (text.substr(at, name.size()) != name) return false;
  const std::size_t end = at + name.size();
  return (at == 0 || !isIdentifierChar(text[at - 1])) && (end == text.size() || !isIdentifierChar(text[end]));
}

bool directiveTests(std::string_view directive, std::string_view section) {
  if (directive.starts_with("ifdef")) {
    const auto rest = trimmedStart(directive.substr(5));
    return rest.size() < directive.size() - 5 && wholeWordAt(rest, 0, section);
  }
  if (!directive.starts_with("if") && !directive.starts_with("elif")) return false;
  for (std::size_t at = directive.find("defined"); at != std::string_view::npos;
       at = directive.find("defined", at + 1)) {
    auto rest = directive.substr(at + 7);
    rest = trimmedStart(rest);
    if (!rest.empty() && rest.front() == '(') rest = trimmedStart(rest.substr(1));
    if (wholeWordAt(rest, 0, section)) return true;
  }
  return false;
}

}  // namespace

bool hasScopeKernelSection(std::string_view source, std::string_view section) {
  if (section.empty()) return false;
  while (!source.empty()) {
    const auto end = source.find('\n');
    auto line = trimmedStart(source.substr(0, end));
    source = end == std::string_view::npos ? std::string_view{} : source.substr(end + 1);
    if (line.empty() || line.front() != '#') continue;
    if (directiveTests(trimmedStart(line.substr(1)), section)) return true;
  }
  return false;
}

}  // namespace qel::media
