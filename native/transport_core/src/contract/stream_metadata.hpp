// The stream description as this library models it: the stream's identity,
// its video block (with the colour block) and its audio block. The sender's
// description carries more members than this model; reading skips them and
// writing never produces them. Texts such as `startTime` and the Base64
// codec headers are carried verbatim, never interpreted.
//
// JSON: compact, members in the order declared here, optional members left
// out when absent. Reading accepts an object (any key order, unknown keys
// skipped, null = absent for optional members) or an array of every member
// in declaration order. Errors carry the reader's full text with line and
// column.
//
// The transport's StreamMetadata (transport/description/stream_metadata.hpp) is the
// same message read as the player needs it: a parsed start time, signed
// 64-bit numbers, more members and colour rules of its own. This model keeps
// texts verbatim and widths exact, so it stays separate; the enumerations
// are shared (contract_enums.hpp).
//
// Thread note: plain values; every function is safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/contract_enums.hpp"
#include "contract/json_error.hpp"

namespace qel::native::transport_core::contract {

class JsonReader;
class JsonWriter;

struct ColorConfig {
  MetadataColorPrimaries primaries = MetadataColorPrimaries::rec709;
  MetadataTransferFunction transferFunction = MetadataTransferFunction::gamma24;
  MetadataWhitePoint whitePoint = MetadataWhitePoint::d65;
  SignalRange signalRange = SignalRange::video;
  MetadataMatrixCoefficients matrixCoefficients = MetadataMatrixCoefficients::bt709;
  std::optional<std::uint16_t> maxContentLightLevel;
  std::optional<std::uint16_t> maxFrameAverageLightLevel;
  std::optional<double> maxMasteringLuminance;
  std::optional<double> minMasteringLuminance;

  bool operator==(const ColorConfig&) const = default;
};

struct VideoConfig {
  VideoCodec codec = VideoCodec::h264;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frameRateNumerator = 0;
  std::uint32_t frameRateDenominator = 0;
  double frameRate = 0;
  std::uint8_t bitDepth = 0;
  ChromaSubsampling chromaSubsampling = ChromaSubsampling::yuv420;
  std::optional<std::string> profile;
  bool allIntra = false;
  bool intraRefresh = false;
  std::uint64_t bitrate = 0;
  std::optional<std::uint64_t> maxBitrate;
  std::optional<std::uint32_t> vbvBufferSize;
  std::optional<std::uint32_t> keyframeInterval;
  std::optional<std::string> rateControl;
  std::optional<std::uint32_t> lookaheadFrames;
  std::optional<std::uint32_t> maxPendingFrames;
  std::optional<std::uint32_t> maxFrameDelayCount;
  ColorConfig color;

  bool operator==(const VideoConfig&) const = default;
};

struct AudioConfig {
  AudioCodec codec = AudioCodec::none;
  std::uint32_t sampleRate = 0;
  std::uint32_t channelCount = 0;
  std::uint32_t bitsPerSample = 0;
  std::optional<std::string> channelLayout;
  std::optional<std::string> aacAudioSpecificConfigBase64;
  std::optional<std::string> opusHeadBase64;

  bool operator==(const AudioConfig&) const = default;
};

struct StreamMetadata {
  std::string streamId;
  std::string name;
  std::string startTime;  // verbatim, not read as a date
  VideoConfig video;
  AudioConfig audio;
  std::optional<std::string> timecode;

  // The input must hold exactly one JSON value (whitespace around it is fine).
  static std::expected<StreamMetadata, JsonError> from_json_str(std::string_view text);
  // As from_json_str; every string read must be valid UTF-8.
  static std::expected<StreamMetadata, JsonError> from_json_bytes(std::span<const std::uint8_t> bytes);
  // Never fails; the result type leaves room for writers that can.
  std::expected<std::vector<std::uint8_t>, JsonError> to_json_bytes() const;
  std::expected<std::string, JsonError> to_json_string() const;

  bool operator==(const StreamMetadata&) const = default;
};

bool readValue(JsonReader& reader, ColorConfig& out);
bool readValue(JsonReader& reader, VideoConfig& out);
bool readValue(JsonReader& reader, AudioConfig& out);
bool readValue(JsonReader& reader, StreamMetadata& out);
void writeValue(JsonWriter& writer, const ColorConfig& value);
void writeValue(JsonWriter& writer, const VideoConfig& value);
void writeValue(JsonWriter& writer, const AudioConfig& value);
void writeValue(JsonWriter& writer, const StreamMetadata& value);

}  // namespace qel::native::transport_core::contract
