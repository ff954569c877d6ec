// What a loaded video file is: its picture, timing, coding and sound, and the
// pixel format the reader delivers its pictures in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/media/four_char_code.hpp"
#include "platform/media/media_time.hpp"

namespace qel::capture {

struct VideoFileInfo {
  std::filesystem::path url;
  std::string fileName;  // the path's last component
  platform::MediaTime duration = platform::MediaTime::zero();
  std::int64_t width = 0;
  std::int64_t height = 0;
  double frameRate = 0;
  int bitDepth = 8;
  bool isHDR = false;
  std::string codec;
  std::int64_t fileSize = 0;  // bytes; 0 when unavailable
  bool hasAudio = false;
  std::int64_t audioChannels = 0;    // 0 when unavailable
  double audioSampleRate = 48000.0;  // 48000 when unavailable
  platform::FourCharCode decodedPixelFormat = 0;

  // The duration in seconds; 0 for a duration that is not a finite time.
  double durationSeconds() const;
  // Whole seconds of the duration as "m:ss" below an hour, else "h:mm:ss".
  std::string durationText() const;

  friend bool operator==(const VideoFileInfo&, const VideoFileInfo&) = default;
};

}  // namespace qel::capture
