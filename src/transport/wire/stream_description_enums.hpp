// The categorical values of the stream description and its colour block,
// each travelling as a short lower-case text.
//
// Codecs, chroma and white point are read exactly: any other text,
// including another capitalisation, fails the description. The four colour
// enumerations are read leniently, because senders of several generations
// spell them differently: the text is lower-cased and then matched against
// the raw values and a fixed list of other spellings; anything else still
// fails. Written values are always the raw values.
//
// This ChromaSubsampling is the transport's own; core::ChromaSubsampling has
// the same three texts but is a different type.
//
// Thread note: constants and pure functions only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/data/json.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::transport {

enum class SMVideoCodec : std::uint8_t { h264, h265, av1 };
enum class SMAudioCodec : std::uint8_t { none, pcm, aac, opus };
enum class ChromaSubsampling : std::uint8_t { yuv420, yuv422, yuv444 };
enum class SMWhitePoint : std::uint8_t { d65, dci };
enum class SMColorPrimaries : std::uint8_t { rec709, rec2020, p3, dciP3 };
enum class SMTransferFunction : std::uint8_t { gamma22, gamma24, gamma26, pq, hlg };
enum class SMSignalRange : std::uint8_t { video, full };
enum class SMMatrixCoefficients : std::uint8_t { bt601, bt709, bt2020ncl, bt2020cl };

// The names user interfaces show ("H.265/HEVC", "PQ (ST.2084)", ...).
std::string_view displayName(SMVideoCodec codec);
std::string_view displayName(SMAudioCodec codec);
std::string_view displayName(SMWhitePoint whitePoint);
std::string_view displayName(SMColorPrimaries primaries);
std::string_view displayName(SMTransferFunction transfer);
std::string_view displayName(SMSignalRange range);
std::string_view displayName(SMMatrixCoefficients matrix);

constexpr bool isHDR(SMTransferFunction transfer) {
  return transfer == SMTransferFunction::pq || transfer == SMTransferFunction::hlg;
}

// The other spellings a lenient enumeration accepts, and the start of the
// error text for a spelling it does not know.
template <class E>
struct LenientSpellings;

template <>
struct LenientSpellings<SMColorPrimaries> {
  static constexpr std::string_view errorPrefix = "Unknown SMColorPrimaries value '";
  static constexpr std::array<std::pair<std::string_view, SMColorPrimaries>, 5> aliases{{
      {"rec709", SMColorPrimaries::rec709},
      {"rec2020", SMColorPrimaries::rec2020},
      {"display-p3", SMColorPrimaries::p3},
      {"p3-d65", SMColorPrimaries::p3},
      {"dcip3", SMColorPrimaries::dciP3},
  }};
};

template <>
struct LenientSpellings<SMTransferFunction> {
  static constexpr std::string_view errorPrefix = "Unknown SMTransferFunction value '";
  static constexpr std::array<std::pair<std::string_view, SMTransferFunction>, 2> aliases{{
      {"smpte2084", SMTransferFunction::pq},
      {"arib-std-b67", SMTransferFunction::hlg},
  }};
};

template <>
struct LenientSpellings<SMSignalRange> {
  static constexpr std::string_view errorPrefix = "Unknown SMSignalRange value '";
  static constexpr std::array<std::pair<std::string_view, SMSignalRange>, 1> aliases{{
      {"limited", SMSignalRange::video},
  }};
};

template <>
struct LenientSpellings<SMMatrixCoefficients> {
  static constexpr std::string_view errorPrefix = "Unknown SMMatrixCoefficients value '";
  static constexpr std::array<std::pair<std::string_view, SMMatrixCoefficients>, 3> aliases{{
      {"bt2020nc", SMMatrixCoefficients::bt2020ncl},
      {"bt2020_ncl", SMMatrixCoefficients::bt2020ncl},
      {"bt2020-ncl", SMMatrixCoefficients::bt2020ncl},
  }};
};

// Lenient reading of one JSON value: a string, lower-cased (ASCII letters;
// no alias holds anything else), then a raw value or an alias. Anything
// else is dataCorrupted with "<prefix><lower-cased text>'"; a non-string is
// typeMismatch. Surrounding spaces are kept, so " pq" fails.
platform::JsonResult<SMColorPrimaries> readSMColorPrimaries(const platform::Json& value, std::string_view path = {});
platform::JsonResult<SMTransferFunction> readSMTransferFunction(const platform::Json& value,
                                                                std::string_view path = {});
platform::JsonResult<SMSignalRange> readSMSignalRange(const platform::Json& value, std::string_view path = {});
platform::JsonResult<SMMatrixCoefficients> readSMMatrixCoefficients(const platform::Json& value,
                                                                    std::string_view path = {});

}  // namespace qel::transport

namespace qel::platform {
template <>
struct WireNames<transport::SMVideoCodec> {
  static constexpr std::array<std::string_view, 3> texts{"h264", "hevc", "av1"};
};
template <>
struct WireNames<transport::SMAudioCodec> {
  static constexpr std::array<std::string_view, 4> texts{"none", "pcm", "aac", "opus"};
};
template <>
struct WireNames<transport::ChromaSubsampling> {
  static constexpr std::array<std::string_view, 3> texts{"4:2:0", "4:2:2", "4:4:4"};
};
template <>
struct WireNames<transport::SMWhitePoint> {
  static constexpr std::array<std::string_view, 2> texts{"d65", "dci"};
};
template <>
struct WireNames<transport::SMColorPrimaries> {
  static constexpr std::array<std::string_view, 4> texts{"bt709", "bt2020", "p3", "dci-p3"};
};
template <>
struct WireNames<transport::SMTransferFunction> {
  static constexpr std::array<std::string_view, 5> texts{"gamma22", "gamma24", "gamma26", "pq", "hlg"};
};
template <>
struct WireNames<transport::SMSignalRange> {
  static constexpr std::array<std::string_view, 2> texts{"video", "full"};
};
template <>
struct WireNames<transport::SMMatrixCoefficients> {
  static constexpr std::array<std::string_view, 4> texts{"bt601", "bt709", "bt2020ncl", "bt2020cl"};
};
}  // namespace qel::platform
