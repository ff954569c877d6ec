/*
 * Decides by the source's dynamic type, so a wrapper of another type answers false.
 */
#include "services/streamer/file_playback_source.hpp"

#include "capture/file/file_audio_bridge.hpp"

namespace qel::services {

bool isFilePlaybackSource(const core::AudioSource& source) {
  return dynamic_cast<const capture::FileAudioBridge*>(&source) != nullptr;
}

}  // namespace qel::services
