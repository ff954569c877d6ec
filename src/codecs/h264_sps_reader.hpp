// A complete reading of an H.264 sequence parameter set up to the VUI's
// chroma siting, strict about the end of the data: the picture size and
// colour signalling a format description is made from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace qel::codecs::detail {

struct H264SPSFields {
  std::uint32_t profileIdc = 0;
  std::uint32_t chromaFormatIdc = 1;
  bool separateColourPlane = false;
  std::uint32_t bitDepthLuma = 8;
  std::uint32_t bitDepthChroma = 8;
  std::int64_t width = 0;   // cropped
  std::int64_t height = 0;  // cropped
  std::optional<bool> fullRangeVideo;
  std::optional<std::uint32_t> colourPrimaries;
  std::optional<std::uint32_t> transferCharacteristics;
  std::optional<std::uint32_t> matrixCoefficients;
  std::optional<std::uint32_t> chromaLocationTop;
  std::optional<std::uint32_t> chromaLocationBottom;
};

// No value when the SPS is not one (type 7), a value lies outside H.264's
// ranges, or the data ends before the cropping is read. A VUI cut short
// only leaves its fields absent.
std::optional<H264SPSFields> readH264SPS(std::span<const std::uint8_t> unit);

}  // namespace qel::codecs::detail
