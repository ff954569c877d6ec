/*
 * Reads back what an encoder produced, by parsing the first matching SPS among a keyframe's
 * parameter sets, and decides whether it agrees with the configuration. observe() picks the HEVC
 * or H.264 parser by the configured codec and flattens either result into the same record,
 * together with the session's own report. verify() derives the expected values from the
 * configuration through the expected... functions and compares them with the record. toJson() and
 * fromJson() carry the record across a text form. There is no shared state here; data flows from
 * NAL units to the record to a verdict.
 */
#include "codecs/encoder/encoder_output_observation.hpp"

#include <fmt/format.h>

#include "codecs/encoder/h264_sps_parser.hpp"
#include "codecs/hevc_sps_parser.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::codecs {
namespace {

using core::ChromaSubsampling;
using core::VideoCodec;

// The result points into the vector, so it is valid only while that vector lives unchanged. With
// several units of the type the first wins; with none the result is null.
const NALUnit* firstOfType(const std::vector<NALUnit>& units, std::uint8_t type) {
  for (const auto& unit : units) {
    if (unit.type == type) return &unit;
  }
  return nullptr;
}

// "Optional(true)", "Optional(9)" or "nil", as the encoder's messages have
// always written them.
template <class T>
std::string optionalText(const std::optional<T>& value) {
  // An absent value gets its own word, so a message tells a missing code point from one that is
  // present but different.
  if (!value) return "nil";
  if constexpr (std::is_same_v<T, bool>) {
    return fmt::format("Optional({})", *value ? "true" : "false");
  } else {
    return fmt::format("Optional({})", static_cast<int>(*value));
  }
}

std::int64_t expectedChromaFormatIDC(ChromaSubsampling chroma) {
  switch (chroma) {
    case ChromaSubsampling::yuv420: return 1;
    case ChromaSubsampling::yuv422: return 2;
    case ChromaSubsampling::yuv444: return 3;
  }
  // Reached only by a value outside the enumerators; it is then treated as 4:2:0.
  return 1;
}

}  // namespace

// The numbers are the ColourPrimaries code points of ITU-T H.273, which H.264 and HEVC share, so
// one table serves both codecs.
std::uint8_t expectedColourPrimaries(core::VTColorPrimaries primaries) {
  using P = core::VTColorPrimaries;
  switch (primaries) {
    case P::bt709: return 1;
    case P::bt2020: return 9;
    case P::displayP3: return 12;
    case P::dciP3: return 11;
    case P::smpteC: return 6;
    case P::ebu3213: return 5;
  }
  return 1;
}

std::uint8_t expectedTransferCharacteristics(core::VTTransferFunction transfer) {
  using T = core::VTTransferFunction;
  switch (transfer) {
    case T::bt709:
    // Gamma 2.4 yields the same code point as BT.709, so the two could not be told apart in a
    // stream; VideoEncoder::validateConfiguration refuses gamma 2.4 before a session is made.
    case T::gamma24: return 1;
    case T::srgb: return 13;
    case T::gamma26: return 17;
    case T::pq: return 16;
    case T::hlg: return 18;
  }
  return 1;
}

std::uint8_t expectedMatrixCoefficients(core::VTMatrixCoefficients matrix) {
  using M = core::VTMatrixCoefficients;
  switch (matrix) {
    case M::bt709: return 1;
    case M::bt2020nc: return 9;
    case M::bt601: return 6;
  }
  return 1;
}

std::int64_t expectedProfileIDC(const core::VideoEncoderConfig& config) {
  // H.264 is decided by chroma alone: 244 is High 4:4:4 Predictive and 100 is High. Bit depth
  // plays no part in this branch.
  if (config.codec == VideoCodec::h264) return config.chromaSubsampling == ChromaSubsampling::yuv444 ? 244 : 100;
  // Tested before the depth, because the HEVC range extensions profile (4) covers the other chroma
  // formats at either depth: 4:2:2 at 10 bits gives 4, not 2.
  if (config.chromaSubsampling != ChromaSubsampling::yuv420) return 4;
  // What remains is 4:2:0, where 10 bits means Main 10 (2) and otherwise Main (1).
  return config.bitDepth == core::BitDepth::bit10 ? 2 : 1;
}

std::optional<EncoderOutputObservation> EncoderOutputObservation::observe(const std::vector<NALUnit>& parameterSets,
                                                                          const core::VideoEncoderConfig& config,
                                                                          const VTEncoderSessionInfo& sessionInfo) {
  EncoderOutputObservation observation;
  if (config.codec == VideoCodec::hevc) {
    // 33 is the nal_unit_type of an HEVC SPS.
    const auto* sps = firstOfType(parameterSets, 33);
    if (sps == nullptr) return std::nullopt;
    const auto info = NALUParser::parseHEVCSPS(sps->data);
    // The record has one depth for both planes, so an SPS with unequal depths cannot be
    // represented. The H.264 parser makes the same refusal itself.
    if (!info || info->bitDepthLuma != info->bitDepthChroma) return std::nullopt;
    observation.profileIDC = info->profileIdc;
    observation.bitDepth = info->bitDepthLuma;
    observation.chromaFormatIDC = info->chromaFormatIdc;
    observation.fullRange = info->fullRangeVideo;
    observation.primaries = info->colourPrimaries;
    observation.transfer = info->transferCharacteristics;
    observation.matrix = info->matrixCoefficients;
  } else {
    // 7 is the nal_unit_type of an H.264 SPS.
    const auto* sps = firstOfType(parameterSets, 7);
    if (sps == nullptr) return std::nullopt;
    const auto info = parseH264SPS(sps->data);
    if (!info) return std::nullopt;
    observation.profileIDC = info->profileIdc;
    observation.bitDepth = info->bitDepth;
    observation.chromaFormatIDC = info->chromaFormatIdc;
    observation.fullRange = info->fullRange;
    observation.primaries = info->primaries;
    observation.transfer = info->transfer;
    observation.matrix = info->matrix;
  }
  // These come from the session and not from the bitstream. verify() does not look at them; they
  // travel along for reporting.
  observation.usingHardware = sessionInfo.usingHardware;
  observation.encoderID = sessionInfo.encoderID;
  observation.sessionProperties = sessionInfo;
  return observation;
}

std::expected<void, VTSessionError> EncoderOutputObservation::verify(const core::VideoEncoderConfig& config) const {
  // An empty optional compares unequal to every plain value, so an SPS without range or colour
  // information fails here instead of passing by default. For example, 8-bit 4:2:0 H.264 in
  // limited-range BT.709 needs profile 100, depth 8, chroma 1, range false and colour 1/1/1.
  const bool matches = profileIDC == expectedProfileIDC(config) && bitDepth == core::rawValue(config.bitDepth) &&
                       chromaFormatIDC == expectedChromaFormatIDC(config.chromaSubsampling) &&
                       fullRange == (config.signalRange == core::SignalRange::full) &&
                       primaries == expectedColourPrimaries(config.colorPrimaries) &&
                       transfer == expectedTransferCharacteristics(config.transferFunction) &&
                       matrix == expectedMatrixCoefficients(config.matrixCoefficients);
  if (matches) return {};
  return std::unexpected(VTSessionError::observedFormatMismatch(
      fmt::format("depth={}, chroma={}, range={}, colour={}/{}/{}", bitDepth, chromaFormatIDC, optionalText(fullRange),
                  optionalText(primaries), optionalText(transfer), optionalText(matrix))));
}

platform::Json EncoderOutputObservation::toJson() const {
  platform::Json object{{"profileIDC", profileIDC}, {"bitDepth", bitDepth}, {"chromaFormatIDC", chromaFormatIDC}};
  platform::putOptionalJsonMember(object, "fullRange", fullRange);
  platform::putOptionalJsonMember(object, "primaries", primaries);
  platform::putOptionalJsonMember(object, "transfer", transfer);
  platform::putOptionalJsonMember(object, "matrix", matrix);
  platform::putOptionalJsonMember(object, "usingHardware", usingHardware);
  platform::putOptionalJsonMember(object, "encoderID", encoderID);
  if (sessionProperties) object["sessionProperties"] = sessionProperties->toJson();
  return object;
}

platform::JsonResult<EncoderOutputObservation> EncoderOutputObservation::fromJson(const platform::Json& value,
                                                                                  std::string_view path) {
  EncoderOutputObservation observation;
  platform::JsonObjectReader reader(value, path);
  // The required members mirror the three fields that are not optional in the struct; a new plain
  // field needs a line here and one in toJson() to survive a round trip.
  reader.required("profileIDC", platform::jsonInteger<std::int64_t>, observation.profileIDC);
  reader.required("bitDepth", platform::jsonInteger<std::int64_t>, observation.bitDepth);
  reader.required("chromaFormatIDC", platform::jsonInteger<std::int64_t>, observation.chromaFormatIDC);
  reader.optional("fullRange", platform::jsonBool, observation.fullRange);
  reader.optional("primaries", platform::jsonInteger<std::uint8_t>, observation.primaries);
  reader.optional("transfer", platform::jsonInteger<std::uint8_t>, observation.transfer);
  reader.optional("matrix", platform::jsonInteger<std::uint8_t>, observation.matrix);
  reader.optional("usingHardware", platform::jsonBool, observation.usingHardware);
  reader.optional("encoderID", platform::jsonString, observation.encoderID);
  reader.optional(
      "sessionProperties",
      [](const platform::Json& v, std::string_view p) { return VTEncoderSessionInfo::fromJson(v, p); },
      observation.sessionProperties);
  // The record leaves only through finish(), after every member has been tried, so the caller gets
  // a result and not a half-filled record.
  return reader.finish(std::move(observation));
}

}  // namespace qel::codecs
