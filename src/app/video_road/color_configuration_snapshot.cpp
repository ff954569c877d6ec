/*
 * Copies the detected colour and transfer out of the video state and picks one source for the HDR
 * metadata.
 */
#include "app/video_road/color_configuration_snapshot.hpp"

namespace qel::app {

ColorConfigurationSnapshot colorConfigurationSnapshot(const PlayerVideoState& video) {
  ColorConfigurationSnapshot snapshot{.detected = video.sourceAutoColorConfig,
                                      .detectedTransfer = video.lastDetectedTransfer,
                                      .hdrMetadata = std::nullopt};
  // A detected configuration that lacks HDR metadata also falls through to the received one, so
  // `detected` and `hdrMetadata` can come from different configurations; with neither, the
  // metadata stays empty.
  if (snapshot.detected && snapshot.detected->hdrMetadata)
    snapshot.hdrMetadata = snapshot.detected->hdrMetadata;
  else if (video.receivedColorConfig)
    snapshot.hdrMetadata = video.receivedColorConfig->hdrMetadata;
  return snapshot;
}

}  // namespace qel::app
