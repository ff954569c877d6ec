// Whether an audio source plays a file (its reconciler then treats the
// input as file playback).
#pragma once

#include "core/audio_source.hpp"

namespace qel::services {

// True for the bridge that offers a playing file's sound.
bool isFilePlaybackSource(const core::AudioSource& source);

}  // namespace qel::services
