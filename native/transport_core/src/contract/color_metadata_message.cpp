/*
 * Maps the colour-metadata message to and from JSON. A constant table for each structure pairs
 * keys with members, and both directions run off the same table, so a key cannot differ between
 * reading and writing. from_json_bytes has readDocument call readValue for the message, whose
 * table entries call readValue for the nested structures in turn; to_json_bytes walks the same
 * tree through writeValue.
 */
#include "contract/color_metadata_message.hpp"

#include <array>
#include <utility>

#include "contract/json_fields.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::native::transport_core::contract {

namespace {

// Entry order is part of the format: readStruct also accepts an array and fills members by
// position, so the first element goes to redX and the second to redY. Reordering entries would
// change what such input means.
constexpr std::array displayPrimariesFields{
    field<&DisplayPrimaries::redX>("redX"),     field<&DisplayPrimaries::redY>("redY"),
    field<&DisplayPrimaries::greenX>("greenX"), field<&DisplayPrimaries::greenY>("greenY"),
    field<&DisplayPrimaries::blueX>("blueX"),   field<&DisplayPrimaries::blueY>("blueY"),
};

constexpr std::array whitePointFields{field<&WhitePoint::x>("x"), field<&WhitePoint::y>("y")};

constexpr std::array hdrMetadataFields{
    field<&HdrMetadata::maxContentLightLevel>("maxContentLightLevel"),
    field<&HdrMetadata::maxFrameAverageLightLevel>("maxFrameAverageLightLevel"),
    field<&HdrMetadata::maxDisplayMasteringLuminance>("maxDisplayMasteringLuminance"),
    field<&HdrMetadata::minDisplayMasteringLuminance>("minDisplayMasteringLuminance"),
    field<&HdrMetadata::displayPrimaries>("displayPrimaries"),
};

// hdrMetadata is the one optional member, so field() marks the other five as required even though
// the struct gives them defaults. The array form still needs six elements, with null in fifth
// place when there is no HDR data.
constexpr std::array colorConfigurationFields{
    field<&ColorConfiguration::primaries>("primaries"),     field<&ColorConfiguration::transfer>("transfer"),
    field<&ColorConfiguration::matrix>("matrix"),           field<&ColorConfiguration::range>("range"),
    field<&ColorConfiguration::hdrMetadata>("hdrMetadata"), field<&ColorConfiguration::whitePoint>("whitePoint"),
};

constexpr std::array colorMetadataMessageFields{
    field<&ColorMetadataMessage::type>("type"),
    field<&ColorMetadataMessage::configuration>("configuration"),
};

}  // namespace

bool readValue(JsonReader& reader, DisplayPrimaries& out) {
  return readStruct(reader, out, "struct DisplayPrimaries", displayPrimariesFields);
}

bool readValue(JsonReader& reader, WhitePoint& out) {
  return readStruct(reader, out, "struct WhitePoint", whitePointFields);
}

bool readValue(JsonReader& reader, HdrMetadata& out) {
  return readStruct(reader, out, "struct HdrMetadata", hdrMetadataFields);
}

bool readValue(JsonReader& reader, ColorConfiguration& out) {
  return readStruct(reader, out, "struct ColorConfiguration", colorConfigurationFields);
}

bool readValue(JsonReader& reader, ColorMetadataMessage& out) {
  return readStruct(reader, out, "struct ColorMetadataMessage", colorMetadataMessageFields);
}

void writeValue(JsonWriter& writer, const DisplayPrimaries& value) {
  writeStruct(writer, value, displayPrimariesFields);
}
void writeValue(JsonWriter& writer, const WhitePoint& value) { writeStruct(writer, value, whitePointFields); }
void writeValue(JsonWriter& writer, const HdrMetadata& value) { writeStruct(writer, value, hdrMetadataFields); }
void writeValue(JsonWriter& writer, const ColorConfiguration& value) {
  writeStruct(writer, value, colorConfigurationFields);
}
void writeValue(JsonWriter& writer, const ColorMetadataMessage& value) {
  writeStruct(writer, value, colorMetadataMessageFields);
}

// Takes the configuration by value and moves it on, so a caller passing a temporary pays for no
// copy.
ColorMetadataMessage ColorMetadataMessage::make(ColorConfiguration configuration) {
  return ColorMetadataMessage{"color_metadata", std::move(configuration)};
}

std::vector<std::uint8_t> ColorMetadataMessage::to_json_bytes() const { return writeDocument(*this); }

// Anything but whitespace after the value is an error too, so the bytes must hold exactly one
// message.
std::expected<ColorMetadataMessage, JsonError> ColorMetadataMessage::from_json_bytes(
    std::span<const std::uint8_t> bytes) {
  return readDocument<ColorMetadataMessage>(bytes);
}

}  // namespace qel::native::transport_core::contract
