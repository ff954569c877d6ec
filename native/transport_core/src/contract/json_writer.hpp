// The stream contract's JSON writer: compact text (no whitespace anywhere),
// members in the order the caller writes them. Strings escape only the
// quote, the backslash and control bytes (\b \t \n \f \r, others as \u00xx
// in lower case); the slash and non-ASCII text are written as they are
// (transport::appendJsonString, shared with the sorted writer).
// Floating values use their shortest round-trip text, null when not finite.
//
// Thread note: one writer per text; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::native::transport_core::contract {

class JsonWriter {
 public:
  void beginObject() { out_.push_back('{'); }
  void endObject() { out_.push_back('}'); }
  // Writes the separating comma (unless first in its object), the key and the colon.
  void key(std::string_view name);

  void string(std::string_view text);
  void unsignedInteger(std::uint64_t value);
  void boolean(bool value);
  void number(double value);

  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> bytes(out_.begin(), out_.end());
    out_.clear();
    return bytes;
  }

 private:
  std::string out_;
};

void writeValue(JsonWriter& writer, const std::string& value);
void writeValue(JsonWriter& writer, bool value);
void writeValue(JsonWriter& writer, std::uint8_t value);
void writeValue(JsonWriter& writer, std::uint16_t value);
void writeValue(JsonWriter& writer, std::uint32_t value);
void writeValue(JsonWriter& writer, std::uint64_t value);
void writeValue(JsonWriter& writer, double value);

}  // namespace qel::native::transport_core::contract
