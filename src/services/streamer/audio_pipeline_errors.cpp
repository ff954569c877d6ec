/*
 * Turns the reason an audio start failed into one text: std::visit picks the overload for
 * whichever cause the variant holds, and lifecycle errors go on to the switch.
 */
#include "services/streamer/audio_pipeline_errors.hpp"

#include "services/streamer/audio_encoding_error_text.hpp"

namespace qel::services {

const char* description(AudioPipelineLifecycleError error) {
  switch (error) {
    case AudioPipelineLifecycleError::previousRunStopping:
      return "The previous audio pipeline is still stopping. Try starting again.";
    case AudioPipelineLifecycleError::startCancelled: return "Audio startup was cancelled.";
    case AudioPipelineLifecycleError::sourceStillInUse:
      return "The audio capture source is still owned by a stopping pipeline. Try starting again.";
  }
  // Reached only by a value outside the enumerators, which gives empty text.
  return "";
}

std::string AudioPipelineStartError::description() const {
  struct Describe {
    // The qualifier is needed: unqualified, the name would find the enclosing struct's member
    // description().
    std::string operator()(AudioPipelineLifecycleError error) const { return services::description(error); }
    std::string operator()(const core::SourceError& error) const { return error.description(); }
    std::string operator()(const core::AudioEncodingError& error) const { return audioEncodingErrorText(error); }
  };
  return std::visit(Describe{}, cause);
}

}  // namespace qel::services
