// The capture sources of a sending application: the label each one logs
// under, and the values a newly created source holds before it starts. The
// player creates none of these sources; the values are fixed so the sources
// and what reads them before the first frame agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::capture {

// Logger labels, fixed because log filters match them: note that two begin
// with "qel." and the other five with "com.qel.".
inline constexpr std::string_view kBlackmagicSourceLogLabel = "com.qel.capture.blackmagic";
inline constexpr std::string_view kCoreAudioSourceLogLabel = "com.qel.capture.coreaudio";
inline constexpr std::string_view kFilePlaybackSourceLogLabel = "com.qel.capture.file-playback";
inline constexpr std::string_view kNDISourceLogLabel = "com.qel.capture.ndi";
inline constexpr std::string_view kScreenCaptureSourceLogLabel = "qel.capture.screen";
inline constexpr std::string_view kSystemAudioSourceLogLabel = "com.qel.capture.system-audio";
inline constexpr std::string_view kTestSignalSourceLogLabel = "qel.capture.test-signal";

// DeckLink capture: the frame size and rate held until capture starts (then
// the chosen display mode's, then whatever the card reports).
inline constexpr std::int64_t kBlackmagicInitialDetectedWidth = 1920;
inline constexpr std::int64_t kBlackmagicInitialDetectedHeight = 1080;
inline constexpr double kBlackmagicInitialDetectedFrameRate = 25.0;

// File playback: the name its audio is offered under, and the frame interval
// (1/25 s) held until a file is loaded. The file description and the last
// picture handed out start empty.
inline constexpr std::string_view kFileAudioBridgeName = "File Audio";
inline constexpr double kFilePlaybackInitialFrameDuration = 0.04;

// NDI receive: 32-bit BGRA ('BGRA') until the first received frame says
// otherwise.
inline constexpr std::uint32_t kNDISourceInitialDetectedPixelFormat = 0x42475241;

// Display capture: its name and the capacity of its frame ring (all slots
// empty at first); its detected size starts as none.
inline constexpr std::string_view kScreenCaptureSourceName = "Screen Capture";
inline constexpr std::size_t kScreenCaptureVideoRingCapacity = 4;

inline constexpr std::string_view kSystemAudioSourceName = "System Audio";
inline constexpr std::string_view kTestSignalSourceName = "Test Signal";

}  // namespace qel::capture
