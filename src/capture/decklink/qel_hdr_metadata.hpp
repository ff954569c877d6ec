// The static HDR metadata the card bridge writes into output frames: the
// transfer code with its colourspace, the mastering display and the two
// light levels. A plain value the owner fills in; the bridge only reads it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/decklink/decklink_result.hpp"

namespace qel::capture {

struct QELHDRMetadata {
  // 0 SDR, 1 traditional HDR, 2 PQ, 3 HLG; 0 means the frame is not HDR.
  std::int64_t eotf = 0;
  // The card's colourspace code written with the transfer code: 'r601',
  // 'r709' or '2020'.
  std::int64_t colorspace = platform::decklink::fourCC("r709");
  // Whether the ten mastering-display values below are valid.
  bool hasMasteringDisplay = false;
  // CIE 1931 x and y.
  double redPrimaryX = 0, redPrimaryY = 0;
  double greenPrimaryX = 0, greenPrimaryY = 0;
  double bluePrimaryX = 0, bluePrimaryY = 0;
  double whitePointX = 0, whitePointY = 0;
  // cd/m².
  double maxDisplayMasteringLuminance = 0;
  double minDisplayMasteringLuminance = 0;
  // MaxCLL and MaxFALL in cd/m².
  std::optional<double> maxContentLightLevel;
  std::optional<double> maxFrameAverageLightLevel;

  friend bool operator==(const QELHDRMetadata&, const QELHDRMetadata&) = default;
};

}  // namespace qel::capture
