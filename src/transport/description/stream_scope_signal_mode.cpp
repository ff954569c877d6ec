/*
 * Translates a colour block's enums into the scopes' own types by way of their wire texts.
 */
#include "transport/description/stream_scope_signal_mode.hpp"

#include <string>

#include "platform/data/wire_enum.hpp"

namespace qel::transport {

std::optional<color::ScopeTransferTag> scopeTransferTag(std::string_view transfer) {
  return platform::fromWire<color::ScopeTransferTag>(transfer);
}

color::ScopeSignalMode scopeSignalMode(const ColorConfig& color, std::optional<int> signalledBitDepth,
                                       color::ScopeSample sample, core::SignalRange formatRange) {
  // Transfer and range go through fromWire, which gives nothing when the scopes' enum has no such
  // text; primaries and matrix stay plain text, so they need no counterpart there. Bit depth,
  // sample and format range pass through unchanged.
  return color::ScopeSignalMode::statusLines(
      scopeTransferTag(platform::toWire(color.transferFunction)),
      platform::fromWire<core::SignalRange>(platform::toWire(color.signalRange)),
      std::string(platform::toWire(color.primaries)), std::string(platform::toWire(color.matrixCoefficients)),
      signalledBitDepth, color.maxContentLightLevel, color.maxFrameAverageLightLevel, sample, formatRange);
}

}  // namespace qel::transport
