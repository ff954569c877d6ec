// The sender's in-process summary of what its encoders actually produce: one
// block for video, one for audio. It stays inside the sending process; the
// description that goes on the wire is the transport module's own
// StreamMetadata.
//
// The text fields hold codec, chroma and rate-control texts as free text;
// nothing checks them against the enumerations they come from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::core {

struct VideoEncoderConfig;

struct StreamMetadata {
  struct VideoMetadata {
    std::string codec;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double frameRate = 0.0;
    std::int64_t bitrate = 0;
    std::int64_t bitDepth = 0;
    std::string chromaSubsampling;
    std::optional<std::int64_t> maxBitrate;
    std::optional<std::int64_t> vbvBufferSize;
    std::optional<std::int64_t> keyframeInterval;
    std::optional<std::string> rateControl;
    std::optional<std::int64_t> lookaheadFrames;
    std::optional<std::int64_t> maxPendingFrames;
    std::optional<std::int64_t> maxFrameDelayCount;

    // What an encoder running `config` produces. Under CRF there is no data
    // rate limit, so the peak and buffer size are left out.
    static VideoMetadata fromEncoderConfig(const VideoEncoderConfig& config);

    platform::Json toJson() const;
    static platform::JsonResult<VideoMetadata> fromJson(const platform::Json& value, std::string_view path = {});

    friend bool operator==(const VideoMetadata&, const VideoMetadata&) = default;
  };

  struct AudioMetadata {
    std::string codec;
    std::int64_t sampleRate = 0;
    std::int64_t channelCount = 0;
    std::optional<std::string> channelLayout;
    std::int64_t bitrate = 0;
    std::optional<std::string> aacAudioSpecificConfigBase64;  // AudioSpecificConfig, standard Base64
    std::optional<std::string> opusHeadBase64;                // OpusHead, standard Base64

    platform::Json toJson() const;
    static platform::JsonResult<AudioMetadata> fromJson(const platform::Json& value, std::string_view path = {});

    friend bool operator==(const AudioMetadata&, const AudioMetadata&) = default;
  };

  VideoMetadata video;
  AudioMetadata audio;

  // {"video": {...}, "audio": {...}}; absent optionals are not written, and
  // members a reader does not know are ignored.
  platform::Json toJson() const;
  static platform::JsonResult<StreamMetadata> fromJson(const platform::Json& value, std::string_view path = {});

  friend bool operator==(const StreamMetadata&, const StreamMetadata&) = default;
};

}  // namespace qel::core
