/*
 * Appends JSON tokens to one growing string, leaving nesting and member order to the caller. That
 * text is the only state: key() looks at its last byte to decide on a comma, so each key has to be
 * followed by exactly one value before the next key. The writeValue overloads map member types
 * onto the token methods.
 */
#include "contract/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "contract/float_text.hpp"
#include "platform/data/json_string_escape.hpp"

namespace qel::native::transport_core::contract {

// After `{"a":1` the last byte is `1`, so a comma goes in; straight after `{` none does. A string
// value ending in a brace cannot mislead the test, because its closing quote comes last.
void JsonWriter::key(std::string_view name) {
  if (!out_.empty() && out_.back() != '{') out_.push_back(',');
  string(name);
  out_.push_back(':');
}

void JsonWriter::string(std::string_view text) {
  platform::appendJsonString(out_, text, platform::JsonSlash::plain);
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check. No terminator is written, hence the append up to `written.ptr`.
  char buffer[24];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, written.ptr);
}

void JsonWriter::boolean(bool value) { out_ += value ? "true" : "false"; }

void JsonWriter::number(double value) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  out_ += shortestFloatText(value);
}

void writeValue(JsonWriter& writer, const std::string& value) { writer.string(value); }
void writeValue(JsonWriter& writer, bool value) { writer.boolean(value); }
// Going through unsignedInteger makes a byte come out as digits, 65 as `65` and not as the
// character `A`.
void writeValue(JsonWriter& writer, std::uint8_t value) { writer.unsignedInteger(value); }
void writeValue(JsonWriter& writer, std::uint16_t value) { writer.unsignedInteger(value); }
void writeValue(JsonWriter& writer, std::uint32_t value) { writer.unsignedInteger(value); }
void writeValue(JsonWriter& writer, std::uint64_t value) { writer.unsignedInteger(value); }
void writeValue(JsonWriter& writer, double value) { writer.number(value); }

}  // namespace qel::native::transport_core::contract
