// A flat C interface beside the typed vocabulary: names of the stream
// vocabulary by integer code, the profile label of a codec/depth/chroma
// combination, the difference mask of two video contracts, and a writer of
// the stream description JSON from one flat record into a caller's buffer.
//
// Integer codes here are not the enumeration codes of the typed vocabulary:
// video codec 1 H.264, anything else HEVC; chroma 0 4:2:0, 1 4:2:2, 2 4:4:4,
// anything else 4:2:0; audio codec 1 PCM, 2 AAC, 3 Opus, anything else none;
// range 1 full, anything else video; room type 1 editorial, 2 colour;
// transport 1 peer-to-peer, 2 relay.
//
// Everything is pure: no state, no allocation, no locks. Returned texts are
// static. The bitrate ceiling of the table lives with the media policy
// (core/media_policy.hpp, media_policy_bitrate_ceiling).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::core {

extern "C" {

// The writer's input. Null or empty texts and zero numbers take the defaults
// the stream description expects ("1", "QEL OFX Direct", the epoch, ...).
struct stream_descriptor {
  const char* stream_id;
  const char* name;
  const char* start_time;
  std::int32_t codec;
  std::uint32_t width;
  std::uint32_t height;
  double frame_rate;
  std::uint32_t frame_rate_numerator;
  std::uint32_t frame_rate_denominator;
  std::int32_t bit_depth;
  std::int32_t chroma;
  std::uint32_t bitrate;
  std::int32_t all_intra;      // flag: non-zero is true
  std::int32_t intra_refresh;  // flag
  const char* primaries;       // transport-module colour texts
  const char* transfer_function;
  const char* matrix_coefficients;
  std::int32_t signal_range;
  std::int32_t audio_codec;
  std::uint32_t sample_rate;
  std::uint32_t channel_count;
  std::uint32_t bits_per_sample;
  const char* channel_layout;
  std::int32_t room_type;
  std::int32_t active_transport;
  std::int32_t relay_fanout_active;  // flag
};

// Append state: `length` counts every character of the output so far, also
// those that did not fit, so one pass both writes and measures.
struct json_writer {
  char* buffer;            // may be null: measure only
  std::uint64_t capacity;  // bytes of `buffer`, may be 0
  std::uint64_t length;
};

const char* stream_codec_name(std::int32_t codec);
const char* stream_chroma_name(std::int32_t chroma);
const char* stream_audio_codec_name(std::int32_t audio_codec);
const char* stream_range_name(std::int32_t range);
const char* stream_room_type_name(std::int32_t room_type);
const char* stream_transport_name(std::int32_t transport);
// "avc444_8", "main8_420", "main10_420", "rext422_8", "rext422_10",
// "rext444_8" or "rext444_10"; 10-bit means a bit depth above 9.
const char* stream_profile_name(std::int32_t codec, std::int32_t bit_depth, std::int32_t chroma);

// Bit 1 codec, 2 bit depth, 4 chroma, 8 size differs; codes are compared as
// plain numbers. 0 when the contracts agree.
std::uint32_t stream_contract_diff(std::int32_t codec_a, std::int32_t bit_depth_a, std::int32_t chroma_a,
                                   std::uint32_t width_a, std::uint32_t height_a, std::int32_t codec_b,
                                   std::int32_t bit_depth_b, std::int32_t chroma_b, std::uint32_t width_b,
                                   std::uint32_t height_b);

// Writes the stream description JSON and returns its full length (without
// the NUL). With a null buffer or a capacity of 0 it only measures; a short
// buffer receives the first capacity - 1 characters and a NUL. A null
// descriptor gives 0 and writes nothing.
std::uint64_t stream_descriptor_write_json(const stream_descriptor* descriptor, char* buffer, std::uint64_t capacity);

// printf-style append; returns the last formatting result (negative on a
// formatting error, which leaves the writer unchanged).
int json_writer_appendf(json_writer* writer, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends `text` as a JSON string; null or empty gives "".
void json_writer_append_string(json_writer* writer, const char* text);

}  // extern "C"

}  // namespace qel::core
