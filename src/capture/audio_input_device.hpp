// An input device of the sound server as the audio input source lists it,
// and the names that mark a device as virtual or loopback (a device that
// carries other programs' sound, never a microphone).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::capture {

struct AudioInputDevice {
  std::uint32_t id = 0;  // the server's index of the source
  std::string name;      // its description; empty when it has none
  std::string uid;       // the server's own name of the source
  std::int64_t inputChannelCount = 0;
  bool isVirtualLoopback = false;

  friend bool operator==(const AudioInputDevice&, const AudioInputDevice&) = default;
};

// Matched as substrings of the lower-cased device name, in this order.
inline constexpr std::array<std::string_view, 11> kVirtualDeviceKeywords = {
    "ndi audio", "ndi webcam", "blackhole", "loopback",    "soundflower", "vb-cable",
    "vb-audio",  "wormhole",   "nomachine", "obs virtual", "camtwist",
};

// True when the lower-cased `name` holds one of the keywords.
bool nameHasVirtualKeyword(std::string_view name);

}  // namespace qel::capture
