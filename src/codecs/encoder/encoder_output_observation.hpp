// What a keyframe's SPS shows the encoder really wrote (profile, depth,
// chroma format, range and colour code points), and the check of it
// against the configuration: the streamer delivers nothing until a
// keyframe passes, and an error names what the stream carries instead.
//
// Thread note: plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/encoder/vt_encoder_session_info.hpp"
#include "codecs/encoder/vt_session_error.hpp"
#include "codecs/nal_unit.hpp"
#include "core/video_encoder_config.hpp"
#include "platform/data/json.hpp"

namespace qel::codecs {

struct EncoderOutputObservation {
  std::int64_t profileIDC = 0;  // profile_idc (H.264), general_profile_idc (HEVC)
  std::int64_t bitDepth = 8;
  std::int64_t chromaFormatIDC = 1;
  std::optional<bool> fullRange;
  std::optional<std::uint8_t> primaries;
  std::optional<std::uint8_t> transfer;
  std::optional<std::uint8_t> matrix;
  std::optional<bool> usingHardware;
  std::optional<std::string> encoderID;
  std::optional<VTEncoderSessionInfo> sessionProperties;

  // From the first SPS of the configuration's codec among `parameterSets`;
  // absent without one, or when it does not parse (or, for HEVC, its luma
  // and chroma depths differ).
  static std::optional<EncoderOutputObservation> observe(const std::vector<NALUnit>& parameterSets,
                                                         const core::VideoEncoderConfig& config,
                                                         const VTEncoderSessionInfo& sessionInfo);

  // observedFormatMismatch "depth=8, chroma=1, range=Optional(false),
  // colour=Optional(1)/Optional(1)/nil" unless every field is what the
  // configuration expects (the profile is checked but not named).
  std::expected<void, VTSessionError> verify(const core::VideoEncoderConfig& config) const;

  // Keys equal to the field names; profileIDC, bitDepth and
  // chromaFormatIDC are required when reading, absent optionals left out.
  platform::Json toJson() const;
  static platform::JsonResult<EncoderOutputObservation> fromJson(const platform::Json& value,
                                                                 std::string_view path = {});

  friend bool operator==(const EncoderOutputObservation&, const EncoderOutputObservation&) = default;
};

// The code points a configuration expects in the SPS.
std::uint8_t expectedColourPrimaries(core::VTColorPrimaries primaries);
std::uint8_t expectedTransferCharacteristics(core::VTTransferFunction transfer);
std::uint8_t expectedMatrixCoefficients(core::VTMatrixCoefficients matrix);
std::int64_t expectedProfileIDC(const core::VideoEncoderConfig& config);

}  // namespace qel::codecs
