/*
 * Turns a FramingError into readable text. description() visits the alternative held in value, and
 * the matching overload of Describe formats that alternative's own fields into a new string.
 */
#include "framing/framing_error.hpp"

#include <fmt/format.h>

namespace qel::native::framing {

namespace {

// std::visit must find an overload for each alternative, so a new kind of framing error does not
// compile until it has its text here.
struct Describe {
  std::string operator()(const FramingError::TooSmall& e) const {
    return fmt::format("packet is too small: {} bytes", e.length);
  }
  std::string operator()(const FramingError::UnexpectedType& e) const {
    // Both bytes are padded to two hex digits: a type byte of 3 prints as 0x03.
    return fmt::format("expected packet type 0x{:02x}, got 0x{:02x}", e.expected, e.actual);
  }
  std::string operator()(const FramingError::InvalidTotalChunks& e) const {
    return fmt::format("invalid total chunk count: {}", e.count);
  }
  std::string operator()(const FramingError::InvalidChunkIndex& e) const {
    return fmt::format("invalid chunk index {} for {} chunks", e.index, e.total);
  }
  std::string operator()(const FramingError::PayloadOverrun& e) const {
    return fmt::format("declared payload size {} exceeds available {}", e.declared, e.available);
  }
  std::string operator()(const FramingError::UnknownSidebandSubtype& e) const {
    return fmt::format("unknown sideband subtype 0x{:02x}", e.subtype);
  }
};

}  // namespace

std::string FramingError::description() const { return std::visit(Describe{}, value); }

}  // namespace qel::native::framing
