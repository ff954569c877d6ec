// The static HDR metadata the player wants on DeckLink output frames.
//
// Every way of making one keeps the invariant the card relies on: mastering
// display, MaxCLL and MaxFALL are present only for PQ (eotf 2), and a light
// level is never 0 (0 means unknown and becomes absent).
#pragma once

#include <cstdint>
#include <optional>

#include "color/color_configuration.hpp"
#include "color/core_video_color_metadata.hpp"

namespace qel::capture {

class OutputHDRMetadata {
 public:
  // The card API's transfer codes.
  static constexpr std::uint8_t kSDR = 0;
  static constexpr std::uint8_t kTraditionalHDR = 1;
  static constexpr std::uint8_t kPQ = 2;
  static constexpr std::uint8_t kHLG = 3;

  // For PQ: the mastering display if it validates, each light level unless
  // absent or 0. Any other code keeps only the code.
  static OutputHDRMetadata make(std::uint8_t eotf, std::optional<color::MasteringDisplayInfo> masteringDisplay,
                                std::optional<std::uint16_t> maxContentLightLevel,
                                std::optional<std::uint16_t> maxFrameAverageLightLevel);

  // For the current frame: the signal's description first, the stream's
  // metadata second. A light level from the signal counts only when
  // non-zero. When MaxCLL is non-zero and below MaxFALL the pair is
  // inconsistent and one is dropped: MaxCLL when MaxFALL came from the
  // signal, MaxFALL when it came from the stream.
  static OutputHDRMetadata make(std::uint8_t eotf, const std::optional<color::HDRInfo>& hdrInfo,
                                const std::optional<color::HDRMetadata>& hdrMetadata);

  // The test signal's metadata: for PQ a BT.2020 / D65 mastering display of
  // 1000 to 0.0001 cd/m², MaxCLL 1000, MaxFALL 400; otherwise only the code.
  static OutputHDRMetadata testSignal(std::uint8_t eotf);

  std::uint8_t eotf() const { return eotf_; }
  const std::optional<color::MasteringDisplayInfo>& masteringDisplay() const { return masteringDisplay_; }
  std::optional<std::uint16_t> maxContentLightLevel() const { return maxContentLightLevel_; }
  std::optional<std::uint16_t> maxFrameAverageLightLevel() const { return maxFrameAverageLightLevel_; }

  friend bool operator==(const OutputHDRMetadata&, const OutputHDRMetadata&) = default;

 private:
  explicit OutputHDRMetadata(std::uint8_t eotf) : eotf_(eotf) {}

  std::uint8_t eotf_;
  std::optional<color::MasteringDisplayInfo> masteringDisplay_;
  std::optional<std::uint16_t> maxContentLightLevel_;
  std::optional<std::uint16_t> maxFrameAverageLightLevel_;
};

}  // namespace qel::capture
