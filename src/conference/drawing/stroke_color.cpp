/*
 * Converts a stroke colour between float components and two coded forms, a hexadecimal string and
 * a JSON object. The hexadecimal form goes through whole bytes and so loses precision: 0.5 becomes
 * 80 and reads back as 128/255, about 0.502. The JSON form writes the components without rounding
 * or clamping them.
 */
#include "conference/drawing/stroke_color.hpp"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "conference/drawing/drawing_json.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::conference {

namespace {

// NaN and negatives as 0, above 1 as 1; times 255 in single precision.
unsigned colorByte(float component) {
  // The negated test catches NaN, for which every comparison is false. Written as component < 0,
  // it would let NaN through to fmin, which returns the other argument, 1.
  const float clamped = !(component >= 0) ? 0.0f : std::fmin(component, 1.0f);
  return static_cast<unsigned>(std::round(clamped * 255.0f));
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string StrokeColor::hexString(bool includingAlpha) const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "#";
  const auto append = [&](float component) {
    const auto byte = colorByte(component);
    // The byte is at most 255, so both indexes stay within 0 to 15.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  };
  append(r);
  append(g);
  append(b);
  if (includingAlpha) append(a);
  return text;
}

std::optional<StrokeColor> StrokeColor::fromHex(std::string_view text) {
  if (!text.starts_with('#')) return std::nullopt;
  const auto body = text.substr(1);
  // Hexadecimal digits are one byte each, so a body of any other byte count
  // is refused as well by the digit test.
  if (body.size() != 6 && body.size() != 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : body) {
    const int digit = hexDigitValue(c);
    if (digit < 0) return std::nullopt;
    // Eight digits fill the 32 bits exactly, so no digit is shifted out.
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  const auto component = [&](unsigned shift) { return static_cast<float>((value >> shift) & 0xFF) / 255.0f; };
  // For "#FF8000" the shifts 16, 8 and 0 give 255, 128 and 0. With eight digits alpha takes the
  // low byte and the colours sit 8 bits higher.
  if (body.size() == 6) return StrokeColor{component(16), component(8), component(0), 1};
  return StrokeColor{component(24), component(16), component(8), component(0)};
}

platform::Json StrokeColor::toJson() const {
  return platform::Json{{"r", double(r)}, {"g", double(g)}, {"b", double(b)}, {"a", double(a)}};
}

platform::JsonResult<StrokeColor> StrokeColor::fromJson(const platform::Json& value, std::string_view path) {
  StrokeColor color;
  platform::JsonObjectReader reader(value, path);
  reader.required("r", readDrawingJsonFloat, color.r);
  reader.required("g", readDrawingJsonFloat, color.g);
  reader.required("b", readDrawingJsonFloat, color.b);
  reader.required("a", readDrawingJsonFloat, color.a);
  return reader.finish(color);
}

}  // namespace qel::conference
