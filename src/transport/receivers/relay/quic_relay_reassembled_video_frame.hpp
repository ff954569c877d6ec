// A relay video frame whose chunks are all in: what leaves the reassembly
// buffer and waits in the reorder buffer until it can be delivered.
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::transport {

struct QUICRelayReassembledVideoFrame {
  std::uint32_t frameId = 0;
  std::vector<std::uint8_t> data;  // exactly the header's totalSize bytes
  std::uint64_t timestamp = 0;     // the header's, as sent
  bool isKeyFrame = false;         // bit 0 of the header's flags

  friend bool operator==(const QUICRelayReassembledVideoFrame&, const QUICRelayReassembledVideoFrame&) = default;
};

}  // namespace qel::transport
