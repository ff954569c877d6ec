// The stream description: the one message every receiver needs before it
// can decode anything. It names the stream session (streamId, startTime),
// describes the video and audio encodings, may repeat the room's media
// policy and a timecode text, and carries a publication revision.
//
// It travels as UTF-8 JSON on the session's metadata topic and in the
// transports' sideband records. Optional members are left out when absent;
// readers take null as absent and ignore members they do not know. Dates
// are written in UTC with whole seconds ("2024-05-01T12:34:56Z"); fractional
// seconds and numeric offsets are accepted on reading.
//
// Reading yields a complete description or fails as a whole (the colour
// block's tolerated mastering members aside, see color_config.hpp). Writing
// fails only for a non-finite number (an infinite frame rate from a zero
// denominator, say) or text that is not UTF-8: such a description must not
// be published.
//
// This is the transport's description; core::StreamMetadata is the sender's
// in-process summary of its encoders and never travels.
//
// Thread note: plain values, safe to share once built.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/media_policy.hpp"
#include "platform/data/calendar_fields.hpp"
#include "platform/data/json.hpp"
#include "transport/description/color_config.hpp"
#include "transport/wire/stream_description_enums.hpp"

namespace qel::transport {

enum class StreamMetadataEncodingError : std::uint8_t {
  invalidValue,  // a number that is not finite, or text that is not UTF-8
};
std::string_view description(StreamMetadataEncodingError error);

struct VideoConfig {
  SMVideoCodec codec = SMVideoCodec::h264;
  std::int64_t width = 0;   // coded, pixels
  std::int64_t height = 0;  // coded, pixels
  std::int64_t frameRateNumerator = 0;
  std::int64_t frameRateDenominator = 1;
  double frameRate = 0.0;  // numerator ÷ denominator when built here; as transmitted when read
  std::int64_t bitDepth = 8;
  ChromaSubsampling chromaSubsampling = ChromaSubsampling::yuv420;
  std::optional<std::string> profile{};
  bool allIntra = false;
  bool intraRefresh = false;
  std::int64_t bitrate = 0;  // encoder target, bits/s (the unit of the media policy's ceilings)
  std::optional<std::int64_t> maxBitrate{};
  std::optional<std::int64_t> vbvBufferSize{};
  std::optional<std::int64_t> keyframeInterval{};
  std::optional<std::string> rateControl{};
  std::optional<std::int64_t> lookaheadFrames{};
  std::optional<std::int64_t> maxPendingFrames{};
  std::optional<std::int64_t> maxFrameDelayCount{};
  ColorConfig color{};

  VideoConfig() = default;

  // The required members in key order; frameRate is computed from the
  // fraction as doubles. The optional members start absent and are set
  // afterwards.
  VideoConfig(SMVideoCodec codec, std::int64_t width, std::int64_t height, std::int64_t frameRateNumerator,
              std::int64_t frameRateDenominator, std::int64_t bitDepth, ChromaSubsampling chromaSubsampling,
              bool allIntra, bool intraRefresh, std::int64_t bitrate, ColorConfig color);

  friend bool operator==(const VideoConfig&, const VideoConfig&) = default;

  platform::Json toJson() const;
  static platform::JsonResult<VideoConfig> fromJson(const platform::Json& value, std::string_view path = {});
};

struct AudioConfig {
  SMAudioCodec codec = SMAudioCodec::none;
  std::int64_t sampleRate = 0;                // 0 without audio
  std::int64_t channelCount = 0;              // 0 without audio
  std::int64_t bitsPerSample = 0;             // 0 without audio
  std::optional<std::string> sampleFormat{};  // only with PCM
  std::optional<std::string> channelLayout{};
  std::optional<std::string> aacAudioSpecificConfigBase64{};
  std::optional<std::string> opusHeadBase64{};
  std::optional<std::string> opusExtensionHeadBase64{};

  // The block without audio.
  AudioConfig() = default;

  // Normalises: codec none zeroes the numbers and drops the layout; any
  // other codec without a layout gets defaultChannelLayout(channelCount);
  // a codec other than PCM drops the sample format. Base64 texts are kept
  // as given.
  AudioConfig(SMAudioCodec codec, std::int64_t sampleRate, std::int64_t channelCount, std::int64_t bitsPerSample,
              std::optional<std::string> channelLayout = {},
              std::optional<std::string> aacAudioSpecificConfigBase64 = {},
              std::optional<std::string> opusHeadBase64 = {}, std::optional<std::string> sampleFormat = {},
              std::optional<std::string> opusExtensionHeadBase64 = {});

  // Codec none, all numbers 0, nothing optional; built once.
  static const AudioConfig& none();

  // 16 for Opus with 8 primary channels and an extension stream header
  // (the extension carries eight more), else channelCount.
  std::int64_t effectiveChannelCount() const;

  // "mono", "stereo", "5.1", "7.1" for 1, 2, 6, 8 channels, "<n>ch" for any
  // other positive count, nothing for 0 or less.
  static std::optional<std::string> defaultChannelLayout(std::int64_t channelCount);

  friend bool operator==(const AudioConfig&, const AudioConfig&) = default;

  platform::Json toJson() const;
  // Read as transmitted: no normalisation.
  static platform::JsonResult<AudioConfig> fromJson(const platform::Json& value, std::string_view path = {});
};

struct StreamMetadata {
  std::string streamId;  // a new value means a new stream session
  std::string name;
  platform::SystemTime startTime{};
  VideoConfig video{};
  AudioConfig audio{};
  std::optional<core::MediaPolicy> mediaPolicy{};  // the room's policy the sender works under
  std::optional<std::string> timecode{};           // carried as is
  std::optional<std::uint64_t> revision{};         // publication revision; absent counts as 0

  friend bool operator==(const StreamMetadata&, const StreamMetadata&) = default;

  // The published bytes.
  std::expected<std::vector<std::uint8_t>, StreamMetadataEncodingError> encodedPayload() const;
  // The same as text.
  std::expected<std::string, StreamMetadataEncodingError> encodedText() const;

  // The encoding without "bitrate", "maxBitrate" and "vbvBufferSize" in the
  // video block: two descriptions that differ only in their rate control
  // give the same bytes. The reader refuses this form (bitrate is required).
  std::expected<std::vector<std::uint8_t>, StreamMetadataEncodingError> bitrateNeutralPayload() const;

  // The revision of a publication at `at`: its milliseconds since the epoch
  // (0 before 1970, fraction dropped), but at least `after` + 1, so the
  // revisions of one stream grow strictly even when the clock steps back.
  // Saturates at the largest value instead of wrapping.
  static std::uint64_t nextRevision(std::uint64_t after, platform::SystemTime at);

  platform::Json toJson() const;
  static platform::JsonResult<StreamMetadata> fromJson(const platform::Json& value, std::string_view path = {});

  // Parses and reads one received payload.
  static platform::JsonResult<StreamMetadata> decode(std::span<const std::uint8_t> payload);
  static platform::JsonResult<StreamMetadata> decode(std::string_view payload);
};

}  // namespace qel::transport
