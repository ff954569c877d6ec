/*
 * Holds the stream description's values and carries them to and from JSON. Encoding builds a JSON
 * tree from the nested blocks and writes it as sorted text, from which the byte payloads are made;
 * decoding parses the payload and hands each nested object to its own fromJson. Errors travel back
 * as values in both directions. The constructors derive or normalise some fields, whereas decoding
 * fills a default object field by field and so keeps what the sender wrote. Revision numbers are
 * computed separately, from a previous revision and a time.
 */
#include "transport/description/stream_metadata.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/data/iso8601.hpp"
#include "platform/data/sorted_json_writer.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum_json.hpp"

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

// Text that does not parse and a date too early to be written back end in the same error, so a
// caller cannot tell them apart.
JsonResult<platform::SystemTime> readDate(const Json& value, std::string_view path) {
  auto text = platform::readJsonString(value, path);
  if (!text) return std::unexpected(text.error());
  // Dates are written in whole seconds, cut toward the past: a date in the
  // clock's first second would be written as one the clock cannot hold.
  const auto date = platform::parseIso8601(*text);
  // The bound is the clock's minimum plus one second. Cutting such a date down to whole seconds
  // moves it by less than a second, so it stays within the clock's range.
  if (date && *date >= platform::SystemTime::min() + std::chrono::seconds(1)) return *date;
  return std::unexpected(JsonError::dataCorrupted(path, "Expected date string to be ISO8601-formatted."));
}

// Every encoding passes through here, so published and neutral payloads share one key order.
// Whatever makes the writer fail is reduced to invalidValue.
std::expected<std::string, StreamMetadataEncodingError> write(const Json& json) {
  if (auto text = platform::writeSortedJson(json, platform::JsonKeyOrder::bytes)) return std::move(*text);
  return std::unexpected(StreamMetadataEncodingError::invalidValue);
}

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

// The returned view points at a string literal and never dangles. A value outside the enumeration
// gives an empty view.
std::string_view description(StreamMetadataEncodingError error) {
  switch (error) {
    case StreamMetadataEncodingError::invalidValue:
      return "The stream description holds a number that is not finite or text that is not UTF-8";
  }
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

// Both the fraction and the ready quotient frameRate are written, so a reader need not divide. The
// order of members here has no effect on the published text, because write sorts the keys.
Json VideoConfig::toJson() const {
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
  platform::putOptionalJsonMember(json, "profile", profile);
  platform::putOptionalJsonMember(json, "maxBitrate", maxBitrate);
  platform::putOptionalJsonMember(json, "vbvBufferSize", vbvBufferSize);
  platform::putOptionalJsonMember(json, "keyframeInterval", keyframeInterval);
  platform::putOptionalJsonMember(json, "rateControl", rateControl);
  platform::putOptionalJsonMember(json, "lookaheadFrames", lookaheadFrames);
  platform::putOptionalJsonMember(json, "maxPendingFrames", maxPendingFrames);
  platform::putOptionalJsonMember(json, "maxFrameDelayCount", maxFrameDelayCount);
  return json;
}

// Starts from a default VideoConfig and does not go through the constructor above. A new field
// must be added here and in toJson under the same key, or it is lost on the way.
JsonResult<VideoConfig> VideoConfig::fromJson(const Json& value, std::string_view path) {
  using namespace platform;
  constexpr auto integer = jsonInteger<std::int64_t>;
  VideoConfig video;
  JsonObjectReader reader(value, path);
  reader.required("codec", jsonWireEnum<SMVideoCodec>, video.codec);
  reader.required("width", integer, video.width);
  reader.required("height", integer, video.height);
  reader.required("frameRateNumerator", integer, video.frameRateNumerator);
  reader.required("frameRateDenominator", integer, video.frameRateDenominator);
  // Taken as sent, not recomputed: with 30000/1001 beside a frameRate of 25, the decoded object
  // holds both. The finite check matters because an infinite value could not be encoded again.
  reader.required("frameRate", readFiniteDouble, video.frameRate);
  reader.required("bitDepth", integer, video.bitDepth);
  reader.required("chromaSubsampling", jsonWireEnum<ChromaSubsampling>, video.chromaSubsampling);
  reader.optional("profile", jsonString, video.profile);
  reader.required("allIntra", jsonBool, video.allIntra);
  reader.required("intraRefresh", jsonBool, video.intraRefresh);
  reader.required("bitrate", integer, video.bitrate);
  reader.optional("maxBitrate", integer, video.maxBitrate);
  reader.optional("vbvBufferSize", integer, video.vbvBufferSize);
  reader.optional("keyframeInterval", integer, video.keyframeInterval);
  reader.optional("rateControl", jsonString, video.rateControl);
  reader.optional("lookaheadFrames", integer, video.lookaheadFrames);
  reader.optional("maxPendingFrames", integer, video.maxPendingFrames);
  reader.optional("maxFrameDelayCount", integer, video.maxFrameDelayCount);
  reader.required(
      "color", [](const Json& v, std::string_view p) { return ColorConfig::fromJson(v, p); }, video.color);
  return reader.finish(std::move(video));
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
  // The bare names in this body are the parameters, and channelLayout has already been moved from,
  // so the members are reached through this->. Without a codec the format numbers become 0 and the
  // layout is dropped, whatever was passed in; the base64 fields are left as given.
  if (codec == SMAudioCodec::none) {
    this->sampleRate = 0;
    this->channelCount = 0;
    this->bitsPerSample = 0;
    this->channelLayout.reset();
  } else if (!this->channelLayout) {
    // Fills in only a missing layout: six channels without one get "5.1", while a layout given by
    // the caller is kept even if it does not agree with the count.
    this->channelLayout = defaultChannelLayout(channelCount);
  }
  // The sample format survives for PCM alone, so passing one along with Opus has no effect.
  if (codec != SMAudioCodec::pcm) this->sampleFormat.reset();
}

// A single object shared by all callers. It is created on the first call, which C++ makes
// thread-safe, and the reference stays valid until the program's statics are destroyed.
const AudioConfig& AudioConfig::none() {
  static const AudioConfig silent;
  return silent;
}

// All three conditions must hold for 16: Opus, exactly 8 channels and an extension head. Opus with
// 8 channels but no extension head gives 8, and with 6 channels and a head it gives 6. Only
// presence is tested; the head's content is not read.
std::int64_t AudioConfig::effectiveChannelCount() const {
  constexpr std::int64_t kPrimaryChannels = 8;
  if (codec == SMAudioCodec::opus && channelCount == kPrimaryChannels && opusExtensionHeadBase64) {
    return 2 * kPrimaryChannels;
  }
  return channelCount;
}

// Counts without a common name are spelled out, so 4 gives "4ch". Zero and negative counts have no
// layout at all, and the check for them must precede the text, or -1 would become "-1ch".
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

Json AudioConfig::toJson() const {
  Json json{
      {"codec", platform::toJson(codec)},
      {"sampleRate", sampleRate},
      {"channelCount", channelCount},
      {"bitsPerSample", bitsPerSample},
  };
  platform::putOptionalJsonMember(json, "sampleFormat", sampleFormat);
  platform::putOptionalJsonMember(json, "channelLayout", channelLayout);
  platform::putOptionalJsonMember(json, "aacAudioSpecificConfigBase64", aacAudioSpecificConfigBase64);
  platform::putOptionalJsonMember(json, "opusHeadBase64", opusHeadBase64);
  platform::putOptionalJsonMember(json, "opusExtensionHeadBase64", opusExtensionHeadBase64);
  return json;
}

// The constructor's normalisation does not run on this path. A description with the codec "none"
// and a sample rate of 48000 keeps the 48000, and a missing channelLayout stays missing instead of
// being derived from the count.
JsonResult<AudioConfig> AudioConfig::fromJson(const Json& value, std::string_view path) {
  using namespace platform;
  constexpr auto integer = jsonInteger<std::int64_t>;
  AudioConfig audio;
  JsonObjectReader reader(value, path);
  reader.required("codec", jsonWireEnum<SMAudioCodec>, audio.codec);
  reader.required("sampleRate", integer, audio.sampleRate);
  reader.required("channelCount", integer, audio.channelCount);
  reader.required("bitsPerSample", integer, audio.bitsPerSample);
  reader.optional("sampleFormat", jsonString, audio.sampleFormat);
  reader.optional("channelLayout", jsonString, audio.channelLayout);
  reader.optional("aacAudioSpecificConfigBase64", jsonString, audio.aacAudioSpecificConfigBase64);
  reader.optional("opusHeadBase64", jsonString, audio.opusHeadBase64);
  reader.optional("opusExtensionHeadBase64", jsonString, audio.opusExtensionHeadBase64);
  return reader.finish(std::move(audio));
}

// ---- StreamMetadata -------------------------------------------------------------

Json StreamMetadata::toJson() const {
  Json json{
      {"streamId", streamId},
      {"name", name},
      {"startTime", platform::formatIso8601(startTime)},
      {"video", video.toJson()},
      {"audio", audio.toJson()},
  };
  // An absent policy leaves the key out altogether, and on reading the key is optional, so absence
  // survives a round trip.
  if (mediaPolicy) json["mediaPolicy"] = mediaPolicy->toJson();
  platform::putOptionalJsonMember(json, "timecode", timecode);
  platform::putOptionalJsonMember(json, "revision", revision);
  return json;
}

// The nested readers receive the path they are called with, so an error inside the video or audio
// block can name its place in the whole document.
JsonResult<StreamMetadata> StreamMetadata::fromJson(const Json& value, std::string_view path) {
  using namespace platform;
  StreamMetadata metadata;
  JsonObjectReader reader(value, path);
  reader.required("streamId", jsonString, metadata.streamId);
  reader.required("name", jsonString, metadata.name);
  reader.required("startTime", readDate, metadata.startTime);
  reader.required(
      "video", [](const Json& v, std::string_view p) { return VideoConfig::fromJson(v, p); }, metadata.video);
  reader.required(
      "audio", [](const Json& v, std::string_view p) { return AudioConfig::fromJson(v, p); }, metadata.audio);
  reader.optional(
      "mediaPolicy", [](const Json& v, std::string_view p) { return core::MediaPolicy::fromJson(v, p); },
      metadata.mediaPolicy);
  reader.optional("timecode", jsonString, metadata.timecode);
  reader.optional("revision", jsonInteger<std::uint64_t>, metadata.revision);
  return reader.finish(std::move(metadata));
}

// Malformed JSON is reported before any field is looked at; after that, the errors are those of
// fromJson. The text overload below behaves the same way.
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

std::expected<std::string, StreamMetadataEncodingError> StreamMetadata::encodedText() const { return write(toJson()); }

// The bytes are exactly those of encodedText, without a terminator or length prefix.
std::expected<std::vector<std::uint8_t>, StreamMetadataEncodingError> StreamMetadata::encodedPayload() const {
  auto text = encodedText();
  if (!text) return std::unexpected(text.error());
  return bytesOf(*text);
}

// The payload without the video block's bitrate, maxBitrate and vbvBufferSize. Two descriptions
// that differ only in these encode to the same bytes here. Everything else still counts: a changed
// revision or startTime gives different bytes.
std::expected<std::vector<std::uint8_t>, StreamMetadataEncodingError> StreamMetadata::bitrateNeutralPayload() const {
  auto text = encodedText();
  if (!text) return std::unexpected(text.error());
  // Parsed back from the published bytes, so the neutral form holds exactly
  // what a receiver would see.
  auto json = platform::parseJson(*text);
  if (!json) return std::unexpected(StreamMetadataEncodingError::invalidValue);
  // The order of the tests matters: operator[] on this mutable object would create a missing
  // "video" member, so contains has to be asked first. Without a video object there is nothing to
  // strip and the full text is returned.
  if (!json->is_object() || !json->contains("video") || !(*json)["video"].is_object()) return bytesOf(*text);
  Json& videoJson = (*json)["video"];
  // Erasing an absent key does nothing, so descriptions without the two optional limits need no
  // special case.
  for (const char* key : {"bitrate", "maxBitrate", "vbvBufferSize"}) videoJson.erase(key);
  auto neutral = write(*json);
  if (!neutral) return std::unexpected(neutral.error());
  return bytesOf(*neutral);
}

// The larger of the time in milliseconds since the epoch and the previous revision plus one. After
// 41 at 1000 ms the result is 1000; after 1000 at the same 1000 ms it is 1001. Revisions therefore
// rise even when several fall within one millisecond or the clock is set back.
std::uint64_t StreamMetadata::nextRevision(std::uint64_t after, platform::SystemTime at) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Times before the epoch count as 0. Cast directly, -1 would become the largest 64-bit number
  // and use up the whole range at once.
  const std::uint64_t milliseconds = sinceEpoch < 0 ? 0 : static_cast<std::uint64_t>(sinceEpoch);
  // At the maximum the revision stays where it is; adding one would wrap to 0 and make the newest
  // description look like the oldest.
  const std::uint64_t following = after == std::numeric_limits<std::uint64_t>::max() ? after : after + 1;
  return std::max(milliseconds, following);
}

}  // namespace qel::transport
