/*
 * Settles which HDR metadata accompanies an output's transfer code, from explicit values, from the
 * signal's and stream's own metadata, or from fixed test values. The merging make() picks between
 * signal and stream and then calls the plain one, as testSignal() does for PQ. The plain make()
 * keeps a mastering display and light levels for PQ only.
 */
#include "capture/decklink/output_hdr_metadata.hpp"

namespace qel::capture {

namespace {

// Zero stands for an unknown level, so 0 becomes no value while 1000 passes unchanged.
std::optional<std::uint16_t> knownLightLevel(std::optional<std::uint16_t> level) {
  if (level && *level == 0) return std::nullopt;
  return level;
}

// Remembers where a level came from, so that a conflict between the two levels can be settled in
// the signal's favour.
struct LightLevelCandidate {
  std::uint16_t value = 0;
  bool fromSignal = false;
};

// The signal's level when it gives a non-zero one, else the stream's (0 when
// there is no stream metadata).
LightLevelCandidate lightLevelCandidate(std::optional<std::uint16_t> signal, std::uint16_t stream) {
  if (signal && *signal != 0) return {*signal, true};
  return {stream, false};
}

}  // namespace

OutputHDRMetadata OutputHDRMetadata::make(std::uint8_t eotf,
                                          std::optional<color::MasteringDisplayInfo> masteringDisplay,
                                          std::optional<std::uint16_t> maxContentLightLevel,
                                          std::optional<std::uint16_t> maxFrameAverageLightLevel) {
  OutputHDRMetadata metadata(eotf);
  if (eotf != kPQ) return metadata;
  if (masteringDisplay) metadata.masteringDisplay_ = masteringDisplay->validated();
  metadata.maxContentLightLevel_ = knownLightLevel(maxContentLightLevel);
  metadata.maxFrameAverageLightLevel_ = knownLightLevel(maxFrameAverageLightLevel);
  return metadata;
}

OutputHDRMetadata OutputHDRMetadata::make(std::uint8_t eotf, const std::optional<color::HDRInfo>& hdrInfo,
                                          const std::optional<color::HDRMetadata>& hdrMetadata) {
  // Empty when the signal or its light levels are absent; transform passes that on, and the
  // stream's level is used.
  const auto signalLevels = hdrInfo ? hdrInfo->contentLightLevel : std::nullopt;
  auto cll = lightLevelCandidate(signalLevels.transform([](const auto& l) { return l.maxContentLightLevel; }),
                                 hdrMetadata ? hdrMetadata->maxContentLightLevel : 0);
  auto fall = lightLevelCandidate(signalLevels.transform([](const auto& l) { return l.maxFrameAverageLightLevel; }),
                                  hdrMetadata ? hdrMetadata->maxFrameAverageLightLevel : 0);
  // An average above the maximum is impossible. A stream MaxCLL of 400 with a signal MaxFALL of
  // 600 drops the 400. A MaxCLL of 0 is unknown, so nothing is compared.
  if (cll.value != 0 && cll.value < fall.value) {
    // Trust the signal over the stream: drop whichever level did not come
    // from it (MaxCLL when MaxFALL is the signal's).
    if (fall.fromSignal) {
      cll.value = 0;
    } else {
      fall.value = 0;
    }
  }

  std::optional<color::MasteringDisplayInfo> masteringDisplay;
  if (hdrInfo && hdrInfo->masteringDisplayColorVolume) {
    // The signal's volume is taken whole, never mixed with stream fields.
    masteringDisplay = hdrInfo->masteringDisplayColorVolume;
  } else if (hdrMetadata) {
    masteringDisplay = color::MasteringDisplayInfo::fromHDRMetadata(*hdrMetadata);
  }
  // Levels still at zero become empty in the called make().
  return make(eotf, masteringDisplay, cll.value, fall.value);
}

OutputHDRMetadata OutputHDRMetadata::testSignal(std::uint8_t eotf) {
  if (eotf != kPQ) return OutputHDRMetadata(eotf);
  const color::MasteringDisplayInfo bt2020{
      .displayPrimaries = color::DisplayPrimaries::rec2020,  // red 0.708, 0.292; green 0.17, 0.797; blue 0.131, 0.046
      .whitePoint = color::WhitePoint::d65,
      .maxLuminance = 10'000'000,  // 1000 cd/m²
      .minLuminance = 1,           // 0.0001 cd/m²
  };
  return make(eotf, bt2020, 1000, 400);
}

}  // namespace qel::capture
