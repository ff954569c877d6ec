/*
 * Copies what a card frame says about itself into members once, at construction: size, pixels,
 * stream time, colour and HDR metadata, and timecode. The constructors differ in where the pixels
 * come from, then share the same steps. extractMetadata must run before
 * applyColorAttachmentsToPixelBuffer, which tags the buffer from the texts and blobs just read.
 * Colour travels between them as text: the names made by colorspaceText and eotfText are what
 * primariesFor, transferFor and matrixFor compare, so a changed wording must be changed on both
 * sides.
 */
#include "capture/decklink/qel_video_frame.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <string_view>

#include <spdlog/logger.h>

#include "capture/decklink/decklink_frame_bytes.hpp"
#include "capture/decklink/decklink_input_log.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::capture {

namespace dl = platform::decklink;
namespace p = platform;

namespace {

constexpr std::size_t kLoggedFrames = 3;
constexpr int kLoggedTimecodes = 5;
// Rec.601 pictures of up to 486 lines are 525-line (SMPTE C) video.
constexpr std::int32_t kFirst625LineHeight = 487;

// Negative values become 0 and values above 2147483647 become that limit, so a size cannot wrap
// around in the narrower type.
std::int32_t clampedInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::int32_t>::max()));
}

// "VALID" when any of the first `count` bytes is not zero, and the first
// eight bytes in hexadecimal (zeros past the end).
struct BytesProbe {
  const char* data;
  std::array<unsigned, 8> first{};
};
// `count` limits the test for zeros, not the eight bytes shown, which come from the whole span. An
// empty span reads as "ZERO".
BytesProbe probe(std::span<const std::uint8_t> bytes, std::size_t count) {
  const auto head = bytes.first(std::min(count, bytes.size()));
  BytesProbe result{std::ranges::any_of(head, [](std::uint8_t b) { return b != 0; }) ? "VALID" : "ZERO"};
  for (std::size_t i = 0; i < result.first.size() && i < bytes.size(); ++i) result.first[i] = bytes[i];
  return result;
}

std::string colorspaceText(std::optional<std::int64_t> code) {
  if (!code) return "Unknown";
  switch (*code) {
    case dl::kColorspaceRec601: return "Rec.601";
    case dl::kColorspaceRec709: return "Rec.709";
    case dl::kColorspaceRec2020: return "Rec.2020";
    default: return "Unknown: " + std::to_string(*code);
  }
}

std::string eotfText(std::optional<std::int64_t> value) {
  if (!value) return "Unknown";
  switch (*value) {
    case 0: return "SDR";
    case 1: return "HDR";
    case 2: return "PQ (ST2084)";
    case 3: return "HLG";
    default: return "Unknown EOTF: " + std::to_string(*value);
  }
}

// None means the item could not be read, which differs from a stored 0: a transfer code of 0 is
// "SDR", a missing one "Unknown".
std::optional<std::int64_t> readInt(dl::FrameMetadata& metadata, dl::ItemId id) {
  std::int64_t value = 0;
  if (metadata.GetInt(id, value) != dl::kResultOk) return std::nullopt;
  return value;
}

std::optional<double> readFloat(dl::FrameMetadata& metadata, dl::ItemId id) {
  double value = 0;
  if (metadata.GetFloat(id, value) != dl::kResultOk) return std::nullopt;
  return value;
}

// False for a missing, infinite, negative or NaN value; the maximum itself is allowed. Callers
// rely on this before casting to an unsigned integer, since converting a value outside the type's
// range is undefined.
bool within(std::optional<double> value, double maximum) {
  return value && std::isfinite(*value) && *value >= 0 && *value <= maximum;
}

// Appends the lowest `bytes` bytes, highest first: 1000 in two bytes is 03 E8. Higher bits are
// dropped, so callers check the range beforehand.
void putBigEndian(QELVideoFrame::Blob& blob, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) blob.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  return std::ranges::search(text, part, [](char a, char b) {
           // The casts matter: std::tolower is undefined for a negative char, which bytes above
           // 127 are where char is signed.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }).begin() != text.end();
}

// Height matters for Rec.601 alone, whose two line standards have different primaries: 486 lines
// give SMPTE C, 576 give EBU 3213. An unknown colourspace gives none, and the buffer then carries
// no primaries tag.
std::optional<std::string_view> primariesFor(std::string_view colorspace, std::int32_t height) {
  if (containsIgnoringCase(colorspace, "2020")) return p::kCVImageBufferColorPrimaries_ITU_R_2020;
  if (containsIgnoringCase(colorspace, "p3")) return p::kCVImageBufferColorPrimaries_P3_D65;
  if (colorspace == "Rec.709") return p::kCVImageBufferColorPrimaries_ITU_R_709_2;
  if (colorspace == "Rec.601") {
    return height < kFirst625LineHeight ? p::kCVImageBufferColorPrimaries_SMPTE_C
                                        : p::kCVImageBufferColorPrimaries_EBU_3213;
  }
  return std::nullopt;
}

// "HDR", the text for code 1, matches nothing here, so such a frame gets no transfer tag rather
// than a guessed curve.
std::optional<std::string_view> transferFor(std::string_view eotf) {
  if (containsIgnoringCase(eotf, "pq")) return p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ;
  if (containsIgnoringCase(eotf, "hlg")) return p::kCVImageBufferTransferFunction_ITU_R_2100_HLG;
  if (eotf == "SDR") return p::kCVImageBufferTransferFunction_ITU_R_709_2;
  return std::nullopt;
}

std::optional<std::string_view> matrixFor(std::string_view colorspace) {
  if (colorspace == "Rec.709") return p::kCVImageBufferYCbCrMatrix_ITU_R_709_2;
  if (colorspace == "Rec.601") return p::kCVImageBufferYCbCrMatrix_ITU_R_601_4;
  if (colorspace == "Rec.2020") return p::kCVImageBufferYCbCrMatrix_ITU_R_2020;
  return std::nullopt;
}

}  // namespace

// A null frame leaves the members at their defaults. The size, format and source flag are set
// before takeBytes because its log lines print them.
QELVideoFrame::QELVideoFrame(std::shared_ptr<dl::VideoInputFrame> frame) : frame_(std::move(frame)) {
  if (!frame_) return;
  width_ = clampedInt32(frame_->GetWidth());
  height_ = clampedInt32(frame_->GetHeight());
  rowBytes_ = clampedInt32(frame_->GetRowBytes());
  rawPixelFormat_ = frame_->GetPixelFormat();
  hasValidSource_ = (frame_->GetFlags() & dl::kFrameHasNoInputSource) == 0;
  takeBytes(frame_);
  readTime(*frame_);
  extractMetadata(*frame_);
  applyColorAttachmentsToPixelBuffer();
  extractTimecodeFromFrame(*frame_);
}

// Size and row length describe the converted buffer, while rawPixelFormat_ keeps the format the
// card delivered. Time, metadata and timecode are read from inputFrame during construction; this
// constructor keeps no reference to it. The colour tags already on the converted buffer are
// replaced by those of the frame.
QELVideoFrame::QELVideoFrame(std::shared_ptr<p::PixelBuffer> convertedBuffer, dl::VideoInputFrame& inputFrame,
                             std::uint32_t originalFormat)
    : rawPixelFormat_(originalFormat), pixelBuffer_(std::move(convertedBuffer)) {
  if (pixelBuffer_) {
    width_ = pixelBuffer_->width();
    height_ = pixelBuffer_->height();
    rowBytes_ = clampedInt32(static_cast<std::int64_t>(pixelBuffer_->bytesPerRow(0)));
  }
  hasValidSource_ = (inputFrame.GetFlags() & dl::kFrameHasNoInputSource) == 0;
  readTime(inputFrame);
  extractMetadata(inputFrame);
  applyColorAttachmentsToPixelBuffer();
  extractTimecodeFromFrame(inputFrame);
}

// Fills either pixelBuffer_ or rawBytes_, not both. Both stay empty when wrapping fails for
// another reason than notWrappable, or when the rows cannot be reached.
void QELVideoFrame::takeBytes(const std::shared_ptr<dl::VideoInputFrame>& frame) {
  auto& counts = deckLinkInputLogCounts();
  auto wrapped = wrapFrameBytes(frame);
  if (wrapped) {
    pixelBuffer_ = std::move(*wrapped);
    if (const int n = ++counts.pixelBufferChecks; n <= static_cast<int>(kLoggedFrames)) {
      // Looks at the first row alone and at no more than 32 bytes of it, so "ZERO" in the log does
      // not prove the whole picture blank.
      const auto seen = probe(pixelBuffer_->planeBytes(0), std::min<std::size_t>(pixelBuffer_->bytesPerRow(0), 32));
      deckLinkInputLogger()->info(
          "[QELFrame] PixelBuffer check #{}: flags=0x{:X}, hasValidSource={}, data={} (first 8 bytes: {:02X} {:02X} "
          "{:02X} {:02X} {:02X} {:02X} {:02X} {:02X})",
          n, frame->GetFlags(), hasValidSource_ ? 1 : 0, seen.data, seen.first[0], seen.first[1], seen.first[2],
          seen.first[3], seen.first[4], seen.first[5], seen.first[6], seen.first[7]);
    }
    return;
  }
  // Rows the pixel layer cannot describe are still copied, as long as the
  // frame's buffer holds them; rows it does not hold are never read.
  if (wrapped.error() != FrameBytesError::notWrappable) return;
  auto access = FrameReadAccess::open(*frame);
  if (!access) return;
  auto rows = (*access)->rows(frame->GetRowBytes(), frame->GetHeight());
  if (!rows) return;
  rawBytes_.assign(rows->begin(), rows->end());
  if (const int n = ++counts.rawByteFrames; n <= static_cast<int>(kLoggedFrames)) {
    const auto seen = probe(rawBytes_, 32);
    deckLinkInputLogger()->info(
        "[Blackmagic] Frame using raw bytes: {}x{}, {} bytes, format=0x{:X}, hasValidSource={}, data={} (first 8: "
        "{:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X})",
        width_, height_, rawBytes_.size(), rawPixelFormat_, hasValidSource_ ? 1 : 0, seen.data, seen.first[0],
        seen.first[1], seen.first[2], seen.first[3], seen.first[4], seen.first[5], seen.first[6], seen.first[7]);
  }
}

// Asks for the time in units of kTimeScale, the same scale MediaTime is then given. A failed call
// leaves timestamp_ as it was; the duration is required by the call but not kept.
void QELVideoFrame::readTime(dl::VideoInputFrame& frame) {
  std::int64_t time = 0, duration = 0;
  if (frame.GetStreamTime(time, duration, kTimeScale) == dl::kResultOk) timestamp_ = p::MediaTime(time, kTimeScale);
}

// Resets the fields first, so a frame without metadata extensions ends with "Unknown" texts, zero
// levels and no blobs. The plain fields hold the card's numbers unchecked; the two blobs are built
// from checked values.
void QELVideoFrame::extractMetadata(dl::VideoInputFrame& frame) {
  colorspace_ = "Unknown";
  eotf_ = "Unknown";
  hasHDRMetadata_ = false;
  maxDisplayMasteringLuminance_ = minDisplayMasteringLuminance_ = 0;
  maxContentLightLevel_ = maxFrameAverageLightLevel_ = 0;
  sourceCLL_.reset();
  sourceMDCV_.reset();
  auto metadata = frame.QueryMetadataExtensions();
  if (!metadata) return;

  colorspace_ = colorspaceText(readInt(*metadata, dl::item::kColorspace));
  eotf_ = eotfText(readInt(*metadata, dl::item::kElectroOpticalTransferFunction));
  // Compares the exact texts eotfText returns. Code 1, "HDR", does not set the flag by itself;
  // valid light levels or mastering data still can, at the end.
  hasHDRMetadata_ = eotf_ == "PQ (ST2084)" || eotf_ == "HLG";

  const auto maxMastering = readFloat(*metadata, dl::item::kMaxDisplayMasteringLuminance);
  const auto minMastering = readFloat(*metadata, dl::item::kMinDisplayMasteringLuminance);
  const auto contentLight = readFloat(*metadata, dl::item::kMaximumContentLightLevel);
  const auto frameAverage = readFloat(*metadata, dl::item::kMaximumFrameAverageLightLevel);
  // Zero stands for both missing and a real 0 in these fields, so the checks below use the
  // optionals instead.
  maxDisplayMasteringLuminance_ = maxMastering.value_or(0);
  minDisplayMasteringLuminance_ = minMastering.value_or(0);
  maxContentLightLevel_ = contentLight.value_or(0);
  maxFrameAverageLightLevel_ = frameAverage.value_or(0);

  // A missing or invalid level becomes 0 without discarding the other: 1000 with no frame average
  // gives 03 E8 00 00. When both are 0 there is no blob.
  const double cll = within(contentLight, 65535) ? std::round(*contentLight) : 0;
  const double fall = within(frameAverage, 65535) ? std::round(*frameAverage) : 0;
  if (cll != 0 || fall != 0) {
    Blob blob;
    putBigEndian(blob, static_cast<std::uint64_t>(cll), 2);
    putBigEndian(blob, static_cast<std::uint64_t>(fall), 2);
    sourceCLL_ = std::move(blob);
  }

  // Green, blue, red, white: the order of the blob.
  constexpr std::array kChromaticities{dl::item::kDisplayPrimariesGreenX,
                                       dl::item::kDisplayPrimariesGreenY,
                                       dl::item::kDisplayPrimariesBlueX,
                                       dl::item::kDisplayPrimariesBlueY,
                                       dl::item::kDisplayPrimariesRedX,
                                       dl::item::kDisplayPrimariesRedY,
                                       dl::item::kWhitePointX,
                                       dl::item::kWhitePointY};
  std::array<std::optional<double>, kChromaticities.size()> chromaticities;
  // Tells a frame with partial mastering data from one with none; the first kind alone may cause
  // the warning below.
  bool anyPresent = maxMastering || minMastering;
  bool chromaticitiesValid = true;
  for (std::size_t i = 0; i < kChromaticities.size(); ++i) {
    // Reads the value before testing it, so the loop still finds out which items are present after
    // an earlier one has failed.
    chromaticities[i] = readFloat(*metadata, kChromaticities[i]);
    anyPresent = anyPresent || chromaticities[i].has_value();
    chromaticitiesValid = chromaticitiesValid && within(chromaticities[i], 1.0);
  }
  // The limits keep the scaled numbers inside their fields: a chromaticity of 1.0 becomes 50000 in
  // 16 bits, and 65535 cd/m² becomes 655350000 in 32 bits.
  const bool luminancesValid = within(maxMastering, 65535) && within(minMastering, 6.5535);
  // luminancesValid must stand first: it proves that both optionals hold a value before they are
  // dereferenced.
  const bool complete = luminancesValid && chromaticitiesValid && *maxMastering > 0 && *maxMastering >= *minMastering;
  if (complete) {
    // Makes 24 bytes: eight chromaticities in steps of 0.00002, then the maximum and minimum in
    // steps of 0.0001 cd/m². A white x of 0.3127 becomes 15635, or 3D 13; a maximum of 1000
    // becomes 10000000, or 00 98 96 80.
    Blob blob;
    for (const auto& value : chromaticities)
      putBigEndian(blob, static_cast<std::uint64_t>(std::round(*value * 50000)), 2);
    putBigEndian(blob, static_cast<std::uint64_t>(std::round(*maxMastering * 10000)), 4);
    putBigEndian(blob, static_cast<std::uint64_t>(std::round(*minMastering * 10000)), 4);
    sourceMDCV_ = std::move(blob);
  } else if (anyPresent && hasHDRMetadata_ && !deckLinkInputLogCounts().incompleteMastering.exchange(true)) {
    // The exchange returns the earlier value of the flag, so later frames with the same gap do not
    // repeat the warning. hasHDRMetadata_ still reflects just the transfer code at this point, so
    // SDR frames do not warn.
    deckLinkInputLogger()->warn("[QELDeckLinkInput] Omitting incomplete or invalid mastering display metadata");
  }
  // Must follow the warning test above. A frame marked SDR also counts as having HDR metadata if
  // it carries a usable blob.
  hasHDRMetadata_ = hasHDRMetadata_ || sourceCLL_ || sourceMDCV_;
}

// Removes the five keys before setting those the frame states. Otherwise a tag already on the
// buffer would survive where this frame says nothing and describe the wrong colours.
void QELVideoFrame::applyColorAttachmentsToPixelBuffer() {
  if (!pixelBuffer_) return;
  auto& attachments = pixelBuffer_->attachments();
  for (auto key :
       {p::kCVImageBufferColorPrimariesKey, p::kCVImageBufferTransferFunctionKey, p::kCVImageBufferYCbCrMatrixKey,
        p::kCVImageBufferContentLightLevelInfoKey, p::kCVImageBufferMasteringDisplayColorVolumeKey}) {
    attachments.remove(key);
  }
  if (auto primaries = primariesFor(colorspace_, height_)) {
    attachments.set(p::kCVImageBufferColorPrimariesKey, std::string(*primaries));
  }
  if (auto transfer = transferFor(eotf_)) attachments.set(p::kCVImageBufferTransferFunctionKey, std::string(*transfer));
  // With no matrix name set, the preview conversion falls back to its BT.709 weights.
  if (auto matrix = matrixFor(colorspace_)) attachments.set(p::kCVImageBufferYCbCrMatrixKey, std::string(*matrix));
  if (sourceCLL_) attachments.set(p::kCVImageBufferContentLightLevelInfoKey, *sourceCLL_);
  if (sourceMDCV_) attachments.set(p::kCVImageBufferMasteringDisplayColorVolumeKey, *sourceMDCV_);
}

// The first format that yields a readable text wins. One that is absent, or whose text cannot be
// read, passes the search to the next; if none succeeds, timecode_ stays empty.
void QELVideoFrame::extractTimecodeFromFrame(dl::VideoFrame& frame) {
  timecode_.reset();
  // Longitudinal timecode first: it is what an operator reads off a deck.
  for (const std::uint32_t format :
       {dl::kTimecodeRP188LTC, dl::kTimecodeRP188VITC1, dl::kTimecodeRP188Any, dl::kTimecodeVITC}) {
    std::shared_ptr<dl::Timecode> found;
    // Both conditions are needed, because the code also allows for a successful call that leaves
    // the pointer null.
    if (frame.GetTimecode(format, found) != dl::kResultOk || !found) continue;
    std::string text;
    if (found->GetString(text) != dl::kResultOk) continue;
    timecode_ = text;
    if (const int n = ++deckLinkInputLogCounts().timecodes; n <= kLoggedTimecodes) {
      const std::uint32_t flags = found->GetFlags();
      // The dropFrame field prints the masked flag bits, so a value other than 0 means drop-frame.
      deckLinkInputLogger()->info("[Blackmagic] Timecode #{}: {} (format={}, flags=0x{:X}, dropFrame={})", n, text,
                                  static_cast<std::int32_t>(format), flags, flags & dl::kTimecodeFlagDropFrame);
    }
    return;
  }
}

}  // namespace qel::capture
