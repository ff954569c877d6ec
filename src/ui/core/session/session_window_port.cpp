/*
 * Picks a screen rectangle for a window and delivers window events in a fixed order: the delegate,
 * then the window's own subscribers, then, for willClose alone, a list shared by the whole
 * process.
 */
#include "ui/core/session/session_window_port.hpp"

#include <memory>

namespace qel::ui {
namespace {

using SessionWindowCloseList = platform::detail::ObserverList<SessionWindowPort*>;

// Built on the first call and not tied to a window, so a subscriber can register before any window
// exists.
std::shared_ptr<SessionWindowCloseList>& sessionWindowCloseList() {
  static auto list = std::make_shared<SessionWindowCloseList>();
  return list;
}

}  // namespace

WindowRect SessionWindowPort::visibleFrame() const {
  if (auto own = screenVisibleFrame()) return *own;
  if (auto primary = primaryScreenVisibleFrame()) return *primary;
  return {0, 0, 1280, 800};
}

platform::Subscription SessionWindowPort::subscribeWillCloseOfAll(
    std::function<void(SessionWindowPort* const&)> observer) {
  return sessionWindowCloseList()->add(std::move(observer));
}

void SessionWindowPort::post(SessionWindowEvent event) {
  if (delegate_ != nullptr) delegate_->windowEvent(*this, event);
  // The list may outlive this call's window: hold it while delivering.
  auto events = events_;
  events->notify(event);
  if (event == SessionWindowEvent::willClose) sessionWindowCloseList()->notify(this);
}

}  // namespace qel::ui
