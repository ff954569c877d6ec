/*
 * Converts the colour block between the encoder's contract with its HDR metadata, the JSON form
 * and the ColorConfig value. fromContract, fromJson and the presets all end in the long
 * constructor, which settles the white point and removes an unusable luminance pair, so those
 * rules live in one place. When reading, a bad required member or contract refuses the block,
 * while bad mastering data is dropped with a log line. fromContract has no failure path: what does
 * not fit is mapped to the nearest text the block has or left out.
 */
#include "transport/description/color_config.hpp"

#include <array>
#include <cmath>
#include <string>

#include "platform/runtime/log.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum_json.hpp"

namespace qel::transport {

namespace {

using platform::Json;
using platform::JsonError;
using platform::JsonResult;

// The text goes through "{}" instead of being the format itself, so braces in it would be printed
// and not interpreted.
void logOmitted(std::string_view message) {
  static const auto log = platform::logger(kStreamDescriptionLoggerName);
  platform::logOnce(log, message, spdlog::level::warn, "{}", message);
}

bool isUnitCoordinate(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

// Keeps the two luminances only as a pair that a mastering display SEI can
// carry: black below peak, both within the 32-bit 0.0001 cd/m² codes and
// still distinct once rounded to those codes. NaN fails every comparison.
void applyLuminanceRule(std::optional<double>& maxLuminance, std::optional<double>& minLuminance) {
  // The presence tests come first because the later terms dereference both. For example 0.0001 and
  // 1000 become codes 1 and 10000000 and are kept, while 0.00001 and 0.00004 both round to code 0
  // and are dropped although min is below max.
  const bool valid = maxLuminance && minLuminance && *minLuminance >= 0.0 && *maxLuminance <= kMaxMasteringLuminance &&
                     *minLuminance < *maxLuminance &&
                     std::round(*minLuminance * 10000.0) < std::round(*maxLuminance * 10000.0);
  if (valid) return;
  // Having neither value is the ordinary case without HDR metadata and is not logged; a lone value
  // is, and it is dropped too.
  if (maxLuminance || minLuminance) logOmitted(kOmittedLuminanceMessage);
  maxLuminance.reset();
  minLuminance.reset();
}

// A given white point counts only with DCI-P3 primaries, where D65 is also allowed. Rec. 709 with
// a given "dci" becomes D65, and DCI-P3 with none given becomes DCI.
SMWhitePoint whitePointFor(SMColorPrimaries primaries, std::optional<SMWhitePoint> given) {
  if (primaries != SMColorPrimaries::dciP3) return SMWhitePoint::d65;
  return given.value_or(SMWhitePoint::dci);
}

Json pair(double x, double y) { return Json::array({x, y}); }

JsonResult<std::array<double, 2>> readPair(const Json& value, std::string_view path) {
  auto values = platform::readJsonArray(value, path, platform::jsonDouble);
  if (!values) return std::unexpected(values.error());
  // The length must be settled before the indexing below: [0.3] and [0.3, 0.3, 1] are both
  // refused. The 0...1 range is left to make.
  if (values->size() != 2) return std::unexpected(JsonError::dataCorrupted(path, "Expected [x, y]"));
  return std::array<double, 2>{(*values)[0], (*values)[1]};
}

// A mastering luminance: a finite number, or nothing (logged) for anything
// else, so a sender's sloppy metadata never costs the stream.
std::optional<double> tolerantLuminance(const Json& object, std::string_view key) {
  const Json* member = platform::findJsonMember(object, key);
  // A missing member is not logged here; if its partner is present, the constructor logs and drops
  // the pair.
  if (member == nullptr) return std::nullopt;
  if (member->is_number()) {
    const double value = member->get<double>();
    if (std::isfinite(value)) return value;
  }
  // Numbers written as text land here as well: "1000" in quotes is dropped, not parsed.
  logOmitted(kOmittedLuminanceMessage);
  return std::nullopt;
}

std::optional<MasteringDisplayPrimaries> tolerantPrimaries(const Json& object, std::string_view path) {
  const Json* member = platform::findJsonMember(object, "masteringDisplayPrimaries");
  if (member == nullptr) return std::nullopt;
  auto primaries =
      MasteringDisplayPrimaries::fromJson(*member, platform::joinJsonPath(path, "masteringDisplayPrimaries"));
  // The read error, with its path, is discarded on purpose: one bad coordinate costs the four
  // points together but not the block.
  if (primaries) return *primaries;
  logOmitted(kOmittedPrimariesMessage);
  return std::nullopt;
}

// SMPTE C and EBU 3213 have no text of their own in the block and go out as Rec. 709; fromContract
// attaches the contract, which still names the exact primaries. The switch has no default so that
// a compiler can warn about a new enumerator, and the last return covers values outside the
// enumeration.
SMColorPrimaries primariesOf(core::VTColorPrimaries primaries) {
  switch (primaries) {
    case core::VTColorPrimaries::bt709: return SMColorPrimaries::rec709;
    case core::VTColorPrimaries::bt2020: return SMColorPrimaries::rec2020;
    case core::VTColorPrimaries::displayP3: return SMColorPrimaries::p3;
    case core::VTColorPrimaries::dciP3: return SMColorPrimaries::dciP3;
    case core::VTColorPrimaries::smpteC:
    case core::VTColorPrimaries::ebu3213: return SMColorPrimaries::rec709;
  }
  return SMColorPrimaries::rec709;
}

// Two mappings are not by name: BT.709 goes out as gamma 2.4 and sRGB as gamma 2.2. A change to
// the sRGB row has to match the receiving side, which reads gamma 2.2 as sRGB.
SMTransferFunction transferOf(core::VTTransferFunction transfer) {
  switch (transfer) {
    case core::VTTransferFunction::bt709: return SMTransferFunction::gamma24;
    case core::VTTransferFunction::srgb: return SMTransferFunction::gamma22;
    case core::VTTransferFunction::gamma24: return SMTransferFunction::gamma24;
    case core::VTTransferFunction::gamma26: return SMTransferFunction::gamma26;
    case core::VTTransferFunction::pq: return SMTransferFunction::pq;
    case core::VTTransferFunction::hlg: return SMTransferFunction::hlg;
  }
  return SMTransferFunction::gamma24;
}

// BT.601 has no place in the block's vocabulary of senders; it goes out as
// BT.709, and the exact matrix still travels in the contract.
SMMatrixCoefficients matrixOf(core::VTMatrixCoefficients matrix) {
  return matrix == core::VTMatrixCoefficients::bt2020nc ? SMMatrixCoefficients::bt2020ncl : SMMatrixCoefficients::bt709;
}

// In HDR static metadata a light level of 0 stands for "unknown", so it is left out instead of
// being sent as a real level.
std::optional<std::uint16_t> presentUnlessZero(std::uint16_t level) {
  return level == 0 ? std::nullopt : std::optional<std::uint16_t>(level);
}

// Primaries only when they make a mastering volume the SEI message can
// carry; nothing is logged, the sender simply leaves them out.
std::optional<MasteringDisplayPrimaries> validVolume(const color::DisplayPrimaries& primaries,
                                                     const color::WhitePoint& white) {
  // There are two gates: the primaries must form a valid volume with this white point, and make
  // then checks that the coordinates lie within 0...1. Failing either gives nothing.
  if (!primaries.isValidMasteringVolume(white.x, white.y)) return std::nullopt;
  return MasteringDisplayPrimaries::make(primaries, white);
}

// For example, code 34000 is the coordinate 0.68 and code 15635 is 0.3127.
constexpr double kChromaticityCodeScale = 50000.0;  // codes in 0.00002 units
// For example, code 10000000 is 1000 cd/m² and code 50 is 0.005 cd/m².
constexpr double kLuminanceCodeScale = 10000.0;     // codes in 0.0001 cd/m²

}  // namespace

// ---- MasteringDisplayPrimaries ------------------------------------------------

std::optional<MasteringDisplayPrimaries> MasteringDisplayPrimaries::make(const color::DisplayPrimaries& p,
                                                                         const color::WhitePoint& white) {
  for (double value : {p.redX, p.redY, p.greenX, p.greenY, p.blueX, p.blueY, white.x, white.y}) {
    if (!isUnitCoordinate(value)) return std::nullopt;
  }
  return MasteringDisplayPrimaries{p, white};
}

Json MasteringDisplayPrimaries::toJson() const {
  const color::DisplayPrimaries& p = displayPrimaries;
  return Json{{"red", pair(p.redX, p.redY)},
              {"green", pair(p.greenX, p.greenY)},
              {"blue", pair(p.blueX, p.blueY)},
              {"white", pair(whitePoint.x, whitePoint.y)}};
}

JsonResult<MasteringDisplayPrimaries> MasteringDisplayPrimaries::fromJson(const Json& value, std::string_view path) {
  std::array<double, 2> red{}, green{}, blue{}, white{};
  platform::JsonObjectReader reader(value, path);
  reader.required("red", readPair, red);
  reader.required("green", readPair, green);
  reader.required("blue", readPair, blue);
  reader.required("white", readPair, white);
  // This check has to come before make: the arrays start as zeros, and zeros are valid
  // coordinates, so a failed read could otherwise pass as a real set of primaries.
  if (auto read = reader.status(); !read) return std::unexpected(read.error());

  auto made = make({red[0], red[1], green[0], green[1], blue[0], blue[1]}, {white[0], white[1]});
  if (!made) {
    // make does not say which coordinate failed, so the error points at "red" even when the blue
    // or white point is the bad one.
    return std::unexpected(JsonError::dataCorrupted(platform::joinJsonPath(path, "red"), "Chromaticity outside 0...1"));
  }
  return *made;
}

// ---- ColorConfig --------------------------------------------------------------

ColorConfig::ColorConfig(SMColorPrimaries primaries, SMTransferFunction transferFunction,
                         std::optional<SMWhitePoint> whitePoint, SMSignalRange signalRange,
                         SMMatrixCoefficients matrixCoefficients, std::optional<std::uint16_t> maxContentLightLevel,
                         std::optional<std::uint16_t> maxFrameAverageLightLevel,
                         std::optional<double> maxMasteringLuminance, std::optional<double> minMasteringLuminance,
                         std::optional<core::VideoColorContract> signalColor,
                         std::optional<MasteringDisplayPrimaries> masteringDisplayPrimaries)
    : primaries(primaries),
      transferFunction(transferFunction),
      whitePoint(whitePointFor(primaries, whitePoint)),
      signalRange(signalRange),
      matrixCoefficients(matrixCoefficients),
      signalColor(signalColor),
      maxContentLightLevel(maxContentLightLevel),
      maxFrameAverageLightLevel(maxFrameAverageLightLevel),
      maxMasteringLuminance(maxMasteringLuminance),
      minMasteringLuminance(minMasteringLuminance),
      masteringDisplayPrimaries(masteringDisplayPrimaries) {
  // The parameters have the same names as the members, so this-> is essential: without it the rule
  // would clear the parameters and leave the stored values unchecked. It runs in the body because
  // it needs both members at once.
  applyLuminanceRule(this->maxMasteringLuminance, this->minMasteringLuminance);
}

ColorConfig ColorConfig::fromContract(const core::VideoColorContract& contract,
                                      const std::optional<core::EncoderHDRMetadata>& hdrMetadata,
                                      const std::optional<color::HDRInfo>& fallbackPrimaries) {
  std::optional<std::uint16_t> maxCLL;
  std::optional<std::uint16_t> maxFALL;
  std::optional<double> maxLuminance;
  std::optional<double> minLuminance;
  std::optional<MasteringDisplayPrimaries> mastering;

  // The two sources are not merged. Once the encoder's metadata is given, the fallback is not
  // consulted, even if that metadata has zero light levels or primaries that are dropped. A
  // contract that is not HDR leaves all five values empty.
  if (contract.isHDR() && hdrMetadata) {
    const core::EncoderHDRMetadata& m = *hdrMetadata;
    maxCLL = presentUnlessZero(m.maxContentLightLevel);
    maxFALL = presentUnlessZero(m.maxFrameAverageLightLevel);
    // The peak comes through maxMasteringLuminanceUnits() and not from a plain field as the
    // minimum does; both are then divided by the same scale, which the luminance rule relies on
    // when it compares them.
    maxLuminance = static_cast<double>(m.maxMasteringLuminanceUnits()) / kLuminanceCodeScale;
    minLuminance = static_cast<double>(m.minMasteringLuminance) / kLuminanceCodeScale;
    const auto chromaticity = [](std::uint16_t code) { return static_cast<double>(code) / kChromaticityCodeScale; };
    mastering = validVolume({chromaticity(m.redPrimaryX), chromaticity(m.redPrimaryY), chromaticity(m.greenPrimaryX),
                             chromaticity(m.greenPrimaryY), chromaticity(m.bluePrimaryX), chromaticity(m.bluePrimaryY)},
                            {chromaticity(m.whitePointX), chromaticity(m.whitePointY)});
  } else if (contract.isHDR() && fallbackPrimaries) {
    // The volume and the light levels are looked at separately, so a source that has only one of
    // them still contributes that one.
    if (const auto& volume = fallbackPrimaries->masteringDisplayColorVolume) {
      mastering = validVolume(volume->displayPrimaries, volume->whitePoint);
      maxLuminance = static_cast<double>(volume->maxLuminance) / kLuminanceCodeScale;
      minLuminance = static_cast<double>(volume->minLuminance) / kLuminanceCodeScale;
    }
    if (const auto& light = fallbackPrimaries->contentLightLevel) {
      maxCLL = presentUnlessZero(light->maxContentLightLevel);
      maxFALL = presentUnlessZero(light->maxFrameAverageLightLevel);
    }
  }

  const SMColorPrimaries primaries = primariesOf(contract.primaries);
  const SMWhitePoint whitePoint =
      contract.primaries == core::VTColorPrimaries::dciP3 ? SMWhitePoint::dci : SMWhitePoint::d65;
  // Anything other than full range is sent as video range.
  const SMSignalRange range = contract.range == core::SignalRange::full ? SMSignalRange::full : SMSignalRange::video;
  // The contract itself goes along, so details lost in the mappings above, such as a BT.601
  // matrix, still reach the receiver.
  return ColorConfig(primaries, transferOf(contract.transfer), whitePoint, range, matrixOf(contract.matrix), maxCLL,
                     maxFALL, maxLuminance, minLuminance, contract, mastering);
}

const ColorConfig& ColorConfig::rec709() {
  // The presets are function-local statics: initialisation is thread-safe, and callers share one
  // const object by reference.
  static const ColorConfig preset(SMColorPrimaries::rec709, SMTransferFunction::gamma24, SMWhitePoint::d65,
                                  SMSignalRange::video, SMMatrixCoefficients::bt709);
  return preset;
}

const ColorConfig& ColorConfig::hdr10() {
  // The minimum of 0.0001 cd/m² is exactly one code step. It rounds to 1 against 10000000 for the
  // peak, so the constructor keeps the pair.
  static const ColorConfig preset(SMColorPrimaries::rec2020, SMTransferFunction::pq, SMWhitePoint::d65,
                                  SMSignalRange::video, SMMatrixCoefficients::bt2020ncl, 1000, 400, 1000.0, 0.0001);
  return preset;
}

const ColorConfig& ColorConfig::hlg() {
  // No light levels or mastering values are set, so the JSON of this preset has none of those
  // members.
  static const ColorConfig preset(SMColorPrimaries::rec2020, SMTransferFunction::hlg, SMWhitePoint::d65,
                                  SMSignalRange::video, SMMatrixCoefficients::bt2020ncl);
  return preset;
}

const ColorConfig& ColorConfig::dciP3() {
  // The only preset with full range. Its DCI white point survives the constructor because the
  // primaries are DCI-P3.
  static const ColorConfig preset(SMColorPrimaries::dciP3, SMTransferFunction::gamma26, SMWhitePoint::dci,
                                  SMSignalRange::full, SMMatrixCoefficients::bt709);
  return preset;
}

Json ColorConfig::toJson() const {
  // The five members here are written unconditionally; fromJson requires all of them except the
  // white point. The fields are public and are not checked again, so a value changed after
  // construction is written as it stands.
  Json json{
      {"primaries", platform::toJson(primaries)},
      {"transferFunction", platform::toJson(transferFunction)},
      {"whitePoint", platform::toJson(whitePoint)},
      {"signalRange", platform::toJson(signalRange)},
      {"matrixCoefficients", platform::toJson(matrixCoefficients)},
  };
  if (signalColor) json["signalColor"] = signalColor->toJson();
  if (maxContentLightLevel) json["maxContentLightLevel"] = *maxContentLightLevel;
  if (maxFrameAverageLightLevel) json["maxFrameAverageLightLevel"] = *maxFrameAverageLightLevel;
  if (maxMasteringLuminance) json["maxMasteringLuminance"] = *maxMasteringLuminance;
  if (minMasteringLuminance) json["minMasteringLuminance"] = *minMasteringLuminance;
  if (masteringDisplayPrimaries) json["masteringDisplayPrimaries"] = masteringDisplayPrimaries->toJson();
  return json;
}

JsonResult<ColorConfig> ColorConfig::fromJson(const Json& value, std::string_view path) {
  using namespace platform;
  // Checked first so that the lookups below have an object to search. The members are then read in
  // a fixed order and the first failure is returned, so a block with two bad members reports the
  // earlier one.
  if (auto object = requireJsonObject(value, path); !object) return std::unexpected(object.error());

  auto primaries = requiredJsonMember(value, path, "primaries", readSMColorPrimaries);
  if (!primaries) return std::unexpected(primaries.error());
  auto transfer = requiredJsonMember(value, path, "transferFunction", readSMTransferFunction);
  if (!transfer) return std::unexpected(transfer.error());
  // The white point may be missing, and the constructor then derives it. One that contradicts the
  // primaries, such as "dci" with Rec. 709, is corrected there without an error.
  auto whitePoint = optionalJsonMember(value, path, "whitePoint", jsonWireEnum<SMWhitePoint>);
  if (!whitePoint) return std::unexpected(whitePoint.error());
  auto range = requiredJsonMember(value, path, "signalRange", readSMSignalRange);
  if (!range) return std::unexpected(range.error());
  auto matrix = requiredJsonMember(value, path, "matrixCoefficients", readSMMatrixCoefficients);
  if (!matrix) return std::unexpected(matrix.error());
  // A received light level of 0 is kept as 0; only fromContract turns zero into an absent value.
  auto maxCLL = optionalJsonMember(value, path, "maxContentLightLevel", jsonInteger<std::uint16_t>);
  if (!maxCLL) return std::unexpected(maxCLL.error());
  auto maxFALL = optionalJsonMember(value, path, "maxFrameAverageLightLevel", jsonInteger<std::uint16_t>);
  if (!maxFALL) return std::unexpected(maxFALL.error());
  // These two cannot fail the block. With a maximum of 1000 and a minimum that is a string, the
  // minimum is dropped here and the constructor then drops the maximum, so neither is stored.
  const std::optional<double> maxLuminance = tolerantLuminance(value, "maxMasteringLuminance");
  const std::optional<double> minLuminance = tolerantLuminance(value, "minMasteringLuminance");
  auto signalColor = optionalJsonMember(value, path, "signalColor", [](const Json& v, std::string_view p) {
    return core::VideoColorContract::fromJson(v, p);
  });
  // A contract that is present but does not read refuses the whole block, unlike the mastering
  // primaries read next.
  if (!signalColor) return std::unexpected(signalColor.error());
  std::optional<MasteringDisplayPrimaries> mastering = tolerantPrimaries(value, path);

  // The dereferences take off only the result layer; for the optional members a std::optional is
  // left, which may be empty and is passed on that way.
  return ColorConfig(*primaries, *transfer, *whitePoint, *range, *matrix, *maxCLL, *maxFALL, maxLuminance, minLuminance,
                     *signalColor, mastering);
}

}  // namespace qel::transport
