/*
 * Builds a plain summary of an encoder's output and carries it to and from JSON. The video block
 * is filled from a VideoEncoderConfig, whose enum values become owned strings and whose rate
 * methods supply the derived peak and buffer figures. The outer toJson and fromJson nest the video
 * and audio blocks by calling the blocks' own methods. Each writer and its reader spell the member
 * names separately, so a renamed key has to change in both.
 */
#include "core/stream_metadata.hpp"

#include <utility>

#include "core/saturating_round.hpp"
#include "core/video_encoder_config.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::core {

namespace {

using platform::Json;
using platform::JsonResult;

// One reader serves the integer members, so they are parsed as the 64-bit type their fields have.
constexpr auto jsonInt64 = platform::jsonInteger<std::int64_t>;

}  // namespace

StreamMetadata::VideoMetadata StreamMetadata::VideoMetadata::fromEncoderConfig(const VideoEncoderConfig& config) {
  VideoMetadata video;
  video.codec = std::string(platform::toWire(config.codec));
  video.width = config.width;
  video.height = config.height;
  video.frameRate = config.frameRate;
  // This is the configured target, not the raised figure averageBitrate() can return for a VBR
  // gain.
  video.bitrate = config.bitrate;
  video.bitDepth = rawValue(config.bitDepth);
  video.chromaSubsampling = std::string(platform::toWire(config.chromaSubsampling));
  if (config.rateControl != RateControl::crf) {
    // With VBR, a bitrate of 8,000,000 and no gain or burst multiplier set, the burst is 2.0 and
    // the peak 8,000,000, so maxBitrate becomes 16,000,000 bits per second.
    video.maxBitrate = roundedToInt64Saturating(config.effectiveDataRateLimitBurstMultiplier() *
                                                static_cast<double>(config.peakBitrate()));
    // Counted in bytes, unlike maxBitrate, and based on the average rather than the peak. The same
    // example with the 0.2 s window gives 0.2 x 2.0 x 8,000,000 / 8 = 400,000.
    video.vbvBufferSize = config.dataRateLimitBytesPerWindow();
  }
  video.keyframeInterval = config.keyframeInterval;
  video.rateControl = std::string(platform::toWire(config.rateControl));
  video.lookaheadFrames = core::maxFrameDelayCount(config.behaviorMode);
  video.maxPendingFrames = config.maxPendingFrames;
  video.maxFrameDelayCount = core::maxFrameDelayCount(config.behaviorMode);
  return video;
}

// Members assigned directly are written even when zero or empty, because fromJson requires them to
// be present. The optional ones go through the helper, which leaves out an empty value.
Json StreamMetadata::VideoMetadata::toJson() const {
  Json object = Json::object();
  object["codec"] = codec;
  object["width"] = width;
  object["height"] = height;
  object["frameRate"] = frameRate;
  object["bitrate"] = bitrate;
  object["bitDepth"] = bitDepth;
  object["chromaSubsampling"] = chromaSubsampling;
  platform::putOptionalJsonMember(object, "maxBitrate", maxBitrate);
  platform::putOptionalJsonMember(object, "vbvBufferSize", vbvBufferSize);
  platform::putOptionalJsonMember(object, "keyframeInterval", keyframeInterval);
  platform::putOptionalJsonMember(object, "rateControl", rateControl);
  platform::putOptionalJsonMember(object, "lookaheadFrames", lookaheadFrames);
  platform::putOptionalJsonMember(object, "maxPendingFrames", maxPendingFrames);
  platform::putOptionalJsonMember(object, "maxFrameDelayCount", maxFrameDelayCount);
  return object;
}

// Parsing fills a default-built struct, so an optional member missing from the JSON stays empty.
// finish() hands back either the filled struct or an error, and a caller must test which before
// using it.
JsonResult<StreamMetadata::VideoMetadata> StreamMetadata::VideoMetadata::fromJson(const Json& value,
                                                                                  std::string_view path) {
  VideoMetadata video;
  platform::JsonObjectReader reader(value, path);
  reader.required("codec", platform::jsonString, video.codec);
  reader.required("width", jsonInt64, video.width);
  reader.required("height", jsonInt64, video.height);
  reader.required("frameRate", platform::jsonDouble, video.frameRate);
  reader.required("bitrate", jsonInt64, video.bitrate);
  reader.required("bitDepth", jsonInt64, video.bitDepth);
  reader.required("chromaSubsampling", platform::jsonString, video.chromaSubsampling);
  reader.optional("maxBitrate", jsonInt64, video.maxBitrate);
  reader.optional("vbvBufferSize", jsonInt64, video.vbvBufferSize);
  reader.optional("keyframeInterval", jsonInt64, video.keyframeInterval);
  reader.optional("rateControl", platform::jsonString, video.rateControl);
  reader.optional("lookaheadFrames", jsonInt64, video.lookaheadFrames);
  reader.optional("maxPendingFrames", jsonInt64, video.maxPendingFrames);
  reader.optional("maxFrameDelayCount", jsonInt64, video.maxFrameDelayCount);
  return reader.finish(std::move(video));
}

Json StreamMetadata::AudioMetadata::toJson() const {
  Json object = Json::object();
  object["codec"] = codec;
  object["sampleRate"] = sampleRate;
  object["channelCount"] = channelCount;
  platform::putOptionalJsonMember(object, "channelLayout", channelLayout);
  object["bitrate"] = bitrate;
  platform::putOptionalJsonMember(object, "aacAudioSpecificConfigBase64", aacAudioSpecificConfigBase64);
  platform::putOptionalJsonMember(object, "opusHeadBase64", opusHeadBase64);
  return object;
}

// The two Base64 texts are optional and read independently of codec. They are stored still
// encoded, so whoever needs the bytes has to decode them.
JsonResult<StreamMetadata::AudioMetadata> StreamMetadata::AudioMetadata::fromJson(const Json& value,
                                                                                  std::string_view path) {
  AudioMetadata audio;
  platform::JsonObjectReader reader(value, path);
  reader.required("codec", platform::jsonString, audio.codec);
  reader.required("sampleRate", jsonInt64, audio.sampleRate);
  reader.required("channelCount", jsonInt64, audio.channelCount);
  reader.optional("channelLayout", platform::jsonString, audio.channelLayout);
  reader.required("bitrate", jsonInt64, audio.bitrate);
  reader.optional("aacAudioSpecificConfigBase64", platform::jsonString, audio.aacAudioSpecificConfigBase64);
  reader.optional("opusHeadBase64", platform::jsonString, audio.opusHeadBase64);
  return reader.finish(std::move(audio));
}

Json StreamMetadata::toJson() const {
  Json object = Json::object();
  object["video"] = video.toJson();
  object["audio"] = audio.toJson();
  return object;
}

JsonResult<StreamMetadata> StreamMetadata::fromJson(const Json& value, std::string_view path) {
  StreamMetadata metadata;
  platform::JsonObjectReader reader(value, path);
  // The lambdas pass on the path they are given; without it the nested parser would fall back to
  // its empty default path.
  reader.required(
      "video", [](const Json& v, std::string_view p) { return VideoMetadata::fromJson(v, p); }, metadata.video);
  reader.required(
      "audio", [](const Json& v, std::string_view p) { return AudioMetadata::fromJson(v, p); }, metadata.audio);
  return reader.finish(std::move(metadata));
}

}  // namespace qel::core
