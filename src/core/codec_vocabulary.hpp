// The codec and colour vocabulary every module shares: codecs, bit depth,
// chroma, GOP, signal range, colour presets and the three colour properties
// of a picture, each with its one wire text, and VideoColorContract, the four
// colour facts of one signal in one small value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/data/json.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::core {

enum class VideoCodec : std::uint8_t { h264, hevc };
enum class AudioCodec : std::uint8_t { aac, opus, pcm };
enum class BitDepth : std::uint8_t { bit8, bit10 };  // raw values 8 and 10 (numbers)
enum class ChromaSubsampling : std::uint8_t { yuv420, yuv422, yuv444 };
enum class GOPStructure : std::uint8_t { allIntra, longGOP };
enum class SignalRange : std::uint8_t { video, full };
enum class VTColorPrimaries : std::uint8_t { bt709, bt2020, displayP3, dciP3, smpteC, ebu3213 };
enum class VTTransferFunction : std::uint8_t { bt709, srgb, gamma24, gamma26, pq, hlg };
enum class VTMatrixCoefficients : std::uint8_t { bt709, bt2020nc, bt601 };
enum class ColorPreset : std::uint8_t { sdrRec709, sdrDisplayP3, hdrPQ, hdrHLG, dciP3, custom };

// BitDepth has numeric raw values, so it does not use the text tables: it
// travels as the JSON number 8 or 10, and any other number is rejected.
std::optional<BitDepth> bitDepthFromRaw(std::int64_t raw);
constexpr std::int64_t rawValue(BitDepth depth) { return depth == BitDepth::bit10 ? 10 : 8; }
// A non-number is typeMismatch; a number other than 8 or 10 dataCorrupted.
platform::JsonResult<BitDepth> readBitDepth(const platform::Json& value, std::string_view path = {});
inline constexpr auto jsonBitDepth = [](const platform::Json& v, std::string_view p) { return readBitDepth(v, p); };

struct VideoColorContract {
  VTColorPrimaries primaries;
  VTTransferFunction transfer;
  VTMatrixCoefficients matrix;
  SignalRange range;

  // HDR exactly when the transfer is PQ or HLG.
  bool isHDR() const;
  // The renderer's weaker comparison: primaries and transfer only.
  bool sharesPrimariesAndTransfer(const VideoColorContract& other) const;

  // primaries | transfer << 8 | matrix << 16 | range << 24.
  std::uint32_t packed() const;
  static std::optional<VideoColorContract> fromPacked(std::uint32_t packed);

  friend bool operator==(const VideoColorContract&, const VideoColorContract&) = default;

  // JSON object with "primaries", "transfer", "matrix", "range"; all four
  // required, other members ignored.
  platform::Json toJson() const;
  static platform::JsonResult<VideoColorContract> fromJson(const platform::Json& value, std::string_view path = {});
};

}  // namespace qel::core

namespace qel::platform {
template <>
struct WireNames<core::VideoCodec> {
  static constexpr std::array<std::string_view, 2> texts{"h264", "hevc"};
};
template <>
struct WireNames<core::AudioCodec> {
  static constexpr std::array<std::string_view, 3> texts{"aac", "opus", "pcm"};
};
template <>
struct WireNames<core::ChromaSubsampling> {
  static constexpr std::array<std::string_view, 3> texts{"4:2:0", "4:2:2", "4:4:4"};
};
template <>
struct WireNames<core::GOPStructure> {
  static constexpr std::array<std::string_view, 2> texts{"all-intra", "long-gop"};
};
template <>
struct WireNames<core::SignalRange> {
  static constexpr std::array<std::string_view, 2> texts{"video", "full"};
};
template <>
struct WireNames<core::VTColorPrimaries> {
  static constexpr std::array<std::string_view, 6> texts{"bt709",  "bt2020",  "display-p3",
                                                         "dci-p3", "smpte-c", "ebu-3213"};
};
template <>
struct WireNames<core::VTTransferFunction> {
  static constexpr std::array<std::string_view, 6> texts{"bt709",     "srgb",          "gamma-2.4",
                                                         "gamma-2.6", "smpte-st-2084", "arib-std-b67"};
};
template <>
struct WireNames<core::VTMatrixCoefficients> {
  static constexpr std::array<std::string_view, 3> texts{"bt709", "bt2020-ncl", "bt601"};
};
template <>
struct WireNames<core::ColorPreset> {
  static constexpr std::array<std::string_view, 6> texts{"sdr-rec709", "sdr-display-p3", "hdr-pq",
                                                         "hdr-hlg",    "dci-p3",         "custom"};
};

// Lets platform::toJson write every enumeration of the vocabulary, the
// numeric BitDepth included.
Json toJson(core::BitDepth depth);
}  // namespace qel::platform
