// Running counters of one audio encoder; a new value has all of them at 0.
#pragma once

#include <cstdint>

namespace qel::core {

struct AudioEncoderStatistics {
  std::uint64_t framesProcessed = 0;
  std::uint64_t bytesEncoded = 0;
  double averageEncodeTimeMs = 0;
  std::int64_t currentBitrate = 0;  // bits per second
  double totalEncodeTime = 0;
  std::uint32_t errorCount = 0;

  friend bool operator==(const AudioEncoderStatistics&, const AudioEncoderStatistics&) = default;
};

}  // namespace qel::core
