// What a picture's colour signal is, decided from its pixel buffer.
//
// Decoded and captured pictures arrive with colour attachments that may be
// complete, partial or missing. VideoColorDetection says which facts the
// buffer states and which had to be assumed; VideoColorSignal turns that
// into the contract to render with, writes a contract back onto a buffer,
// and names the attachment through which an input source reports colour it
// cannot represent. The range is never an attachment: it follows from the
// pixel format (or the user's input-level override).
//
// Thread note: stateless; safe on any thread while the caller owns the buffer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/codec_vocabulary.hpp"
#include "platform/media/color_space.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::color {

// The user's choice of how to read the input's sample levels. `auto_` is
// "follow the source" (the trailing underscore only because `auto` is a
// keyword).
enum class InputDataLevels : std::uint8_t { auto_, video, full };

// auto_ gives no override; video and full the range of that name.
std::optional<core::SignalRange> rangeOverride(InputDataLevels levels);
InputDataLevels inputDataLevels(std::optional<core::SignalRange> rangeOverride);

struct VideoColorDetection {
  core::VideoColorContract contract{core::VTColorPrimaries::bt709, core::VTTransferFunction::bt709,
                                    core::VTMatrixCoefficients::bt709, core::SignalRange::video};
  bool assumedPrimaries = false;  // no recognisable primaries: BT.709 assumed
  bool assumedTransfer = false;   // no recognisable transfer: sRGB (RGB) or BT.709 assumed
  bool assumedMatrix = false;     // a Y'CbCr buffer without a recognisable matrix: BT.709 assumed

  bool hasAssumptions() const { return assumedPrimaries || assumedTransfer || assumedMatrix; }

  // What the buffer states, and what had to be assumed.
  static VideoColorDetection fromPixelBuffer(const platform::PixelBuffer& pixelBuffer);

  friend bool operator==(const VideoColorDetection&, const VideoColorDetection&) = default;
};

// The attachment values of the contract's enumerations. gamma24 is the
// use-gamma value, which needs a gamma level of 2.4 beside it.
std::string_view cvColorPrimaries(core::VTColorPrimaries primaries);
std::string_view cvTransferFunction(core::VTTransferFunction transfer);
std::string_view cvYCbCrMatrix(core::VTMatrixCoefficients matrix);

// 'BGRA', 'RGBA', 'l10r', 'RGhA' and 32-bit ARGB.
bool isRGBPixelFormat(platform::FourCharCode pixelFormat);
// The full-range Y'CbCr formats and every RGB format.
bool isFullRangePixelFormat(platform::FourCharCode pixelFormat);
// RGB is always full range; otherwise an override decides, else the format.
bool isFullRangeSignal(platform::FourCharCode pixelFormat, std::optional<core::SignalRange> levels);

// Removes the content light level and mastering display attachments.
void removeHDRAttachments(platform::PixelBuffer& pixelBuffer);

namespace VideoColorSignal {

// A text attachment, written by input sources, naming the colour facts the
// source declared but that cannot be represented.
inline constexpr std::string_view issueAttachmentKey = "QELSourceColorIssue";

// The contract to render with. A configured transfer replaces the detected
// one; an assumed transfer on a buffer with no transfer attachment at all
// follows a PQ or HLG colour space; assumed primaries of an HDR result
// follow the colour space's name (BT.2020 when it names none).
core::VideoColorContract effectiveContract(const platform::PixelBuffer& pixelBuffer,
                                           std::optional<core::VTTransferFunction> configuredTransfer,
                                           const VideoColorDetection& detection);

// Writes the contract's three colour attachments (and the 2.4 gamma level
// for gamma24), removing the source issue, ICC profile and colour space
// attachments it supersedes.
void attach(const core::VideoColorContract& contract, platform::PixelBuffer& pixelBuffer);

// The buffer's colour space attachment, else the space of its ICC profile
// attachment, else none.
std::optional<platform::ColorSpace> colorSpace(const platform::PixelBuffer& pixelBuffer);

}  // namespace VideoColorSignal

}  // namespace qel::color

namespace qel::platform {
template <>
struct WireNames<color::InputDataLevels> {
  static constexpr std::array<std::string_view, 3> texts{"Auto", "Video", "Full"};
};
}  // namespace qel::platform
