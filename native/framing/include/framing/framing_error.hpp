// Why a relay record body could not be parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace qel::native::framing {

// Holds exactly one reason for refusing a record, each alternative carrying the numbers behind it.
// Callers can branch on the variant or compare whole errors, as every alternative has its own
// equality.
struct FramingError {
  struct TooSmall {
    std::size_t length = 0;
    friend bool operator==(const TooSmall&, const TooSmall&) = default;
  };
  // The audio parser also uses this for an unknown redundancy count, with 0x00 as expected and the
  // count as actual, so the offending byte is not necessarily a record type.
  struct UnexpectedType {
    std::uint8_t expected = 0;
    std::uint8_t actual = 0;
    friend bool operator==(const UnexpectedType&, const UnexpectedType&) = default;
  };
  struct InvalidTotalChunks {
    std::uint16_t count = 0;
    friend bool operator==(const InvalidTotalChunks&, const InvalidTotalChunks&) = default;
  };
  struct InvalidChunkIndex {
    std::uint16_t index = 0;
    std::uint16_t total = 0;
    friend bool operator==(const InvalidChunkIndex&, const InvalidChunkIndex&) = default;
  };
  struct PayloadOverrun {
    // Primary plus redundant lengths can exceed 32 bits.
    std::uint64_t declared = 0;
    std::size_t available = 0;
    friend bool operator==(const PayloadOverrun&, const PayloadOverrun&) = default;
  };
  struct UnknownSidebandSubtype {
    std::uint8_t subtype = 0;
    friend bool operator==(const UnknownSidebandSubtype&, const UnknownSidebandSubtype&) = default;
  };

  // TooSmall comes first, so a default-constructed error is TooSmall with length 0.
  std::variant<TooSmall, UnexpectedType, InvalidTotalChunks, InvalidChunkIndex, PayloadOverrun, UnknownSidebandSubtype>
      value;

  std::string description() const;

  friend bool operator==(const FramingError&, const FramingError&) = default;
};

}  // namespace qel::native::framing
