// The colour-metadata message: the colour description a sender announces,
// in the message's own colour vocabulary (not the stream description's),
// with optional HDR mastering data. Luminances are integers carried as
// given; no unit conversion happens here. `type` is "color_metadata" when
// made here and any text when read.
//
// Thread note: plain values; every function is safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "color/color_configuration.hpp"
#include "contract/contract_enums.hpp"
#include "contract/json_error.hpp"

namespace qel::native::transport_core::contract {

class JsonReader;
class JsonWriter;

// Chromaticity coordinates of the mastering display, and of a white point:
// the colour module's values (same members, same keys).
using DisplayPrimaries = color::DisplayPrimaries;
using WhitePoint = color::WhitePoint;

// Unlike the colour module's HDRMetadata, the primaries are required and
// there is no mastering white point.
struct HdrMetadata {
  std::uint16_t maxContentLightLevel = 0;
  std::uint16_t maxFrameAverageLightLevel = 0;
  std::uint32_t maxDisplayMasteringLuminance = 0;
  std::uint32_t minDisplayMasteringLuminance = 0;
  DisplayPrimaries displayPrimaries;

  bool operator==(const HdrMetadata&) const = default;
};

// The colour module's ColorConfiguration also carries the encoder's contract
// and defaults its white point to D65; this one is only the six members.
struct ColorConfiguration {
  ColorPrimaries primaries = ColorPrimaries::rec709;
  TransferFunction transfer = TransferFunction::gamma24;
  MatrixCoefficients matrix = MatrixCoefficients::bt709;
  SignalRange range = SignalRange::video;
  std::optional<HdrMetadata> hdrMetadata;
  WhitePoint whitePoint;

  bool operator==(const ColorConfiguration&) const = default;
};

struct ColorMetadataMessage {
  std::string type;
  ColorConfiguration configuration;

  static ColorMetadataMessage make(ColorConfiguration configuration);

  std::vector<std::uint8_t> to_json_bytes() const;
  static std::expected<ColorMetadataMessage, JsonError> from_json_bytes(std::span<const std::uint8_t> bytes);

  bool operator==(const ColorMetadataMessage&) const = default;
};

bool readValue(JsonReader& reader, DisplayPrimaries& out);
bool readValue(JsonReader& reader, WhitePoint& out);
bool readValue(JsonReader& reader, HdrMetadata& out);
bool readValue(JsonReader& reader, ColorConfiguration& out);
bool readValue(JsonReader& reader, ColorMetadataMessage& out);
void writeValue(JsonWriter& writer, const DisplayPrimaries& value);
void writeValue(JsonWriter& writer, const WhitePoint& value);
void writeValue(JsonWriter& writer, const HdrMetadata& value);
void writeValue(JsonWriter& writer, const ColorConfiguration& value);
void writeValue(JsonWriter& writer, const ColorMetadataMessage& value);

}  // namespace qel::native::transport_core::contract
