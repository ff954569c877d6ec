#include "services/url_path_escaping.hpp"

#include <fmt/format.h>

namespace qel::services {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isPathSegmentCharacter(unsigned char c) {
  return isUnreserved(c) || std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isQueryValueCharacter(unsigned char c) { return isUnreserved(c) || c == ':'; }

template <class Keep>
std::string percentEncoded(std::string_view text, Keep keep) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      encoded += ch;
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return encoded;
}

}  // namespace

std::string percentEncodedPathSegment(std::string_view text) { return percentEncoded(text, isPathSegmentCharacter); }

std::string percentEncodedQueryValue(std::string_view text) { return percentEncoded(text, isQueryValueCharacter); }

}  // namespace qel::services
