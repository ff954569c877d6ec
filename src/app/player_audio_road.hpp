// Small pieces shared by the files of the view model's audio road: its fixed
// texts, the shape of the speaker output for the current route, and the hop
// of a publication to the main loop.
//
// Thread note: speakerOutputShape reads the audio state, so its caller holds
// the audio state lock; audioRoadOnMainLoop may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/player_view_model_internal.hpp"
#include "app/task_launch.hpp"
#include "audio/audio_channel_route.hpp"
#include "codecs/opus_programme_decoder.hpp"

namespace qel::app {

inline constexpr std::string_view kUnsupportedPCMMessage =
    "Unsupported PCM audio format. Configure the sender to use 16-bit little-endian PCM with a valid sample rate "
    "and channel count.";
inline constexpr std::string_view kUnsupportedPCMMessagePrefix = "Unsupported PCM audio format.";
inline constexpr std::string_view kAudioOutputUnavailablePrefix = "Audio output unavailable: ";
inline constexpr std::string_view kAudioOutputUnavailableMarker = "Audio output unavailable:";
inline constexpr std::string_view kNoAudioOutputDescription = "No audio output device is available.";
inline constexpr std::size_t kDeckLinkAudioPrerollLimit = 1024;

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

// The channel-layout tag the DeckLink audio is scheduled with.
std::optional<std::uint32_t> deckLinkAudioLayoutTag(const std::optional<std::string>& layoutText,
                                                    std::int64_t channelCount);

// Runs `work(viewModel)` on the main loop while the view model exists.
// Always posted, never run inline: callers hold the audio state lock, which
// the publications take again.
template <class Work>
void audioRoadOnMainLoop(PlayerViewModel& viewModel, Work work) {
  const std::weak_ptr<PlayerViewModel> weakSelf = viewModel.weak_from_this();
  viewModel.runtime().mainLoop->post([weakSelf, work = std::move(work)]() mutable {
    if (const auto self = weakSelf.lock()) work(*self);
  });
}

}  // namespace qel::app
