/*
 * Binds the stream metadata structures to their JSON form through one constant table per
 * structure, pairing each key with a member. The readValue and writeValue overloads of a structure
 * pass the same table to readStruct and writeStruct, so both directions share one set of
 * spellings. The StreamMetadata methods at the end are the entry points for whole documents, and
 * they hand over to readDocument and writeDocument.
 */
#include "contract/stream_metadata.hpp"

#include <array>

#include "contract/json_fields.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::native::transport_core::contract {

namespace {

// The member pointer is a template argument, so entries for members of different types can still
// share one type, which std::array needs to deduce its element type. The key is a separate
// literal: renaming the C++ member leaves the JSON unchanged, while editing the literal changes
// what is read and what is written together.
constexpr std::array colorConfigFields{
    field<&ColorConfig::primaries>("primaries"),
    field<&ColorConfig::transferFunction>("transferFunction"),
    field<&ColorConfig::whitePoint>("whitePoint"),
    field<&ColorConfig::signalRange>("signalRange"),
    field<&ColorConfig::matrixCoefficients>("matrixCoefficients"),
    field<&ColorConfig::maxContentLightLevel>("maxContentLightLevel"),
    field<&ColorConfig::maxFrameAverageLightLevel>("maxFrameAverageLightLevel"),
    field<&ColorConfig::maxMasteringLuminance>("maxMasteringLuminance"),
    field<&ColorConfig::minMasteringLuminance>("minMasteringLuminance"),
};

// The frame rate appears both as a numerator and denominator pair and as a value of its own. The
// table treats these as three separate members and derives none from the others.
constexpr std::array videoConfigFields{
    field<&VideoConfig::codec>("codec"),
    field<&VideoConfig::width>("width"),
    field<&VideoConfig::height>("height"),
    field<&VideoConfig::frameRateNumerator>("frameRateNumerator"),
    field<&VideoConfig::frameRateDenominator>("frameRateDenominator"),
    field<&VideoConfig::frameRate>("frameRate"),
    field<&VideoConfig::bitDepth>("bitDepth"),
    field<&VideoConfig::chromaSubsampling>("chromaSubsampling"),
    field<&VideoConfig::profile>("profile"),
    field<&VideoConfig::allIntra>("allIntra"),
    field<&VideoConfig::intraRefresh>("intraRefresh"),
    field<&VideoConfig::bitrate>("bitrate"),
    field<&VideoConfig::maxBitrate>("maxBitrate"),
    field<&VideoConfig::vbvBufferSize>("vbvBufferSize"),
    field<&VideoConfig::keyframeInterval>("keyframeInterval"),
    field<&VideoConfig::rateControl>("rateControl"),
    field<&VideoConfig::lookaheadFrames>("lookaheadFrames"),
    field<&VideoConfig::maxPendingFrames>("maxPendingFrames"),
    field<&VideoConfig::maxFrameDelayCount>("maxFrameDelayCount"),
    field<&VideoConfig::color>("color"),
};

constexpr std::array audioConfigFields{
    field<&AudioConfig::codec>("codec"),
    field<&AudioConfig::sampleRate>("sampleRate"),
    field<&AudioConfig::channelCount>("channelCount"),
    field<&AudioConfig::bitsPerSample>("bitsPerSample"),
    field<&AudioConfig::channelLayout>("channelLayout"),
    field<&AudioConfig::aacAudioSpecificConfigBase64>("aacAudioSpecificConfigBase64"),
    field<&AudioConfig::opusHeadBase64>("opusHeadBase64"),
};

// A new member needs an entry here to take part in reading and writing, since the overloads below
// know the structure only through this table.
constexpr std::array streamMetadataFields{
    field<&StreamMetadata::streamId>("streamId"),   field<&StreamMetadata::name>("name"),
    field<&StreamMetadata::startTime>("startTime"), field<&StreamMetadata::video>("video"),
    field<&StreamMetadata::audio>("audio"),         field<&StreamMetadata::timecode>("timecode"),
};

}  // namespace

// ColorConfig has its own pair of overloads, as the other structures do, so it can be handled as a
// value in its own right with the same call as a string or a number.
bool readValue(JsonReader& reader, ColorConfig& out) {
  return readStruct(reader, out, "struct ColorConfig", colorConfigFields);
}

bool readValue(JsonReader& reader, VideoConfig& out) {
  return readStruct(reader, out, "struct VideoConfig", videoConfigFields);
}

bool readValue(JsonReader& reader, AudioConfig& out) {
  return readStruct(reader, out, "struct AudioConfig", audioConfigFields);
}

bool readValue(JsonReader& reader, StreamMetadata& out) {
  return readStruct(reader, out, "struct StreamMetadata", streamMetadataFields);
}

void writeValue(JsonWriter& writer, const ColorConfig& value) { writeStruct(writer, value, colorConfigFields); }
void writeValue(JsonWriter& writer, const VideoConfig& value) { writeStruct(writer, value, videoConfigFields); }
void writeValue(JsonWriter& writer, const AudioConfig& value) { writeStruct(writer, value, audioConfigFields); }
void writeValue(JsonWriter& writer, const StreamMetadata& value) { writeStruct(writer, value, streamMetadataFields); }

// Views the characters as bytes without copying them. The length comes from the view, so the text
// needs no terminator and an embedded zero byte does not cut it short.
std::expected<StreamMetadata, JsonError> StreamMetadata::from_json_str(std::string_view text) {
  return from_json_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::expected<StreamMetadata, JsonError> StreamMetadata::from_json_bytes(std::span<const std::uint8_t> bytes) {
  return readDocument<StreamMetadata>(bytes);
}

// writeDocument returns the bytes themselves, which become the success value of the result; no
// error is produced on this path.
std::expected<std::vector<std::uint8_t>, JsonError> StreamMetadata::to_json_bytes() const {
  return writeDocument(*this);
}

// Calls writeDocument directly, so there is no error result to unwrap first. The bytes are copied
// one for one into the string, which keeps multi-byte UTF-8 sequences intact.
std::expected<std::string, JsonError> StreamMetadata::to_json_string() const {
  const auto bytes = writeDocument(*this);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace qel::native::transport_core::contract
