// The speaker route, gain and delay controls of the audio road, each stored
// and then published in the owner's published state, and the reading of its
// meter.
//
// Threads: the controls run on the main loop (debug builds abort elsewhere),
// the meter reading on the stats task's loop. The published state is
// written after the audio state lock is let go (its observers may run
// anything). The audio state lock guards the stored values only: the
// speaker player's setDelay waits on the player's state queue and the
// meter's snapshot takes the meter's own lock, so both run after it is
// released.
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/base/app_lock_ranks.hpp"
#include "app/audio_road/player_audio_road.hpp"
#include "app/base/main_loop_check.hpp"
#include "app/base/player_published_state.hpp"
#include "media/audio_player.hpp"
#include "media/receiver_audio_meter.hpp"

namespace qel::app {

void PlayerAudioRoad::setSpeakerRoute(const audio::AudioChannelRoute& route) {
  assertOnMainLoop(*runtime_.mainLoop, "PlayerAudioRoad");
  state_.with([&](PlayerAudioState& audio) {
    audio.speakerRoute = route;
    audio.speakerRebuildFailedChannels = -1;  // a count that failed before may be tried again
  });
  published_->speakerAuditionRoute.set(route);
}

void PlayerAudioRoad::setProgrammeAudioMuted(bool muted) {
  assertOnMainLoop(*runtime_.mainLoop, "PlayerAudioRoad");
  state_.with([&](PlayerAudioState& audio) { audio.speakerMasterMuted = muted; });
  published_->isProgrammeAudioMuted.set(muted);
}

void PlayerAudioRoad::setProgrammeAudioVolume(float volume) {
  assertOnMainLoop(*runtime_.mainLoop, "PlayerAudioRoad");
  const float clamped = !std::isfinite(volume) || volume < 0 ? 0.0F : std::min(volume, 1.0F);
  state_.with([&](PlayerAudioState& audio) { audio.speakerMasterVolume = clamped; });
  published_->programmeAudioVolume.set(clamped);
}

void PlayerAudioRoad::setProgrammeAudioMutedForReview(bool muted) {
  assertOnMainLoop(*runtime_.mainLoop, "PlayerAudioRoad");
  state_.with([&](PlayerAudioState& audio) { audio.speakerMutedForReviewHold = muted; });
  auto& field = published_->isProgrammeAudioMutedForReview;
  if (field.value() != muted) field.set(muted);
}

void PlayerAudioRoad::setRequestedAudioDelay(double milliseconds) {
  assertOnMainLoop(*runtime_.mainLoop, "PlayerAudioRoad");
  if (!std::isfinite(milliseconds)) return;
  const auto delay = std::clamp(milliseconds, 0.0, 500.0);
  published_->requestedAudioDelayMs.set(delay);
  // A player being started meanwhile is given the stored delay before it is
  // put in service.
  const auto player = state_.with([&](PlayerAudioState& audio) {
    audio.audioOutputDelayMs = delay;
    return audio.audioPlayer;
  });
  if (player) {
    assertNoViewModelLockHeld();
    player->setDelay(delay);
  }
  if (publications_.ndiAudioDelay) publications_.ndiAudioDelay(delay);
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
