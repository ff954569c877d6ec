// An audio encoder's error as the streamer's log lines write it: the kind's
// name with what it carries, e.g. encodingFailed("…").
#pragma once

#include <string>

#include "core/audio_encoding_error.hpp"

namespace qel::services {

// "pcm", "aac" or "opus".
const char* audioFormatName(core::AudioFormat format);
std::string audioEncodingErrorText(const core::AudioEncodingError& error);

}  // namespace qel::services
