// The stream contract's strict JSON reader: one pass over the input bytes,
// no document tree. The typed readers (json_fields.hpp) drive it token by
// token, so a value is checked against its member type while it is read and
// every failure can say exactly where reading stopped.
//
// Positions: line 1-based, column = the number of bytes of that line
// consumed so far, i.e. the column of the last byte read (0 when none of the
// line is read). "At the next byte" errors point one byte further.
//
// Failure is sticky: the first error is kept and the reader is done; what
// callers do while unwinding (closing brackets they already saw) cannot
// replace it. Nesting of arrays and objects, skipped ones included, stops at
// 127 levels, so hostile input cannot exhaust anything.
//
// The platform's JSON reading (platform/data/json.hpp) builds a tree first and
// names failures by member path; the contract's texts name the line and
// column where reading stopped, which only a reader that walks the bytes can
// say, so this one is the contract's own. UTF-8 is checked by the platform's
// isValidUtf8.
//
// Thread note: one reader per read; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contract/json_error.hpp"

namespace qel::native::transport_core::contract {

// The reader's own texts.
namespace json_text {
inline constexpr std::string_view eofList = "EOF while parsing a list";
inline constexpr std::string_view eofObject = "EOF while parsing an object";
inline constexpr std::string_view eofString = "EOF while parsing a string";
inline constexpr std::string_view eofValue = "EOF while parsing a value";
inline constexpr std::string_view expectedColon = "expected `:`";
inline constexpr std::string_view expectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view expectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view expectedIdent = "expected ident";
inline constexpr std::string_view expectedValue = "expected value";
inline constexpr std::string_view invalidEscape = "invalid escape";
inline constexpr std::string_view invalidNumber = "invalid number";
inline constexpr std::string_view numberOutOfRange = "number out of range";
inline constexpr std::string_view invalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view controlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view keyMustBeAString = "key must be a string";
inline constexpr std::string_view loneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailingComma = "trailing comma";
inline constexpr std::string_view trailingCharacters = "trailing characters";
inline constexpr std::string_view unexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view recursionLimit = "recursion limit exceeded";
}  // namespace json_text

// A JSON number as written: integers stay exact while they fit 64 bits;
// negative zero, fractions, exponents and larger integers are floating.
struct JsonNumber {
  enum class Kind : std::uint8_t { unsignedInteger, negativeInteger, floating };
  Kind kind = Kind::unsignedInteger;
  std::uint64_t unsignedValue = 0;
  std::int64_t negativeValue = 0;
  double floatingValue = 0;
};

class JsonReader {
 public:
  explicit JsonReader(std::span<const std::uint8_t> input) : input_(input) {}

  bool failed() const { return error_.has_value(); }
  // The error (placed where reading stopped if it was not placed yet).
  JsonError takeError();

  // Skips whitespace (space, tab, line feed, carriage return) and returns the
  // next byte without consuming it; nothing at the end of the input.
  std::optional<std::uint8_t> peekToken();
  void eat() { ++index_; }

  // Each records the error (unless one is already recorded) and returns false.
  bool fail(std::string_view message);        // after the last byte consumed
  bool failAtPeek(std::string_view message);  // on the next byte
  bool failUnplaced(std::string message);     // placed later by placeError
  // Gives an unplaced error the current position; a placed one keeps its own.
  void placeError();

  // Scalars, each after peekToken found its first byte (or the end).
  bool readStringAfterQuote(std::string& out);  // the opening quote was eaten
  bool readString(std::string& out, std::string_view expected = "a string");
  bool readBool(bool& out);
  bool readUnsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool readDouble(double& out);
  bool readNull(bool& wasNull);  // consumes a `null` if one comes next
  bool readUnit();               // `null` and nothing else ("unit")
  // Skips one whole value of any kind.
  bool skipValue();
  // The invalid-type error for the value at the next token: the value is
  // read (so the error names it) and judged against `expected`.
  bool invalidType(std::string_view expected);

  // Arrays and objects.
  bool enterNested();  // before eating '[' or '{'
  void leaveNested();
  // Object members: `done` at the closing brace (not consumed); otherwise
  // the key's opening quote is next.
  bool nextMember(bool& first, bool& done);
  bool readKey(std::string& key);
  bool colon();
  bool endObject();
  // Array elements: `done` at the closing bracket (not consumed).
  bool nextElement(bool& first, bool& done);
  bool endArray();
  // After the top-level value only whitespace may follow.
  bool finish();

 private:
  std::optional<std::uint8_t> peekByte() const;
  std::uint8_t peekOrNull() const;
  std::optional<std::uint8_t> nextByte();
  JsonError errorAt(std::string message, std::size_t index) const;
  bool parseIdent(std::string_view rest);
  bool scanNumber(bool& integral);
  bool parseNumber(JsonNumber& out);
  bool parseEscape(std::string& out);
  bool parseUnicodeEscape(std::string& out);
  bool decodeHexEscape(std::uint16_t& out);
  bool skipStringAfterQuote();

  std::span<const std::uint8_t> input_;
  std::size_t index_ = 0;
  int remainingDepth_ = 128;
  std::optional<JsonError> error_;
};

// The member types every structure uses.
bool readValue(JsonReader& reader, std::string& out);
bool readValue(JsonReader& reader, bool& out);
bool readValue(JsonReader& reader, std::uint8_t& out);
bool readValue(JsonReader& reader, std::uint16_t& out);
bool readValue(JsonReader& reader, std::uint32_t& out);
bool readValue(JsonReader& reader, std::uint64_t& out);
bool readValue(JsonReader& reader, double& out);

}  // namespace qel::native::transport_core::contract
