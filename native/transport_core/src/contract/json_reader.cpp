/*
 * Reads JSON straight from a byte span, one token at a time, for the table-driven structure
 * readers. The methods share a cursor, a remaining nesting depth and one error slot; a failing
 * method fills the slot, if it is still empty, and returns false for its callers to pass up. Typed
 * readers peek at a token, then either consume the value or let invalidType describe what stood
 * there. Objects and arrays are walked by a fixed call order: nextMember, readKey, colon and a
 * value, or nextElement and a value, then endObject or endArray. skipValue checks and drops a
 * whole value without building it.
 */
#include "contract/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "contract/float_text.hpp"
#include "platform/data/utf8_validation.hpp"

namespace qel::native::transport_core::contract {

namespace {

bool isDigit(std::uint8_t byte) { return byte >= '0' && byte <= '9'; }

bool isWhitespace(std::uint8_t byte) { return byte == ' ' || byte == '\n' || byte == '\t' || byte == '\r'; }

std::optional<std::uint16_t> hexDigit(std::uint8_t byte) {
  if (byte >= '0' && byte <= '9') return static_cast<std::uint16_t>(byte - '0');
  if (byte >= 'a' && byte <= 'f') return static_cast<std::uint16_t>(byte - 'a' + 10);
  if (byte >= 'A' && byte <= 'F') return static_cast<std::uint16_t>(byte - 'A' + 10);
  return std::nullopt;
}

// Writes one code point as one to four UTF-8 bytes. U+20AC falls in the three-byte range and
// becomes E2 82 AC. Surrogate values would be encoded as they stand, so parseUnicodeEscape filters
// or combines them first.
void appendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

// A read text as error messages quote it: in double quotes, with the quote,
// the backslash and control characters escaped, so the message stays one line.
std::string quotedForMessage(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describeNumber(const JsonNumber& number) {
  switch (number.kind) {
    case JsonNumber::Kind::unsignedInteger: return fmt::format("integer `{}`", number.unsignedValue);
    case JsonNumber::Kind::negativeInteger: return fmt::format("integer `{}`", number.negativeValue);
    // Leaves the switch for the floating text below, where a whole value keeps its ".0": 30.0
    // reads "floating point `30.0`", not "integer `30`".
    case JsonNumber::Kind::floating: break;
  }
  return fmt::format("floating point `{}`", shortestFloatText(number.floatingValue));
}

// Whether a decimal text whose conversion went out of range was too large
// (rather than too small): the power of ten of its first significant digit.
bool exceedsRange(std::string_view text) {
  // Digits after the first significant one count up until the point, and zeros straight after the
  // point count down. "12e400" gives 1 + 400 = 401, too large; "1e-400" gives -400, too small.
  long long leadingPower = 0;
  bool seenSignificant = false;
  bool afterPoint = false;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      afterPoint = true;
    } else if (c >= '0' && c <= '9' && !seenSignificant) {
      if (c != '0') {
        seenSignificant = true;
      } else if (afterPoint) {
        --leadingPower;
      }
    } else if (c >= '0' && c <= '9' && !afterPoint) {
      ++leadingPower;
    }
  }
  long long exponent = 0;
  bool negativeExponent = false;
  // Steps over the exponent letter. With no exponent, i already equals the size and the loop does
  // not run.
  for (++i; i < text.size(); ++i) {
    if (text[i] == '-') {
      negativeExponent = true;
    } else if (text[i] >= '0' && text[i] <= '9') {
      // The cap keeps a very long exponent from overflowing long long, and is far more than needed
      // to settle the sign of the sum.
      exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
    }
  }
  return leadingPower + (negativeExponent ? -exponent : exponent) > 0;
}

}  // namespace

// Moves the stored error out, so call it once, after a failure. With nothing stored it falls back
// to a general error at the cursor, so the caller still gets a message.
JsonError JsonReader::takeError() {
  if (!error_) return errorAt(std::string(json_text::expectedValue), index_);
  placeError();
  return std::move(*error_);
}

std::optional<std::uint8_t> JsonReader::peekByte() const {
  if (index_ < input_.size()) return input_[index_];
  return std::nullopt;
}

// Returns 0 at the end of input, which matches no digit, sign or letter tested for. A real zero
// byte looks the same, so code that must tell them apart uses peekByte.
std::uint8_t JsonReader::peekOrNull() const { return index_ < input_.size() ? input_[index_] : 0; }

std::optional<std::uint8_t> JsonReader::nextByte() {
  if (index_ >= input_.size()) return std::nullopt;
  return input_[index_++];
}

// Whitespace is consumed for good, so after this call the cursor is on the token itself, or at the
// end of input.
std::optional<std::uint8_t> JsonReader::peekToken() {
  while (index_ < input_.size() && isWhitespace(input_[index_])) ++index_;
  return peekByte();
}

JsonError JsonReader::errorAt(std::string message, std::size_t index) const {
  const auto consumed = input_.first(index);
  const auto lastNewline = std::find(consumed.rbegin(), consumed.rend(), std::uint8_t{'\n'});
  // The distance from the reverse iterator to rend counts the bytes up to and including the last
  // newline. Without a newline it is 0, the start of the input.
  const std::size_t lineStart = static_cast<std::size_t>(consumed.rend() - lastNewline);
  const auto newlines =
      std::count(consumed.begin(), consumed.begin() + static_cast<std::ptrdiff_t>(lineStart), std::uint8_t{'\n'});
  return JsonError{std::move(message), static_cast<std::size_t>(newlines) + 1, index - lineStart};
}

// Places the error just after the last byte consumed. The first error wins, here and in the two
// variants below, so a later failure while closing brackets cannot hide the cause.
bool JsonReader::fail(std::string_view message) {
  if (!error_) error_ = errorAt(std::string(message), index_);
  return false;
}

bool JsonReader::failAtPeek(std::string_view message) {
  // Counts the offending byte as if it were consumed, so the column points at it. The clamp
  // matters at the end of input, where there is no such byte.
  if (!error_) error_ = errorAt(std::string(message), std::min(input_.size(), index_ + 1));
  return false;
}

bool JsonReader::failUnplaced(std::string message) {
  if (!error_) error_ = JsonError{std::move(message), 0, 0};
  return false;
}

void JsonReader::placeError() {
  if (error_ && error_->line == 0) error_ = errorAt(std::move(error_->message), index_);
}

// Checks the rest of a literal whose first letter the caller has already consumed. "nul" ends too
// early and "nulx" mismatches, and the two get different errors. What follows the literal is left
// to the next call.
bool JsonReader::parseIdent(std::string_view rest) {
  for (const char expected : rest) {
    const auto byte = nextByte();
    if (!byte) return fail(json_text::eofValue);
    if (*byte != static_cast<std::uint8_t>(expected)) return fail(json_text::expectedIdent);
  }
  return true;
}

// Consumes one number by the JSON grammar (no leading '+', no leading
// zeros, digits after '.' and after the exponent letter).
bool JsonReader::scanNumber(bool& integral) {
  // peekOrNull returns 0 at the end, so these tests need no bounds check of their own.
  if (peekOrNull() == '-') eat();
  const auto first = nextByte();
  if (!first) return fail(json_text::eofValue);
  if (*first == '0') {
    if (isDigit(peekOrNull())) return failAtPeek(json_text::invalidNumber);
  } else if (*first >= '1' && *first <= '9') {
    while (isDigit(peekOrNull())) eat();
  } else {
    return fail(json_text::invalidNumber);
  }
  integral = true;
  if (peekOrNull() == '.') {
    integral = false;
    eat();
    if (!isDigit(peekOrNull())) {
      // "1." at the end of input is reported as cut short, "1.x" as an invalid number.
      return failAtPeek(peekByte() ? json_text::invalidNumber : json_text::eofValue);
    }
    while (isDigit(peekOrNull())) eat();
  }
  if (peekOrNull() == 'e' || peekOrNull() == 'E') {
    integral = false;
    eat();
    if (peekOrNull() == '+' || peekOrNull() == '-') eat();
    const auto digit = nextByte();
    if (!digit) return fail(json_text::eofValue);
    if (!isDigit(*digit)) return fail(json_text::invalidNumber);
    while (isDigit(peekOrNull())) eat();
  }
  return true;
}

// Scans the grammar first, then converts the exact span scanned. Integers keep their 64-bit value
// and the rest become doubles, so callers can tell 1 from 1.0.
bool JsonReader::parseNumber(JsonNumber& out) {
  const std::size_t start = index_;
  bool integral = false;
  if (!scanNumber(integral)) return false;
  const std::string_view text(reinterpret_cast<const char*>(input_.data()) + start, index_ - start);
  const bool negative = text.front() == '-';

  if (integral) {
    // The sign is dropped because the magnitude is parsed as unsigned, which lets 2^63 fit for the
    // most negative value.
    const std::string_view digits = negative ? text.substr(1) : text;
    std::uint64_t magnitude = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (parsed.ec == std::errc{}) {
      constexpr std::uint64_t negativeLimit = std::uint64_t{1} << 63;
      if (!negative) {
        out = JsonNumber{JsonNumber::Kind::unsignedInteger, magnitude, 0, 0};
      } else if (magnitude == 0 || magnitude > negativeLimit) {
        // -0 is no integer, and below -2^63 only a double can hold it.
        out = JsonNumber{JsonNumber::Kind::floating, 0, 0, -static_cast<double>(magnitude)};
      } else {
        // 2^63 has no positive int64 counterpart to negate, so the minimum is named directly.
        const std::int64_t value = magnitude == negativeLimit ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(magnitude);
        out = JsonNumber{JsonNumber::Kind::negativeInteger, 0, value, 0};
      }
      return true;
    }
    // Beyond 64 bits: read as a double like any other number.
  }
  double value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec == std::errc::result_out_of_range) {
    // "1e400" is an error, while "1e-400" is accepted and becomes a zero with the sign of the
    // text.
    if (exceedsRange(text)) return fail(json_text::numberOutOfRange);
    value = negative ? -0.0 : 0.0;
  } else if (parsed.ec != std::errc{}) {
    return fail(json_text::invalidNumber);
  }
  out = JsonNumber{JsonNumber::Kind::floating, 0, 0, value};
  return true;
}

bool JsonReader::decodeHexEscape(std::uint16_t& out) {
  // The cursor does not pass the end, so the subtraction cannot wrap. Moving to the end before
  // failing places the error where the input stops.
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return fail(json_text::eofString);
  }
  std::uint16_t value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const auto digit = hexDigit(input_[index_ + static_cast<std::size_t>(i)]);
    // A bad digit does not stop the loop; the four bytes are consumed first, so the error is
    // placed after the whole escape. out is written only on success.
    valid = valid && digit.has_value();
    value = static_cast<std::uint16_t>((value << 4) | digit.value_or(0));
  }
  index_ += 4;
  if (!valid) return fail(json_text::invalidEscape);
  out = value;
  return true;
}

bool JsonReader::parseUnicodeEscape(std::string& out) {
  std::uint16_t first = 0;
  if (!decodeHexEscape(first)) return false;
  // A trailing surrogate cannot come first. It shares its error text with a leading one that has
  // no partner.
  if (first >= 0xDC00 && first <= 0xDFFF) return fail(json_text::loneLeadingSurrogate);
  if (first < 0xD800 || first > 0xDBFF) {
    appendUtf8(out, first);
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (const std::uint8_t expected : {std::uint8_t{'\\'}, std::uint8_t{'u'}}) {
    const auto byte = peekByte();
    if (!byte) return fail(json_text::eofString);
    // Eaten before it is compared, so a mismatch is placed just past the wrong byte.
    eat();
    if (*byte != expected) return fail(json_text::unexpectedEndOfHexEscape);
  }
  std::uint16_t second = 0;
  if (!decodeHexEscape(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail(json_text::loneLeadingSurrogate);
  // Each half carries ten bits. D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding 0x10000
  // makes U+1F600.
  appendUtf8(out, ((static_cast<std::uint32_t>(first - 0xD800) << 10) | (second - 0xDC00u)) + 0x10000u);
  return true;
}

// Expects the backslash to be consumed already and appends the character that the escape stands
// for.
bool JsonReader::parseEscape(std::string& out) {
  const auto byte = nextByte();
  if (!byte) return fail(json_text::eofString);
  switch (*byte) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': return parseUnicodeEscape(out);
    default: return fail(json_text::invalidEscape);
  }
}

// Expects the opening quote to be consumed. out is cleared first because readMembers reuses one
// key buffer, and after a failure it may hold part of the text.
bool JsonReader::readStringAfterQuote(std::string& out) {
  out.clear();
  while (true) {
    const std::size_t runStart = index_;
    // Copies plain bytes in runs, stopping at a quote, a backslash or a control character. Bytes
    // from 0x80 up pass here and are checked as UTF-8 once the string is complete.
    while (index_ < input_.size() && input_[index_] != '"' && input_[index_] != '\\' && input_[index_] >= 0x20) {
      ++index_;
    }
    out.append(reinterpret_cast<const char*>(input_.data()) + runStart, index_ - runStart);
    if (index_ == input_.size()) return fail(json_text::eofString);
    const std::uint8_t byte = input_[index_++];
    if (byte == '"') break;
    if (byte != '\\') return fail(json_text::controlCharacter);
    if (!parseEscape(out)) return false;
  }
  if (!platform::isValidUtf8(out)) return fail(json_text::invalidCodePoint);
  return true;
}

// A skipped string is checked for its escapes and control characters only:
// its text is never kept.
bool JsonReader::skipStringAfterQuote() {
  while (true) {
    while (index_ < input_.size() && input_[index_] != '"' && input_[index_] != '\\' && input_[index_] >= 0x20) {
      ++index_;
    }
    if (index_ == input_.size()) return fail(json_text::eofString);
    const std::uint8_t byte = input_[index_];
    if (byte == '"') {
      eat();
      return true;
    }
    // The control character is not consumed here, so the error's column is one less than
    // readStringAfterQuote would give.
    if (byte != '\\') return fail(json_text::controlCharacter);
    eat();
    const auto escape = nextByte();
    if (!escape) return fail(json_text::eofString);
    switch (*escape) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      case 'u': {
        std::uint16_t ignored = 0;
        // Only the four hex digits are checked; surrogates are not paired, so a skipped string may
        // hold a lone one that a read string may not.
        if (!decodeHexEscape(ignored)) return false;
        break;
      }
      default: return fail(json_text::invalidEscape);
    }
  }
}

bool JsonReader::readString(std::string& out, std::string_view expected) {
  const auto peek = peekToken();
  if (!peek) return failAtPeek(json_text::eofValue);
  if (*peek != '"') return invalidType(expected);
  eat();
  return readStringAfterQuote(out);
}

bool JsonReader::readBool(bool& out) {
  const auto peek = peekToken();
  if (!peek) return failAtPeek(json_text::eofValue);
  if (*peek == 't') {
    eat();
    // Set before the rest of the literal is checked, so out means something only when true is
    // returned.
    out = true;
    return parseIdent("rue");
  }
  if (*peek == 'f') {
    eat();
    out = false;
    return parseIdent("alse");
  }
  return invalidType("a boolean");
}

bool JsonReader::readUnsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  const auto peek = peekToken();
  if (!peek) return failAtPeek(json_text::eofValue);
  if (*peek != '-' && !isDigit(*peek)) return invalidType(expected);
  JsonNumber number;
  if (!parseNumber(number)) return false;
  switch (number.kind) {
    case JsonNumber::Kind::unsignedInteger:
      if (number.unsignedValue <= max) {
        out = number.unsignedValue;
        return true;
      }
      // An integer over max is the right type with a wrong value, like a negative one. For a u16,
      // 70000 gives "invalid value: integer `70000`, expected u16", while 1.0 gives an invalid
      // type. -0 and integers beyond 64 bits count as floating too.
      [[fallthrough]];
    case JsonNumber::Kind::negativeInteger:
      return fail(fmt::format("invalid value: {}, expected {}", describeNumber(number), expected));
    case JsonNumber::Kind::floating: break;
  }
  return fail(fmt::format("invalid type: {}, expected {}", describeNumber(number), expected));
}

bool JsonReader::readDouble(double& out) {
  const auto peek = peekToken();
  if (!peek) return failAtPeek(json_text::eofValue);
  if (*peek != '-' && !isDigit(*peek)) return invalidType("f64");
  JsonNumber number;
  if (!parseNumber(number)) return false;
  switch (number.kind) {
    // Integers are accepted for a double; above 2^53 they may be rounded to the nearest one that
    // fits.
    case JsonNumber::Kind::unsignedInteger: out = static_cast<double>(number.unsignedValue); break;
    case JsonNumber::Kind::negativeInteger: out = static_cast<double>(number.negativeValue); break;
    case JsonNumber::Kind::floating: out = number.floatingValue; break;
  }
  return true;
}

bool JsonReader::readNull(bool& wasNull) {
  // The end of input compares unequal to 'n' and so counts as not null; the value reader called
  // next reports it. Nothing but whitespace is consumed unless a null is there.
  wasNull = peekToken() == std::uint8_t{'n'};
  if (!wasNull) return true;
  eat();
  return parseIdent("ull");
}

bool JsonReader::readUnit() {
  const auto peek = peekToken();
  if (!peek) return failAtPeek(json_text::eofValue);
  if (*peek != 'n') return invalidType("unit");
  eat();
  return parseIdent("ull");
}

// Needs the cursor on the token, with whitespace skipped. A scalar is consumed so the message can
// name it and the error falls after it; if it is malformed, its own syntax error is reported
// instead. Arrays and objects are named without being read.
bool JsonReader::invalidType(std::string_view expected) {
  std::string unexpected;
  switch (peekOrNull()) {
    case 'n':
      eat();
      if (!parseIdent("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      eat();
      if (!parseIdent("rue")) return false;
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parseIdent("alse")) return false;
      unexpected = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string text;
      if (!readStringAfterQuote(text)) return false;
      unexpected = "string " + quotedForMessage(text);
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default: {
      if (peekOrNull() != '-' && !isDigit(peekOrNull())) return failAtPeek(json_text::expectedValue);
      JsonNumber number;
      if (!parseNumber(number)) return false;
      unexpected = describeNumber(number);
    }
  }
  return fail(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

bool JsonReader::enterNested() {
  // A starting depth of N allows N - 1 open levels. The count is restored on failure, so
  // leaveNested pairs only with a successful call.
  if (--remainingDepth_ == 0) {
    ++remainingDepth_;
    return failAtPeek(json_text::recursionLimit);
  }
  return true;
}

void JsonReader::leaveNested() { ++remainingDepth_; }

// Iterative, so the depth limit, not the call stack, bounds nesting.
bool JsonReader::skipValue() {
  std::vector<std::uint8_t> outer;        // brackets still open around `enclosing`
  std::optional<std::uint8_t> enclosing;  // the innermost open bracket
  while (true) {
    const auto peek = peekToken();
    if (!peek) return failAtPeek(json_text::eofValue);
    std::optional<std::uint8_t> opened;
    switch (*peek) {
      case 'n':
        eat();
        if (!parseIdent("ull")) return false;
        break;
      case 't':
        eat();
        if (!parseIdent("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parseIdent("alse")) return false;
        break;
      case '"':
        eat();
        if (!skipStringAfterQuote()) return false;
        break;
      case '[':
      case '{':
        // The current bracket is put away before the new one takes its place. At the top level
        // there is none to save.
        if (enclosing) outer.push_back(*std::exchange(enclosing, std::nullopt));
        if (!enterNested()) return false;
        eat();
        opened = *peek;
        break;
      default: {
        if (*peek != '-' && !isDigit(*peek)) return failAtPeek(json_text::expectedValue);
        bool integral = false;
        if (!scanNumber(integral)) return false;
      }
    }

    // acceptComma says that an element has just ended. After an opening bracket it is false, so
    // "[]" may close at once but "[," goes on to fail as a missing value.
    bool acceptComma = false;
    std::uint8_t frame = 0;
    if (opened) {
      frame = *opened;
    } else if (enclosing) {
      acceptComma = true;
      frame = *std::exchange(enclosing, std::nullopt);
    } else {
      return true;  // a scalar at the top: done
    }

    // Close every bracket that ends here; stop at a comma or a new value.
    while (true) {
      const auto next = peekToken();
      if (!next) return failAtPeek(frame == '[' ? json_text::eofList : json_text::eofObject);
      // A comma promises another element. In "[1,]" the bracket then fails as a value, and in an
      // object the closing brace fails as a key.
      if (*next == ',' && acceptComma) {
        eat();
        break;
      }
      const bool closes = (*next == ']' && frame == '[') || (*next == '}' && frame == '{');
      if (!closes) {
        if (acceptComma) {
          return failAtPeek(frame == '[' ? json_text::expectedListCommaOrEnd : json_text::expectedObjectCommaOrEnd);
        }
        break;
      }
      eat();
      leaveNested();
      // Closing a bracket completes a value in the one around it. For {"a":[1,2]}, ']' brings '{'
      // back from outer as the frame, then '}' finds outer empty and the skip is done.
      if (outer.empty()) return true;
      frame = outer.back();
      outer.pop_back();
      acceptComma = true;
    }

    // Inside an object the key and colon are consumed here, so the top of the loop meets a value
    // in both kinds of bracket.
    if (frame == '{') {
      auto next = peekToken();
      if (!next) return failAtPeek(json_text::eofObject);
      if (*next != '"') return failAtPeek(json_text::keyMustBeAString);
      eat();
      if (!skipStringAfterQuote()) return false;
      next = peekToken();
      if (!next) return failAtPeek(json_text::eofObject);
      if (*next != ':') return failAtPeek(json_text::expectedColon);
      eat();
    }
    enclosing = frame;
  }
}

// Moves to the next key and leaves its opening quote for readKey. The caller starts with first set
// to true and passes the same variable back in; it is cleared at the first member, after which a
// comma is required. The closing brace is left for endObject.
bool JsonReader::nextMember(bool& first, bool& done) {
  auto peek = peekToken();
  if (!peek) return failAtPeek(json_text::eofObject);
  done = *peek == '}';
  if (done) return true;
  if (*peek == ',' && !first) {
    eat();
    peek = peekToken();
  } else if (first) {
    first = false;
  } else {
    return failAtPeek(json_text::expectedObjectCommaOrEnd);
  }
  if (!peek) return failAtPeek(json_text::eofValue);
  if (*peek == '"') return true;
  // A closing brace can get here only after a comma, since one without it was reported as done
  // above.
  return failAtPeek(*peek == '}' ? json_text::trailingComma : json_text::keyMustBeAString);
}

bool JsonReader::readKey(std::string& key) {
  // Eaten unchecked, so readKey must directly follow a nextMember that succeeded without setting
  // done.
  eat();  // the opening quote nextMember found
  return readStringAfterQuote(key);
}

bool JsonReader::colon() {
  const auto peek = peekToken();
  if (!peek) return failAtPeek(json_text::eofObject);
  if (*peek != ':') return failAtPeek(json_text::expectedColon);
  eat();
  return true;
}

// readStruct calls this even after a failed member. It may then consume a brace, which moves the
// place given to an unplaced error, but it cannot replace the stored message.
bool JsonReader::endObject() {
  const auto peek = peekToken();
  if (!peek) return failAtPeek(json_text::eofObject);
  if (*peek == '}') {
    eat();
    return true;
  }
  return failAtPeek(*peek == ',' ? json_text::trailingComma : json_text::trailingCharacters);
}

// The array counterpart of nextMember, with the same handling of first and done. It leaves the
// cursor on the element's first byte.
bool JsonReader::nextElement(bool& first, bool& done) {
  auto peek = peekToken();
  if (!peek) return failAtPeek(json_text::eofList);
  done = *peek == ']';
  if (done) return true;
  if (*peek == ',' && !first) {
    eat();
    peek = peekToken();
  } else if (first) {
    first = false;
  } else {
    return failAtPeek(json_text::expectedListCommaOrEnd);
  }
  if (!peek) return failAtPeek(json_text::eofValue);
  if (*peek == ']') return failAtPeek(json_text::trailingComma);
  return true;
}

bool JsonReader::endArray() {
  const auto peek = peekToken();
  if (!peek) return failAtPeek(json_text::eofList);
  if (*peek == ']') {
    eat();
    return true;
  }
  // readElements stops after its last member without looking for more, so surplus shows up here.
  // For two members, "[1,2,]" is a trailing comma and "[1,2,3]" is trailing characters.
  if (*peek == ',') {
    eat();
    return failAtPeek(peekToken() == std::uint8_t{']'} ? json_text::trailingComma : json_text::trailingCharacters);
  }
  return failAtPeek(json_text::trailingCharacters);
}

// To be called after the outermost value; whitespace may follow it, but another token is an error.
bool JsonReader::finish() {
  if (peekToken()) return failAtPeek(json_text::trailingCharacters);
  return true;
}

bool readValue(JsonReader& reader, std::string& out) { return reader.readString(out); }

bool readValue(JsonReader& reader, bool& out) { return reader.readBool(out); }

namespace {

template <class T>
bool readNarrow(JsonReader& reader, T& out, std::string_view expected) {
  std::uint64_t value = 0;
  // The limit is checked on the 64-bit value, so the cast below loses nothing. For a u8, 256 is
  // refused instead of wrapping to 0, and out keeps its old value on failure.
  if (!reader.readUnsigned(value, std::numeric_limits<T>::max(), expected)) return false;
  out = static_cast<T>(value);
  return true;
}

}  // namespace

bool readValue(JsonReader& reader, std::uint8_t& out) { return readNarrow(reader, out, "u8"); }

bool readValue(JsonReader& reader, std::uint16_t& out) { return readNarrow(reader, out, "u16"); }

bool readValue(JsonReader& reader, std::uint32_t& out) { return readNarrow(reader, out, "u32"); }

bool readValue(JsonReader& reader, std::uint64_t& out) { return readNarrow(reader, out, "u64"); }

bool readValue(JsonReader& reader, double& out) { return reader.readDouble(out); }

}  // namespace qel::native::transport_core::contract
