/*
 * Converts the stream description between its structs and JSON, in both directions. Reading parses
 * the payload and hands the tree to StreamMetadata::fromJson, which delegates the nested objects
 * and stops at the first error. Writing builds one tree from the nested toJson results and then
 * turns it into text, which can still fail on a value that has no JSON form. The VideoConfig and
 * AudioConfig constructors derive or adjust some fields, whereas fromJson stores what was
 * received.
 */
#include "transport/wire/stream_metadata.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/iso8601.hpp"
#include "transport/wire/swift_json_writer.hpp"

namespace qel::transport {

namespace {

using platform::Json;
using platform::JsonError;
using platform::JsonResult;

// Doubles read from text can overflow to infinity ("1e999"); such a value
// could never be written back, so it is refused like any corrupt number.
JsonResult<double> readFiniteDouble(const Json& value, std::string_view path) {
  auto number = platform::readJsonDouble(value, path);
  if (!number) return number;
  if (!std::isfinite(*number)) {
    return std::unexpected(JsonError::dataCorrupted(path, "Number " + value.dump() + " is not representable"));
  }
  return number;
}

// A failure to read the value as a string keeps its own error. Text that does not parse and a date
// too early for the clock share the one dataCorrupted error below.
JsonResult<platform::SystemTime> readDate(const Json& value, std::string_view path) {
  auto text = platform::readJsonString(value, path);
  if (!text) return std::unexpected(text.error());
  // Dates are written in whole seconds, cut toward the past: a date in the
  // clock's first second would be written as one the clock cannot hold.
  const auto date = platform::parseIso8601(*text);
  if (date && *date >= platform::SystemTime::min() + std::chrono::seconds(1)) return *date;
  return std::unexpected(JsonError::dataCorrupted(path, "Expected date string to be ISO8601-formatted."));
}

// An empty optional leaves its key out altogether instead of writing null.
template <class T>
void putIfPresent(Json& json, const char* key, const std::optional<T>& value) {
  if (value) json[key] = *value;
}

// Every encoding path here goes through this function, so a value the writer refuses surfaces as
// invalidValue.
std::expected<std::string, StreamMetadataEncodingError> write(const Json& json) {
  if (auto text = writeSwiftJson(json)) return std::move(*text);
  return std::unexpected(StreamMetadataEncodingError::invalidValue);
}

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::string_view description(StreamMetadataEncodingError error) {
  switch (error) {
    case StreamMetadataEncodingError::invalidValue:
      return "The stream description holds a number that is not finite or text that is not UTF-8";
  }
  // Reached only by a value outside the enumeration, since the switch returns for its one
  // enumerator.
  return {};
}

// ---- VideoConfig ------------------------------------------------------------------

VideoConfig::VideoConfig(SMVideoCodec codec, std::int64_t width, std::int64_t height, std::int64_t frameRateNumerator,
                         std::int64_t frameRateDenominator, std::int64_t bitDepth, ChromaSubsampling chromaSubsampling,
                         bool allIntra, bool intraRefresh, std::int64_t bitrate, ColorConfig color)
    : codec(codec),
      width(width),
      height(height),
      frameRateNumerator(frameRateNumerator),
      frameRateDenominator(frameRateDenominator),
      frameRate(static_cast<double>(frameRateNumerator) / static_cast<double>(frameRateDenominator)),
      bitDepth(bitDepth),
      chromaSubsampling(chromaSubsampling),
      allIntra(allIntra),
      intraRefresh(intraRefresh),
      bitrate(bitrate),
      color(std::move(color)) {}

// frameRate is written beside the fraction the constructor computes it from: 30000 over 1001 gives
// about 29.97. A zero denominator makes it non-finite, which the text writer then reports as
// invalidValue.
Json VideoConfig::toJson() const {
  // nlohmann turns a braced list into an object only when each element is a pair starting with a
  // string; one entry of another shape would make the whole value an array.
  Json json{
      {"codec", platform::toJson(codec)},
      {"width", width},
      {"height", height},
      {"frameRateNumerator", frameRateNumerator},
      {"frameRateDenominator", frameRateDenominator},
      {"frameRate", frameRate},
      {"bitDepth", bitDepth},
      {"chromaSubsampling", platform::toJson(chromaSubsampling)},
      {"allIntra", allIntra},
      {"intraRefresh", intraRefresh},
      {"bitrate", bitrate},
      {"color", color.toJson()},
  };
  putIfPresent(json, "profile", profile);
  putIfPresent(json, "maxBitrate", maxBitrate);
  putIfPresent(json, "vbvBufferSize", vbvBufferSize);
  putIfPresent(json, "keyframeInterval", keyframeInterval);
  putIfPresent(json, "rateControl", rateControl);
  putIfPresent(json, "lookaheadFrames", lookaheadFrames);
  putIfPresent(json, "maxPendingFrames", maxPendingFrames);
  putIfPresent(json, "maxFrameDelayCount", maxFrameDelayCount);
  return json;
}

JsonResult<VideoConfig> VideoConfig::fromJson(const Json& value, std::string_view path) {
  using namespace platform;
  if (auto object = requireJsonObject(value, path); !object) return std::unexpected(object.error());
  constexpr auto integer = jsonInteger<std::int64_t>;
  // Starts from the default values, not from the main constructor, so nothing is derived while
  // reading. The object is returned only if every read succeeds.
  VideoConfig video;

  // Each member in key order; the first error ends the read.
  JsonResult<void> status;
  // After a failure the remaining calls return at once, so their order decides which error is
  // reported: with both width and height malformed, only the width error comes back.
  auto required = [&](std::string_view key, auto read, auto& into) {
    if (!status) return;
    auto member = requiredJsonMember(value, path, key, read);
    if (member) into = std::move(*member);
    else status = std::unexpected(member.error());
  };
  auto optional = [&](std::string_view key, auto read, auto& into) {
    if (!status) return;
    auto member = optionalJsonMember(value, path, key, read);
    // The result wraps an optional, so an absent member counts as success and stores an empty
    // value; only a failed read sets status.
    if (member) into = std::move(*member);
    else status = std::unexpected(member.error());
  };
  required("codec", jsonWireEnum<SMVideoCodec>, video.codec);
  required("width", integer, video.width);
  required("height", integer, video.height);
  required("frameRateNumerator", integer, video.frameRateNumerator);
  required("frameRateDenominator", integer, video.frameRateDenominator);
  // Read as a member of its own and not recomputed from the fraction, so the sender's value is
  // kept even if the two disagree.
  required("frameRate", readFiniteDouble, video.frameRate);
  required("bitDepth", integer, video.bitDepth);
  required("chromaSubsampling", jsonWireEnum<ChromaSubsampling>, video.chromaSubsampling);
  optional("profile", jsonString, video.profile);
  required("allIntra", jsonBool, video.allIntra);
  required("intraRefresh", jsonBool, video.intraRefresh);
  required("bitrate", integer, video.bitrate);
  optional("maxBitrate", integer, video.maxBitrate);
  optional("vbvBufferSize", integer, video.vbvBufferSize);
  optional("keyframeInterval", integer, video.keyframeInterval);
  optional("rateControl", jsonString, video.rateControl);
  optional("lookaheadFrames", integer, video.lookaheadFrames);
  optional("maxPendingFrames", integer, video.maxPendingFrames);
  optional("maxFrameDelayCount", integer, video.maxFrameDelayCount);
  required("color", [](const Json& v, std::string_view p) { return ColorConfig::fromJson(v, p); }, video.color);
  if (!status) return std::unexpected(status.error());
  return video;
}

// ---- AudioConfig ------------------------------------------------------------------

AudioConfig::AudioConfig(SMAudioCodec codec, std::int64_t sampleRate, std::int64_t channelCount,
                         std::int64_t bitsPerSample, std::optional<std::string> channelLayout,
                         std::optional<std::string> aacAudioSpecificConfigBase64,
                         std::optional<std::string> opusHeadBase64, std::optional<std::string> sampleFormat,
                         std::optional<std::string> opusExtensionHeadBase64)
    : codec(codec),
      sampleRate(sampleRate),
      channelCount(channelCount),
      bitsPerSample(bitsPerSample),
      sampleFormat(std::move(sampleFormat)),
      channelLayout(std::move(channelLayout)),
      aacAudioSpecificConfigBase64(std::move(aacAudioSpecificConfigBase64)),
      opusHeadBase64(std::move(opusHeadBase64)),
      opusExtensionHeadBase64(std::move(opusExtensionHeadBase64)) {
  // Inside this body the bare names are the parameters, some of them already moved from, so the
  // fields must be reached through this->. Codec none overrides the caller's rate, channel count,
  // sample size and layout.
  if (codec == SMAudioCodec::none) {
    this->sampleRate = 0;
    this->channelCount = 0;
    this->bitsPerSample = 0;
    this->channelLayout.reset();
  } else if (!this->channelLayout) {
    // An explicit layout is kept; only a missing one is derived from the count, so 6 channels
    // become "5.1".
    this->channelLayout = defaultChannelLayout(channelCount);
  }
  // The sample format is kept for PCM alone; for the other codecs the caller's value is dropped.
  if (codec != SMAudioCodec::pcm) this->sampleFormat.reset();
}

// One shared instance, built on the first call and kept until the program ends, so callers may
// hold the reference. The language makes that first construction thread-safe.
const AudioConfig& AudioConfig::none() {
  static const AudioConfig silent;
  return silent;
}

// Opus with 8 channels and an extension head counts as 16. Without the head it stays 8, and a
// 6-channel stream stays 6 even with one. Only the presence of the head is tested; its content is
// not decoded.
std::int64_t AudioConfig::effectiveChannelCount() const {
  constexpr std::int64_t kPrimaryChannels = 8;
  if (codec == SMAudioCodec::opus && channelCount == kPrimaryChannels && opusExtensionHeadBase64) {
    return 2 * kPrimaryChannels;
  }
  return channelCount;
}

// Counts without a conventional name get a generic one, so 4 gives "4ch". Zero and negative counts
// give no layout, which leaves the key out of the JSON.
std::optional<std::string> AudioConfig::defaultChannelLayout(std::int64_t channelCount) {
  switch (channelCount) {
    case 1: return "mono";
    case 2: return "stereo";
    case 6: return "5.1";
    case 8: return "7.1";
    default: break;
  }
  if (channelCount <= 0) return std::nullopt;
  return std::to_string(channelCount) + "ch";
}

// The first four members are written for every codec, so a silent configuration still carries its
// rate and counts.
Json AudioConfig::toJson() const {
  Json json{
      {"codec", platform::toJson(codec)},
      {"sampleRate", sampleRate},
      {"channelCount", channelCount},
      {"bitsPerSample", bitsPerSample},
  };
  putIfPresent(json, "sampleFormat", sampleFormat);
  putIfPresent(json, "channelLayout", channelLayout);
  putIfPresent(json, "aacAudioSpecificConfigBase64", aacAudioSpecificConfigBase64);
  putIfPresent(json, "opusHeadBase64", opusHeadBase64);
  putIfPresent(json, "opusExtensionHeadBase64", opusExtensionHeadBase64);
  return json;
}

// Fields are stored as received, without the constructor's adjustments: a stereo AAC object
// lacking channelLayout decodes with an empty layout, where the constructor would have filled in
// "stereo".
JsonResult<AudioConfig> AudioConfig::fromJson(const Json& value, std::string_view path) {
  using namespace platform;
  if (auto object = requireJsonObject(value, path); !object) return std::unexpected(object.error());
  constexpr auto integer = jsonInteger<std::int64_t>;
  AudioConfig audio;

  // A default-constructed result means success, so the reads below start out enabled.
  JsonResult<void> status;
  auto required = [&](std::string_view key, auto read, auto& into) {
    if (!status) return;
    auto member = requiredJsonMember(value, path, key, read);
    if (member) into = std::move(*member);
    else status = std::unexpected(member.error());
  };
  auto optionalText = [&](std::string_view key, std::optional<std::string>& into) {
    if (!status) return;
    auto member = optionalJsonMember(value, path, key, jsonString);
    if (member) into = std::move(*member);
    else status = std::unexpected(member.error());
  };
  required("codec", jsonWireEnum<SMAudioCodec>, audio.codec);
  required("sampleRate", integer, audio.sampleRate);
  required("channelCount", integer, audio.channelCount);
  required("bitsPerSample", integer, audio.bitsPerSample);
  optionalText("sampleFormat", audio.sampleFormat);
  optionalText("channelLayout", audio.channelLayout);
  optionalText("aacAudioSpecificConfigBase64", audio.aacAudioSpecificConfigBase64);
  optionalText("opusHeadBase64", audio.opusHeadBase64);
  optionalText("opusExtensionHeadBase64", audio.opusExtensionHeadBase64);
  if (!status) return std::unexpected(status.error());
  return audio;
}

// ---- StreamMetadata -------------------------------------------------------------

Json StreamMetadata::toJson() const {
  // The start time goes out in whole seconds, so 12:00:05.7 reads back as 12:00:05, and a decoded
  // description may differ from the original in that field.
  Json json{
      {"streamId", streamId},
      {"name", name},
      {"startTime", platform::formatIso8601(startTime)},
      {"video", video.toJson()},
      {"audio", audio.toJson()},
  };
  // Handled apart from the other optionals because the policy must first be turned into JSON by
  // its own toJson.
  if (mediaPolicy) json["mediaPolicy"] = mediaPolicy->toJson();
  putIfPresent(json, "timecode", timecode);
  putIfPresent(json, "revision", revision);
  return json;
}

JsonResult<StreamMetadata> StreamMetadata::fromJson(const Json& value, std::string_view path) {
  using namespace platform;
  if (auto object = requireJsonObject(value, path); !object) return std::unexpected(object.error());

  // Members are read into locals, each failure returning at once, so the description is assembled
  // only when everything has been read. The order of these blocks decides which of several errors
  // is reported.
  auto streamId = requiredJsonMember(value, path, "streamId", jsonString);
  if (!streamId) return std::unexpected(streamId.error());
  auto name = requiredJsonMember(value, path, "name", jsonString);
  if (!name) return std::unexpected(name.error());
  auto startTime = requiredJsonMember(value, path, "startTime", readDate);
  if (!startTime) return std::unexpected(startTime.error());
  auto video = requiredJsonMember(value, path, "video", [](const Json& v, std::string_view p) {
    return VideoConfig::fromJson(v, p);
  });
  if (!video) return std::unexpected(video.error());
  auto audio = requiredJsonMember(value, path, "audio", [](const Json& v, std::string_view p) {
    return AudioConfig::fromJson(v, p);
  });
  if (!audio) return std::unexpected(audio.error());
  auto mediaPolicy = optionalJsonMember(value, path, "mediaPolicy", [](const Json& v, std::string_view p) {
    return core::MediaPolicy::fromJson(v, p);
  });
  if (!mediaPolicy) return std::unexpected(mediaPolicy.error());
  auto timecode = optionalJsonMember(value, path, "timecode", jsonString);
  if (!timecode) return std::unexpected(timecode.error());
  // Read as unsigned 64-bit, the type nextRevision produces, so its whole range can be received.
  auto revision = optionalJsonMember(value, path, "revision", jsonInteger<std::uint64_t>);
  if (!revision) return std::unexpected(revision.error());

  // Designated initialisers must follow the declaration order of the struct's fields, so a
  // reordering there has to be repeated here.
  return StreamMetadata{
      .streamId = std::move(*streamId),
      .name = std::move(*name),
      .startTime = *startTime,
      .video = std::move(*video),
      .audio = std::move(*audio),
      .mediaPolicy = std::move(*mediaPolicy),
      .timecode = std::move(*timecode),
      .revision = *revision,
  };
}

// A parse error is passed on unchanged. Otherwise the root is read with the default path. The text
// overload below takes the same steps.
JsonResult<StreamMetadata> StreamMetadata::decode(std::span<const std::uint8_t> payload) {
  auto json = platform::parseJson(payload);
  if (!json) return std::unexpected(json.error());
  return fromJson(*json);
}

JsonResult<StreamMetadata> StreamMetadata::decode(std::string_view payload) {
  auto json = platform::parseJson(payload);
  if (!json) return std::unexpected(json.error());
  return fromJson(*json);
}

std::expected<std::string, StreamMetadataEncodingError> StreamMetadata::encodedText() const {
  return write(toJson());
}

// The bytes are exactly those of encodedText, with no terminator or length added.
std::expected<std::vector<std::uint8_t>, StreamMetadataEncodingError> StreamMetadata::encodedPayload() const {
  auto text = encodedText();
  if (!text) return std::unexpected(text.error());
  return bytesOf(*text);
}

// Two descriptions that differ only in bitrate, maxBitrate or vbvBufferSize give equal bytes here,
// even when one of them lacks an optional member of the three. A difference in any other written
// member still shows.
std::expected<std::vector<std::uint8_t>, StreamMetadataEncodingError> StreamMetadata::bitrateNeutralPayload() const {
  auto text = encodedText();
  if (!text) return std::unexpected(text.error());
  // Parsed back from the published bytes, so the neutral form holds exactly
  // what a receiver would see.
  auto json = platform::parseJson(*text);
  if (!json) return std::unexpected(StreamMetadataEncodingError::invalidValue);
  // contains must come before the indexing, because operator[] on a mutable object would insert a
  // null "video" member. Without a video object there is nothing to strip, and the full text is
  // returned.
  if (!json->is_object() || !json->contains("video") || !(*json)["video"].is_object()) return bytesOf(*text);
  Json& videoJson = (*json)["video"];
  // videoJson refers into the parsed tree, so the members vanish from what is written next.
  // Erasing a key that is absent does nothing.
  for (const char* key : {"bitrate", "maxBitrate", "vbvBufferSize"}) videoJson.erase(key);
  auto neutral = write(*json);
  if (!neutral) return std::unexpected(neutral.error());
  return bytesOf(*neutral);
}

// Yields the clock's milliseconds, or after + 1 when the clock has not moved past it. With after
// 1000 and a clock at 5000 the result is 5000; with after 5000 and a clock at 4000 it is 5001.
// Revisions therefore keep rising even if the clock is set back.
std::uint64_t StreamMetadata::nextRevision(std::uint64_t after, platform::SystemTime at) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // A time before the epoch counts as 0; cast directly, a negative count would become a huge
  // unsigned number and win the comparison below.
  const std::uint64_t milliseconds = sinceEpoch < 0 ? 0 : static_cast<std::uint64_t>(sinceEpoch);
  // At the largest value the revision stays where it is, since adding 1 would wrap to 0 and let
  // the result fall below after.
  const std::uint64_t following = after == std::numeric_limits<std::uint64_t>::max() ? after : after + 1;
  return std::max(milliseconds, following);
}

}  // namespace qel::transport
