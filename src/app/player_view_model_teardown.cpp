// The stop helpers the session's teardown is built from, on the view model's
// own parts: the DeckLink output and the audio pipeline with its published
// state, and the audio delay a disconnect resets.
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/player_view_model_internal.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/video_road/player_video_road.hpp"
#include "media/external_video_playout.hpp"
#include "media/video_presenter.hpp"

namespace qel::app {

void PlayerViewModel::stopDeckLinkOutput() { outputs_->stopDeckLinkOutput(); }

void PlayerViewModel::tearDownAudioPipeline() {
  const auto revision = audioRoad_->tearDown();
  auto& main = mainState();
  main.audioConfigurationPublicationGate.admit(revision);
  if (!main.audioMeterPublicationGate.latest || main.audioMeterPublicationGate.latest->epoch < revision)
    main.audioMeterPublicationGate.latest = media::OrderedPublicationToken{revision, 0};
  main.audioErrorPublicationGate.admit(revision);
  clearPublishedAudio();
}

void PlayerViewModel::clearPublishedAudio() {
  auto& state = published();
  state.audioChannelCount.set(0);
  state.audioProgrammeChannelCount.set(0);
  state.audioLevels.set({});
  state.audioTruePeaks.set({});
  state.lufsM.set(-120.0F);
  state.lufsS.set(-120.0F);
  state.phaseCorrelation.set(0);
}

void PlayerViewModel::setRequestedAudioDelay(double milliseconds) {
  if (!std::isfinite(milliseconds)) return;
  const auto delay = std::clamp(milliseconds, 0.0, 500.0);
  published().requestedAudioDelayMs.set(delay);
  audioRoad_->setOutputDelay(delay);
  if (auto ndi = videoRoad_->presenter().tap(media::VideoPresenter::Tap::ndi))
    ndi->setAudioDelay(delay);
}

}  // namespace qel::app
