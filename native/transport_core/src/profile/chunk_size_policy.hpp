// How a sending profile sizes its chunks: one fixed size, or a size chosen
// between two bounds. JSON: {"Fixed":{"bytes":N}} or
// {"Dynamic":{"minBytes":A,"maxBytes":B}} (fields may also come as arrays).
//
// Thread note: plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "contract/json_error.hpp"

namespace qel::native::transport_core::contract {
class JsonReader;
}

namespace qel::native::transport_core::profile {

struct ChunkSizePolicy {
  struct Fixed {
    std::uint32_t bytes;  // no initialisers here: the variant must see these as default-constructible
    bool operator==(const Fixed&) const = default;
  };
  struct Dynamic {
    std::uint32_t minBytes;
    std::uint32_t maxBytes;
    bool operator==(const Dynamic&) const = default;
  };

  std::variant<Fixed, Dynamic> policy;

  static std::expected<ChunkSizePolicy, contract::JsonError> from_json_bytes(std::span<const std::uint8_t> bytes);

  bool operator==(const ChunkSizePolicy&) const = default;
};

bool readValue(contract::JsonReader& reader, ChunkSizePolicy& out);

}  // namespace qel::native::transport_core::profile
