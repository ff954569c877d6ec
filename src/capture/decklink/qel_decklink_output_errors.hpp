// The output bridge's failures: domain "QELDeckLink", the bridge's code and
// the text shown for it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "capture/base/bridge_error.hpp"

namespace qel::capture::bridge_errors {

// make() stamps this domain on each error it builds, so call sites pass only a code and a text.
// Nothing here ties a text to its code: the pairing is made where make() or fail() is called, and
// the group comments below give the code ranges.
inline constexpr std::string_view kDomain = "QELDeckLink";

// 1, 2, 4 and 9: start.
inline constexpr std::string_view kAlreadyRunning = "Playback already running";
inline constexpr std::string_view kEnableVideoFailed = "Failed to enable video output";
// Asks the user to act, unlike the next two texts, which report what the profile or the link
// cannot do.
inline constexpr std::string_view kSelectSDIConnector = "Select an SDI connector for 10-bit RGB 4:4:4 output.";
inline constexpr std::string_view kCannotEnable444 = "This DeckLink profile cannot enable RGB 4:4:4 SDI output.";
inline constexpr std::string_view kRGBModeUnsupported =
    "This DeckLink profile and SDI link do not support 10-bit RGB 4:4:4 at the selected mode.";
// The two literals are joined into one text, so the space that ends the first piece is what keeps
// "that" and "matches" apart.
inline constexpr std::string_view kYUVModeUnsupported =
    "This DeckLink device does not support the selected display mode and pixel format. Choose an output mode that "
    "matches the stream resolution and frame rate.";
inline constexpr std::string_view kNoFrameRate = "Could not resolve frame rate for the selected display mode";
// 5: completions, to the delegate.
inline constexpr std::string_view kFrameLate = "Frame displayed late";
inline constexpr std::string_view kFrameDropped = "Frame dropped";
inline constexpr std::string_view kFrameNotCompleted = "Frame not completed";
// 6 to 8 and 14 to 20: scheduling video.
inline constexpr std::string_view kPlaybackNotStarted = "Playback not started";
inline constexpr std::string_view kCreateFrameFailed = "Failed to create video frame";
inline constexpr std::string_view kFrameBufferAccessFailed = "Failed to access output frame buffer";
inline constexpr std::string_view kScheduleVideoFailed = "Failed to schedule video frame";
inline constexpr std::string_view kStartScheduledFailed = "Failed to start scheduled playback";
inline constexpr std::string_view kQueueFull = "Output queue full - frame dropped";
inline constexpr std::string_view kUnsupportedOutputFormat = "Unsupported DeckLink output pixel format.";
inline constexpr std::string_view kRGBRowBytesFailed = "Could not allocate a 10-bit RGB DeckLink frame for this width.";
// Matches the rule in QELGpuConverter::isPackableR210Source, which takes only 10-bit 4:4:4
// pictures and refuses PQ and HLG. Keep the two in step when either changes.
inline constexpr std::string_view kRGBNeedsSDR =
    "RGB SDI output requires 10-bit 4:4:4 SDR video. Select YUV for this source.";
inline constexpr std::string_view kUnsupportedSource = "Unsupported source pixel format for DeckLink output";
inline constexpr std::string_view kConvertFailed = "Failed to convert frame for DeckLink output";
// Kept apart from kTimecodeRejected so that the text shows which kind of timecode the card
// refused.
inline constexpr std::string_view kHighFrameRateTimecodeRejected =
    "The DeckLink device rejected ST 12-3 high-frame-rate timecode";
inline constexpr std::string_view kTimecodeRejected =
    "The DeckLink device rejected embedded timecode for this output mode";
inline constexpr std::string_view kMissedSlot = "Video frame missed its scheduled slot";
inline constexpr std::string_view kCannotSignalHDR = "This output cannot signal the HDR transfer function.";
inline constexpr std::string_view kMetadataWriteFailed = "DeckLink could not write the HDR frame metadata.";
// 10 to 13: audio.
inline constexpr std::string_view kEnableAudioFailed = "Failed to enable audio output";
inline constexpr std::string_view kBeginPrerollFailed = "Failed to begin audio preroll";
inline constexpr std::string_view kEndPrerollFailed = "Failed to end audio preroll";
inline constexpr std::string_view kAudioNotEnabled = "Audio output not enabled";
inline constexpr std::string_view kMissingAudioBuffer = "Missing audio sample buffer";
inline constexpr std::string_view kScheduleAudioFailed = "Failed to schedule audio samples";

// Copies the domain and the text into strings of the error's own, so the error stays valid after
// the view passed in has gone. The code is stored as given, with no check that it belongs to the
// text.
inline BridgeError make(std::int64_t code, std::string_view text) {
  return BridgeError{std::string(kDomain), code, std::string(text)};
}

// Wraps the error of make() so that a function returning std::expected with a BridgeError,
// whatever its value type, can leave with a single return statement.
inline std::unexpected<BridgeError> fail(std::int64_t code, std::string_view text) {
  return std::unexpected(make(code, text));
}

}  // namespace qel::capture::bridge_errors
