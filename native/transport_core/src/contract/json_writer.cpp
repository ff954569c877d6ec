#include "contract/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "contract/float_text.hpp"

namespace qel::native::transport_core::contract {

void JsonWriter::key(std::string_view name) {
  if (!out_.empty() && out_.back() != '{') out_.push_back(',');
  string(name);
  out_.push_back(':');
}

void JsonWriter::string(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out_.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    switch (c) {
      case '"':
        append("\\\"");
        break;
      case '\\':
        append("\\\\");
        break;
      case '\b':
        append("\\b");
        break;
      case '\t':
        append("\\t");
        break;
      case '\n':
        append("\\n");
        break;
      case '\f':
        append("\\f");
        break;
      case '\r':
        append("\\r");
        break;
      default:
        if (byte < 0x20) {
          append("\\u00");
          out_.push_back(static_cast<std::uint8_t>(hex[byte >> 4]));
          out_.push_back(static_cast<std::uint8_t>(hex[byte & 0x0F]));
        } else {
          out_.push_back(byte);
        }
    }
  }
  out_.push_back('"');
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
  char buffer[24];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  append(std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)));
}

void JsonWriter::boolean(bool value) { append(value ? "true" : "false"); }

void JsonWriter::number(double value) {
  if (!std::isfinite(value)) {
    append("null");
    return;
  }
  append(shortestFloatText(value));
}

void writeValue(JsonWriter& writer, const std::string& value) { writer.string(value); }
void writeValue(JsonWriter& writer, bool value) { writer.boolean(value); }
void writeValue(JsonWriter& writer, std::uint8_t value) { writer.unsignedInteger(value); }
void writeValue(JsonWriter& writer, std::uint16_t value) { writer.unsignedInteger(value); }
void writeValue(JsonWriter& writer, std::uint32_t value) { writer.unsignedInteger(value); }
void writeValue(JsonWriter& writer, std::uint64_t value) { writer.unsignedInteger(value); }
void writeValue(JsonWriter& writer, double value) { writer.number(value); }

}  // namespace qel::native::transport_core::contract
