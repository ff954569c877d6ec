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

#include "contract/contract_enums.hpp"
#include "contract/json_error.hpp"

namespace qel::native::transport_core::contract {

class JsonReader;
class JsonWriter;

// Chromaticity coordinates of the mastering display.
struct DisplayPrimaries {
  double redX = 0;
  double redY = 0;
  double greenX = 0;
  double greenY = 0;
  double blueX = 0;
  double blueY = 0;

  bool operator==(const DisplayPrimaries&) const = default;
};

struct WhitePoint {
  double x = 0;
  double y = 0;

  bool operator==(const WhitePoint&) const = default;
};

struct HdrMetadata {
  std::uint16_t maxContentLightLevel = 0;
  std::uint16_t maxFrameAverageLightLevel = 0;
  std::uint32_t maxDisplayMasteringLuminance = 0;
  std::uint32_t minDisplayMasteringLuminance = 0;
  DisplayPrimaries displayPrimaries;

  bool operator==(const HdrMetadata&) const = default;
};

struct ColorConfiguration {
  ColorPrimaries primaries = ColorPrimaries::bt709;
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
