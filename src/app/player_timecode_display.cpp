#include "app/player_timecode_display.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "app/base/task_launch.hpp"
#include "app/player_view_model_internal.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::app {

void PlayerTimecodeDisplay::handleTimecode(std::string text) {
  model_.published().currentTimecodeDisplay.set(std::move(text));  // its observer refreshes the expiry
  auto& main = model_.mainState();
  main.lastTimecodeAt =
      std::chrono::duration<double>(model_.runtime().clocks->monotonicNow().time_since_epoch()).count();
  if (!main.timecodeExpiryTask || main.timecodeExpiryTask->isDone()) startExpiryTask();
}

void PlayerTimecodeDisplay::startExpiryTask() {
  const std::weak_ptr<PlayerViewModel> weakSelf = model_.weak_from_this();
  auto loop = model_.runtime().mainLoop;
  const auto* clocks = model_.runtime().clocks;
  auto expiry = [weakSelf, loop, clocks]() -> asio::awaitable<void> {
    for (;;) {
      auto wait = platform::sleepFor(*loop, std::chrono::seconds(1));
      co_await std::move(wait);  // a cancelled sleep throws and ends the task
      const auto self = weakSelf.lock();
      if (!self) co_return;
      const auto now = std::chrono::duration<double>(clocks->monotonicNow().time_since_epoch()).count();
      auto& main = self->mainState();
      if (now - main.lastTimecodeAt > 1.5) {
        self->published().currentTimecodeDisplay.set(std::string(kTimecodePlaceholder));
        main.timecodeExpiryTask.reset();
        co_return;
      }
    }
  };
  model_.mainState().timecodeExpiryTask = launchIsolatedTask(*model_.runtime().mainLoop, std::move(expiry));
}

void PlayerTimecodeDisplay::resetTimecodeDisplay(std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  if (!model_.isCurrentPipelineAttempt(generation, attempt)) return;
  // The placeholder clears the timecode expiry through its observer.
  model_.published().currentTimecodeDisplay.set(std::string(kTimecodePlaceholder));
}

void PlayerTimecodeDisplay::refreshExpiry() {
  auto& main = model_.mainState();
  if (model_.published().currentTimecodeDisplay.value() == kTimecodePlaceholder)
    main.timecodeExpiry.reset();
  else
    main.timecodeExpiry = model_.runtime().clocks->continuousNow() + kLiveTimecodeWindow;
}

std::optional<std::string> PlayerTimecodeDisplay::liveTimecodeText() const {
  const auto& main = model_.mainState();
  if (!main.timecodeExpiry) return std::nullopt;
  if (model_.runtime().clocks->continuousNow() < *main.timecodeExpiry)
    return model_.published().currentTimecodeDisplay.value();
  return std::nullopt;
}

}  // namespace qel::app
