// The unit of audio the receivers publish for each delivered frame: the
// primary payload with its timestamp and, when the sender attached one, the
// matching block of the Opus extension stream.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qel::transport {

struct AudioFrame {
  std::vector<std::uint8_t> data{};  // the primary audio payload
  std::uint64_t timestamp = 0;       // microseconds
  std::optional<std::vector<std::uint8_t>> opusExtensionData{};

  friend bool operator==(const AudioFrame&, const AudioFrame&) = default;
};

}  // namespace qel::transport
