// The texts of the inspector's "Audio" section: the meter choices, the delay
// readout and the two notes.
//
// Threads: plain values, any thread.
#pragma once

#include <string>
#include <string_view>

#include "ui/core/kit/text_modifiers.hpp"
#include "ui/core/meters/audio_meter_content.hpp"

namespace qel::app {

inline constexpr int kAudioSectionSpacing = 10;
inline constexpr int kMeterContentButtonSpacing = 4;
inline constexpr double kAudioDelayLowerMs = 0;
inline constexpr double kAudioDelayUpperMs = 500;
inline constexpr double kAudioDelayStepMs = 10;

inline constexpr std::string_view kMetersRowLabel = "Meters";
inline constexpr std::string_view kMetersHelp = "Measures the received audio before local volume and speaker routing.";
inline constexpr std::string_view kDelayLabel = "Delay";
inline constexpr std::string_view kSpeakerMonitoringLabel = "Speaker monitoring";
inline constexpr std::string_view kReviewMuteNote =
    "Speaker audio is muted during review. Live playback restores your speaker settings.";
inline constexpr std::string_view kLocalSpeakersNote =
    "Adjust local speakers. DeckLink and NDI carry the programme mix.";

// "Levels", "Loudness", "Both".
std::string_view meterContentTitle(ui::AudioMeterContent content);

// The delay truncated to whole milliseconds, then "ms" with no space ("250ms").
// A value that is not finite, or beyond what a 64-bit whole number holds,
// reads as 0.
std::string audioDelayReadout(double milliseconds);

// Both notes: the caption role, the legacy footnote font.
ui::QELTextRoleModifier audioNoteRole();

}  // namespace qel::app
