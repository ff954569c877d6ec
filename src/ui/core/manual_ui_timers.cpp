/*
 * Keeps pending callbacks ordered by deadline and runs them, inside advance, on the caller's
 * thread.
 */
#include "ui/core/manual_ui_timers.hpp"

#include <algorithm>
#include <iterator>

namespace qel::ui {

UiTimerId ManualUiTimers::singleShot(platform::Duration delay, std::function<void()> callback) {
  const UiTimerId id = nextId_++;
  timers_.emplace(Key{now_ + std::max(delay, platform::Duration::zero()), id}, std::move(callback));
  return id;
}

void ManualUiTimers::cancel(UiTimerId id) {
  std::erase_if(timers_, [id](const auto& entry) { return entry.first.second == id; });
}

void ManualUiTimers::advance(platform::Duration step) {
  const auto end = now_ + std::max(step, platform::Duration::zero());
  while (!timers_.empty() && timers_.begin()->first.first <= end) {
    // The entry leaves the map before its callback runs, so the callback may start or cancel
    // timers freely; the loop then looks up the first entry afresh.
    auto node = timers_.extract(timers_.begin());
    now_ = node.key().first;
    if (node.mapped()) node.mapped()();
  }
  now_ = end;
}

}  // namespace qel::ui
