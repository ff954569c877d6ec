/*
 * Builds and reads sideband records: a type byte, a subtype byte, then the payload, with a short
 * form that leaves out the type byte. The parser cannot tell the forms apart, so its caller says
 * through typed which one it has. The builders copy the payload, while the parser hands back a
 * subspan of the input, which must outlive the result.
 */
#include "framing/sideband_frame.hpp"

namespace qel::native::framing {

std::vector<std::uint8_t> build_sideband_frame(std::uint8_t subtype, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(2 + payload.size());
  bytes.push_back(sidebandRecordType);
  bytes.push_back(subtype);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<std::uint8_t> build_sideband_payload(std::uint8_t subtype, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(1 + payload.size());
  bytes.push_back(subtype);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::expected<ParsedSidebandFrame, FramingError> parse_sideband_frame(std::span<const std::uint8_t> data, bool typed) {
  if (typed) {
    // Both leading bytes must exist before either is read; a typed frame of exactly two bytes is
    // valid and has an empty payload.
    if (data.size() < 2) return std::unexpected(FramingError{FramingError::TooSmall{data.size()}});
    if (data[0] != sidebandRecordType) {
      return std::unexpected(FramingError{FramingError::UnexpectedType{sidebandRecordType, data[0]}});
    }
  } else if (data.empty()) {
    return std::unexpected(FramingError{FramingError::TooSmall{0}});
  }
  const std::size_t at = typed ? 1 : 0;
  const std::uint8_t subtype = data[at];
  // Must precede the cast to the enum: 0 and 4 are refused, 1 to 3 pass. The builders make no such
  // check.
  if (subtype < 1 || subtype > 3) return std::unexpected(FramingError{FramingError::UnknownSidebandSubtype{subtype}});
  return ParsedSidebandFrame{static_cast<SidebandSubtype>(subtype), data.subspan(at + 1)};
}

}  // namespace qel::native::framing
