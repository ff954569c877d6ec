// The stop helper the session's teardown takes from the view model's own
// parts: the pipeline identity given up (the DeckLink output, the audio
// pipeline and the audio delay are reached through outputs(), the audio
// publisher and audioRoad()).
#include "app/player_view_model_internal.hpp"
#include "app/outputs/player_outputs.hpp"

namespace qel::app {

void PlayerViewModel::invalidatePipelineGeneration() {
  auto video = videoState_.lock();
  auto ndi = outputs_->ndiOutputState().lock();
  ++video->pipelineGeneration;
  video->reviewSourceReference.reset();
  video->advertisedVideoBitDepth.reset();
  video->pipelineAttemptID.reset();
  ndi->ndiOutputGeneration.reset();
  ndi->ndiOutputAttemptID.reset();
  ndi->ndiOutputFrameMetadata.reset();
  video->lastPresentedFrameAtNs = 0;
  video->decodeRecovery = NativePlaybackDecodeRecoveryPolicy::State{};
  video->lastCleanStartKeyframeRequestNs = 0;
  video->playbackVideoCodec.advertised.reset();
  video->playbackVideoCodec.inferred.reset();
  video->sourceAutoColorConfig.reset();
  video->receivedColorConfig.reset();
  video->lastDetectedTransfer = color::TransferFunction::srgb;
}

}  // namespace qel::app
