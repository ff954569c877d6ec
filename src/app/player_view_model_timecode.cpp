// The timecode display that expires when timecode stops arriving.
//
// Threads: the main loop.
#include <chrono>
#include <string>
#include <utility>

#include "app/player_view_model_internal.hpp"
#include "app/base/task_launch.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::app {

void PlayerViewModel::handleTimecode(std::string text) {
  published().currentTimecodeDisplay.set(std::move(text));  // its observer refreshes the expiry
  auto& main = mainState();
  main.lastTimecodeAt = std::chrono::duration<double>(runtime_.clocks->monotonicNow().time_since_epoch()).count();
  // A running task is left alone, because it reads the new arrival time at its next check. Only a
  // missing or finished task is replaced, so steady timecode does not launch a task per value.
  if (!main.timecodeExpiryTask || main.timecodeExpiryTask->isDone()) startTimecodeExpiryTask();
}

void PlayerViewModel::startTimecodeExpiryTask() {
  const std::weak_ptr<PlayerViewModel> weakSelf = weak_from_this();
  auto loop = runtime_.mainLoop;
  const auto* clocks = runtime_.clocks;
  auto expiry = [weakSelf, loop, clocks]() -> asio::awaitable<void> {
    for (;;) {
      auto wait = platform::sleepFor(*loop, std::chrono::seconds(1));
      co_await std::move(wait);  // a cancelled sleep throws and ends the task
      // The strong pointer lasts for one turn of the loop, so the sleeping task does not keep the
      // view model alive.
      const auto self = weakSelf.lock();
      if (!self) co_return;
      const auto now = std::chrono::duration<double>(clocks->monotonicNow().time_since_epoch()).count();
      auto& main = self->mainState();
      // Checks come about a second apart. With the last timecode at 0.2 s, the check at 1.0 s sees
      // 0.8 and waits, and the one at 2.0 s sees 1.8 and shows the placeholder.
      if (now - main.lastTimecodeAt > 1.5) {
        self->published().currentTimecodeDisplay.set(std::string(kTimecodePlaceholder));
        main.timecodeExpiryTask.reset();
        co_return;
      }
    }
  };
  mainState().timecodeExpiryTask = launchIsolatedTask(*runtime_.mainLoop, std::move(expiry));
}

}  // namespace qel::app
