// The player's audio road: one audio packet's way from a receiver to the
// speakers, the meter and the outputs. The road owns the audio state and its
// lock, the output configuration (decoders, the speaker player with its
// once-a-second retry, the meter), ingest with its stream gate, routing, and
// the fan-out to the DeckLink output's sound and the NDI playout. What it
// settles is published by the view model on the main loop, through the
// callbacks it is connected to; the road never includes the view model.
//
// Threads: configureAudioOutput runs on the main loop (descriptions) or the
// background loop (the retry); ingest and the stream gate on the
// media-ingress queue; the speaker controls on the main loop, where they
// also store the value they set in the owner's published state (handed to
// connect), and check that they run there. Every section
// under the audio state lock only reads and writes the state: the decoders,
// the channel router, the speaker player, the meter, the playback clock and
// the DeckLink output's sound are called after the lock is released; a new
// speaker player is decided under the lock, made and started without it, and
// booked under it again. The publication callbacks
// are always posted to the main loop, never run inline (but for the two
// marked below, which are asked inline).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/audio_road/player_audio_state.hpp"
#include "app/base/guarded.hpp"
#include "app/base/player_runtime.hpp"
#include "app/outputs/player_deck_link_output_state.hpp"
#include "app/outputs/player_deck_link_sound.hpp"
#include "audio/audio_channel_route.hpp"
#include "codecs/opus_programme_decoder.hpp"
#include "core/captured_audio_samples.hpp"
#include "platform/data/uuid.hpp"
#include "platform/media/media_time.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subscription.hpp"
#include "transport/wire/audio_frame.hpp"

namespace qel::capture {
class DeckLinkOutputDevice;
}
namespace qel::media {
class ExternalVideoPlayout;
}
namespace qel::transport {
class ReceivedProgramme;
}  // namespace qel::transport

namespace qel::app {

struct PlayerPublishedState;
struct PlayerVideoState;

inline constexpr std::string_view kUnsupportedPCMMessage =
    "Unsupported PCM audio format. Configure the sender to use 16-bit little-endian PCM with a valid sample rate "
    "and channel count.";
inline constexpr std::string_view kUnsupportedPCMMessagePrefix = "Unsupported PCM audio format.";
inline constexpr std::string_view kAudioOutputUnavailablePrefix = "Audio output unavailable: ";
inline constexpr std::string_view kAudioOutputUnavailableMarker = "Audio output unavailable:";
inline constexpr std::string_view kNoAudioOutputDescription = "No audio output device is available.";

// What the speaker path plays: audio inside the player is at most the
// route's 16 channels, at the rates a programme's codecs produce (from AAC's
// lowest, 7,350 Hz, to 192,000 Hz). The speaker's ring, the meter and the
// PCM conversion are all sized from these two numbers, so a description
// beyond them is refused before anything is built for it.
inline constexpr std::int64_t kPlayableAudioChannelLimit = audio::AudioChannelRoute::kChannelLimit;
inline constexpr std::int64_t kLowestPlayableSampleRate = 7'350;
inline constexpr std::int64_t kHighestPlayableSampleRate = 192'000;

inline bool isPlayableAudioShape(std::int64_t sampleRate, std::int64_t channels) {
  return channels >= 1 && channels <= kPlayableAudioChannelLimit && sampleRate >= kLowestPlayableSampleRate &&
         sampleRate <= kHighestPlayableSampleRate;
}

// The programme channels, the route the stream can play and the channel
// count the speaker output needs for it.
struct SpeakerOutputShape {
  std::int64_t programmeChannels = 0;
  audio::AudioChannelRoute route;
  std::int64_t outputChannels = 0;
};

// Reads the audio state: the caller holds the audio state lock.
inline SpeakerOutputShape speakerOutputShape(const PlayerAudioState& audio) {
  SpeakerOutputShape shape;
  shape.programmeChannels = audio.opusDecoder ? audio.opusDecoder->channelCount() : audio.configuredAudioChannels;
  shape.route = audio::PlaybackAudioRoutePolicy::resolve(
      audio.speakerRoute, static_cast<int>(audio.configuredAudioChannels), static_cast<int>(shape.programmeChannels));
  shape.outputChannels =
      shape.route.mode.kind == audio::AudioRouteMode::Kind::passthrough ? shape.programmeChannels : 2;
  return shape;
}

// Monotonic uptime in nanoseconds (0 before the clock's epoch).
std::uint64_t audioRoadUptimeNs(const platform::Clocks& clocks);

// The channel-layout tag the DeckLink audio is scheduled with: the layout
// named by the description's text for its channel count.
std::optional<std::uint32_t> deckLinkAudioLayoutTag(const std::optional<std::string>& layoutText,
                                                    std::int64_t channelCount);

// What a configuration settled, for the main loop to publish.
struct AudioConfigurationPublication {
  std::uint64_t generation = 0;
  std::optional<platform::Uuid> attempt;
  std::uint64_t revision = 0;
  std::int64_t channels = 0;
  std::int64_t programmeChannels = 0;
  std::optional<std::string> message;
  bool clearOutputError = false;
  std::optional<std::string> outputError;
};

// The main loop's side of the road, each called on the main loop (posted by
// the road) and holding its owner weakly; `ndiPlayout` alone is asked on the
// ingest thread, and `ndiAudioDelay` inline by the delay control.
struct PlayerAudioRoadPublications {
  std::function<void(AudioConfigurationPublication)> configured;
  // The speaker output works again: the "Audio output unavailable" line goes.
  std::function<void(std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt)>
      outputRecovered;
  std::function<void(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                     std::shared_ptr<capture::DeckLinkOutputDevice> output, std::string text)>
      deckLinkAudioFailed;
  // The owner's NDI playout for the pipeline (generation, attempt), or null;
  // called with no audio lock held.
  std::function<std::shared_ptr<media::ExternalVideoPlayout>(std::uint64_t generation,
                                                             const std::optional<platform::Uuid>& attempt)>
      ndiPlayout;
  // Main loop, inline: the NDI playout's sound follows the requested delay.
  std::function<void(double milliseconds)> ndiAudioDelay;
};

// One reading of the receiver meter with the revision and sequence it is
// published under.
struct AudioMeterReading {
  std::vector<float> levels;
  std::vector<float> truePeaks;
  float lufsM = -120.0F;
  float lufsS = -120.0F;
  float phase = 0.0F;
  std::uint64_t revision = 0;
  std::uint64_t sequence = 0;
};

class PlayerAudioRoad {
 public:
  // Players taken out of service; stopped once the audio lock is released
  // (a stop waits on the player's own state queue).
  using RetiredAudioPlayers = std::vector<std::shared_ptr<media::AudioPlayer>>;

  // `runtime` and `video` belong to the owner and outlive the road.
  PlayerAudioRoad(const PlayerRuntime& runtime, Guarded<PlayerVideoState>& video);
  PlayerAudioRoad(const PlayerAudioRoad&) = delete;
  PlayerAudioRoad& operator=(const PlayerAudioRoad&) = delete;

  // Main loop, once the owner is shared and before any other call: the
  // handle the road's own hops and the receiver wiring hold (it keeps the
  // owner alive while used), the publications, the DeckLink output's state
  // (the outputs', which the owner keeps alive as long as the road) and the
  // owner's published state, where the controls store what they set.
  void connect(std::weak_ptr<PlayerAudioRoad> self, PlayerAudioRoadPublications publications,
               Guarded<PlayerDeckLinkOutputState>& deckLinkOutput, PlayerPublishedState& published);

  Guarded<PlayerAudioState>& state() { return state_; }

  // ---- Identity (player_audio_road_output.cpp) ----
  // Any thread: the audio identity every configuration and packet is
  // checked against (the pipeline start sets it).
  void setAudioIdentity(std::uint64_t generation, std::optional<platform::Uuid> attempt);
  // A new pipeline: its identity and playback clock; the decoders go, the
  // stream numbering restarts. The new configuration revision.
  std::uint64_t startPipeline(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                              std::shared_ptr<media::MediaPlaybackClock> clock);
  // Teardown: decoders, speaker player, meter, retry and identity go; the
  // players are stopped before it returns. The new configuration revision.
  std::uint64_t tearDown();

  // ---- Output configuration (player_audio_road_output.cpp) ----
  // Any thread, under the audio state lock: decoders, speaker output and
  // meter for `configuration`; with `force` clear it is a retry for
  // `retryDeadlineNs` (monotonic ns) of a configuration whose speaker output
  // failed.
  void configureAudioOutput(std::optional<transport::NativePlaybackAudioConfiguration> configuration,
                            std::optional<std::string> channelLayout, std::uint64_t generation,
                            std::optional<platform::Uuid> attempt, std::uint64_t revision,
                            std::optional<std::uint64_t> retryDeadlineNs, bool force);
  // Any thread: flushes and drops the AAC and Opus decoders.
  void releaseAudioDecoders();
  static void releaseAudioDecoders(PlayerAudioState& audio);
  // The decoders, the speaker player (into `retired`) and the meter; with
  // `resetSignatures` the retry state too. Under the audio state lock.
  static void releaseAudioDecoders(PlayerAudioState& audio, bool resetSignatures, RetiredAudioPlayers& retired);
  static void stopRetired(const RetiredAudioPlayers& retired);

  // ---- Ingest (player_audio_road_ingest.cpp) ----
  // Media-ingress queue: one audio packet (timestamp in microseconds).
  void ingestAudioPacket(std::span<const std::uint8_t> data, std::int64_t timestampUs,
                         std::optional<std::span<const std::uint8_t>> extensionData, std::uint64_t generation,
                         const std::optional<platform::Uuid>& attempt);
  // Media-ingress queue: the receiver's publisher stream `stream` may have
  // changed; audio is dropped until its description has configured the
  // output (markAudioStreamDescribed with `stream` or a later number).
  void announceAudioStream(std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                           std::uint64_t stream);
  // Any thread, after the description of `stream` went through
  // configureAudioOutput.
  void markAudioStreamDescribed(std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                                std::uint64_t stream);

  // ---- Speaker controls and the meter (player_audio_road_controls.cpp) ----
  // Main loop: each stores its value and publishes it.
  void setSpeakerRoute(const audio::AudioChannelRoute& route);
  void setProgrammeAudioMuted(bool muted);
  // Clamped to 0...1; a non-finite value is 0.
  void setProgrammeAudioVolume(float volume);
  // Session review mutes the programme while a frame is held.
  void setProgrammeAudioMutedForReview(bool muted);
  // 0...500 ms, for the speaker and the NDI playout; a non-finite value
  // changes nothing.
  void setRequestedAudioDelay(double milliseconds);
  // The meter's reading and the next sequence of its revision; nothing
  // without a meter. The snapshot is taken after the lock is released.
  std::optional<AudioMeterReading> readMeter();

  // Tests: runs on the ingest thread just before each block is handed to
  // the speaker player.
  void setSpeakerWriteProbeForTesting(std::function<void()> probe) { speakerWriteProbe_ = std::move(probe); }
  // Tests: runs on the ingest thread just before each packet is decoded.
  void setDecodeProbeForTesting(std::function<void()> probe) { decodeProbe_ = std::move(probe); }

  // ---- Receiver wiring ----
  // The receiver's audio packets to ingest on the media-ingress queue, for
  // the pipeline `generation` and `attempt`.
  void wireReceiverAudio(transport::ReceivedProgramme& receiver, std::uint64_t generation,
                         const std::optional<platform::Uuid>& attempt,
                         std::vector<platform::Subscription>& subscriptions,
                         const std::shared_ptr<platform::RunLoop>& ingress);

  // The receiver numbers the publisher's stream; each new number is
  // announced to the stream gate on the media-ingress queue. The returned
  // counter is the number published last, read and written on the
  // receiver's network loop (where its descriptions are published too), so
  // a description can name the stream it belongs to.
  std::shared_ptr<std::uint64_t> wireStreamChanges(transport::ReceivedProgramme& receiver, std::uint64_t generation,
                                                   const std::optional<platform::Uuid>& attempt,
                                                   std::vector<platform::Subscription>& subscriptions,
                                                   const std::shared_ptr<platform::RunLoop>& ingress);

 private:
  // Output configuration (player_audio_road_output.cpp).
  void markAudioOutputRecovered(PlayerAudioState& audio);

  // The speaker player in three steps: decided under the audio state lock,
  // made and started with no lock held (the start waits on the player's
  // state queue and opens the device), booked under the lock again.
  struct SpeakerStart {
    std::uint64_t decision = 0;
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    std::shared_ptr<media::MediaPlaybackClock> clock;
    double delayMs = 0;
  };
  using StartedSpeaker = std::expected<std::shared_ptr<media::AudioPlayer>, std::string>;
  using LockedAudioState = Guarded<PlayerAudioState>::Locked;
  // Retires the speaker player, if any, and records that the speaker was
  // replaced or cleared. Under the audio state lock.
  static void retireSpeaker(PlayerAudioState& audio, RetiredAudioPlayers& retired);
  // Retires the speaker player and decides a new one of `channels`. Under
  // the audio state lock.
  static SpeakerStart decideSpeakerStart(PlayerAudioState& audio, std::int64_t channels,
                                         RetiredAudioPlayers& retired);
  // With no lock held. A player that does not start goes into `retired`.
  StartedSpeaker startSpeakerOutput(const SpeakerStart& start, RetiredAudioPlayers& retired);
  // Takes the audio state lock again for booking the start's outcome;
  // nothing, and a started player retired, when a newer decision replaced or
  // cleared the speaker meanwhile.
  std::optional<LockedAudioState> lockToBookSpeaker(SpeakerStart& start, StartedSpeaker& started,
                                                    RetiredAudioPlayers& retired);
  std::optional<platform::Task<void>> startAudioOutputRetry(
      std::optional<transport::NativePlaybackAudioConfiguration> configuration,
      std::optional<std::string> channelLayout, std::uint64_t generation, std::optional<platform::Uuid> attempt,
      std::uint64_t revision, std::uint64_t deadline);

  // Ingest (player_audio_road_ingest.cpp).
  struct SpeakerBlock {
    std::shared_ptr<media::AudioPlayer> player;
    std::vector<std::uint8_t> samples;
  };
  // The speaker player in service with the route settings in effect, copied
  // under the audio state lock so the channel router runs after it.
  struct SpeakerRouting {
    std::shared_ptr<media::AudioPlayer> player;
    std::int64_t channels = 0;
    std::int64_t programmeChannels = 0;
    audio::AudioChannelRoute route;
    float volume = 1.0F;
    bool muted = false;
    bool mutedForReviewHold = false;
  };
  // What a packet is decoded with, copied under the audio state lock: the
  // decode runs after it, on the decoders' own shared pointers.
  struct IngestDecoding {
    transport::SMAudioCodec codec = transport::SMAudioCodec::none;
    std::shared_ptr<codecs::AACDecoderWrapper> aac;
    std::shared_ptr<codecs::OpusProgrammeDecoder> opus;
    std::int64_t pcmBitsPerSample = 0;
    std::int64_t channels = 0;
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
  };
  static std::optional<std::vector<std::uint8_t>> decodePacket(const IngestDecoding& decoding,
                                                               std::span<const std::uint8_t> data,
                                                               std::optional<std::span<const std::uint8_t>> extension,
                                                               platform::MediaTime& presentationTime);
  // The speaker's channel count when the speaker player is missing or of
  // another count and may be rebuilt; nothing otherwise.
  static std::optional<std::int64_t> speakerRebuildChannels(const PlayerAudioState& audio);
  // The speaker player in service and its route; nothing without one of the
  // route's channel count. Under the audio state lock.
  static std::optional<SpeakerRouting> speakerRouting(const PlayerAudioState& audio);
  // The block routed for the speaker; with no lock held.
  static std::optional<SpeakerBlock> routeSpeakerAudio(SpeakerRouting routing, std::span<const std::uint8_t> pcm);
  // A route change's new speaker player: started with no lock held, then
  // booked; its routing for the packet that asked for it if still the latest
  // decision.
  std::optional<SpeakerRouting> rebuildSpeakerOutput(SpeakerStart start, RetiredAudioPlayers& retired);
  // The output fan-out, with no audio state lock held. DeckLink: the output's
  // sound under the DeckLink output lock (preroll until DeckLink video
  // anchors the timeline, one failure message and a fence after). NDI: to the
  // NDI playout of the same pipeline.
  void handAudioToDeckLink(const DeckLinkSoundBlock& block, std::uint64_t generation,
                           const std::optional<platform::Uuid>& attempt);
  void handAudioToNdi(core::CapturedAudioSamples block, std::uint64_t generation,
                      const std::optional<platform::Uuid>& attempt);

  // Publications (player_audio_road_errors.cpp): posted to the main loop.
  void publishConfiguration(AudioConfigurationPublication publication);
  void publishOutputRecovered(std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt);
  void publishDeckLinkAudioFailure(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                   std::shared_ptr<capture::DeckLinkOutputDevice> output, std::string text);

  const PlayerRuntime& runtime_;
  Guarded<PlayerDeckLinkOutputState>* deckLinkOutput_ = nullptr;
  Guarded<PlayerVideoState>& video_;
  Guarded<PlayerAudioState> state_;
  std::weak_ptr<PlayerAudioRoad> self_;
  PlayerAudioRoadPublications publications_;
  PlayerPublishedState* published_ = nullptr;  // the owner's; set by connect, main loop only
  std::function<void()> speakerWriteProbe_;
  std::function<void()> decodeProbe_;
};

}  // namespace qel::app
