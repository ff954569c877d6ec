// One picture received from an NDI source, converted once into a pooled
// pixel buffer with its colour attachments, and the facts of the NDI frame
// it came from. The receiver builds it; everyone else reads it, usually
// through a std::shared_ptr<const QELNDIVideoFrame>. A keep-alive repeat is
// a copy with a later timestamp that shares the same pixel buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::capture {

// The receiver's code of the NDI format family a picture came in (3 is not
// used).
inline constexpr std::int32_t kQELNDIPixelFormatRGB = 0;   // RGBA, BGRA, RGBX, BGRX
inline constexpr std::int32_t kQELNDIPixelFormatUYVY = 1;  // UYVY, UYVA
inline constexpr std::int32_t kQELNDIPixelFormatP216 = 2;  // P216, PA16
inline constexpr std::int32_t kQELNDIPixelFormatNV12 = 4;
inline constexpr std::int32_t kQELNDIPixelFormatI420 = 5;
inline constexpr std::int32_t kQELNDIPixelFormatYV12 = 6;

struct QELNDIVideoFrame {
  bool alphaDiscarded = false;  // the NDI format carried alpha that the picture drops
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t frameRateN = 0;
  std::int32_t frameRateD = 0;
  std::int32_t ndiPixelFormat = kQELNDIPixelFormatRGB;
  std::int32_t bitDepth = 8;         // significant bits per sample: 8 or 10
  std::int32_t storageBitDepth = 8;  // bits per sample as NDI sent it: 8, or 16 for P216 and PA16
  std::shared_ptr<platform::PixelBuffer> pixelBuffer;
  std::optional<std::string> metadata;  // the frame's metadata text, when not empty
  std::optional<std::string> timecode;  // "HH:MM:SS:FF"
  platform::MediaTime timestamp;
};

}  // namespace qel::capture
