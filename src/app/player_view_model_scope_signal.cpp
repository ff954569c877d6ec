// The viewer's source colour controls: the source override, the input data
// levels and the output colour target.
#include <utility>

#include "app/player_view_model_internal.hpp"

namespace qel::app {

// The attempt ID is read from the session during the call, so the video road gets the new choice
// together with whichever attempt is active then.
void PlayerViewModel::setColorSourceOverride(media::PlayerColorSourceOverride sourceOverride) {
  published().colorSourceOverride.set(sourceOverride);
  videoRoad_->setColourSourceOverride(sourceOverride, session().state().connectionAttemptLifecycle.activeAttemptID);
}

void PlayerViewModel::setInputDataLevels(color::InputDataLevels levels) {
  published().inputDataLevels.set(levels);
  const auto range = color::rangeOverride(levels);
  // Without a renderer the same range still reaches the video state and the scope signal below.
  if (renderer_) renderer_->setSignalRangeOverride(range);
  // The new range and the cleared failure flag are written under one lock, so code that takes the
  // lock sees both changes or neither.
  videoState_.with([&](PlayerVideoState& video) {
    video.inputRangeOverrideForCallback = range;
    video.ndiOutputColorFailureReported = false;
  });
  scopeSignal_->setInputRangeOverride(range);
  outputs_->resetDeckLinkVideoFailureReport();
}

void PlayerViewModel::setOutputColorTarget(PlayerOutputColorTarget target) {
  published().outputColorTarget.set(target);
  videoState_.with([&](PlayerVideoState& video) {
    video.outputColorTargetForCallback = target;
    video.ndiOutputColorFailureReported = false;
  });
  outputs_->resetDeckLinkVideoFailureReport();
}

}  // namespace qel::app
