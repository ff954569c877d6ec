/*
 * Decides when an owner's layer callback has to run again and when a dynamic range state is
 * reported, in both cases by comparing with what the previous call remembered.
 */
#include "ui/core/video/video_view_coordination.hpp"

namespace qel::ui {

// The record of the last run stays, so setting the same key and format again does not cause
// another run on the same layer.
void VideoLayerConfigurationRecord::setConfiguration(std::optional<VideoLayerConfiguration> configuration) {
  configuration_ = std::move(configuration);
}

bool VideoLayerConfigurationRecord::apply(platform::PresentationLayer& layer, bool force) {
  if (!configuration_) return false;
  const auto& configuration = *configuration_;
  // Two absent keys would compare equal, so the has_value test is what makes a configuration
  // without a key run every time.
  const bool unchanged = configuration.key.has_value() && configuredLayer_ == layer.identity() &&
                         configuredKey_ == configuration.key && configuredFormat_ == configuration.format;
  if (!force && unchanged) return false;
  if (configuration.apply) configuration.apply(layer);
  configuredLayer_ = layer.identity();
  configuredKey_ = configuration.key;
  configuredFormat_ = configuration.format;
  return true;
}

void VideoDynamicRangeReporter::setPresentationState(VideoDynamicRangePresentationState state) {
  if (lastState_ == state) return;
  // Stored before the callback runs, so a callback that sets the same state again returns at once
  // instead of recursing.
  lastState_ = state;
  if (callback_) callback_(state);
}

}  // namespace qel::ui
