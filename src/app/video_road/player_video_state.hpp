// The fields of the player's video road, all under the video state lock
// (PlayerVideoRoad::state()). The number before each field is its place
// among all of the view model's stored fields (player_view_model_state.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/base/player_output_options.hpp"
#include "app/base/player_picture_watchdog.hpp"
#include "color/color_configuration.hpp"
#include "color/video_color_signal.hpp"
#include "core/review_frame_reference.hpp"
#include "media/media_color_revision_policy.hpp"
#include "media/player_color_source_override.hpp"
#include "media/player_video_decoder.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/task.hpp"
#include "transport/playback/native_playback_decode_recovery_policy.hpp"
#include "transport/playback/native_playback_video_codec.hpp"

namespace qel::codecs {
class DecoderPictureMemory;
}
namespace qel::media {
class VideoPlayoutBuffer;
}  // namespace qel::media

namespace qel::app {

namespace NativePlaybackDecodeRecoveryPolicy = transport::NativePlaybackDecodeRecoveryPolicy;

using TaskHandle = std::optional<platform::Task<void>>;

struct PlayerVideoState {
  // Whether work stamped with (generation, attempt) belongs to the pipeline
  // this state describes.
  bool isPipeline(std::uint64_t generation, const std::optional<platform::Uuid>& attempt) const {
    return pipelineGeneration == generation && pipelineAttemptID == attempt;
  }

  std::shared_ptr<media::PlayerVideoDecoder> decoder;                                                         // 127
  std::optional<core::ReviewFrameReference> reviewSourceReference;                                            // 129
  std::optional<std::int64_t> advertisedVideoBitDepth;                                                        // 130
  std::uint64_t pipelineGeneration = 0;                                                                       // 131
  std::optional<platform::Uuid> pipelineAttemptID;                                                            // 132
  std::uint64_t streamMetadataRevision = 0;                                                                   // 133
  std::uint64_t colorMetadataReceiptRevision = 0;                                                             // 134
  media::MediaColorRevisionPolicy colorRevisionPolicy;                                                        // 135
  std::shared_ptr<media::VideoPlayoutBuffer> playoutBuffer;                                                   // 136
  color::TransferFunction lastDetectedTransfer = color::TransferFunction::srgb;                               // 162
  std::optional<color::ColorConfiguration> sourceAutoColorConfig;                                             // 164
  media::PlayerColorSourceOverride sourceColorOverrideForCallback = media::PlayerColorSourceOverride::auto_;  // 165
  std::optional<core::SignalRange> inputRangeOverrideForCallback;                                             // 166
  PlayerOutputColorTarget outputColorTargetForCallback = PlayerOutputColorTarget::matchSource;                // 167
  PlayerOutputDataLevels ndiOutputLevelsForCallback = PlayerOutputDataLevels::automatic;                      // 168
  bool applyLUTToExternalOutputs = false;                                                                     // 170
  bool outputGradingFailureReported = false;                                                                  // 171
  bool ndiOutputColorFailureReported = false;                                                                 // 172
  std::uint64_t nextFrameNumber = 0;                                                                          // 194
  NativePlaybackDecodeRecoveryPolicy::State decodeRecovery;                                                   // 195
  std::uint64_t lastCleanStartKeyframeRequestNs = 0;                                                          // 196
  TaskHandle decodeRecoveryRetryTask;                                                                         // 198
  std::optional<color::ColorConfiguration> receivedColorConfig;                                               // 228
  transport::NativePlaybackVideoCodec playbackVideoCodec;                                                     // 231
  // The picture memory this playback session's decoders share; none while
  // nothing plays.
  std::shared_ptr<codecs::DecoderPictureMemory> pictureMemory;
  // Orders the scope signal's updates from resolved colour states, which
  // are made after the video state lock is released; never reset.
  std::uint64_t colourScopeOrder = 0;
  // Sampled once a second by the statistics task.
  PlayerPictureWatchdog pictureWatchdog;
};

}  // namespace qel::app
