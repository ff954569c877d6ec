// The stored fields of the player view model, in their declaration order
// and grouped by what guards them.
//
//   PlayerPublishedState  the 92 published fields (main loop only)
//   PlayerMainState       the plain fields of the main loop
//   PlayerVideoState      under the video state lock
//   PlayerScopeSignal     under the scope lock
//   PlayerDeckLinkOutputState  under the DeckLink output lock
//   PlayerNdiOutputState  under the NDI output lock
//   PlayerAudioState      under the audio state lock (the DeckLink audio
//                         fields are also used under the DeckLink output
//                         lock, always taken after audio state); the audio
//                         road's, in app/audio_road/player_audio_state.hpp
//
// The owned services and the configuration (the base URL, the defaults
// store, the renderer, the conference services ...) are constant members of
// PlayerViewModel itself. The number before each field is its place among all
// 235 fields; the groups keep that order inside themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/audio_road/player_audio_state.hpp"
#include "app/deck_link_audio_block.hpp"
#include "app/player_layout_mode.hpp"
#include "app/player_output_options.hpp"
#include "app/player_picture_watchdog.hpp"
#include "app/player_playback_diagnostics.hpp"
#include "app/player_transport_sample.hpp"
#include "app/player_video_decoder.hpp"
#include "app/video_road/player_video_state.hpp"
#include "audio/audio_channel_route.hpp"
#include "audio/player_output_timeline.hpp"
#include "capture/decklink_output_forward.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "capture/output_test_audio.hpp"
#include "capture/output_test_hdr.hpp"
#include "capture/output_test_pattern.hpp"
#include "capture/qel_decklink_device.hpp"
#include "capture/qel_display_mode.hpp"
#include "color/color_configuration.hpp"
#include "color/scopes/scope_sample.hpp"
#include "color/scopes/scope_transfer_tag.hpp"
#include "color/video_color_signal.hpp"
#include "core/codec_vocabulary.hpp"
#include "core/qel_json_value.hpp"
#include "core/reconnection_state_machine.hpp"
#include "core/review_frame_reference.hpp"
#include "core/session_profile.hpp"
#include "core/viewer_watermark_policy.hpp"
#include "media/media_color_revision_policy.hpp"
#include "media/player_color_source_override.hpp"
#include "media/publication_gate.hpp"
#include "media/viewer_color_profile.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/subscription.hpp"
#include "platform/runtime/task.hpp"
#include "services/connection_error.hpp"
#include "transport/playback/native_playback_audio_configuration.hpp"
#include "transport/playback/native_playback_video_codec.hpp"
#include "transport/receiver/quic_relay_receiver_types.hpp"
#include "transport/wire/stream_description_enums.hpp"

namespace qel::platform {
class PresentationLayer;
namespace audio {
class ProcessActivityToken;
}
namespace room {
class Room;
}
}  // namespace qel::platform
namespace qel::services {
class ConnectionService;
}
namespace qel::transport {
class QUICRelayReceiver;
class ColourStreamReceiver;
class TransportService;
}  // namespace qel::transport
namespace qel::core {
struct DiagnosticReport;
class QELLocalAutomation;
class QELBenchTraceSink;
}  // namespace qel::core
namespace qel::codecs {
class VideoDecoder;
class AACDecoderWrapper;
class OpusProgrammeDecoder;
}  // namespace qel::codecs
namespace qel::media {
class VideoPlayoutBuffer;
class DisplayLinkProvider;
class MediaPlaybackClock;
class ExternalVideoPlayout;
class AudioPlayer;
class ReceiverAudioMeter;
}  // namespace qel::media
namespace qel::audio {
class AudioReconciler;
}
namespace qel::capture {
class DeckLinkOutputDevice;
class OutputTestGenerator;
class QELNDISender;
}  // namespace qel::capture

namespace qel::app {

class DeckLinkOutputDiscoveryObserver;

inline constexpr std::string_view kTimecodePlaceholder = "--:--:--:--";
inline constexpr std::string_view kNdiOutputDefaultName = "QEL Player";
inline constexpr double kDefaultVideoAspectRatio = 16.0 / 9.0;

// A notice about the call, identified by `id`.
struct CallNotice {
  platform::Uuid id;
  std::string title;
  std::string message;
  bool opensSettings = false;
  friend bool operator==(const CallNotice&, const CallNotice&) = default;
};

// Counters of an external output or the output test signal.
struct OutputCounters {
  std::uint64_t scheduled = 0;
  std::uint64_t dropped = 0;
  std::uint64_t late = 0;
  std::uint64_t buffered = 0;
  friend bool operator==(const OutputCounters&, const OutputCounters&) = default;
};

// One video connection of the selected DeckLink device.
struct DeckLinkConnectionOption {
  std::string label;
  std::int64_t value = 0;
  friend bool operator==(const DeckLinkConnectionOption&, const DeckLinkConnectionOption&) = default;
};

// What the standard defaults decide at creation.
struct PlayerStoredChoices {
  media::ViewerColorProfile viewerColorProfile = media::ViewerColorProfile::displayProfile;
  bool deckLinkHDREnabled = true;
};

template <class T>
using Pub = platform::Published<T>;

struct PlayerPublishedState {
  explicit PlayerPublishedState(const PlayerStoredChoices& stored)
      : viewerColorProfile(stored.viewerColorProfile), deckLinkHDREnabled(stored.deckLinkHDREnabled) {}

  // Room and connection.
  Pub<std::string> roomKey{""};                                                                     // 1
  Pub<std::string> streamCode{""};                                                                  // 2
  Pub<std::string> roomPassword{""};                                                                // 3
  Pub<std::optional<services::ConnectionError>> roomPasswordChallenge{{}};                          // 4
  Pub<core::ConnectionState> connectionState{core::ConnectionState::disconnected()};                // 6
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
  Pub<std::shared_ptr<const core::DiagnosticReport>> diagnosticReport{{}};  // 20 (null: absent)
  Pub<PlayerPlaybackDiagnostics> playbackStats{{}};                         // 22
  Pub<double> requestedAudioDelayMs{0};                                     // 25
  Pub<std::optional<std::string>> transportTierLabel{{}};                   // 28
  // Stream description labels.
  Pub<std::optional<std::string>> streamResolution{{}};        // 30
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
  Pub<double> videoAspectRatio{kDefaultVideoAspectRatio};      // 43
  Pub<bool> isConferencingAvailable{false};                    // 44
  Pub<bool> isConferencingEnabled{false};                      // 45
  // Look-up table and colour choices.
  Pub<bool> lutEnabled{false};                                                                         // 46
  Pub<std::optional<std::string>> lutName{{}};                                                         // 47
  Pub<PlayerLUTScope> lutScope{PlayerLUTScope::previewOnly};                                           // 48
  Pub<media::PlayerColorSourceOverride> colorSourceOverride{media::PlayerColorSourceOverride::auto_};  // 49
  Pub<color::InputDataLevels> inputDataLevels{color::InputDataLevels::auto_};                          // 50
  Pub<std::optional<core::SignalRange>> detectedInputDataRange{{}};                                    // 51
  Pub<PlayerOutputColorTarget> outputColorTarget{PlayerOutputColorTarget::matchSource};                // 52
  Pub<PlayerOutputDataLevels> ndiOutputDataLevels{PlayerOutputDataLevels::automatic};  // 54 (read at creation)
  Pub<media::ViewerColorProfile> viewerColorProfile;                                   // 55 (standard defaults)
  // Audio.
  Pub<std::int64_t> audioChannelCount{0};                                          // 56
  Pub<std::int64_t> audioProgrammeChannelCount{0};                                 // 57
  Pub<std::vector<float>> audioLevels{{}};                                         // 58
  Pub<std::vector<float>> audioTruePeaks{{}};                                      // 59
  Pub<float> lufsM{-120.0F};                                                       // 60
  Pub<float> lufsS{-120.0F};                                                       // 61
  Pub<float> phaseCorrelation{0};                                                  // 62
  Pub<audio::AudioChannelRoute> speakerAuditionRoute{audio::AudioChannelRoute()};  // 63
  Pub<bool> isProgrammeAudioMuted{false};                                          // 64
  Pub<float> programmeAudioVolume{1.0F};                                           // 65
  Pub<bool> isProgrammeAudioMutedForReview{false};                                 // 66
  Pub<std::string> currentTimecodeDisplay{std::string(kTimecodePlaceholder)};      // 76
  // DeckLink output.
  Pub<bool> isDeckLinkOutputEnabled{false};                                   // 77
  Pub<std::vector<capture::QELDeckLinkDevice>> deckLinkOutputDevices{{}};     // 78
  Pub<std::int64_t> selectedDeckLinkDeviceIndex{-1};                          // 79 (-1: none)
  Pub<std::vector<capture::QELDisplayMode>> deckLinkDisplayModes{{}};         // 80
  Pub<std::int64_t> selectedDisplayModeIndex{-1};                             // 81 (-1: none)
  Pub<std::int32_t> selectedPixelFormat{capture::DeckLinkPixelFormat::yuv8};  // 82 ('2vuy')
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
  Pub<OutputCounters> outputTestStats{{}};                                               // 94
  // NDI output.
  Pub<bool> isNDIOutputEnabled{false};                                 // 95
  Pub<std::string> ndiOutputName{std::string(kNdiOutputDefaultName)};  // 96
  Pub<std::int32_t> ndiConnectionCount{0};                             // 97
  Pub<bool> ndiRuntimeAvailable{false};                                // 98
  Pub<std::optional<std::string>> ndiRuntimeError{{}};                 // 99
  // Call and review.
  Pub<bool> showFrameNotes{false};                                    // 106
  Pub<bool> canPublishEditorialData{false};                           // 107
  Pub<bool> isAdmin{false};                                           // 110
  Pub<std::set<std::string>> pinnedIds{{}};                           // 111
  Pub<PlayerLayoutMode> layoutMode{PlayerLayoutMode::verticalPanel};  // 112
  Pub<bool> isScreenSharingLocal{false};                              // 113
  Pub<std::optional<std::string>> lastMuteRequestBy{{}};              // 114
  Pub<bool> isHDRActive{false};                                       // 160
  Pub<std::optional<std::string>> undecodableStreamMessage{{}};       // 230
  Pub<bool> isCameraOn{false};                                        // 232
  Pub<bool> isMicOn{false};                                           // 233
  Pub<std::optional<CallNotice>> callNotice{{}};                      // 235

  // Calls `visit` with every published field, in declaration order.
  template <class Visit>
  void forEach(Visit&& visit);
};

struct QueueDrops {
  std::uint64_t queue = 0;
  std::uint64_t keyframeWait = 0;
  friend bool operator==(const QueueDrops&, const QueueDrops&) = default;
};

struct PlayerMainState {
  // Diagnostics, automation and timecode.
  std::optional<platform::WallClock::time_point> diagnosticReportAt;         // 21
  QueueDrops queueDropsAtJoin;                                               // 23
  core::QELJSONValue diagnosticsDecodedFormat = core::QELJSONValue::null();  // 24
  std::shared_ptr<core::QELLocalAutomation> localAutomation;                 // 26
  std::shared_ptr<core::QELBenchTraceSink> benchTraceSink;                   // 27
  std::optional<std::string> relayPlace;                                     // 29
  media::MonotonicPublicationGate audioConfigurationPublicationGate;         // 67
  media::MonotonicPublicationGate audioErrorPublicationGate;                 // 68
  media::MonotonicPublicationGate streamMetadataPublicationGate;             // 69
  media::MonotonicPublicationGate colorStatePublicationGate;                 // 70
  media::MonotonicPublicationGate detectedTransferPublicationGate;           // 71
  media::StrictOrderedPublicationGate audioMeterPublicationGate;             // 72
  std::optional<platform::ContinuousClock::time_point> timecodeExpiry;       // 73
  double lastTimecodeAt = 0;                                                 // 74
  TaskHandle timecodeExpiryTask;                                             // 75
  // Session and connection.
  std::string localUserId;                                          // 108
  std::string localUserName = "Player";                             // 109
  std::shared_ptr<services::ConnectionService> connectionService;   // 115
  std::shared_ptr<transport::TransportService> transportService;    // 116
  std::shared_ptr<platform::room::Room> room;                       // 117
  TaskHandle connectionTask;                                        // 118
  transport::QUICRelayAttemptLifecycle connectionAttemptLifecycle;  // 119
  TaskHandle roomDisconnectTask;                                    // 120
  std::uint64_t roomDisconnectGeneration = 0;                       // 121
  TaskHandle quickConnectTokenRefreshTask;                          // 122
  TaskHandle quickConnectRefreshSleep;                              // 123
  std::shared_ptr<platform::audio::ProcessActivityToken> mediaSessionActivity;  // 124
  // Video pipeline (main-only part).
  std::shared_ptr<media::DisplayLinkProvider> displayLink;           // 140
  std::optional<std::uint32_t> presentationDisplayID;                // 141
  std::shared_ptr<media::MediaPlaybackClock> externalPlaybackClock;  // 142
  std::shared_ptr<platform::PresentationLayer> gpuLayer;             // 161
  // Receivers.
  std::shared_ptr<transport::QUICRelayReceiver> quicRelayReceiver;        // 174
  TaskHandle metadataRequestTask;                                         // 175
  std::shared_ptr<transport::ColourStreamReceiver> colourStreamReceiver;  // 176
  // DeckLink (main-only part).
  std::shared_ptr<capture::QELDeckLinkDiscovery> deckLinkDiscovery;            // 184
  std::shared_ptr<DeckLinkOutputDiscoveryObserver> deckLinkDiscoveryObserver;  // 185
  std::shared_ptr<capture::OutputTestGenerator> outputTestGenerator;           // 186
  TaskHandle outputTestStatsTask;                                              // 187
  std::function<void()> requestKeyframeForDecodeRecovery;                      // 197
  bool deckLinkVideoFailureReported = false;                                   // 200
  TaskHandle statsTask;                                                        // 225
  // The receiver trace's counters summed over the session's connections.
  ReceiverTraceTotals receiverTraceTotals;
  std::vector<platform::Subscription> cancellables;                            // 226
  std::vector<platform::Subscription> lifetimeCancellables;                    // 227
};

struct PlayerScopeSignal {
  std::optional<color::ScopeTransferTag> scopeTransfer;                // 150
  std::optional<core::SignalRange> scopeRange;                         // 151
  std::optional<std::string> scopePrimaries;                           // 152
  std::optional<std::string> scopeMatrix;                              // 153
  std::optional<std::int64_t> scopeSignalledDepth;                     // 154
  std::optional<std::uint16_t> scopeMaxCLL;                            // 155
  std::optional<std::uint16_t> scopeMaxFALL;                           // 156
  color::ScopeSample scopeSample = color::ScopeSample::unavailable();  // 157
  std::optional<core::SignalRange> scopeFormatRange;                   // 158
  std::optional<core::SignalRange> scopeInputRangeOverride;            // 159
};

struct PlayerDeckLinkOutputState {
  std::shared_ptr<capture::DeckLinkOutputDevice> deckLinkOutput;            // 177
  bool deckLinkHDRForCallback = false;                                      // 178
  std::shared_ptr<capture::DeckLinkOutputFormatState> deckLinkVideoFormat;  // 179
};

struct NdiOutputFrameMetadata {
  core::VideoColorContract color;
  std::string xml;
};

struct PlayerNdiOutputState {
  std::shared_ptr<capture::QELNDISender> ndiOutput;              // 189
  std::optional<std::uint64_t> ndiOutputGeneration;              // 190
  std::optional<platform::Uuid> ndiOutputAttemptID;              // 191
  std::optional<NdiOutputFrameMetadata> ndiOutputFrameMetadata;  // 192
};

template <class Visit>
void PlayerPublishedState::forEach(Visit&& visit) {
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
