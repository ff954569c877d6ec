// One encoded video frame on its way from the encoder to the network, with
// what the video chunk header needs besides the frame number.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media/media_time.hpp"

namespace qel::core {

struct EncodedFrameData {
  std::vector<std::uint8_t> data;  // the encoded frame
  // The same frame as an Annex B byte stream (start codes), when the encoder
  // produced one.
  std::optional<std::vector<std::uint8_t>> annexBData;
  bool isKeyframe = false;  // a sync sample
  platform::MediaTime presentationTime;
  std::uint64_t timestampUs = 0;  // media timestamp for the chunk header, microseconds
  std::uint8_t streamId = 0;      // stream number for the chunk header
};

}  // namespace qel::core
