// The records of the NDI runtime's receive and find side: a source as the
// finder lists it, the settings a receiver and a finder are created with,
// and what a capture call hands back. Fields in the runtime's order; the
// frames themselves are the version-2 records of ndi_records.hpp.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/ndi/ndi_records.hpp"

namespace qel::platform {

// A received timestamp of this value means the sender gave none.
inline constexpr std::int64_t kNDITimestampUndefined = std::numeric_limits<std::int64_t>::max();

// The runtime's colour format and bandwidth codes for receivers.
inline constexpr std::int32_t kNDIRecvColorFormatBest = 101;
inline constexpr std::int32_t kNDIRecvBandwidthHighest = 100;

// What one capture call produced.
enum class NDIFrameType : std::int32_t { none = 0, video = 1, audio = 2, metadata = 3, error = 4, statusChange = 100 };

using NDIRecvInstance = void*;
using NDIFindInstance = void*;

// Either text may be missing.
struct NDISourceRecord {
  const char* name = nullptr;
  const char* urlAddress = nullptr;
};

struct NDIRecvCreateV3Settings {
  NDISourceRecord source;
  std::int32_t colorFormat = kNDIRecvColorFormatBest;
  std::int32_t bandwidth = kNDIRecvBandwidthHighest;
  bool allowVideoFields = false;
  const char* name = nullptr;
};

struct NDIFindCreateSettings {
  bool showLocalSources = true;
  const char* groups = nullptr;
  const char* extraIps = nullptr;
};

// Never asked for (receivers pass no metadata record); declared so the
// capture call has its full signature.
struct NDIMetadataFrame {
  std::int32_t length = 0;
  std::int64_t timecode = kNDITimecodeSynthesize;
  char* data = nullptr;
};

}  // namespace qel::platform
