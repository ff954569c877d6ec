// What a playing file hands its audio receiver: one decoded buffer, stamped
// on the file's timeline (or, in streaming mode, on the broadcast timeline),
// with the channel count (at least 1) and rate (1 to 2147483647 Hz) read
// from its format.
#pragma once

#include <cstdint>

#include "capture/file/file_audio_buffer.hpp"
#include "platform/media/media_time.hpp"

namespace qel::capture {

struct FileAudioSample {
  FileAudioBuffer sampleBuffer;
  platform::MediaTime timestamp;
  std::int64_t channelCount = 1;
  double sampleRate = 0;
};

}  // namespace qel::capture
