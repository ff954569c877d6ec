// The speaker route, gain and delay controls of the audio road, and the
// reading of its meter.
//
// Threads: the controls run on the main loop, the meter reading on the stats
// task's loop. The audio state lock guards the stored values only: the
// speaker player's setDelay waits on the player's state queue and the
// meter's snapshot takes the meter's own lock, so both run after it is
// released.
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/base/app_lock_ranks.hpp"
#include "app/audio_road/player_audio_road.hpp"
#include "media/audio_player.hpp"
#include "media/receiver_audio_meter.hpp"

namespace qel::app {

void PlayerAudioRoad::setSpeakerRoute(const audio::AudioChannelRoute& route) {
  state_.with([&](PlayerAudioState& audio) {
    audio.speakerRoute = route;
    audio.speakerRebuildFailedChannels = -1;  // a count that failed before may be tried again
  });
}

void PlayerAudioRoad::setMuted(bool muted) {
  state_.with([&](PlayerAudioState& audio) { audio.speakerMasterMuted = muted; });
}

void PlayerAudioRoad::setVolume(float volume) {
  state_.with([&](PlayerAudioState& audio) { audio.speakerMasterVolume = volume; });
}

void PlayerAudioRoad::setMutedForReviewHold(bool muted) {
  state_.with([&](PlayerAudioState& audio) { audio.speakerMutedForReviewHold = muted; });
}

void PlayerAudioRoad::setOutputDelay(double milliseconds) {
  // A player being started meanwhile is given the stored delay before it is
  // put in service.
  const auto player = state_.with([&](PlayerAudioState& audio) {
    audio.audioOutputDelayMs = milliseconds;
    return audio.audioPlayer;
  });
  if (!player) return;
  assertNoViewModelLockHeld();
  player->setDelay(milliseconds);
}

std::optional<AudioMeterReading> PlayerAudioRoad::readMeter() {
  // The sequence is taken with the meter it numbers, so a reading of a meter
  // that was replaced meanwhile carries its own, older revision.
  struct Taken {
    std::shared_ptr<media::ReceiverAudioMeter> meter;
    std::uint64_t revision;
    std::uint64_t sequence;
  };
  const auto taken = state_.with([](PlayerAudioState& audio) -> std::optional<Taken> {
    if (!audio.meterAccumulator) return std::nullopt;
    return Taken{audio.meterAccumulator, audio.audioConfigurationRevision, ++audio.audioMeterSnapshotSequence};
  });
  if (!taken) return std::nullopt;
  auto snapshot = taken->meter->snapshot();
  return AudioMeterReading{.levels = std::move(snapshot.levels),
                           .truePeaks = std::move(snapshot.truePeaks),
                           .lufsM = snapshot.lufsM,
                           .lufsS = snapshot.lufsS,
                           .phase = snapshot.phase,
                           .revision = taken->revision,
                           .sequence = taken->sequence};
}

}  // namespace qel::app
