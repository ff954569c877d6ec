/*
 * Converts between colour contracts, presets, JSON and the two colour descriptions,
 * ColorConfiguration and ColorMetadata. When a contract is present it is the authority: the
 * configuration's fields are derived from it in one helper, which the constructors and the range
 * change share, so the fields and the stored contract stay in step. Without a contract the fields
 * are taken as given. ColorMetadata carries the same six fields but no contract, so going through
 * it loses the contract. JSON reading and writing of those six fields is shared by both types.
 */
#include "color/color_configuration.hpp"

#include <limits>
#include <utility>

#include "color/core_video_color_metadata.hpp"
#include "color/video_color_signal.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum_json.hpp"

namespace qel::color {

namespace {

using core::SignalRange;
using core::VideoColorContract;
using platform::Json;
using platform::JsonResult;

// Everything a contract decides, given the transfer and matrix to keep where
// the contract's own values have no counterpart and the metadata to keep
// when the contract is HDR.
ColorConfiguration derivedFromContract(const VideoColorContract& contract, TransferFunction fallbackTransfer,
                                       MatrixCoefficients fallbackMatrix, std::optional<HDRMetadata> hdrMetadata) {
  ColorConfiguration configuration;
  // SMPTE C and EBU 3213 have no counterpart and become Rec. 709 here; the exact primaries survive
  // in signalColor.
  configuration.primaries = colorPrimaries(contract.primaries).value_or(ColorPrimaries::rec709);
  // The fallback is the caller's transfer, so a value the contract cannot express in this
  // vocabulary is not replaced by a fixed guess.
  configuration.transfer = transferFunction(contract.transfer).value_or(fallbackTransfer);
  configuration.matrix = matrixCoefficients(contract.matrix).value_or(fallbackMatrix);
  configuration.range = contract.range;
  // Metadata passed along with an SDR contract is dropped, so an SDR signal never carries HDR
  // metadata out of this helper.
  configuration.hdrMetadata = contract.isHDR() ? std::move(hdrMetadata) : std::nullopt;
  // Only DCI-P3 has its own white point. Display P3 shares its primaries but uses D65, like the
  // rest.
  configuration.whitePoint = contract.primaries == core::VTColorPrimaries::dciP3 ? kDCIWhitePoint : WhitePoint::d65;
  // Kept whole so that withRange can derive everything again and toJson can write the contract
  // back.
  configuration.signalColor = contract;
  return configuration;
}

template <class T>
JsonResult<T> readObject(const Json& value, std::string_view path) {
  return T::fromJson(value, path);
}
// Wraps readObject as a callable object for one type, so that nested objects can be passed to the
// reader in the same way as the scalar converters.
template <class T>
inline constexpr auto jsonObject = [](const Json& v, std::string_view p) { return readObject<T>(v, p); };

// The six members ColorConfiguration and ColorMetadata share.
struct SharedFields {
  ColorPrimaries primaries;
  TransferFunction transfer;
  MatrixCoefficients matrix;
  SignalRange range;
  std::optional<HDRMetadata> hdrMetadata;
  WhitePoint whitePoint;
};

JsonResult<SharedFields> readSharedFields(const Json& value, std::string_view path) {
  // Value-initialised, so the enums hold defined values even when a member fails to read; finish
  // then decides between the fields and an error.
  SharedFields fields{};
  platform::JsonObjectReader reader(value, path);
  reader.required("primaries", platform::jsonWireEnum<ColorPrimaries>, fields.primaries);
  reader.required("transfer", platform::jsonWireEnum<TransferFunction>, fields.transfer);
  reader.required("matrix", platform::jsonWireEnum<MatrixCoefficients>, fields.matrix);
  reader.required("range", platform::jsonWireEnum<SignalRange>, fields.range);
  // The only one of the six that may be absent, matching the writer, which leaves it out when
  // there is no metadata.
  reader.optional("hdrMetadata", jsonObject<HDRMetadata>, fields.hdrMetadata);
  reader.required("whitePoint", jsonObject<WhitePoint>, fields.whitePoint);
  return reader.finish(std::move(fields));
}

Json writeSharedFields(ColorPrimaries primaries, TransferFunction transfer, MatrixCoefficients matrix,
                       SignalRange range, const std::optional<HDRMetadata>& hdrMetadata, const WhitePoint& whitePoint) {
  Json json = Json::object();
  json["primaries"] = platform::toJson(primaries);
  json["transfer"] = platform::toJson(transfer);
  json["matrix"] = platform::toJson(matrix);
  json["range"] = platform::toJson(range);
  // Left out rather than written as null when empty.
  if (hdrMetadata) json["hdrMetadata"] = hdrMetadata->toJson();
  json["whitePoint"] = whitePoint.toJson();
  return json;
}

}  // namespace

// ---- Contract vocabulary ----------------------------------------------------------

std::optional<ColorPrimaries> colorPrimaries(core::VTColorPrimaries primaries) {
  switch (primaries) {
    case core::VTColorPrimaries::bt709: return ColorPrimaries::rec709;
    case core::VTColorPrimaries::bt2020: return ColorPrimaries::rec2020;
    case core::VTColorPrimaries::displayP3: return ColorPrimaries::displayP3;
    case core::VTColorPrimaries::dciP3: return ColorPrimaries::dciP3;
    // Listed instead of covered by a default label, so the compiler can warn when a new enumerator
    // is not handled.
    case core::VTColorPrimaries::smpteC:
    case core::VTColorPrimaries::ebu3213: break;
  }
  return std::nullopt;
}

std::optional<TransferFunction> transferFunction(core::VTTransferFunction transfer) {
  // The contract's gamma 2.4 is attached as the use-gamma value, which the
  // reading map does not know; it is the one case taken directly. Every
  // other case goes through its attachment text, so that a configuration
  // built from a contract reads the same as the buffer tagged with it.
  if (transfer == core::VTTransferFunction::gamma24) return TransferFunction::gamma24;
  return transferFunctionFromCV(cvTransferFunction(transfer));
}

// Goes through the attachment text in both directions, as most transfers do above, so a contract
// and a buffer tagged with it give the same matrix. Text that the reading map does not know gives
// no value, and derivedFromContract then keeps its fallback.
std::optional<MatrixCoefficients> matrixCoefficients(core::VTMatrixCoefficients matrix) {
  return matrixCoefficientsFromCV(cvYCbCrMatrix(matrix));
}

// ---- Small values -------------------------------------------------------------------

Json WhitePoint::toJson() const { return Json{{"x", x}, {"y", y}}; }

// Both coordinates are required; no default white point stands in for a missing one.
JsonResult<WhitePoint> WhitePoint::fromJson(const Json& value, std::string_view path) {
  WhitePoint white;
  platform::JsonObjectReader reader(value, path);
  reader.required("x", platform::jsonDouble, white.x);
  reader.required("y", platform::jsonDouble, white.y);
  return reader.finish(white);
}

Json DisplayPrimaries::toJson() const {
  return Json{{"redX", redX},     {"redY", redY},   {"greenX", greenX},
              {"greenY", greenY}, {"blueX", blueX}, {"blueY", blueY}};
}

JsonResult<DisplayPrimaries> DisplayPrimaries::fromJson(const Json& value, std::string_view path) {
  DisplayPrimaries primaries;
  platform::JsonObjectReader reader(value, path);
  reader.required("redX", platform::jsonDouble, primaries.redX);
  reader.required("redY", platform::jsonDouble, primaries.redY);
  reader.required("greenX", platform::jsonDouble, primaries.greenX);
  reader.required("greenY", platform::jsonDouble, primaries.greenY);
  reader.required("blueX", platform::jsonDouble, primaries.blueX);
  reader.required("blueY", platform::jsonDouble, primaries.blueY);
  return reader.finish(primaries);
}

// Gives the mastering peak in units of 0.0001 nits. An exact code, when there is one, wins over
// the value in whole nits, which cannot hold a fraction.
std::uint32_t HDRMetadata::maxLuminanceCode() const {
  if (exactMaxLuminanceCode) return *exactMaxLuminanceCode;
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  // Multiplied in 64 bits because 32 would wrap above 429,496 nits. 1000 nits gives 10,000,000,
  // while 429,497 nits would give 4,294,970,000 and is capped at 4,294,967,295.
  const std::uint64_t code = std::uint64_t{maxDisplayMasteringLuminance} * 10000u;
  return code < kLimit ? static_cast<std::uint32_t>(code) : static_cast<std::uint32_t>(kLimit);
}

// The exact luminance code is not written. After a round trip through JSON, maxLuminanceCode
// therefore works from the whole-nit value.
Json HDRMetadata::toJson() const {
  Json json = Json::object();
  json["maxContentLightLevel"] = maxContentLightLevel;
  json["maxFrameAverageLightLevel"] = maxFrameAverageLightLevel;
  json["maxDisplayMasteringLuminance"] = maxDisplayMasteringLuminance;
  json["minDisplayMasteringLuminance"] = minDisplayMasteringLuminance;
  if (displayPrimaries) json["displayPrimaries"] = displayPrimaries->toJson();
  if (masteringWhitePoint) json["masteringWhitePoint"] = masteringWhitePoint->toJson();
  return json;
}

JsonResult<HDRMetadata> HDRMetadata::fromJson(const Json& value, std::string_view path) {
  HDRMetadata metadata;
  platform::JsonObjectReader reader(value, path);
  // The two light levels are 16-bit and the two luminances 32-bit, so the converter's type has to
  // match each field.
  reader.required("maxContentLightLevel", platform::jsonInteger<std::uint16_t>, metadata.maxContentLightLevel);
  reader.required("maxFrameAverageLightLevel", platform::jsonInteger<std::uint16_t>,
                  metadata.maxFrameAverageLightLevel);
  reader.required("maxDisplayMasteringLuminance", platform::jsonInteger<std::uint32_t>,
                  metadata.maxDisplayMasteringLuminance);
  reader.required("minDisplayMasteringLuminance", platform::jsonInteger<std::uint32_t>,
                  metadata.minDisplayMasteringLuminance);
  // Display primaries and the white point are independent: either may be present without the
  // other.
  reader.optional("displayPrimaries", jsonObject<DisplayPrimaries>, metadata.displayPrimaries);
  reader.optional("masteringWhitePoint", jsonObject<WhitePoint>, metadata.masteringWhitePoint);
  return reader.finish(std::move(metadata));
}

// ---- ColorConfiguration -------------------------------------------------------------

ColorConfiguration::ColorConfiguration(ColorPrimaries primaries, TransferFunction transfer, MatrixCoefficients matrix,
                                       core::SignalRange range, std::optional<HDRMetadata> hdrMetadata,
                                       WhitePoint whitePoint, std::optional<core::VideoColorContract> signalColor) {
  // With a contract, the primaries, range and white point arguments are ignored; transfer and
  // matrix serve only as fallbacks, and the metadata stays only if the contract is HDR.
  if (signalColor) {
    *this = derivedFromContract(*signalColor, transfer, matrix, std::move(hdrMetadata));
    // Leaving here matters: the assignments below would overwrite the derived fields with the raw
    // arguments, and hdrMetadata has already been moved from.
    return;
  }
  this->primaries = primaries;
  this->transfer = transfer;
  this->matrix = matrix;
  this->range = range;
  this->hdrMetadata = std::move(hdrMetadata);
  this->whitePoint = whitePoint;
}

// Has no caller's transfer or matrix to fall back on, so gamma 2.4 and BT.709 stand in where the
// contract's values have no counterpart.
ColorConfiguration::ColorConfiguration(const core::VideoColorContract& signalColor,
                                       std::optional<HDRMetadata> hdrMetadata)
    : ColorConfiguration(derivedFromContract(signalColor, TransferFunction::gamma24, MatrixCoefficients::bt709,
                                             std::move(hdrMetadata))) {}

// Cases that return at once leave the members as their default initialisers set them; the others
// replace the whole object.
ColorConfiguration::ColorConfiguration(core::ColorPreset preset) {
  switch (preset) {
    case core::ColorPreset::sdrRec709:
    case core::ColorPreset::custom: return;  // the default configuration
    case core::ColorPreset::sdrDisplayP3:
      *this = ColorConfiguration(ColorPrimaries::displayP3, TransferFunction::srgb, MatrixCoefficients::bt709,
                                 SignalRange::full);
      return;
    // PQ is the preset that brings static metadata with it; the HLG preset passes none.
    case core::ColorPreset::hdrPQ:
      *this = ColorConfiguration(ColorPrimaries::rec2020, TransferFunction::pq, MatrixCoefficients::bt2020nc,
                                 SignalRange::video, HDRMetadata::hdr10Default);
      return;
    case core::ColorPreset::hdrHLG:
      *this = ColorConfiguration(ColorPrimaries::rec2020, TransferFunction::hlg, MatrixCoefficients::bt2020nc,
                                 SignalRange::video);
      return;
    case core::ColorPreset::dciP3:
      *this = ColorConfiguration(ColorPrimaries::dciP3, TransferFunction::gamma26, MatrixCoefficients::bt709,
                                 SignalRange::full);
      return;
  }
}

// Passes no contract, so the six fields are copied as they are and nothing is derived from them.
ColorConfiguration::ColorConfiguration(const ColorMetadata& colorMetadata)
    : ColorConfiguration(colorMetadata.primaries, colorMetadata.transfer, colorMetadata.matrix, colorMetadata.range,
                         colorMetadata.hdrMetadata, colorMetadata.whitePoint) {}

// The transfer alone decides. Metadata is not consulted, so an HLG configuration without any still
// counts as HDR.
bool ColorConfiguration::isHDR() const { return transfer == TransferFunction::pq || transfer == TransferFunction::hlg; }

// Anything but Rec. 709 counts, so a contract with SMPTE C primaries, mapped to Rec. 709 above, is
// not wide gamut.
bool ColorConfiguration::isWideGamut() const { return primaries != ColorPrimaries::rec709; }

// Returns a changed copy and leaves this object as it is.
ColorConfiguration ColorConfiguration::withRange(core::SignalRange newRange) const {
  if (!signalColor) {
    ColorConfiguration changed = *this;
    changed.range = newRange;
    return changed;
  }
  // Changing only the range field would leave the stored contract with the old range. The contract
  // is changed instead and the rest derived again, with the current transfer and matrix as
  // fallbacks, so values it could not map are kept.
  VideoColorContract contract = *signalColor;
  contract.range = newRange;
  return derivedFromContract(contract, transfer, matrix, hdrMetadata);
}

Json ColorConfiguration::toJson() const {
  Json json = writeSharedFields(primaries, transfer, matrix, range, hdrMetadata, whitePoint);
  if (signalColor) json["signalColor"] = signalColor->toJson();
  return json;
}

JsonResult<ColorConfiguration> ColorConfiguration::fromJson(const Json& value, std::string_view path) {
  auto fields = readSharedFields(value, path);
  if (!fields) return std::unexpected(fields.error());
  // Read separately because ColorMetadata shares the other six members but not this one. Absence
  // is not an error; a member that is present but malformed is.
  auto signalColor = platform::optionalJsonMember(value, path, "signalColor", jsonObject<VideoColorContract>);
  if (!signalColor) return std::unexpected(signalColor.error());
  // A contract in the JSON overrides the members next to it, under the rules of this constructor.
  // If they disagree on range, for example, the contract's range is used, though the plain members
  // must still be present and valid.
  return ColorConfiguration(fields->primaries, fields->transfer, fields->matrix, fields->range,
                            std::move(fields->hdrMetadata), fields->whitePoint, *signalColor);
}

// ---- ColorMetadata ------------------------------------------------------------------

ColorMetadata ColorMetadata::fromConfiguration(const ColorConfiguration& configuration) {
  // Drops signalColor. Building a configuration from the result keeps the fields but can no longer
  // recover the contract.
  return ColorMetadata{configuration.primaries, configuration.transfer,    configuration.matrix,
                       configuration.range,     configuration.hdrMetadata, configuration.whitePoint};
}

Json ColorMetadata::toJson() const {
  return writeSharedFields(primaries, transfer, matrix, range, hdrMetadata, whitePoint);
}

JsonResult<ColorMetadata> ColorMetadata::fromJson(const Json& value, std::string_view path) {
  auto fields = readSharedFields(value, path);
  if (!fields) return std::unexpected(fields.error());
  // Aggregate initialisation follows declaration order, so reordering the struct's members means
  // reordering these values too.
  return ColorMetadata{
      fields->primaries, fields->transfer, fields->matrix, fields->range, std::move(fields->hdrMetadata),
      fields->whitePoint};
}

}  // namespace qel::color
