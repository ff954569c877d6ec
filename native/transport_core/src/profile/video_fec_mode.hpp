// How a sending profile protects video against loss: no forward error
// correction, or Reed-Solomon parity over groups of data shards. JSON:
// "None" or {"ReedSolomon":{"dataShards":D,"parityShards":P}} (the fields
// may also come as an array [D,P]).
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

struct VideoFecMode {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct ReedSolomon {
    std::uint8_t dataShards = 0;
    std::uint8_t parityShards = 0;
    bool operator==(const ReedSolomon&) const = default;
  };

  std::variant<None, ReedSolomon> mode;

  static std::expected<VideoFecMode, contract::JsonError> from_json_bytes(std::span<const std::uint8_t> bytes);

  bool operator==(const VideoFecMode&) const = default;
};

bool readValue(contract::JsonReader& reader, VideoFecMode& out);

}  // namespace qel::native::transport_core::profile
