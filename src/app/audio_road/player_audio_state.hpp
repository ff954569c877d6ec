// The audio road's state, guarded by the audio state lock. The DeckLink
// output's sound is not here: it belongs to the DeckLink output state. The
// number before each field is its place among all the view model's stored
// fields.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "audio/audio_channel_route.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/task.hpp"
#include "transport/playback/native_playback_audio_configuration.hpp"

namespace qel::codecs {
class AACDecoderWrapper;
class OpusProgrammeDecoder;
}  // namespace qel::codecs
namespace qel::media {
class AudioPlayer;
class MediaPlaybackClock;
class ReceiverAudioMeter;
}  // namespace qel::media

namespace qel::app {

struct PlayerAudioState {
  std::shared_ptr<media::AudioPlayer> audioPlayer;                // 137
  double audioOutputDelayMs = 0;                                  // 138
  std::shared_ptr<media::MediaPlaybackClock> audioPlaybackClock;  // 139
  std::shared_ptr<codecs::AACDecoderWrapper> aacDecoder;                                  // 201
  std::shared_ptr<codecs::OpusProgrammeDecoder> opusDecoder;                              // 202
  transport::SMAudioCodec audioCodec = transport::SMAudioCodec::none;                     // 204
  std::int64_t configuredAudioChannels = 2;                                               // 205
  std::int64_t configuredAudioSampleRate = 48000;                                         // 206
  std::int64_t configuredPCMBitsPerSample = 32;                                           // 207
  audio::AudioChannelRoute speakerRoute;                                                  // 208
  bool speakerMasterMuted = false;                                                        // 209
  float speakerMasterVolume = 1.0F;                                                       // 210
  bool speakerMutedForReviewHold = false;                                                 // 211
  std::int64_t speakerPlaybackChannels = 0;                                               // 212
  std::int64_t speakerRebuildFailedChannels = -1;                                         // 213 (-1: none)
  std::optional<transport::NativePlaybackAudioConfiguration> configuredAudioSignature;    // 214
  std::optional<transport::NativePlaybackAudioConfiguration> failedAudioOutputSignature;  // 215
  std::uint64_t audioOutputRetryAfterNs = 0;                                              // 216
  std::optional<platform::Task<void>> audioOutputRetryTask;                               // 217
  std::uint64_t audioPipelineGeneration = 0;                                              // 218
  std::optional<platform::Uuid> audioPipelineAttemptID;                                   // 219
  std::uint64_t audioConfigurationRevision = 0;                                           // 220
  std::uint64_t audioMeterSnapshotSequence = 0;                                           // 221
  std::uint64_t latestAudioMetadataRevision = 0;                                          // 222
  bool audioOutputFailureReported = false;                                                // 223
  std::shared_ptr<media::ReceiverAudioMeter> meterAccumulator;                            // 224
  // Audio packets name no stream. The receiver numbers the publisher's
  // stream and says when it may have changed (announced); packets are
  // dropped while the newest number announced is ahead of the newest whose
  // description has configured the output (described). Both restart with
  // each pipeline, as the receiver's numbering does with each receiver.
  std::uint64_t announcedAudioStream = 0;
  std::uint64_t describedAudioStream = 0;
  // The speaker player is made and started with no lock held, between a
  // decision and its booking. Every decision that replaces or clears the
  // speaker (a configuration, a route rebuild, teardown) bumps the count; a
  // start whose decision is no longer the latest is not booked and its
  // player is stopped. While a start is pending there is no speaker player
  // and packets do not ask for another.
  std::uint64_t speakerDecision = 0;
  bool speakerStartPending = false;
};

}  // namespace qel::app
