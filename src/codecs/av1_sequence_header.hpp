// The AV1 sequence header of a temporal unit (low-overhead bitstream format:
// OBUs with size fields) and the format description a decoder session is
// opened with: codec type 'av01', the maximum frame size, an "av1C"
// configuration record, bit depth, range, chroma format and colour.
//
// Thread note: stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codecs/decoder_vocabulary.hpp"
#include "codecs/video_bit_reader.hpp"
#include "platform/media/video_format_description.hpp"

namespace qel::codecs {

inline constexpr std::string_view kInvalidAV1SequenceHeader = "Invalid AV1 sequence header";

// What reading a sequence header can fail with: a header that ends early
// (truncated) or one that cannot be accepted (sessionCreationFailed with
// "Invalid AV1 sequence header").
using AV1SequenceHeaderError = std::variant<DecodingError, VideoBitReader::Failure>;
std::string describe(const AV1SequenceHeaderError& error);

struct AV1SequenceHeader {
  // The whole sequence-header OBU: header byte(s), the LEB128 size field
  // and the payload.
  std::vector<std::uint8_t> obu;
  // Bytes of `obu` before the payload.
  std::size_t payloadOffset = 0;

  friend bool operator==(const AV1SequenceHeader&, const AV1SequenceHeader&) = default;

  // The first sequence-header OBU of a temporal unit, or no value when it
  // holds none. Fails with sessionCreationFailed("Invalid AV1 sequence
  // header") for any OBU before it without a size field, with the forbidden
  // or reserved bit set, with a size field over 8 bytes or cut off, or
  // longer than the rest of the unit.
  static std::expected<std::optional<AV1SequenceHeader>, DecodingError> find(std::span<const std::uint8_t> unit);

  // Parses the payload by sequence_header_obu() and builds the description.
  // Fails with truncated when a field runs past the payload, and with
  // sessionCreationFailed for seq_profile above 2, a timing code with 33
  // leading zeros, a trailing bit of 0, or a description that cannot be made.
  std::expected<platform::VideoFormatDescription, AV1SequenceHeaderError> makeFormatDescription() const;
};

// A temporal unit as the sender sends it and the obu demuxer reads it: a
// temporal delimiter OBU first (added when the encoder left it out).
std::vector<std::uint8_t> withTemporalDelimiter(std::span<const std::uint8_t> temporalUnit);

}  // namespace qel::codecs
