// The stored fields of the player view model, in their declaration order
// and grouped by what guards them.
//
//   PlayerPublishedState  the 92 published fields (main loop only; in
//                         base/player_published_state.hpp, the public part)
//   PlayerMainState       the plain fields of the main loop
//   PlayerVideoState      under the video state lock (the video road's)
//   PlayerAudioState      under the audio state lock; the audio road's, in
//                         app/audio_road/player_audio_state.hpp
// The DeckLink and NDI output state are the outputs'
// (outputs/player_outputs.hpp), the scope signal the scope signal source's
// (scopes/) and the connection attempt's state the session's
// (session/player_session_state.hpp).
//
// The owned services and the configuration (the base URL, the defaults
// store, the renderer, the conference services ...) are constant members of
// PlayerViewModel itself. The number before each field is its place among all
// 235 fields; the groups keep that order inside themselves.
//
// Internal to the view model's own files and white-box tests: the public
// header player_view_model.hpp does not include it (see
// player_view_model_internal.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/audio_road/player_audio_state.hpp"
#include "app/outputs/deck_link_audio_block.hpp"
#include "app/outputs/player_deck_link_output_state.hpp"
#include "app/outputs/player_ndi_output_state.hpp"
#include "app/base/decoded_format_record.hpp"
#include "app/base/player_layout_mode.hpp"
#include "app/base/player_output_options.hpp"
#include "app/base/player_picture_watchdog.hpp"
#include "app/base/player_playback_diagnostics.hpp"
#include "app/base/player_published_state.hpp"
#include "app/video_road/player_video_state.hpp"
#include "audio/audio_channel_route.hpp"
#include "audio/player_output_timeline.hpp"
#include "capture/decklink_output_format_state.hpp"
#include "capture/decklink/qel_decklink_discovery.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "capture/output_test_audio.hpp"
#include "capture/output_test_hdr.hpp"
#include "capture/output_test_pattern.hpp"
#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink/qel_display_mode.hpp"
#include "color/color_configuration.hpp"
#include "color/video_color_signal.hpp"
#include "core/codec_vocabulary.hpp"
#include "core/qel_json_value.hpp"
#include "core/reconnection_state_machine.hpp"
#include "core/review_frame_reference.hpp"
#include "core/session_profile.hpp"
#include "core/viewer_watermark_policy.hpp"
#include "media/media_color_revision_policy.hpp"
#include "media/player_color_source_override.hpp"
#include "media/player_video_decoder.hpp"
#include "media/publication_gate.hpp"
#include "media/viewer_color_profile.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/subject.hpp"
#include "platform/runtime/subscription.hpp"
#include "platform/runtime/task.hpp"
#include "services/connection_error.hpp"
#include "transport/playback/native_playback_audio_configuration.hpp"
#include "transport/playback/native_playback_video_codec.hpp"
#include "transport/receivers/relay/quic_relay_receiver_types.hpp"
#include "transport/wire/stream_description_enums.hpp"

namespace qel::platform {
class PresentationLayer;
}  // namespace qel::platform
namespace qel::core {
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
class QELNDISender;
}  // namespace qel::capture

namespace qel::app {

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
  // The colour publications' observers (PlayerColourPublications), not
  // stored fields: each sampled picture's decoded-format record and each
  // accepted transfer.
  platform::Subject<DecodedFormatRecord> decodedFormatRecorded;
  platform::Subject<color::TransferFunction> detectedTransferAccepted;
  // Session and connection.
  std::string localUserId;                                          // 108
  std::string localUserName = "Player";                             // 109
  // Video pipeline (main-only part).
  std::shared_ptr<media::DisplayLinkProvider> displayLink;           // 140
  std::optional<std::uint32_t> presentationDisplayID;                // 141
  std::shared_ptr<media::MediaPlaybackClock> externalPlaybackClock;  // 142
  std::shared_ptr<platform::PresentationLayer> gpuLayer;             // 161
  std::function<void()> requestKeyframeForDecodeRecovery;                      // 197
  std::vector<platform::Subscription> lifetimeCancellables;                    // 227
};

}  // namespace qel::app
