/*
 * Moves colour facts between the module's values and a pixel buffer's attachments, in both
 * directions. Attachment texts map to enumerations through paired functions, one writing and one
 * reading. The two binary HDR payloads each have a single parser, reached from a buffer or from
 * raw bytes, while mastering data built from HDRMetadata passes the same validation as parsed
 * data. Writing a configuration reuses those parsers to clear bad payloads before it fills the
 * gaps, so reader and writer must keep the same field order and units.
 */
#include "color/core_video_color_metadata.hpp"

#include <cmath>
#include <utility>

#include "color/color_log.hpp"
#include "color/video_color_signal.hpp"
#include "platform/data/byte_reader.hpp"
#include "platform/data/byte_writer.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::color {

namespace p = platform;

namespace {

constexpr double kChromaticityUnits = 50000.0;  // codes of 0.00002
// The code of a coordinate of exactly 1, since 1 / 0.00002 = 50000. A 16-bit field can hold more,
// up to 65535, so the field's width alone does not keep a code in range.
constexpr std::uint32_t kMaxChromaticityCode = 50000;

// The two failure lines each appear at most once per process, whichever
// path hits them first: one bad stream would otherwise log every picture.
void reportInvalidMasteringDisplay() {
  QEL_LOG_ONCE(colorLogger(), spdlog::level::err, "Omitting incomplete or invalid mastering display metadata");
}

void reportInvalidContentLightLevel() {
  QEL_LOG_ONCE(colorLogger(), spdlog::level::err, "Omitting invalid content light level information");
}

// A chromaticity as its 0.00002 code, or no value when it is outside the
// encodable set: both coordinates within [0, 1] (which excludes NaN), a y
// code of at least 1 (the white and the primaries divide by y), and x + y
// codes no more than 50001 (a real chromaticity has x + y <= 1).
struct ChromaticityCode {
  std::int64_t x;
  std::int64_t y;
};

std::optional<ChromaticityCode> encodableCode(double x, double y) {
  // The condition is negated as a whole because every comparison with NaN is false: NaN fails here
  // and never reaches the integer casts below, where its result would be undefined.
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return std::nullopt;
  const auto codeX = static_cast<std::int64_t>(std::round(x * kChromaticityUnits));
  const auto codeY = static_cast<std::int64_t>(std::round(y * kChromaticityUnits));
  // The extra 1 allows for rounding. Coordinates that sum to exactly 1 may sit at 15000.5 and
  // 34999.5 units; they round to 15001 and 35000, which add up to 50001. A y below half a unit
  // rounds to code 0 and is refused.
  if (codeY < 1 || codeX + codeY > kMaxChromaticityCode + 1) return std::nullopt;
  return ChromaticityCode{codeX, codeY};
}

// Compares the two halves of the cross product of the edges red-green and red-blue, which are
// equal exactly when the triangle has no area. Integer codes make the test exact, with no
// tolerance to choose. Two identical primaries also count as collinear.
bool collinear(const ChromaticityCode& r, const ChromaticityCode& g, const ChromaticityCode& b) {
  // Codes are at most 50000, so the products stay far inside 64 bits.
  return (g.x - r.x) * (b.y - r.y) == (g.y - r.y) * (b.x - r.x);
}

// Judges the volume by its rounded codes, not by the doubles, so primaries that differ by less
// than the grid can show may collapse into one point and fail. The collinearity test must come
// last: it dereferences the three optionals checked before it.
bool isValidVolume(const DisplayPrimaries& primaries, double whiteX, double whiteY) {
  const auto red = encodableCode(primaries.redX, primaries.redY);
  const auto green = encodableCode(primaries.greenX, primaries.greenY);
  const auto blue = encodableCode(primaries.blueX, primaries.blueY);
  const auto white = encodableCode(whiteX, whiteY);
  return red && green && blue && white && !collinear(*red, *green, *blue);
}

// Encoding clamps to the code range; a NaN, which would have no code at
// all, is written as 0 rather than trusted to a float-to-integer cast.
std::uint16_t clampedCode(double value) {
  // Unlike encodableCode this never refuses a value, so the encoder can always fill all eight
  // fields. 1.2 becomes 60000 and is cut to 50000; -0.1 becomes 0. Both bounds are tested before
  // the cast, which therefore sees only values that fit 16 bits.
  const double code = std::round(value * kChromaticityUnits);
  if (!(code > 0)) return 0;
  if (code >= kMaxChromaticityCode) return static_cast<std::uint16_t>(kMaxChromaticityCode);
  return static_cast<std::uint16_t>(code);
}

// The payload kinds a buffer can hold under a key: the attachment is either
// absent, or present (as bytes or as something else).
struct PayloadAttachment {
  bool present = false;
  std::optional<p::AttachmentBytes> bytes;
};

PayloadAttachment payloadAttachment(const p::PixelBuffer& pixelBuffer, std::string_view key) {
  auto attachment = pixelBuffer.attachments().get(key);
  if (!attachment) return {};
  if (auto* bytes = std::get_if<p::AttachmentBytes>(&attachment->value)) return {true, std::move(*bytes)};
  return {true, std::nullopt};
}

std::optional<MasteringDisplayInfo> parseMasteringDisplay(std::span<const std::uint8_t> data) {
  // The length must match exactly: a longer payload is refused as well as a shorter one, not read
  // up to the expected size.
  if (data.size() != kMasteringDisplayPayloadSize) {
    reportInvalidMasteringDisplay();
    return std::nullopt;
  }
  p::ByteReader reader(data);
  std::uint16_t codes[8];
  // A read that fails gives 0 here instead of stopping. A zero y code or a zero peak cannot get
  // through validated() below.
  for (auto& code : codes) code = reader.readU16().value_or(0);
  const std::uint32_t maxLuminance = reader.readU32().value_or(0);
  const std::uint32_t minLuminance = reader.readU32().value_or(0);
  // Divides by the same factor that validation multiplies by, so a code survives the trip: 15635
  // becomes 0.3127 and rounds back to 15635. Codes above 50000 are not cut here; 65535 becomes
  // 1.3107, which validation refuses for being above 1.
  auto chromaticity = [&](int index) { return codes[index] / kChromaticityUnits; };

  // The payload lists green, blue, red; DisplayPrimaries is red, green, blue.
  MasteringDisplayInfo info;
  // Pairs 0-1 are green, 2-3 blue, 4-5 red and 6-7 white. For BT.2020 the first code is 8500,
  // green x 0.170, and it lands in the third member. encodedData writes the same order, so a
  // change to one needs the other.
  info.displayPrimaries = DisplayPrimaries{chromaticity(4), chromaticity(5), chromaticity(0),
                                           chromaticity(1), chromaticity(2), chromaticity(3)};
  info.whitePoint = WhitePoint{chromaticity(6), chromaticity(7)};
  // Both luminances stay in units of 0.0001 cd/m², so a peak of 10000000 means 1000 cd/m².
  info.maxLuminance = maxLuminance;
  info.minLuminance = minLuminance;
  auto valid = info.validated();
  if (!valid) reportInvalidMasteringDisplay();
  return valid;
}

std::optional<ContentLightLevelInfo> parseContentLightLevel(std::span<const std::uint8_t> data) {
  // No value can mean two things to a caller: a malformed payload, which is reported, or a
  // declared unknown, which is silent. With 1000/400 the payload is accepted, 300/400 is reported,
  // 0/0 is silent and 0/400 is accepted with its zero kept.
  if (data.size() != kContentLightLevelPayloadSize) {
    reportInvalidContentLightLevel();
    return std::nullopt;
  }
  p::ByteReader reader(data);
  const std::uint16_t maxCLL = reader.readU16().value_or(0);
  const std::uint16_t maxFALL = reader.readU16().value_or(0);
  // (0, 0) is how encoders say "unknown": not an error, just nothing.
  if (maxCLL == 0 && maxFALL == 0) return std::nullopt;
  // The brightest pixel cannot be dimmer than the brightest frame average;
  // MaxCLL 0 alone means the content light level is unknown.
  if (maxCLL != 0 && maxCLL < maxFALL) {
    reportInvalidContentLightLevel();
    return std::nullopt;
  }
  return ContentLightLevelInfo{maxCLL, maxFALL};
}

// A payload attachment read by `parse`; absent gives no value silently,
// anything but bytes is reported like a payload of the wrong length.
template <class Parse>
auto parseAttachment(const p::PixelBuffer& pixelBuffer, std::string_view key, Parse parse)
    -> decltype(parse(std::span<const std::uint8_t>{})) {
  auto attachment = payloadAttachment(pixelBuffer, key);
  if (!attachment.present) return std::nullopt;
  // Zero bytes have the wrong length for either payload, so the parser takes its own reporting
  // branch and this template need not know which kind it is reading.
  if (!attachment.bytes) return parse(std::span<const std::uint8_t>{});
  return parse(*attachment.bytes);
}

}  // namespace

// ---- Attachment texts -----------------------------------------------------------------

std::string_view cvColorPrimaries(ColorPrimaries primaries) {
  // There is no default case, so a compiler can warn when an enumerator is added without a text.
  // The return after the switch serves only values outside the enumeration.
  switch (primaries) {
    case ColorPrimaries::rec709: return p::kCVImageBufferColorPrimaries_ITU_R_709_2;
    case ColorPrimaries::rec2020: return p::kCVImageBufferColorPrimaries_ITU_R_2020;
    case ColorPrimaries::displayP3: return p::kCVImageBufferColorPrimaries_P3_D65;
    case ColorPrimaries::dciP3: return p::kCVImageBufferColorPrimaries_DCI_P3;
  }
  return p::kCVImageBufferColorPrimaries_ITU_R_709_2;
}

std::string_view cvTransferFunction(TransferFunction transfer) {
  switch (transfer) {
    case TransferFunction::srgb: return p::kCVImageBufferTransferFunction_sRGB;
    // Gamma 2.4 shares the BT.709 transfer text, and transferFunctionFromCV maps that text back to
    // gamma24, so the pair round-trips.
    case TransferFunction::gamma24: return p::kCVImageBufferTransferFunction_ITU_R_709_2;
    case TransferFunction::gamma26: return p::kCVImageBufferTransferFunction_SMPTE_ST_428_1;
    case TransferFunction::pq: return p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ;
    case TransferFunction::hlg: return p::kCVImageBufferTransferFunction_ITU_R_2100_HLG;
  }
  return p::kCVImageBufferTransferFunction_ITU_R_709_2;
}

std::string_view cvYCbCrMatrix(MatrixCoefficients matrix) {
  switch (matrix) {
    case MatrixCoefficients::bt709: return p::kCVImageBufferYCbCrMatrix_ITU_R_709_2;
    case MatrixCoefficients::bt2020nc: return p::kCVImageBufferYCbCrMatrix_ITU_R_2020;
    // This text comes from the colour module, not from the platform constants.
    // matrixCoefficientsFromCV compares with the same constant, which is what lets
    // constant-luminance BT.2020 round-trip.
    case MatrixCoefficients::bt2020c: return kYCbCrMatrixITUR2020Constant;
    case MatrixCoefficients::bt601: return p::kCVImageBufferYCbCrMatrix_ITU_R_601_4;
  }
  return p::kCVImageBufferYCbCrMatrix_ITU_R_709_2;
}

std::optional<ColorPrimaries> colorPrimariesFromCV(std::string_view value) {
  if (value == p::kCVImageBufferColorPrimaries_ITU_R_709_2) return ColorPrimaries::rec709;
  if (value == p::kCVImageBufferColorPrimaries_ITU_R_2020) return ColorPrimaries::rec2020;
  if (value == p::kCVImageBufferColorPrimaries_P3_D65) return ColorPrimaries::displayP3;
  if (value == p::kCVImageBufferColorPrimaries_DCI_P3) return ColorPrimaries::dciP3;
  // An unfamiliar text gives no value instead of BT.709, so the caller can tell it from a real
  // BT.709 tag and choose its own fallback.
  return std::nullopt;
}

std::optional<TransferFunction> transferFunctionFromCV(std::string_view value) {
  if (value == p::kCVImageBufferTransferFunction_sRGB) return TransferFunction::srgb;
  if (value == p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ) return TransferFunction::pq;
  if (value == p::kCVImageBufferTransferFunction_ITU_R_2100_HLG) return TransferFunction::hlg;
  if (value == p::kCVImageBufferTransferFunction_ITU_R_709_2) return TransferFunction::gamma24;
  // The BT.2020 transfer text is read as gamma 2.4 as well, but the writer only produces the
  // BT.709 text for it. Reading and then writing such a tag therefore changes its text, though not
  // its meaning in this module.
  if (value == p::kCVImageBufferTransferFunction_ITU_R_2020) return TransferFunction::gamma24;
  if (value == p::kCVImageBufferTransferFunction_SMPTE_ST_428_1) return TransferFunction::gamma26;
  return std::nullopt;
}

std::optional<MatrixCoefficients> matrixCoefficientsFromCV(std::string_view value) {
  if (value == p::kCVImageBufferYCbCrMatrix_ITU_R_709_2) return MatrixCoefficients::bt709;
  if (value == p::kCVImageBufferYCbCrMatrix_ITU_R_2020) return MatrixCoefficients::bt2020nc;
  if (value == kYCbCrMatrixITUR2020Constant) return MatrixCoefficients::bt2020c;
  if (value == p::kCVImageBufferYCbCrMatrix_ITU_R_601_4) return MatrixCoefficients::bt601;
  return std::nullopt;
}

TransferFunction transferFunction(const p::PixelBuffer& pixelBuffer) {
  auto value = pixelBuffer.attachments().text(p::kCVImageBufferTransferFunctionKey);
  // A missing tag and an unfamiliar one both end as sRGB, so the caller cannot tell them from a
  // buffer really tagged sRGB, and HDRInfo treats all three as SDR.
  if (!value) return TransferFunction::srgb;
  return transferFunctionFromCV(*value).value_or(TransferFunction::srgb);
}

// ---- Mastering display colour volume -------------------------------------------------

bool DisplayPrimaries::isValidMasteringVolume(double whitePointX, double whitePointY) const {
  return isValidVolume(*this, whitePointX, whitePointY);
}

std::vector<std::uint8_t> MasteringDisplayInfo::encodedData() const {
  p::ByteWriter writer;
  writer.reserve(kMasteringDisplayPayloadSize);
  // Green, blue, red, then white, as the parser expects. BT.2020 with D65 gives 8500, 39850, 6550,
  // 2300, 35400, 14600, 15635, 16450. Nothing is validated here and bad values are clamped, so
  // callers that need a meaningful payload should go through validated() first, as fromHDRMetadata
  // does.
  for (double value : {displayPrimaries.greenX, displayPrimaries.greenY, displayPrimaries.blueX, displayPrimaries.blueY,
                       displayPrimaries.redX, displayPrimaries.redY, whitePoint.x, whitePoint.y}) {
    writer.writeU16(clampedCode(value));
  }
  writer.writeU32(maxLuminance);
  writer.writeU32(minLuminance);
  return writer.take();
}

std::optional<MasteringDisplayInfo> MasteringDisplayInfo::validated() const {
  // Strictly less, so equal luminances fail, including 0 and 0. A black of 0 is fine under any
  // nonzero peak. Both sides must be in the same unit for this to mean anything.
  if (!(minLuminance < maxLuminance)) return std::nullopt;
  if (!isValidVolume(displayPrimaries, whitePoint.x, whitePoint.y)) return std::nullopt;
  // The value comes back unchanged: its doubles are not snapped to the code grid, which happens
  // only when it is encoded.
  return *this;
}

std::optional<MasteringDisplayInfo> MasteringDisplayInfo::fromPixelBuffer(const p::PixelBuffer& pixelBuffer) {
  return parseAttachment(pixelBuffer, p::kCVImageBufferMasteringDisplayColorVolumeKey, parseMasteringDisplay);
}

std::optional<MasteringDisplayInfo> MasteringDisplayInfo::fromData(std::optional<std::span<const std::uint8_t>> data) {
  // No data at all is silent, whereas an empty span counts as a payload of the wrong length and is
  // reported.
  if (!data) return std::nullopt;
  return parseMasteringDisplay(*data);
}

std::optional<MasteringDisplayInfo> MasteringDisplayInfo::fromHDRMetadata(const HDRMetadata& hdrMetadata) {
  // 429496 cd/m² is the largest whole peak whose 0.0001 cd/m² code fits 32 bits.
  constexpr std::uint32_t kMaxEncodablePeak = 429496;
  // 429496 × 10000 = 4294960000 fits, while 429497 × 10000 = 4294970000 does not. maxLuminanceCode
  // would saturate the latter to a peak nobody declared, so it is refused here first. The limit
  // looks at the whole-cd/m² field even when an exact code is present.
  if (!hdrMetadata.displayPrimaries || !hdrMetadata.masteringWhitePoint ||
      hdrMetadata.maxDisplayMasteringLuminance > kMaxEncodablePeak) {
    // All-zero metadata without a volume is "none declared", not an error.
    const bool declaresNothing = hdrMetadata.maxDisplayMasteringLuminance == 0 &&
                                 hdrMetadata.minDisplayMasteringLuminance == 0 && !hdrMetadata.displayPrimaries &&
                                 !hdrMetadata.masteringWhitePoint;
    // Anything declared in part, such as luminances without primaries or primaries without a white
    // point, counts as a mistake by the producer and is reported.
    if (!declaresNothing) reportInvalidMasteringDisplay();
    return std::nullopt;
  }
  // Only the peak needs converting, because the black is already in 0.0001 cd/m². The HDR10
  // default of 1000 and 50 becomes 10000000 and 50, which validated() can then compare directly.
  MasteringDisplayInfo info{*hdrMetadata.displayPrimaries, *hdrMetadata.masteringWhitePoint,
                            hdrMetadata.maxLuminanceCode(), hdrMetadata.minDisplayMasteringLuminance};
  auto valid = info.validated();
  if (!valid) reportInvalidMasteringDisplay();
  return valid;
}

// ---- Content light level ----------------------------------------------------------------

std::vector<std::uint8_t> ContentLightLevelInfo::encodedData() const {
  p::ByteWriter writer;
  writer.reserve(kContentLightLevelPayloadSize);
  // MaxCLL goes first, matching the parser. The values are written as they are, with no check of
  // one against the other.
  writer.writeU16(maxContentLightLevel);
  writer.writeU16(maxFrameAverageLightLevel);
  return writer.take();
}

std::optional<ContentLightLevelInfo> ContentLightLevelInfo::fromPixelBuffer(const p::PixelBuffer& pixelBuffer) {
  return parseAttachment(pixelBuffer, p::kCVImageBufferContentLightLevelInfoKey, parseContentLightLevel);
}

std::optional<ContentLightLevelInfo> ContentLightLevelInfo::fromData(
    std::optional<std::span<const std::uint8_t>> data) {
  if (!data) return std::nullopt;
  return parseContentLightLevel(*data);
}

// ---- Reading a buffer ---------------------------------------------------------------------

HDRInfo HDRInfo::fromPixelBuffer(const p::PixelBuffer& pixelBuffer) {
  HDRInfo info;
  // The qualifier is needed: inside this class the plain name finds the data member, not the
  // function.
  info.transferFunction = color::transferFunction(pixelBuffer);
  info.isHDR = info.transferFunction == TransferFunction::pq || info.transferFunction == TransferFunction::hlg;
  // Payloads on an SDR buffer are not even parsed, so both members stay empty whatever the buffer
  // carries, and a bad payload there logs nothing from here.
  if (info.isHDR) {
    info.masteringDisplayColorVolume = MasteringDisplayInfo::fromPixelBuffer(pixelBuffer);
    info.contentLightLevel = ContentLightLevelInfo::fromPixelBuffer(pixelBuffer);
  }
  return info;
}

namespace CoreVideoColorMetadata {

// These tests compare the attachment text itself, so a buffer without a transfer tag is neither PQ
// nor HLG and counts as not HDR.
bool isHDR(const p::PixelBuffer& pixelBuffer) { return isPQ(pixelBuffer) || isHLG(pixelBuffer); }

bool isPQ(const p::PixelBuffer& pixelBuffer) {
  return pixelBuffer.attachments().textEquals(p::kCVImageBufferTransferFunctionKey,
                                              p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ);
}

bool isHLG(const p::PixelBuffer& pixelBuffer) {
  return pixelBuffer.attachments().textEquals(p::kCVImageBufferTransferFunctionKey,
                                              p::kCVImageBufferTransferFunction_ITU_R_2100_HLG);
}

// Looks at the primaries alone; an SDR buffer with BT.2020 primaries also answers true.
bool hasRec2020Primaries(const p::PixelBuffer& pixelBuffer) {
  return pixelBuffer.attachments().textEquals(p::kCVImageBufferColorPrimariesKey,
                                              p::kCVImageBufferColorPrimaries_ITU_R_2020);
}

}  // namespace CoreVideoColorMetadata

// ---- Writing a configuration onto a buffer ------------------------------------------------

void ColorConfiguration::attachColorTags(p::PixelBuffer& pixelBuffer) const {
  // The tags come from the contract and not from the fields derived from it, because the
  // enumerations are narrower: SMPTE C primaries, for example, have no counterpart in
  // ColorPrimaries.
  if (signalColor) {
    VideoColorSignal::attach(*signalColor, pixelBuffer);
    return;
  }
  auto& attachments = pixelBuffer.attachments();
  // These three are written without looking at what the buffer already has, in contrast to the HDR
  // payloads, where a valid one is kept.
  attachments.set(p::kCVImageBufferColorPrimariesKey, std::string(cvColorPrimaries(primaries)),
                  p::AttachmentMode::shouldPropagate);
  attachments.set(p::kCVImageBufferTransferFunctionKey, std::string(cvTransferFunction(transfer)),
                  p::AttachmentMode::shouldPropagate);
  attachments.set(p::kCVImageBufferYCbCrMatrixKey, std::string(cvYCbCrMatrix(matrix)),
                  p::AttachmentMode::shouldPropagate);
}

void ColorConfiguration::attachHDRMetadata(p::PixelBuffer& pixelBuffer) const {
  auto& attachments = pixelBuffer.attachments();
  // Invalid payloads go whatever the configuration: a renderer must never
  // trust them. Valid ones stay, for SDR configurations too.
  bool hasMastering = attachments.contains(p::kCVImageBufferMasteringDisplayColorVolumeKey);
  // The parsed value is thrown away; parsing serves only as the test. Clearing the flag matters as
  // much as the removal, since it lets the configuration's own metadata take the place further
  // down.
  if (hasMastering && !MasteringDisplayInfo::fromPixelBuffer(pixelBuffer)) {
    attachments.remove(p::kCVImageBufferMasteringDisplayColorVolumeKey);
    hasMastering = false;
  }
  bool hasContentLight = attachments.contains(p::kCVImageBufferContentLightLevelInfoKey);
  // A payload of 0/0 parses to no value, so it is removed as well, without a log line, and leaves
  // room for real levels from the configuration.
  if (hasContentLight && !ContentLightLevelInfo::fromPixelBuffer(pixelBuffer)) {
    attachments.remove(p::kCVImageBufferContentLightLevelInfoKey);
    hasContentLight = false;
  }
  if (!isHDR() || !hdrMetadata) return;

  // Both levels must be nonzero, which is stricter than the parser: metadata of 1000/0 writes
  // nothing, while a 1000/0 payload already on the buffer is kept.
  if (!hasContentLight && hdrMetadata->maxContentLightLevel != 0 && hdrMetadata->maxFrameAverageLightLevel != 0) {
    const ContentLightLevelInfo info{hdrMetadata->maxContentLightLevel, hdrMetadata->maxFrameAverageLightLevel};
    attachments.set(p::kCVImageBufferContentLightLevelInfoKey, info.encodedData(), p::AttachmentMode::shouldPropagate);
  }
  if (!hasMastering) {
    // Metadata that gives no valid volume leaves the attachment absent. The two payloads are
    // independent, so content light levels may be written without a mastering volume, and the
    // reverse.
    if (auto info = MasteringDisplayInfo::fromHDRMetadata(*hdrMetadata)) {
      attachments.set(p::kCVImageBufferMasteringDisplayColorVolumeKey, info->encodedData(),
                      p::AttachmentMode::shouldPropagate);
    }
  }
}

void ColorConfiguration::attachColorAndHDR(p::PixelBuffer& pixelBuffer) const {
  // The second step decides on HDR from this configuration's transfer, not from the tags just
  // written.
  attachColorTags(pixelBuffer);
  attachHDRMetadata(pixelBuffer);
}

bool ColorConfiguration::matchesTransferAttachment(const p::PixelBuffer& pixelBuffer) const {
  auto value = pixelBuffer.attachments().text(p::kCVImageBufferTransferFunctionKey);
  if (!value) return true;
  if (*value == p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ ||
      *value == p::kCVImageBufferTransferFunction_ITU_R_2100_HLG) {
    // PQ and HLG are not told apart: an HLG buffer agrees with a PQ configuration, since only HDR
    // against SDR is compared.
    return isHDR();
  }
  if (*value == p::kCVImageBufferTransferFunction_ITU_R_709_2 || *value == p::kCVImageBufferTransferFunction_sRGB ||
      *value == p::kCVImageBufferTransferFunction_SMPTE_240M_1995 ||
      *value == p::kCVImageBufferTransferFunction_UseGamma) {
    return !isHDR();
  }
  // Texts in neither list, such as the SMPTE ST 428-1 one, agree with HDR and SDR configurations
  // alike.
  return true;
}

}  // namespace qel::color
