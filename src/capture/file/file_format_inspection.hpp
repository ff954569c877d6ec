// What a video file's format descriptions say about its pictures, and the
// pixel format the reader delivers them in.
//
// The reader asks for a bi-planar YCbCr format that matches the file's own
// chroma format, bit depth and range wherever the coding allows it, so the
// encoder receives the pictures without a colour conversion; otherwise half
// floats for deep or HDR sources and 8-bit BGRA for the rest. Every function
// reads descriptions made from outside input: short or inconsistent records
// fall back, nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/four_char_code.hpp"
#include "platform/media/video_format_description.hpp"

namespace qel::capture {

using VideoFormatDescriptions = std::vector<platform::VideoFormatDescription>;

struct BitDepthAndHDR {
  int bitDepth = 8;
  bool isHDR = false;
  friend bool operator==(const BitDepthAndHDR&, const BitDepthAndHDR&) = default;
};

// From the first description only; (8, false) for none.
BitDepthAndHDR detectBitDepthAndHDR(const VideoFormatDescriptions& descriptions);

// Display name of the first description's codec; "Unknown" for none, the
// code as "0x%08X" for a codec without a name.
std::string codecName(const VideoFormatDescriptions& descriptions);

platform::FourCharCode chooseDecodedPixelFormat(int bitDepth, bool isHDR, const VideoFormatDescriptions& descriptions);

// The bi-planar format the description's pictures can be read in without a
// colour conversion; none when the description does not say enough.
std::optional<platform::FourCharCode> directYCbCrFormat(const platform::VideoFormatDescription& description);

struct HEVCConfiguration {
  int chromaFormat = 0;
  int bitDepth = 0;
  friend bool operator==(const HEVCConfiguration&, const HEVCConfiguration&) = default;
};

// Chroma format and bit depth from an HEVC decoder configuration record;
// none when it is shorter than 23 bytes or its luma and chroma depths differ.
std::optional<HEVCConfiguration> parseHEVCConfiguration(std::span<const std::uint8_t> record);

// The bi-planar format of chroma format 1-3 at 8 or 10 bits; none otherwise.
std::optional<platform::FourCharCode> yCbCrPixelFormat(int chroma, int bitDepth, bool fullRange);

// An 8-bit progressive BT.709 video-range H.264 stream of a profile every
// decoder path handles (Baseline, Main, High).
bool isProgressiveBT709H264(const platform::VideoFormatDescription& description);

// Bits per component of buffers in `pixelFormat`: 16 for half floats, 10 for
// the 10-bit bi-planar formats, 8 for the rest.
int storageBitDepth(platform::FourCharCode pixelFormat);

}  // namespace qel::capture
