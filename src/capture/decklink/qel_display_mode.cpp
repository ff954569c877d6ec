/*
 * Copies a card's display mode into a plain value through one call per property, leaving the
 * defaults in place where the name or the rate cannot be read.
 */
#include "capture/decklink/qel_display_mode.hpp"

#include "platform/data/utf8_validation.hpp"
#include "platform/decklink/output_port.hpp"

namespace qel::capture {

namespace dl = platform::decklink;

QELDisplayMode QELDisplayMode::snapshot(dl::DisplayMode& mode) {
  QELDisplayMode snapshot;
  snapshot.displayMode = mode.GetDisplayMode();
  std::string name;
  if (mode.GetName(name) == dl::kResultOk && !name.empty()) snapshot.name = platform::repairUtf8(name);
  snapshot.width = static_cast<std::int32_t>(mode.GetWidth());
  snapshot.height = static_cast<std::int32_t>(mode.GetHeight());
  std::int64_t frameDuration = 0;
  std::int64_t timeScale = 0;
  if (mode.GetFrameRate(frameDuration, timeScale) == dl::kResultOk) {
    // The rate is time scale over frame duration, so the two swap places: duration 1001 with scale
    // 60000 becomes 60000/1001, about 59.94 frames a second.
    snapshot.frameRateNumerator = static_cast<std::int32_t>(timeScale);
    snapshot.frameRateDenominator = static_cast<std::int32_t>(frameDuration);
  }
  snapshot.isProgressive = mode.GetFieldDominance() == dl::kFieldDominanceProgressive;
  return snapshot;
}

}  // namespace qel::capture
