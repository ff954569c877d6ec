/*
 * Reads the scheme, host and port of a URL the lenient way browsers do, normalising them as it
 * goes. WhatwgUrl::parse cleans the input, reads the scheme and then takes one of three routes:
 * file URLs, other special schemes, and the rest. The last two cut out the authority, split it
 * with splitAuthority and pass the pieces to parseHost and parsePort. parseHost in turn chooses
 * between IPv6, an opaque host, IPv4 and a domain name. Path, query and fragment are not stored;
 * their first delimiter only marks where the authority ends.
 */
#include "platform/data/whatwg_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

namespace qel::platform {
namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Callers rely on -1 to mean "no hex digit"; parseIpv4Number also compares the value with its
// radix, so one function serves octal, decimal and hex.
int whatwgHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
// controls.
bool isC0ControlOrSpace(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// This table also decides which schemes isSpecial accepts, so adding a scheme here changes how its
// slashes and host are read as well as its port.
std::optional<std::uint16_t> defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool isSpecial(std::string_view scheme) { return defaultPort(scheme).has_value() || scheme == "file"; }

// The standard's input clean-up: leading and trailing C0 controls and spaces
// go, and so does every tab and newline.
std::string cleanInput(std::string_view text) {
  while (!text.empty() && isC0ControlOrSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isC0ControlOrSpace(text.back())) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  // Dropping these characters joins the text around them, so a scheme broken as "ht", newline,
  // "tp" is read as "http".
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return cleaned;
}

bool isForbiddenHostCodePoint(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Applied after percent-decoding, so a "%" found here came from "%25" or from an incomplete
// triplet, and the host is refused either way.
bool isForbiddenDomainCodePoint(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return isForbiddenHostCodePoint(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

// Decodes in a single pass: "%2541" becomes "%41", not "A". A "%" without two hex digits after it
// is copied unchanged.
std::string percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && whatwgHexValue(text[i + 1]) >= 0 && whatwgHexValue(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(whatwgHexValue(text[i + 1]) * 16 + whatwgHexValue(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

// --- IPv4 --------------------------------------------------------------

// A part of an IPv4 address: decimal, 0x hexadecimal or 0-prefixed octal.
// Values beyond 32 bits are kept as "too large" (above 2^32) rather than
// wrapped.
std::optional<std::uint64_t> parseIpv4Number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero. A lone "0" is too short
  // for either prefix rule and is read as decimal.
  if (input.empty()) return 0;
  constexpr std::uint64_t kTooLarge = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (const char c : input) {
    const int digit = whatwgHexValue(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    // Clamping at every digit keeps the product far below 64 bits however long the input is. The
    // clamped value of 2^32 + 1 then fails the range checks in parseIpv4.
    value = std::min(value * radix + static_cast<unsigned>(digit), kTooLarge);
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked. The parts
// are views into the argument and must not outlive it.
std::vector<std::string_view> splitOnDots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool endsInANumber(std::string_view host) {
  auto parts = splitOnDots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parseIpv4Number(last).has_value();
}

std::optional<std::string> parseIpv4(std::string_view host) {
  auto parts = splitOnDots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parseIpv4Number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the earlier ones leave. With two parts the limit is 1 << 24,
  // with four it is 256, and with one it is 1 << 32.
  const std::uint64_t lastLimit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= lastLimit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // For "127.1" the last part gives 1 and 127 is shifted by 24 bits, which makes 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// --- IPv6 --------------------------------------------------------------

// The standard's serialisation: lower-case hex pieces, the first longest
// run of two or more zero pieces written as "::", no embedded IPv4.
std::string serializeIpv6(const std::array<std::uint16_t, 8>& pieces) {
  int bestStart = -1;
  // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
  // keeps the first of two equally long runs.
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignoreZero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignoreZero && pieces[static_cast<std::size_t>(i)] == 0) continue;
    ignoreZero = false;
    if (i == bestStart) {
      // Past the start, the preceding piece has already written one colon, so one more completes
      // "::". The pieces 1:0:0:2:0:0:0:3 have their longest run at index 4 and come out as
      // "[1:0:0:2::3]".
      out += i == 0 ? "::" : ":";
      ignoreZero = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parseIpv6(std::string_view inside) {
  // The standard's IPv6 grammar is the textual form inet_pton reads
  // (hex pieces of up to four digits, one "::", a trailing dotted IPv4);
  // zone identifiers are refused by both.
  const std::string text(inside);
  in6_addr address{};
  if (text.empty() || inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  std::array<std::uint16_t, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    // The address bytes are in network order, so the first of each pair is the high half on any
    // machine.
    pieces[i] = static_cast<std::uint16_t>((address.s6_addr[2 * i] << 8) | address.s6_addr[2 * i + 1]);
  }
  return serializeIpv6(pieces);
}

// --- hosts -------------------------------------------------------------

std::optional<std::string> parseHost(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parseIpv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    // An opaque host: kept as written, C0 controls and non-ASCII
    // percent-encoded.
    std::string host;
    for (const char c : input) {
      if (isForbiddenHostCodePoint(c)) return std::nullopt;
      const auto byte = static_cast<unsigned char>(c);
      // A "%" is not forbidden in this branch, so existing triplets stay as they are, while a byte
      // such as 0xC3 is written "%C3".
      if (byte <= 0x1F || byte >= 0x7F) {
        host += fmt::format("%{:02X}", byte);
      } else {
        host.push_back(c);
      }
    }
    return host;
  }
  // Decoding comes before the checks so that an encoded delimiter is judged like a plain one:
  // "a%2Fb" turns into "a/b" and is refused for its slash.
  const std::string decoded = percentDecode(input);
  std::string domain;
  domain.reserve(decoded.size());
  for (const char c : decoded) {
    // No IDNA here: a host that would need it is refused.
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    domain.push_back(asciiLower(c));
  }
  if (domain.empty()) return std::nullopt;
  for (const char c : domain) {
    if (isForbiddenDomainCodePoint(c)) return std::nullopt;
  }
  if (endsInANumber(domain)) return parseIpv4(domain);
  return domain;
}

struct Authority {
  std::string_view host;
  std::optional<std::string_view> port;
};

// Splits "userinfo@host:port" (userinfo dropped) into host and port texts.
std::optional<Authority> splitAuthority(std::string_view authority) {
  // The last "@" ends the userinfo, so in "a@b@h" the host is "h".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    // Credentials with nothing after them name no host, whatever the scheme.
    if (authority.empty()) return std::nullopt;
  }
  Authority parts;
  std::size_t hostEnd = authority.size();
  bool insideBrackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    const char c = authority[i];
    if (c == '[') insideBrackets = true;
    if (c == ']') insideBrackets = false;
    // Colons inside brackets belong to an IPv6 address: "[::1]:80" is split at the colon after the
    // bracket.
    if (c == ':' && !insideBrackets) {
      hostEnd = i;
      break;
    }
  }
  parts.host = authority.substr(0, hostEnd);
  if (hostEnd < authority.size()) {
    if (parts.host.empty()) return std::nullopt;  // ":port" with no host
    parts.port = authority.substr(hostEnd + 1);
  }
  return parts;
}

// The port text; nothing means failure; an empty text is no port.
std::optional<std::optional<std::uint16_t>> parsePort(std::string_view text) {
  // Two levels of optional keep "no port" apart from "bad port": the outer one is set here and the
  // inner one is empty.
  if (text.empty()) return std::optional<std::uint16_t>();
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!isAsciiDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

}  // namespace

std::optional<WhatwgUrl> WhatwgUrl::parse(std::string_view text) {
  const std::string input = cleanInput(text);
  if (input.empty() || !isAsciiAlpha(input.front())) return std::nullopt;
  std::size_t colon = 0;
  while (colon < input.size() && input[colon] != ':') {
    const char c = input[colon];
    if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    ++colon;
  }
  if (colon == input.size()) return std::nullopt;  // no scheme, and there is no base URL

  WhatwgUrl url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme.push_back(asciiLower(input[i]));
  const bool special = isSpecial(url.scheme);
  std::string_view rest = std::string_view(input).substr(colon + 1);
  // Special schemes accept a backslash wherever a slash may stand; for other schemes it is an
  // ordinary character here.
  const auto isSlash = [special](char c) { return c == '/' || (special && c == '\\'); };

  if (url.scheme == "file") {
    // "file:" URLs always have a host, often the empty one.
    url.host = "";
    if (rest.size() >= 2 && isSlash(rest[0]) && isSlash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !isSlash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
      const std::string_view hostText = rest.substr(0, end);
      const bool driveLetter =
          hostText.size() == 2 && isAsciiAlpha(hostText[0]) && (hostText[1] == ':' || hostText[1] == '|');
      if (!hostText.empty() && !driveLetter) {
        auto host = parseHost(hostText, true);
        if (!host) return std::nullopt;
        // A file URL naming localhost gets the same empty host as one naming none.
        url.host = *host == "localhost" ? "" : *host;
      }
    }
    return url;
  }

  if (special) {
    while (!rest.empty() && isSlash(rest.front())) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
  } else {
    return url;  // a path only: no host
  }

  std::size_t end = 0;
  while (end < rest.size() && !isSlash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  const auto authority = splitAuthority(rest.substr(0, end));
  if (!authority) return std::nullopt;
  if (special && authority->host.empty()) return std::nullopt;
  auto host = parseHost(authority->host, special);
  if (!host && !(authority->host.empty() && !special)) return std::nullopt;
  url.host = host ? *host : std::string();
  if (authority->port) {
    const auto port = parsePort(*authority->port);
    if (!port) return std::nullopt;
    url.port = *port;
    if (url.port && url.port == defaultPort(url.scheme)) url.port.reset();
  }
  return url;
}

}  // namespace qel::platform
