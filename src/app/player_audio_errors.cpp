// Beside the audio road: the speaker route and gain controls, the audio
// error line with its ordered gate, and the timecode display that expires
// when timecode stops arriving.
//
// Threads: the main loop; the speaker controls store their values in the
// audio road.
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "app/audio_road/player_audio_road.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/base/task_launch.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::app {

// The identity is checked before the gate, so a message from an abandoned pipeline is dropped
// without moving the gate and cannot shut out a later valid one.
void PlayerViewModel::publishAudioError(std::string message, std::uint64_t sequence, std::uint64_t pipelineGeneration,
                                        std::optional<platform::Uuid> pipelineAttempt, std::uint64_t audioGeneration,
                                        std::optional<platform::Uuid> audioAttempt, std::uint64_t audioRevision) {
  if (!audioPublicationIsCurrent(pipelineGeneration, pipelineAttempt, audioGeneration, audioAttempt, audioRevision))
    return;
  if (!mainState().audioErrorPublicationGate.admit(sequence)) return;
  published().errorMessage.set(std::move(message));
}

// Passes the same gate as publishAudioError(), so a clear and an error take effect in the order of
// their sequence numbers, not of their arrival.
void PlayerViewModel::clearAudioOutputUnavailableError(std::uint64_t sequence, std::uint64_t pipelineGeneration,
                                                       std::optional<platform::Uuid> pipelineAttempt,
                                                       std::uint64_t audioGeneration,
                                                       std::optional<platform::Uuid> audioAttempt,
                                                       std::uint64_t audioRevision) {
  if (!audioPublicationIsCurrent(pipelineGeneration, pipelineAttempt, audioGeneration, audioAttempt, audioRevision))
    return;
  if (!mainState().audioErrorPublicationGate.admit(sequence)) return;
  auto& error = published().errorMessage;
  // The error line is shared with other parts of the player, so only a text with the speaker
  // output's marker is removed; "Select a DeckLink output device." would stay.
  if (error.value() && error.value()->starts_with(kAudioOutputUnavailableMarker)) error.set(std::nullopt);
}

void PlayerViewModel::setSpeakerRoute(const audio::AudioChannelRoute& route) {
  audioRoad_->setSpeakerRoute(route);
  published().speakerAuditionRoute.set(route);
}

void PlayerViewModel::setProgrammeAudioMuted(bool muted) {
  audioRoad_->setMuted(muted);
  published().isProgrammeAudioMuted.set(muted);
}

void PlayerViewModel::setProgrammeAudioVolume(float volume) {
  // 1.5 becomes 1 and -0.2 becomes 0. NaN and both infinities become 0, so a broken value silences
  // the speaker and does not play at full level; std::min alone would let NaN through.
  const float clamped = !std::isfinite(volume) || volume < 0 ? 0.0F : std::min(volume, 1.0F);
  audioRoad_->setVolume(clamped);
  published().programmeAudioVolume.set(clamped);
}

void PlayerViewModel::handleTimecode(std::string text) {
  published().currentTimecodeDisplay.set(std::move(text));  // its observer refreshes the expiry
  auto& main = mainState();
  // Monotonic seconds, the same scale the expiry task compares with, so a change of the wall clock
  // cannot expire the display.
  main.lastTimecodeAt = std::chrono::duration<double>(runtime_.clocks->monotonicNow().time_since_epoch()).count();
  // One watch serves many timecodes. A finished task may still sit in the member, hence the second
  // test.
  if (!main.timecodeExpiryTask || main.timecodeExpiryTask->isDone()) startTimecodeExpiryTask();
}

// Wakes every second and compares the age of the last timecode with 1.5 seconds. With the last one
// at 10.0, a wake at 11.2 finds 1.2 and goes on; the wake at 12.2 finds 2.2 and puts the
// placeholder up.
void PlayerViewModel::startTimecodeExpiryTask() {
  const std::weak_ptr<PlayerViewModel> weakSelf = weak_from_this();
  auto loop = runtime_.mainLoop;
  const auto* clocks = runtime_.clocks;
  auto expiry = [weakSelf, loop, clocks]() -> asio::awaitable<void> {
    for (;;) {
      auto wait = platform::sleepFor(*loop, std::chrono::seconds(1));
      co_await std::move(wait);  // a cancelled sleep throws and ends the task
      // Locked only after the sleep, so the watch does not keep the view model alive; the raw
      // clock pointer is read only once this lock has succeeded.
      const auto self = weakSelf.lock();
      if (!self) co_return;
      const auto now = std::chrono::duration<double>(clocks->monotonicNow().time_since_epoch()).count();
      auto& main = self->mainState();
      if (now - main.lastTimecodeAt > 1.5) {
        self->published().currentTimecodeDisplay.set(std::string(kTimecodePlaceholder));
        // With the handle empty, the next handleTimecode() launches a new watch.
        main.timecodeExpiryTask.reset();
        co_return;
      }
    }
  };
  mainState().timecodeExpiryTask = launchIsolatedTask(*runtime_.mainLoop, std::move(expiry));
}

}  // namespace qel::app
