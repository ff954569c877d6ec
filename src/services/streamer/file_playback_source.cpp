#include "services/streamer/file_playback_source.hpp"

namespace qel::services {

bool isFilePlaybackSource(const core::AudioSource&) { return false; }

}  // namespace qel::services
