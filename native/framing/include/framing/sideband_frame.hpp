// Sideband records: type byte 0x04, a subtype byte, then the payload (a JSON
// text) carried unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "framing/framing_error.hpp"

namespace qel::native::framing {

inline constexpr std::uint8_t sidebandRecordType = 0x04;

enum class SidebandSubtype : std::uint8_t {
  streamMetadata = 1,
  colorMetadata = 2,
  timecode = 3,
};

struct ParsedSidebandFrame {
  SidebandSubtype subtype = SidebandSubtype::streamMetadata;
  std::span<const std::uint8_t> payload;  // borrowed from the parsed input; may be empty
};

// The subtype byte is written as given, unchecked.
std::vector<std::uint8_t> build_sideband_frame(std::uint8_t subtype, std::span<const std::uint8_t> payload);
// The subtype byte and the payload, without the record type byte.
std::vector<std::uint8_t> build_sideband_payload(std::uint8_t subtype, std::span<const std::uint8_t> payload);

std::expected<ParsedSidebandFrame, FramingError> parse_sideband_frame(std::span<const std::uint8_t> data, bool typed);

}  // namespace qel::native::framing
