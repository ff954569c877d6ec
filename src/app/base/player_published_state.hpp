// The view model's published state: the fields the window shows and the
// user's choices it keeps, with the small value types they carry. Main loop
// only. Kept to light vocabulary headers, since every pane and tool that
// reads the player includes it through player_view_model.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/player_layout_mode.hpp"
#include "app/base/player_output_options.hpp"
#include "app/base/player_playback_diagnostics.hpp"
#include "audio/audio_channel_route.hpp"
#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink/qel_display_mode.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "capture/output_test_audio.hpp"
#include "capture/output_test_hdr.hpp"
#include "capture/output_test_pattern.hpp"
#include "color/video_color_signal.hpp"
#include "core/codec_vocabulary.hpp"
#include "core/connection_state.hpp"
#include "core/session_profile.hpp"
#include "core/viewer_watermark_policy.hpp"
#include "media/player_color_source_override.hpp"
#include "media/viewer_color_profile.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/published.hpp"
#include "services/connection_error.hpp"

namespace qel::core {
// A forward declaration is enough for the shared_ptr field below and keeps the report's header out
// of every includer. Code that looks inside a report must include that header itself.
struct DiagnosticReport;
}

namespace qel::app {

// Has the shape of an hours, minutes, seconds and frames timecode, so the display keeps its eleven
// characters before a real one arrives.
inline constexpr std::string_view kTimecodePlaceholder = "--:--:--:--";
inline constexpr std::string_view kNdiOutputDefaultName = "QEL Player";
// The operands are floating point on purpose: 16 / 9 in integers would give 1, not about 1.778.
inline constexpr double kDefaultVideoAspectRatio = 16.0 / 9.0;

// A notice about the call, identified by `id`.
struct CallNotice {
  // The id takes part in the equality below, so two notices with the same title and message but
  // different ids are unequal.
  platform::Uuid id;
  std::string title;
  std::string message;
  bool opensSettings = false;
  friend bool operator==(const CallNotice&, const CallNotice&) = default;
};

// Counters of an external output or the output test signal.
struct OutputCounters {
  // The four counts start at zero and are unsigned, so subtracting a later sample from an earlier
  // one would wrap to a huge number.
  std::uint64_t scheduled = 0;
  std::uint64_t dropped = 0;
  std::uint64_t late = 0;
  std::uint64_t buffered = 0;
  friend bool operator==(const OutputCounters&, const OutputCounters&) = default;
};

// One video connection of the selected DeckLink device.
struct DeckLinkConnectionOption {
  // Equality covers the label as well as the value, so a renamed connection with the same value
  // counts as a different option.
  std::string label;
  std::int64_t value = 0;
  friend bool operator==(const DeckLinkConnectionOption&, const DeckLinkConnectionOption&) = default;
};

// What the standard defaults decide at creation.
struct PlayerStoredChoices {
  // Without stored settings the player starts on the display profile with DeckLink HDR enabled.
  // Each member here feeds the field of the same name through the constructor of
  // PlayerPublishedState.
  media::ViewerColorProfile viewerColorProfile = media::ViewerColorProfile::displayProfile;
  bool deckLinkHDREnabled = true;
};

template <class T>
using Pub = platform::Published<T>;

// Each field is published on its own, so a change that spans several of them is not one step: an
// observer may see the first already new and the next still old. A new field must also be added to
// forEach, because nothing makes the compiler notice one that is left out there.
struct PlayerPublishedState {
  // Only the two fields without an initialiser of their own are set here; the rest take the
  // starting values written beside them. A further choice taken from the defaults needs a member
  // in PlayerStoredChoices and an entry in this list, in declaration order.
  explicit PlayerPublishedState(const PlayerStoredChoices& stored)
      : viewerColorProfile(stored.viewerColorProfile), deckLinkHDREnabled(stored.deckLinkHDREnabled) {}

  // Room and connection.
  Pub<std::string> roomKey{""};                                                                     // 1
  Pub<std::string> streamCode{""};                                                                  // 2
  Pub<std::string> roomPassword{""};                                                                // 3
  Pub<std::optional<services::ConnectionError>> roomPasswordChallenge{{}};                          // 4
  Pub<core::ConnectionState> connectionState{core::ConnectionState::disconnected()};                // 6
  // Held apart from connectionState, so one connection can be up while the other is down; both
  // start disconnected.
  Pub<core::ConnectionState> apiConnectionState{core::ConnectionState::disconnected()};             // 7
  Pub<bool> isConnectingToStream{false};                                                            // 8
  Pub<std::optional<std::string>> waitingForStreamerRoom{{}};                                       // 9
  Pub<bool> isPlaying{false};                                                                       // 11
  Pub<std::optional<core::SessionType>> roomType{{}};                                               // 12
  Pub<core::ViewerWatermarkPolicy> viewerWatermarkPolicy{core::ViewerWatermarkPolicy::disabled()};  // 13
  Pub<std::optional<std::string>> errorMessage{{}};                                                 // 14
  // Overlays and diagnostics.
  Pub<bool> showDiagnostics{false};                                         // 15
  Pub<bool> showTimecode{false};                                            // 16
  Pub<bool> showAudioMeters{false};                                         // 17
  Pub<bool> showChat{false};                                                // 19
  // The report is const and shared: a reader that copied the pointer keeps its report alive after
  // the field moves on to another. An update therefore publishes a new report instead of editing
  // the current one. Test for null before use.
  Pub<std::shared_ptr<const core::DiagnosticReport>> diagnosticReport{{}};  // 20 (null: absent)
  // Carries the whole record as one value, so the counters and texts read from it belong to the
  // same sample.
  Pub<PlayerPlaybackDiagnostics> playbackStats{{}};                         // 22
  Pub<double> requestedAudioDelayMs{0};                                     // 25
  Pub<std::optional<std::string>> transportTierLabel{{}};                   // 28
  // Stream description labels.
  Pub<std::optional<std::string>> streamResolution{{}};        // 30
  // The stream labels are optional so that an unknown property stays distinct from an empty text
  // or a zero. All of them start absent, and a reader must test each one, since one being present
  // says nothing about the next.
  Pub<std::optional<std::string>> streamFPS{{}};               // 31
  Pub<std::optional<std::string>> streamCodecName{{}};         // 32
  Pub<std::optional<std::int64_t>> streamBitDepth{{}};         // 33
  Pub<std::optional<std::string>> streamChroma{{}};            // 34
  Pub<std::optional<std::string>> streamColorPrimaries{{}};    // 35
  Pub<std::optional<std::string>> streamTransferFunction{{}};  // 36
  Pub<std::optional<std::string>> streamColorMatrix{{}};       // 37
  Pub<std::optional<std::string>> streamSignalRange{{}};       // 38
  Pub<std::optional<std::string>> streamHDRMode{{}};           // 39
  Pub<std::optional<std::string>> streamAudioCodecName{{}};    // 40
  Pub<std::optional<std::int64_t>> streamAudioChannels{{}};    // 41
  Pub<std::optional<std::int64_t>> streamAudioSampleRate{{}};  // 42
  // Starts at a usable shape instead of zero, so a layout that divides by it works before the
  // first picture is known.
  Pub<double> videoAspectRatio{kDefaultVideoAspectRatio};      // 43
  Pub<bool> isConferencingAvailable{false};                    // 44
  Pub<bool> isConferencingEnabled{false};                      // 45
  // Look-up table and colour choices.
  Pub<bool> lutEnabled{false};                                                                         // 46
  // Separate from lutEnabled, so the table can be switched off without losing its name, and
  // enabled does not by itself prove that a name is present.
  Pub<std::optional<std::string>> lutName{{}};                                                         // 47
  // Starts on the narrower scope: a look-up table reaches the outputs only after previewAndOutput
  // is chosen.
  Pub<PlayerLUTScope> lutScope{PlayerLUTScope::previewOnly};                                           // 48
  Pub<media::PlayerColorSourceOverride> colorSourceOverride{media::PlayerColorSourceOverride::auto_};  // 49
  Pub<color::InputDataLevels> inputDataLevels{color::InputDataLevels::auto_};                          // 50
  // The range found in the signal, kept apart from the user's choice in inputDataLevels so that
  // neither overwrites the other. It is absent at the start, and readers must cope with no range.
  Pub<std::optional<core::SignalRange>> detectedInputDataRange{{}};                                    // 51
  Pub<PlayerOutputColorTarget> outputColorTarget{PlayerOutputColorTarget::matchSource};                // 52
  // Not part of PlayerStoredChoices: the record itself always starts on automatic, so a stored
  // level has to be put in after construction.
  Pub<PlayerOutputDataLevels> ndiOutputDataLevels{PlayerOutputDataLevels::automatic};  // 54 (read at creation)
  // Has no initialiser because the constructor must supply it; dropping it from the initialiser
  // list would lose the stored choice.
  Pub<media::ViewerColorProfile> viewerColorProfile;                                   // 55 (standard defaults)
  // Audio.
  Pub<std::int64_t> audioChannelCount{0};                                          // 56
  // Both channel counts start at zero, so code that divides by one or loops up to it must allow
  // for no channels.
  Pub<std::int64_t> audioProgrammeChannelCount{0};                                 // 57
  // The levels and true peaks are empty at the start, and nothing here ties their lengths to each
  // other or to the channel counts. Bound an index by the size of the vector being read.
  Pub<std::vector<float>> audioLevels{{}};                                         // 58
  Pub<std::vector<float>> audioTruePeaks{{}};                                      // 59
  // Loudness starts far down the scale because 0 would read as extremely loud, not as silence.
  Pub<float> lufsM{-120.0F};                                                       // 60
  Pub<float> lufsS{-120.0F};                                                       // 61
  // Zero is the middle of a correlation scale that runs from -1 to 1, so an idle meter shows
  // neither in phase nor out of phase.
  Pub<float> phaseCorrelation{0};                                                  // 62
  Pub<audio::AudioChannelRoute> speakerAuditionRoute{audio::AudioChannelRoute()};  // 63
  Pub<bool> isProgrammeAudioMuted{false};                                          // 64
  Pub<float> programmeAudioVolume{1.0F};                                           // 65
  // A second mute beside isProgrammeAudioMuted: ending a review can clear this one and leave the
  // user's own mute as it was. Code asking whether the programme is silenced has to look at both.
  Pub<bool> isProgrammeAudioMutedForReview{false};                                 // 66
  // The explicit std::string is needed because a string_view does not convert to one implicitly.
  Pub<std::string> currentTimecodeDisplay{std::string(kTimecodePlaceholder)};      // 76
  // DeckLink output.
  Pub<bool> isDeckLinkOutputEnabled{false};                                   // 77
  Pub<std::vector<capture::QELDeckLinkDevice>> deckLinkOutputDevices{{}};     // 78
  // Signed so that -1 can stand for no device. Check for it before any conversion to an unsigned
  // index, where -1 would become a huge number.
  Pub<std::int64_t> selectedDeckLinkDeviceIndex{-1};                          // 79 (-1: none)
  Pub<std::vector<capture::QELDisplayMode>> deckLinkDisplayModes{{}};         // 80
  Pub<std::int64_t> selectedDisplayModeIndex{-1};                             // 81 (-1: none)
  // A four-character code held as one 32-bit number, one byte per character: '2vuy' is 0x32767579.
  Pub<std::int32_t> selectedPixelFormat{capture::DeckLinkPixelFormat::yuv8};  // 82 ('2vuy')
  // The user's wish, which is distinct from deckLinkSupportsHDRMetadata below. With the usual
  // defaults the wish starts true and the support false, so HDR output has to consider both.
  Pub<bool> deckLinkHDREnabled;                                               // 83 (standard defaults)
  Pub<bool> deckLinkSupportsHDRMetadata{false};                               // 84
  Pub<OutputCounters> deckLinkOutputStats{{}};                                // 85
  Pub<bool> deckLinkAutoConfig{true};                                         // 86
  Pub<std::string> deckLinkSignalSummary{""};                                 // 87
  Pub<std::vector<DeckLinkConnectionOption>> deckLinkConnections{{}};         // 88
  Pub<std::int64_t> selectedVideoConnection{0};                               // 89
  // Output test signal.
  Pub<bool> isOutputTestActive{false};                                                   // 90
  Pub<capture::OutputTestPattern> outputTestPattern{capture::OutputTestPattern::rp219};  // 91
  Pub<capture::OutputTestAudio> outputTestAudio{capture::OutputTestAudio::tone1k};       // 92
  Pub<capture::OutputTestHDR> outputTestHDR{capture::OutputTestHDR::sdr};                // 93
  // The test signal has counters of its own, so a test run does not mix its figures with those in
  // deckLinkOutputStats.
  Pub<OutputCounters> outputTestStats{{}};                                               // 94
  // NDI output.
  Pub<bool> isNDIOutputEnabled{false};                                 // 95
  Pub<std::string> ndiOutputName{std::string(kNdiOutputDefaultName)};  // 96
  Pub<std::int32_t> ndiConnectionCount{0};                             // 97
  // At the start this is false while ndiRuntimeError is absent, so false alone does not mean that
  // loading the runtime failed.
  Pub<bool> ndiRuntimeAvailable{false};                                // 98
  Pub<std::optional<std::string>> ndiRuntimeError{{}};                 // 99
  // Call and review.
  Pub<bool> showFrameNotes{false};                                    // 106
  // This right and isAdmin both start refused, so controls that depend on them stay closed until
  // something grants them.
  Pub<bool> canPublishEditorialData{false};                           // 107
  Pub<bool> isAdmin{false};                                           // 110
  // A set, so pinning the same id twice keeps one entry. Iteration follows the order of the
  // strings, not the order of pinning.
  Pub<std::set<std::string>> pinnedIds{{}};                           // 111
  Pub<PlayerLayoutMode> layoutMode{PlayerLayoutMode::verticalPanel};  // 112
  Pub<bool> isScreenSharingLocal{false};                              // 113
  Pub<std::optional<std::string>> lastMuteRequestBy{{}};              // 114
  Pub<bool> isHDRActive{false};                                       // 160
  Pub<std::optional<std::string>> undecodableStreamMessage{{}};       // 230
  Pub<bool> isCameraOn{false};                                        // 232
  Pub<bool> isMicOn{false};                                           // 233
  // There is room for one notice only: publishing another replaces the one present, and absent
  // means nothing to show.
  Pub<std::optional<CallNotice>> callNotice{{}};                      // 235

  // Calls `visit` with every published field, in declaration order.
  template <class Visit>
  void forEach(Visit&& visit);
};

// The fields have different value types, so `visit` must accept every Pub type used above, as a
// generic lambda does. It is called as an lvalue each time and never forwarded, because the same
// object serves all the calls.
template <class Visit>
void PlayerPublishedState::forEach(Visit&& visit) {
  // The comma operator runs the calls from left to right, which keeps the visits in declaration
  // order. Put a new field at the place that matches its declaration.
  visit(roomKey), visit(streamCode), visit(roomPassword), visit(roomPasswordChallenge), visit(connectionState);
  visit(apiConnectionState), visit(isConnectingToStream), visit(waitingForStreamerRoom), visit(isPlaying);
  visit(roomType), visit(viewerWatermarkPolicy), visit(errorMessage), visit(showDiagnostics), visit(showTimecode);
  visit(showAudioMeters), visit(showChat), visit(diagnosticReport), visit(playbackStats);
  visit(requestedAudioDelayMs), visit(transportTierLabel), visit(streamResolution), visit(streamFPS);
  visit(streamCodecName), visit(streamBitDepth), visit(streamChroma), visit(streamColorPrimaries);
  visit(streamTransferFunction), visit(streamColorMatrix), visit(streamSignalRange), visit(streamHDRMode);
  visit(streamAudioCodecName), visit(streamAudioChannels), visit(streamAudioSampleRate), visit(videoAspectRatio);
  visit(isConferencingAvailable), visit(isConferencingEnabled), visit(lutEnabled), visit(lutName), visit(lutScope);
  visit(colorSourceOverride), visit(inputDataLevels), visit(detectedInputDataRange), visit(outputColorTarget);
  visit(ndiOutputDataLevels), visit(viewerColorProfile), visit(audioChannelCount), visit(audioProgrammeChannelCount);
  visit(audioLevels), visit(audioTruePeaks), visit(lufsM), visit(lufsS), visit(phaseCorrelation);
  visit(speakerAuditionRoute), visit(isProgrammeAudioMuted), visit(programmeAudioVolume);
  visit(isProgrammeAudioMutedForReview), visit(currentTimecodeDisplay), visit(isDeckLinkOutputEnabled);
  visit(deckLinkOutputDevices), visit(selectedDeckLinkDeviceIndex), visit(deckLinkDisplayModes);
  visit(selectedDisplayModeIndex), visit(selectedPixelFormat), visit(deckLinkHDREnabled);
  visit(deckLinkSupportsHDRMetadata), visit(deckLinkOutputStats), visit(deckLinkAutoConfig);
  visit(deckLinkSignalSummary), visit(deckLinkConnections), visit(selectedVideoConnection), visit(isOutputTestActive);
  visit(outputTestPattern), visit(outputTestAudio), visit(outputTestHDR), visit(outputTestStats);
  visit(isNDIOutputEnabled), visit(ndiOutputName), visit(ndiConnectionCount), visit(ndiRuntimeAvailable);
  visit(ndiRuntimeError), visit(showFrameNotes), visit(canPublishEditorialData), visit(isAdmin), visit(pinnedIds);
  visit(layoutMode), visit(isScreenSharingLocal), visit(lastMuteRequestBy), visit(isHDRActive);
  visit(undecodableStreamMessage), visit(isCameraOn), visit(isMicOn), visit(callNotice);
}

}  // namespace qel::app
