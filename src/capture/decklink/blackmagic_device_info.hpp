// What the DeckLink capture source shows a caller of one discovered card,
// and the display mode a caller prefers to capture in.
#pragma once

#include <string>

#include "capture/decklink/decklink_video_format.hpp"

namespace qel::capture {

struct BlackmagicDeviceInfo {
  std::string id;  // the card's device identifier
  std::string name;
  std::string modelName;
  bool supportsInput = false;
  bool supportsOutput = false;
  bool supportsFormatDetection = false;
  bool detectsHDR = false;

  friend bool operator==(const BlackmagicDeviceInfo&, const BlackmagicDeviceInfo&) = default;
};

struct BlackmagicDisplayMode {
  DeckLinkVideoFormat format;
};

}  // namespace qel::capture
