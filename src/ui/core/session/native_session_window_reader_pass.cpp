/*
 * Merges updates and window moves into one zero-delay timer shot, which looks the window up only
 * when it runs.
 */
#include "ui/core/session/native_session_window_reader_pass.hpp"

#include <utility>

namespace qel::ui {

NativeSessionWindowReaderPass::NativeSessionWindowReaderPass(UiTimers& timers, WindowLookup currentWindow)
    : timers_(timers),
      currentWindow_(std::move(currentWindow)),
      self_(std::make_shared<NativeSessionWindowReaderPass*>(this)) {}

void NativeSessionWindowReaderPass::update(QELNativeWindowState& state, NativeVideoWindowGeometry geometry) {
  state_ = state.weakSelf();
  geometry_ = geometry;
  schedule();
}

void NativeSessionWindowReaderPass::movedToWindow() { schedule(); }

void NativeSessionWindowReaderPass::dismantle() {
  auto state = state_.lock();
  // Emptied before detaching, so a pass still queued finds no state and cannot attach it again.
  state_.reset();
  if (state) (*state)->detach(true);
}

void NativeSessionWindowReaderPass::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  std::weak_ptr<NativeSessionWindowReaderPass*> weak = self_;
  timers_.singleShot(platform::Duration::zero(), [weak] {
    if (auto pass = weak.lock()) (*pass)->run();
  });
}

void NativeSessionWindowReaderPass::run() {
  // Lowered before attach(), so a request made while that call runs queues a further pass instead
  // of being dropped.
  scheduled_ = false;
  if (auto state = state_.lock()) (*state)->attach(currentWindow_ ? currentWindow_() : nullptr, geometry_);
}

}  // namespace qel::ui
