/*
 * Splits a text into URL parts by cutting at delimiters and checking each piece against the
 * characters its place allows. Url::parse takes the scheme from the front, then the fragment and
 * the query from the back, hands what lies between "//" and the next "/" to parseAuthority, and
 * keeps the remainder as the path. The first piece that fails its check ends the parse with no
 * result, so a caller does not see a half-filled Url.
 */
#include "platform/data/url.hpp"

#include <cstddef>

namespace qel::platform {

namespace {

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
constexpr bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}
constexpr char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when every character is unreserved, a sub-delimiter, one of `extra`,
// or part of a complete percent triplet.
bool isComponent(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: "a%4" stops here, with i at 1 and a size of 3.
      if (i + 2 >= text.size()) return false;
      if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text.front())) return false;
  for (char c : text) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// dec-octet: 0-255 without leading zeros.
bool isDecOctet(std::string_view text) {
  if (text.empty() || text.size() > 3) return false;
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  // A lone "0" passes; "01" does not. With at most three digits the value below stays under 1000.
  if (text.size() > 1 && text.front() == '0') return false;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value <= 255;
}

// Takes one octet a round and requires a dot after the first three and none after the fourth.
// "1.2.3" fails in the third round, where the dot is missing, and "1.2.3.4.5" in the fourth, where
// one is left over.
bool isIPv4(std::string_view text) {
  for (int octet = 0; octet < 4; ++octet) {
    const std::size_t dot = text.find('.');
    const bool last = octet == 3;
    if (last != (dot == std::string_view::npos)) return false;
    if (!isDecOctet(text.substr(0, dot))) return false;
    text = last ? std::string_view{} : text.substr(dot + 1);
  }
  return true;
}

bool isH16(std::string_view text) {
  if (text.empty() || text.size() > 4) return false;
  for (char c : text) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

// Counts the 16-bit pieces of a ":"-separated run of h16 groups, of which the
// last may be a dotted IPv4 address (two pieces) when `ipv4Tail` allows it.
// Empty text is zero pieces; an empty group anywhere makes it invalid (-1).
int countPieces(std::string_view text, bool ipv4Tail) {
  if (text.empty()) return 0;
  int pieces = 0;
  while (true) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos) {
      if (isH16(group)) return pieces + 1;
      if (ipv4Tail && isIPv4(group)) return pieces + 2;
      return -1;
    }
    if (!isH16(group)) return -1;
    ++pieces;
    if (pieces > 8) return -1;
    text = text.substr(colon + 1);
  }
}

bool isIPv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) return countPieces(text, true) == 8;
  // The search restarts one character after the gap, so it also catches overlapping colons such as
  // ":::".
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  // A dotted IPv4 may end the address only, so it is not allowed before the gap. For "::1" the
  // counts are 0 and 1.
  const int before = countPieces(text.substr(0, gap), false);
  const int after = countPieces(text.substr(gap + 2), true);
  // "::" stands for at least one zero piece.
  return before >= 0 && after >= 0 && before + after <= 7;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIPvFuture(std::string_view text) {
  // Four characters are the shortest form, as in "v1.a". A dot at index 1 means that no hex digit
  // follows the "v".
  if (text.size() < 4 || toLower(text.front()) != 'v') return false;
  const std::size_t dot = text.find('.', 1);
  if (dot == std::string_view::npos || dot == 1) return false;
  for (char c : text.substr(1, dot - 1)) {
    if (!isHexDigit(c)) return false;
  }
  const std::string_view rest = text.substr(dot + 1);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
  }
  return true;
}

// Host names compare without regard to case; percent triplets stay as written
// so their meaning does not change.
std::string lowerCasedHost(std::string_view host) {
  std::string out(host);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '%') {
      // Together with the loop's own step this passes the whole triplet: "Ex%2FA" becomes
      // "ex%2Fa".
      i += 2;
      continue;
    }
    out[i] = toLower(out[i]);
  }
  return out;
}

// port = *DIGIT, and it must fit 16 bits; written empty it is absent.
bool parsePort(std::string_view text, std::optional<std::uint16_t>& port) {
  if (text.empty()) return true;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;  // checked per digit, so no length of digits overflows
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool parseAuthority(std::string_view authority, Url& url) {
  // Cutting at the first "@" leaves a second one in the host, where neither the bracket check nor
  // the component check accepts it.
  const std::size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!isComponent(userinfo, ":")) return false;
    url.userinfo = std::string(userinfo);
    authority = authority.substr(at + 1);
  }

  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:80" the bracket closes at index 4, so the literal is the three characters "::1"
    // and the port text is "80".
    const std::string_view literal = authority.substr(1, close - 1);
    if (!isIPv6(literal) && !isIPvFuture(literal)) return false;
    url.host = lowerCasedHost(literal);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (!isComponent(host, {})) return false;
    url.host = lowerCasedHost(host);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
  }

  // An authority ending in ":" passes with the port left unset, the same result as having no
  // colon.
  return !hasPort || parsePort(portText, url.port);
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  Url url;

  const std::size_t colon = text.find(':');
  // The first colon must end a scheme. In "a/b:c" the text before it contains a slash, so this
  // relative reference is refused.
  if (colon == std::string_view::npos || !isScheme(text.substr(0, colon))) return std::nullopt;
  for (char c : text.substr(0, colon)) url.scheme.push_back(toLower(c));
  std::string_view rest = text.substr(colon + 1);

  // "#" cannot occur before the fragment and "?" cannot occur before the
  // query, so the first of each splits the text.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!isComponent(fragment, ":@/?")) return std::nullopt;
    url.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  // This must follow the fragment cut: in "a:b#c?d" the "?" belongs to the fragment, and searching
  // for it first would split the text wrongly.
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!isComponent(query, ":@/?")) return std::nullopt;
    url.query = std::string(query);
    rest = rest.substr(0, question);
  }

  // Without "//" the host stays absent; with it the host is set, possibly to an empty string.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (!parseAuthority(rest.substr(0, slash), url)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }

  if (!isComponent(rest, ":@/")) return std::nullopt;
  url.path = std::string(rest);
  return url;
}

}  // namespace qel::platform
