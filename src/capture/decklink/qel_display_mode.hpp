// A snapshot of one display mode of a DeckLink card: the API's mode code,
// its name, frame size, exact frame rate and scan type. Plain value: it
// keeps nothing of the card's mode object, only what was read from it once.
#pragma once

#include <cstdint>
#include <string>

namespace qel::platform::decklink {
class DisplayMode;
}

namespace qel::capture {

struct QELDisplayMode {
  std::int64_t displayMode = 0;  // the card API's display-mode code, used to start output
  std::string name = "Unknown";
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t frameRateNumerator = 0;    // time scale
  std::int32_t frameRateDenominator = 0;  // frame duration in time-scale units
  // Progressive segmented frames and every interlaced dominance count as not
  // progressive.
  bool isProgressive = false;

  // Reads everything once. The name is repaired to UTF-8 ("Unknown" when the
  // card gives none); the rate stays 0/0 when the card gives none.
  static QELDisplayMode snapshot(platform::decklink::DisplayMode& mode);

  // Numerator over denominator; 0 when the card gave no rate.
  double frameRate() const {
    return frameRateDenominator == 0 ? 0.0 : static_cast<double>(frameRateNumerator) / frameRateDenominator;
  }

  bool operator==(const QELDisplayMode&) const = default;
};

}  // namespace qel::capture
