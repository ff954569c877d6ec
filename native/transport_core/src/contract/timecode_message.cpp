/*
 * Turns the timecode message into JSON and back through one field table that reading and writing
 * share, so a key cannot differ between the two directions. The byte functions hand the whole
 * document to the shared JSON helpers, while the label comes from the colour module's own message
 * type.
 */
#include "contract/timecode_message.hpp"

#include <array>

#include "color/timecode_message.hpp"
#include "contract/json_fields.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::native::transport_core::contract {

namespace {

constexpr std::array timecodeMessageFields{
    field<&TimecodeMessage::type>("type"),           field<&TimecodeMessage::hours>("hours"),
    field<&TimecodeMessage::minutes>("minutes"),     field<&TimecodeMessage::seconds>("seconds"),
    field<&TimecodeMessage::frames>("frames"),       field<&TimecodeMessage::dropFrame>("dropFrame"),
    field<&TimecodeMessage::frameRate>("frameRate"), field<&TimecodeMessage::source>("source"),
};

}  // namespace

bool readValue(JsonReader& reader, TimecodeMessage& out) {
  return readStruct(reader, out, "struct TimecodeMessage", timecodeMessageFields);
}

void writeValue(JsonWriter& writer, const TimecodeMessage& value) { writeStruct(writer, value, timecodeMessageFields); }

TimecodeMessage TimecodeMessage::make(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds,
                                      std::uint8_t frames, bool dropFrame, std::uint8_t frameRate,
                                      TimecodeSource source) {
  // Values are matched by position, so they must follow the struct's member order; swapping two
  // neighbouring byte members would still compile.
  return TimecodeMessage{"timecode", hours, minutes, seconds, frames, dropFrame, frameRate, source};
}

std::vector<std::uint8_t> TimecodeMessage::to_json_bytes() const { return writeDocument(*this); }

std::expected<TimecodeMessage, JsonError> TimecodeMessage::from_json_bytes(std::span<const std::uint8_t> bytes) {
  return readDocument<TimecodeMessage>(bytes);
}

std::string TimecodeMessage::display_string() const {
  // `type` is not passed on, so it has no effect on the label: 1, 2, 3, 4 gives 01:02:03:04, or
  // 01:02:03;04 with drop frame.
  return color::TimecodeMessage(hours, minutes, seconds, frames, dropFrame, frameRate, source).displayText();
}

}  // namespace qel::native::transport_core::contract
