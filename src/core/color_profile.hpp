// A named description of a colour signal in plain strings: a passive record
// that is stored and exchanged as JSON. Its strings are free text and
// `isHDR` is stored as given; neither is checked against the colour
// vocabulary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::core {

struct ColorProfile {
  std::string name{};
  std::string primaries{};
  std::string transfer{};
  std::string matrix{};
  std::string range{};
  bool isHDR = false;
  std::optional<std::uint16_t> maxCLL{};   // nits
  std::optional<std::uint16_t> maxFALL{};  // nits

  // The built-in SDR Rec.709 profile (built once, handed out as a copy).
  static ColorProfile sdrRec709();

  friend bool operator==(const ColorProfile&, const ColorProfile&) = default;

  // Light levels are written only when present.
  platform::Json toJson() const;
  // The six strings and flag required; light levels absent or null read as
  // none, outside 0-65535 fail; other members ignored.
  static platform::JsonResult<ColorProfile> fromJson(const platform::Json& value, std::string_view path = {});
};

}  // namespace qel::core
