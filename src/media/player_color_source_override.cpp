#include "media/player_color_source_override.hpp"

#include <algorithm>

namespace qel::media {
namespace {

using color::ColorConfiguration;
using color::ColorPrimaries;
using color::MatrixCoefficients;
using color::TransferFunction;

constexpr std::array kSourceOverrideCases{PlayerColorSourceOverride::auto_, PlayerColorSourceOverride::rec709SDR,
                                          PlayerColorSourceOverride::displayP3SDR, PlayerColorSourceOverride::rec2020PQ,
                                          PlayerColorSourceOverride::rec2020HLG};
constexpr std::array<std::string_view, 5> kSourceOverrideRawValues{"Auto", "Rec.709 SDR", "Display P3 SDR",
                                                                   "Rec.2020 PQ", "Rec.2020 HLG"};

ColorConfiguration sourceOverrideConfiguration(PlayerColorSourceOverride sourceOverride) {
  switch (sourceOverride) {
    case PlayerColorSourceOverride::auto_:
    case PlayerColorSourceOverride::rec709SDR: return ColorConfiguration::defaultConfiguration();
    case PlayerColorSourceOverride::displayP3SDR: return ColorConfiguration(core::ColorPreset::sdrDisplayP3);
    case PlayerColorSourceOverride::rec2020PQ:
      // Empty HDR metadata: the override says how to read the samples, not
      // what the mastering display was.
      return ColorConfiguration(ColorPrimaries::rec2020, TransferFunction::pq, MatrixCoefficients::bt2020nc,
                                core::SignalRange::video, color::HDRMetadata{});
    case PlayerColorSourceOverride::rec2020HLG: return ColorConfiguration(core::ColorPreset::hdrHLG);
  }
  return ColorConfiguration::defaultConfiguration();
}

}  // namespace

std::span<const PlayerColorSourceOverride> allPlayerColorSourceOverrides() { return kSourceOverrideCases; }

std::string_view rawValue(PlayerColorSourceOverride sourceOverride) {
  return kSourceOverrideRawValues[static_cast<std::size_t>(sourceOverride)];
}

std::optional<PlayerColorSourceOverride> playerColorSourceOverride(std::string_view raw) {
  const auto found = std::ranges::find(kSourceOverrideRawValues, raw);
  if (found == kSourceOverrideRawValues.end()) return std::nullopt;
  return kSourceOverrideCases[static_cast<std::size_t>(found - kSourceOverrideRawValues.begin())];
}

std::optional<ColorConfiguration> apply(PlayerColorSourceOverride sourceOverride,
                                        const std::optional<ColorConfiguration>& signalled) {
  if (!signalled) return std::nullopt;
  if (sourceOverride == PlayerColorSourceOverride::auto_) return signalled;
  return sourceOverrideConfiguration(sourceOverride).withRange(signalled->range);
}

bool followsInputColorContract(PlayerColorSourceOverride sourceOverride,
                               const std::optional<ColorConfiguration>& signalled) {
  if (!signalled) return true;
  return sourceOverride == PlayerColorSourceOverride::auto_ || sourceOverride == PlayerColorSourceOverride::rec709SDR;
}

}  // namespace qel::media
