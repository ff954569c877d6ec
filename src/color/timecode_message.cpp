/*
 * Converts timecode messages between text, JSON bytes and the core timecode type, with differing
 * strictness. fromText rejects whatever is not a real label at a supported rate, while fromJson
 * reads each field on its own, with no limit on hours beyond the byte, so a decoded message can
 * hold hours of 200. smpteTimecode therefore clamps the fields, and returns nothing when the core
 * type has no such rate. Encoding goes through toJson and the shared side-channel writer; decode
 * parses first and then hands over to fromJson.
 */
#include "color/timecode_message.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "color/side_channel_json.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum_json.hpp"

namespace qel::color {

namespace {

// A decimal 0-255: digits only, optionally after one sign ("-0" is 0).
std::optional<std::uint8_t> parseByte(std::string_view piece) {
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    const bool negative = piece.front() == '-';
    piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    if (negative) {
      // Only zero survives a minus sign.
      if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c == '0'; })) return std::nullopt;
      return std::uint8_t{0};
    }
  }
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value is at most 255 before the next multiplication and a long
    // run of digits cannot overflow; leading zeros are accepted, 007 being 7.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// The nominal rate of a measured one: rounded half away from zero, kept
// within 0-255 before it is converted; no value when not finite.
std::optional<std::uint8_t> nominalRate(double frameRate) {
  // 29.97 becomes 30 and 23.976 becomes 24. NaN is turned away here because converting it to an
  // integer is undefined.
  if (!std::isfinite(frameRate)) return std::nullopt;
  const double rounded = std::clamp(std::round(frameRate), 0.0, 255.0);
  return static_cast<std::uint8_t>(rounded);
}

bool isNominalRate(std::uint8_t rate) { return rate == 24 || rate == 25 || rate == 30 || rate == 50 || rate == 60; }

}  // namespace

TimecodeMessage::TimecodeMessage(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds, std::uint8_t frames,
                                 bool dropFrame, std::uint8_t frameRate, TimecodeSource source)
    : hours(hours),
      minutes(minutes),
      seconds(seconds),
      frames(frames),
      dropFrame(dropFrame),
      frameRate(frameRate),
      source(source) {}

TimecodeMessage::TimecodeMessage(const core::SMPTETimecode& timecode, TimecodeSource source)
    : TimecodeMessage(timecode.hours, timecode.minutes, timecode.seconds, timecode.frames, timecode.isDropFrame,
                      core::rawValue(timecode.frameRate), source) {}

std::optional<TimecodeMessage> TimecodeMessage::fromText(std::string_view text, double frameRate,
                                                         TimecodeSource source) {
  std::array<std::uint8_t, 4> fields{};
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // With no separator left, find_first_of gives npos and min turns that into the end of the
    // text, so the last piece needs no special case.
    const std::size_t end = std::min(text.find_first_of(":;.", at), text.size());
    // Empty pieces are skipped, not counted: 01::02:03:04 still yields four fields, while a fifth
    // non-empty piece fails.
    if (end > at) {
      if (count == fields.size()) return std::nullopt;
      const auto field = parseByte(text.substr(at, end - at));
      if (!field) return std::nullopt;
      fields[count++] = *field;
    }
    at = end + 1;
  }
  if (count != fields.size()) return std::nullopt;
  const auto [hours, minutes, seconds, frames] = fields;

  const auto rate = nominalRate(frameRate);
  if (!rate || !isNominalRate(*rate)) return std::nullopt;
  // Frames count from zero, so at 25 the highest accepted label is 24.
  if (hours > 23 || minutes > 59 || seconds > 59 || frames >= *rate) return std::nullopt;

  // One semicolon or full stop anywhere in the text marks drop-frame, whichever fields it stands
  // between.
  const bool dropFrame = text.find_first_of(";.") != std::string_view::npos;
  if (dropFrame) {
    if (*rate != 30 && *rate != 60) return std::nullopt;
    // Drop-frame counting skips the first rate/15 labels of every minute but each tenth.
    if (seconds == 0 && minutes % 10 != 0 && frames < *rate / 15) return std::nullopt;
  }
  return TimecodeMessage{hours, minutes, seconds, frames, dropFrame, *rate, source};
}

std::optional<core::SMPTETimecode> TimecodeMessage::smpteTimecode() const {
  const auto rate = core::videoFrameRateFromRaw(frameRate);
  if (!rate) return std::nullopt;
  const auto highestFrame = static_cast<std::uint8_t>(core::rawValue(*rate) - 1);
  // Clamps out-of-range fields instead of failing: at 25, 24:61:10:30 becomes 23:59:10:24. The
  // drop-frame flag is passed on unchanged.
  return core::SMPTETimecode(std::min<std::uint8_t>(hours, 23), std::min<std::uint8_t>(minutes, 59),
                             std::min<std::uint8_t>(seconds, 59), std::min(frames, highestFrame), *rate, dropFrame);
}

std::string TimecodeMessage::displayText() const {
  // Values print as stored, without clamping; 02 is a minimum width, so hours of 200 show three
  // digits.
  return fmt::format("{:02}:{:02}:{:02}{}{:02}", hours, minutes, seconds, dropFrame ? ';' : ':', frames);
}

platform::Json TimecodeMessage::toJson() const {
  return platform::Json{
      {"type", type},     {"hours", hours},         {"minutes", minutes},     {"seconds", seconds},
      {"frames", frames}, {"dropFrame", dropFrame}, {"frameRate", frameRate}, {"source", platform::toJson(source)}};
}

platform::JsonResult<TimecodeMessage> TimecodeMessage::fromJson(const platform::Json& value, std::string_view path) {
  constexpr auto byte = platform::jsonInteger<std::uint8_t>;
  TimecodeMessage message;
  platform::JsonObjectReader reader(value, path);
  reader.required("type", platform::jsonString, message.type);
  reader.required("hours", byte, message.hours);
  reader.required("minutes", byte, message.minutes);
  reader.required("seconds", byte, message.seconds);
  reader.required("frames", byte, message.frames);
  reader.required("dropFrame", platform::jsonBool, message.dropFrame);
  reader.required("frameRate", byte, message.frameRate);
  reader.required("source", platform::jsonWireEnum<TimecodeSource>, message.source);
  return reader.finish(std::move(message));
}

std::expected<std::vector<std::uint8_t>, platform::JsonError> TimecodeMessage::encoded() const {
  return detail::encodeSideChannelJson(toJson());
}

platform::JsonResult<TimecodeMessage> TimecodeMessage::decode(std::span<const std::uint8_t> bytes) {
  auto json = platform::parseJson(bytes);
  if (!json) return std::unexpected(json.error());
  return fromJson(*json);
}

}  // namespace qel::color
