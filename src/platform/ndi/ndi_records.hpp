// The records the NDI runtime is handed: send-creation settings and version-2
// video and audio frames, with their fields in the runtime's order (32-bit
// counts, a float aspect ratio, 64-bit timecodes, pointers), and the runtime's
// own four-character codes.
#pragma once

#include <cstdint>
#include <limits>

namespace qel::platform {

// The runtime's codes put the first character in the low byte, the reverse
// of platform::fourCC.
consteval std::uint32_t ndiFourCC(const char (&text)[5]) {
  return std::uint32_t(std::uint8_t(text[0])) | (std::uint32_t(std::uint8_t(text[1])) << 8) |
         (std::uint32_t(std::uint8_t(text[2])) << 16) | (std::uint32_t(std::uint8_t(text[3])) << 24);
}

inline constexpr std::uint32_t kNDIFourCCUYVY = ndiFourCC("UYVY");
inline constexpr std::uint32_t kNDIFourCCBGRA = ndiFourCC("BGRA");
inline constexpr std::uint32_t kNDIFourCCRGBA = ndiFourCC("RGBA");
inline constexpr std::uint32_t kNDIFourCCP216 = ndiFourCC("P216");
inline constexpr std::uint32_t kNDIFourCCUYVA = ndiFourCC("UYVA");
inline constexpr std::uint32_t kNDIFourCCNV12 = ndiFourCC("NV12");
inline constexpr std::uint32_t kNDIFourCCI420 = ndiFourCC("I420");
inline constexpr std::uint32_t kNDIFourCCYV12 = ndiFourCC("YV12");
inline constexpr std::uint32_t kNDIFourCCPA16 = ndiFourCC("PA16");
inline constexpr std::uint32_t kNDIFourCCBGRX = ndiFourCC("BGRX");
inline constexpr std::uint32_t kNDIFourCCRGBX = ndiFourCC("RGBX");

inline constexpr std::int32_t kNDIFrameFormatInterleaved = 0;
inline constexpr std::int32_t kNDIFrameFormatProgressive = 1;

// A timecode of this value asks the runtime to make one up itself.
inline constexpr std::int64_t kNDITimecodeSynthesize = std::numeric_limits<std::int64_t>::max();

using NDISendInstance = void*;

struct NDISendCreateSettings {
  const char* name = nullptr;
  const char* groups = nullptr;
  bool clockVideo = true;
  bool clockAudio = true;
};

struct NDIVideoFrameV2 {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t fourCC = 0;
  std::int32_t frameRateNumerator = 30;
  std::int32_t frameRateDenominator = 1;
  float pictureAspectRatio = 0;
  std::int32_t frameFormat = kNDIFrameFormatProgressive;
  std::int64_t timecode = kNDITimecodeSynthesize;
  std::uint8_t* data = nullptr;
  std::int32_t lineStrideInBytes = 0;
  const char* metadata = nullptr;
  std::int64_t timestamp = 0;
};

struct NDIAudioFrameV2 {
  std::int32_t sampleRate = 48000;
  std::int32_t channels = 2;
  std::int32_t samples = 0;
  std::int64_t timecode = kNDITimecodeSynthesize;
  float* data = nullptr;
  std::int32_t channelStrideInBytes = 0;
  const char* metadata = nullptr;
  std::int64_t timestamp = 0;
};

}  // namespace qel::platform
