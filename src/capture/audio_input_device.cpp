#include "capture/audio_input_device.hpp"

#include <algorithm>
#include <cctype>

namespace qel::capture {

bool nameHasVirtualKeyword(std::string_view name) {
  std::string lowered(name);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::any_of(kVirtualDeviceKeywords,
                             [&](std::string_view keyword) { return lowered.find(keyword) != std::string::npos; });
}

}  // namespace qel::capture
