// One video frame put back together from its chunk packets.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::transport {

struct ReassembledVideoFrame {
  std::uint32_t frameId = 0;
  std::vector<std::uint8_t> data;  // exactly the frame's totalSize bytes
  std::uint64_t timestampUs = 0;
  bool isKeyFrame = false;
  std::uint8_t streamId = 0;
  std::int64_t totalChunks = 0;

  friend bool operator==(const ReassembledVideoFrame&, const ReassembledVideoFrame&) = default;
};

}  // namespace qel::transport
