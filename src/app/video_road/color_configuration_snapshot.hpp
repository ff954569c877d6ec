// The colour state the renderer is configured from, read from the video
// road's state.
//
// Thread note: pure; the caller holds the video state lock.
#pragma once

#include <optional>

#include "app/video_road/player_video_state.hpp"
#include "color/color_configuration.hpp"

namespace qel::app {

struct ColorConfigurationSnapshot {
  std::optional<color::ColorConfiguration> detected;
  color::TransferFunction detectedTransfer = color::TransferFunction::srgb;
  std::optional<color::HDRMetadata> hdrMetadata;
};

// The detected colour's HDR metadata, else the received description's.
ColorConfigurationSnapshot colorConfigurationSnapshot(const PlayerVideoState& video);

}  // namespace qel::app
