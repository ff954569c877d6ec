#include "core/stream_descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/media_policy.hpp"

namespace qel::core {

// Callers in other languages lay the record out by hand: pin the layout of
// the 64-bit ABI they assume.
static_assert(std::is_standard_layout_v<stream_descriptor> && std::is_standard_layout_v<json_writer>);
static_assert(sizeof(void*) != 8 ||
              (offsetof(stream_descriptor, codec) == 24 && offsetof(stream_descriptor, frame_rate) == 40 &&
               offsetof(stream_descriptor, primaries) == 80 && offsetof(stream_descriptor, channel_layout) == 128 &&
               offsetof(stream_descriptor, relay_fanout_active) == 144 && sizeof(stream_descriptor) == 152));
static_assert(sizeof(void*) != 8 || sizeof(json_writer) == 24);

namespace {

constexpr std::int32_t kH264 = 1;
constexpr std::int32_t kChroma422 = 1;
constexpr std::int32_t kChroma444 = 2;
constexpr std::int32_t kNoAudio = 0;
constexpr std::int32_t kPeerToPeer = 1;
constexpr std::int32_t kRelay = 2;

bool hasRoom(const json_writer& writer) {
  return writer.buffer != nullptr && writer.capacity != 0 && writer.length < writer.capacity;
}

// Lengths only grow; saturate rather than wrap on absurd totals.
void advance(json_writer& writer, std::uint64_t count) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - writer.length;
  writer.length += std::min(count, room);
}

// Appends bytes the way snprintf would: as many as fit before a NUL that
// always ends the buffer's contents, while counting all of them.
void appendBytes(json_writer& writer, const char* bytes, std::size_t count) {
  if (hasRoom(writer)) {
    const std::uint64_t fit = std::min<std::uint64_t>(count, writer.capacity - writer.length - 1);
    std::memcpy(writer.buffer + writer.length, bytes, fit);
    writer.buffer[writer.length + fit] = '\0';
  }
  advance(writer, count);
}

void appendLiteral(json_writer& writer, const char* text) { appendBytes(writer, text, std::strlen(text)); }

const char* textOr(const char* text, const char* fallback) {
  return text == nullptr || text[0] == '\0' ? fallback : text;
}

const char* flagText(std::int32_t flag) { return flag != 0 ? "true" : "false"; }

struct FrameRate {
  std::uint32_t numerator;
  std::uint32_t denominator;
  double value;
};

// A rate that is not finite, not positive, or whose millihertz numerator
// would not fit in 32 bits is treated as no rate at all: converting it would
// be undefined, and printing inf or nan would not be JSON.
FrameRate resolveFrameRate(const stream_descriptor& d) {
  constexpr double twoTo32 = 4294967296.0;
  const bool usableRate = std::isfinite(d.frame_rate) && d.frame_rate > 0 && d.frame_rate * 1000.0 + 0.5 < twoTo32;

  FrameRate rate{d.frame_rate_numerator, d.frame_rate_denominator, 0};
  if (rate.numerator == 0 || rate.denominator == 0) {
    rate.numerator = usableRate ? static_cast<std::uint32_t>(d.frame_rate * 1000.0 + 0.5) : 24000;
    rate.denominator = 1000;
  }
  rate.value = usableRate ? d.frame_rate : static_cast<double>(rate.numerator) / rate.denominator;
  return rate;
}

void writeColor(json_writer& w, const stream_descriptor& d) {
  appendLiteral(w, "{\"primaries\":");
  json_writer_append_string(&w, textOr(d.primaries, "bt709"));
  appendLiteral(w, ",\"transferFunction\":");
  json_writer_append_string(&w, textOr(d.transfer_function, "gamma24"));
  appendLiteral(w, ",\"whitePoint\":\"d65\",\"signalRange\":");
  json_writer_append_string(&w, stream_range_name(d.signal_range));
  appendLiteral(w, ",\"matrixCoefficients\":");
  json_writer_append_string(&w, textOr(d.matrix_coefficients, "bt709"));
  appendLiteral(w, "}");
}

void writeVideo(json_writer& w, const stream_descriptor& d) {
  const FrameRate rate = resolveFrameRate(d);
  const char* profile = stream_profile_name(d.codec, d.bit_depth, d.chroma);

  appendLiteral(w, "{\"codec\":");
  json_writer_append_string(&w, stream_codec_name(d.codec));
  json_writer_appendf(&w, ",\"width\":%u,\"height\":%u", d.width, d.height);
  json_writer_appendf(&w, ",\"frameRateNumerator\":%u,\"frameRateDenominator\":%u,\"frameRate\":%.6f", rate.numerator,
                      rate.denominator, rate.value);
  json_writer_appendf(&w, ",\"bitDepth\":%d,\"chromaSubsampling\":", d.bit_depth);
  json_writer_append_string(&w, stream_chroma_name(d.chroma));
  appendLiteral(w, ",\"profile\":");
  json_writer_append_string(&w, profile);
  json_writer_appendf(&w, ",\"allIntra\":%s,\"intraRefresh\":%s,\"bitrate\":%u", flagText(d.all_intra),
                      flagText(d.intra_refresh), d.bitrate);
  appendLiteral(w, ",\"color\":");
  writeColor(w, d);
  appendLiteral(w, ",\"latencyProfile\":\"interactive\",\"qualityProfile\":");
  json_writer_append_string(&w, profile);
  appendLiteral(w, "}");
}

void writeAudio(json_writer& w, const stream_descriptor& d) {
  const bool hasCodec = d.audio_codec != kNoAudio;
  appendLiteral(w, "{\"codec\":");
  json_writer_append_string(&w, stream_audio_codec_name(d.audio_codec));
  json_writer_appendf(&w, ",\"sampleRate\":%u,\"channelCount\":%u,\"bitsPerSample\":%u,\"channelLayout\":",
                      hasCodec ? d.sample_rate : 0u, hasCodec ? d.channel_count : 0u,
                      hasCodec ? d.bits_per_sample : 0u);
  const char* layout = hasCodec ? d.channel_layout : nullptr;
  if (layout == nullptr || layout[0] == '\0') {
    appendLiteral(w, "null");
  } else {
    json_writer_append_string(&w, layout);
  }
  appendLiteral(w, "}");
}

// The room's standard policy with the sender's path filled in, exactly as
// MediaPolicy::applying would record it.
void writeMediaPolicy(json_writer& w, const stream_descriptor& d) {
  const std::int32_t room = d.room_type;
  appendLiteral(w, "{\"version\":1,\"roomType\":");
  json_writer_append_string(&w, stream_room_type_name(room));
  appendLiteral(w, ",\"maxBitDepth\":10,\"allowedChromaSubsampling\":[\"4:2:0\",\"4:2:2\",\"4:4:4\"]");
  appendLiteral(w, ",\"bitrateCeilings\":{");
  if (room == 2) json_writer_appendf(&w, "\"quicP2P\":%u,", media_policy_bitrate_ceiling(room, kPeerToPeer));
  json_writer_appendf(&w, "\"quicRelay\":%u}", media_policy_bitrate_ceiling(room, kRelay));
  if (d.active_transport == kPeerToPeer || d.active_transport == kRelay) {
    appendLiteral(w, ",\"activeTransport\":");
    json_writer_append_string(&w, stream_transport_name(d.active_transport));
  }
  const bool fanout = d.relay_fanout_active != 0;
  const std::int32_t effectivePath = fanout ? kRelay : d.active_transport;
  json_writer_appendf(&w, ",\"relayFanoutActive\":%s,\"effectiveMaxBitrate\":%u", flagText(d.relay_fanout_active),
                      media_policy_bitrate_ceiling(room, effectivePath));
  appendLiteral(w, "}");
}

}  // namespace

extern "C" {

const char* stream_codec_name(std::int32_t codec) { return codec == kH264 ? "h264" : "hevc"; }

const char* stream_chroma_name(std::int32_t chroma) {
  switch (chroma) {
    case kChroma444: return "4:4:4";
    case kChroma422: return "4:2:2";
    default: return "4:2:0";
  }
}

const char* stream_audio_codec_name(std::int32_t audio_codec) {
  switch (audio_codec) {
    case 1: return "pcm";
    case 2: return "aac";
    case 3: return "opus";
    default: return "none";
  }
}

const char* stream_range_name(std::int32_t range) { return range == 1 ? "full" : "video"; }

const char* stream_room_type_name(std::int32_t room_type) {
  switch (room_type) {
    case 1: return "editorial";
    case 2: return "colour";
    default: return "unknown";
  }
}

const char* stream_transport_name(std::int32_t transport) {
  switch (transport) {
    case kPeerToPeer: return "quic-p2p";
    case kRelay: return "quic-relay";
    default: return "unknown";
  }
}

const char* stream_profile_name(std::int32_t codec, std::int32_t bit_depth, std::int32_t chroma) {
  // H.264 labels do not depend on the depth: the encoder only does 8-bit AVC.
  if (codec == kH264) return chroma == kChroma444 ? "avc444_8" : "main8_420";
  const bool tenBit = bit_depth > 9;
  switch (chroma) {
    case kChroma422: return tenBit ? "rext422_10" : "rext422_8";
    case kChroma444: return tenBit ? "rext444_10" : "rext444_8";
    default: return tenBit ? "main10_420" : "main8_420";
  }
}

std::uint32_t stream_contract_diff(std::int32_t codec_a, std::int32_t bit_depth_a, std::int32_t chroma_a,
                                   std::uint32_t width_a, std::uint32_t height_a, std::int32_t codec_b,
                                   std::int32_t bit_depth_b, std::int32_t chroma_b, std::uint32_t width_b,
                                   std::uint32_t height_b) {
  std::uint32_t mask = 0;
  if (codec_a != codec_b) mask |= 1;
  if (bit_depth_a != bit_depth_b) mask |= 2;
  if (chroma_a != chroma_b) mask |= 4;
  if (width_a != width_b || height_a != height_b) mask |= 8;
  return mask;
}

std::uint64_t stream_descriptor_write_json(const stream_descriptor* descriptor, char* buffer, std::uint64_t capacity) {
  if (descriptor == nullptr) return 0;
  const stream_descriptor& d = *descriptor;
  json_writer w{buffer, capacity, 0};

  appendLiteral(w, "{\"streamId\":");
  json_writer_append_string(&w, textOr(d.stream_id, "1"));
  appendLiteral(w, ",\"name\":");
  json_writer_append_string(&w, textOr(d.name, "QEL OFX Direct"));
  appendLiteral(w, ",\"startTime\":");
  json_writer_append_string(&w, textOr(d.start_time, "1970-01-01T00:00:00Z"));
  appendLiteral(w, ",\"video\":");
  writeVideo(w, d);
  appendLiteral(w, ",\"audio\":");
  writeAudio(w, d);
  if (d.room_type == 1 || d.room_type == 2) {
    appendLiteral(w, ",\"mediaPolicy\":");
    writeMediaPolicy(w, d);
  }
  appendLiteral(w, ",\"timecode\":null}");

  if (buffer != nullptr && capacity != 0) buffer[std::min(w.length, capacity - 1)] = '\0';
  return w.length;
}

int json_writer_appendf(json_writer* writer, const char* format, ...) {
  if (writer == nullptr || format == nullptr) return -1;

  va_list args;
  va_start(args, format);
  // The first pass consumes its own copy so the arguments can be read again.
  va_list measureArgs;
  va_copy(measureArgs, args);
  const int measured = std::vsnprintf(nullptr, 0, format, measureArgs);
  va_end(measureArgs);
  if (measured < 0) {
    va_end(args);
    return measured;
  }

  int result = measured;
  if (hasRoom(*writer)) {
    const std::uint64_t remaining = writer->capacity - writer->length;
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, std::numeric_limits<std::size_t>::max()));
    result = std::vsnprintf(writer->buffer + writer->length, size, format, args);
  }
  va_end(args);
  advance(*writer, static_cast<std::uint64_t>(measured));
  return result;
}

void json_writer_append_string(json_writer* writer, const char* text) {
  if (writer == nullptr) return;
  json_writer& w = *writer;
  appendLiteral(w, "\"");
  if (text != nullptr) {
    // Runs of bytes that need no escaping go out in one piece.
    const char* run = text;
    for (const char* p = text; *p != '\0'; ++p) {
      const auto byte = static_cast<unsigned char>(*p);
      const char* escape = nullptr;
      switch (byte) {
        case '\t': escape = "\\t"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        default:
          if (byte >= 0x20) continue;
      }
      appendBytes(w, run, static_cast<std::size_t>(p - run));
      if (escape != nullptr) {
        appendLiteral(w, escape);
      } else {
        json_writer_appendf(&w, "\\u%04x", static_cast<unsigned>(byte));
      }
      run = p + 1;
    }
    appendLiteral(w, run);
  }
  appendLiteral(w, "\"");
}

}  // extern "C"

}  // namespace qel::core
