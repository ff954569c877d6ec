// Why an audio pipeline's run could not start.
#pragma once

#include <string>
#include <variant>

#include "core/audio_encoding_error.hpp"
#include "core/media_source.hpp"

namespace qel::services {

enum class AudioPipelineLifecycleError { previousRunStopping, startCancelled, sourceStillInUse };

// The user text of each lifecycle error.
const char* description(AudioPipelineLifecycleError error);

// A lifecycle error, the source's own start failure or the encoder's.
struct AudioPipelineStartError {
  std::variant<AudioPipelineLifecycleError, core::SourceError, core::AudioEncodingError> cause;
  std::string description() const;
  friend bool operator==(const AudioPipelineStartError&, const AudioPipelineStartError&) = default;
};

}  // namespace qel::services
