// The timecode message: one SMPTE-style timecode and where it came from.
// Nothing is range-checked beyond the member widths (hours above 23 or
// frames at or above the frame rate are carried as they are); `type` is
// "timecode" when made here and any text when read.
//
// The colour module's TimecodeMessage has the same members and keys but
// other defaults ("timecode" and software where this one has an empty type
// and LTC) and is no aggregate; its label is the one display_string shows.
//
// Thread note: plain value; every function is safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "contract/contract_enums.hpp"
#include "contract/json_error.hpp"

namespace qel::native::transport_core::contract {

class JsonReader;
class JsonWriter;

struct TimecodeMessage {
  std::string type;
  std::uint8_t hours = 0;
  std::uint8_t minutes = 0;
  std::uint8_t seconds = 0;
  std::uint8_t frames = 0;
  bool dropFrame = false;
  std::uint8_t frameRate = 0;  // whole frames per second
  TimecodeSource source = TimecodeSource::ltc;

  static TimecodeMessage make(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds, std::uint8_t frames,
                              bool dropFrame, std::uint8_t frameRate, TimecodeSource source);

  std::vector<std::uint8_t> to_json_bytes() const;
  static std::expected<TimecodeMessage, JsonError> from_json_bytes(std::span<const std::uint8_t> bytes);

  // HH:MM:SS:FF, each at least two digits; ';' before the frames when drop frame.
  std::string display_string() const;

  bool operator==(const TimecodeMessage&) const = default;
};

bool readValue(JsonReader& reader, TimecodeMessage& out);
void writeValue(JsonWriter& writer, const TimecodeMessage& value);

}  // namespace qel::native::transport_core::contract
