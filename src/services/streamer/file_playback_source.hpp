// Whether an audio source plays a file (its reconciler then treats the
// input as file playback).
#pragma once

#include "core/audio_source.hpp"

namespace qel::services {

// The file-playback bridge is not part of this build yet: no source is one.
bool isFilePlaybackSource(const core::AudioSource& source);

}  // namespace qel::services
