/*
 * Stands in for a real window by keeping its state in memory and passing scripted user actions to
 * the installed delegate. Rectangles have their origin at the bottom left, with y growing upwards.
 * State is updated before an event or delegate call goes out, so listeners read the new values.
 */
#include "ui/core/session/fake_session_window.hpp"

namespace qel::ui {

FakeSessionWindow::FakeSessionWindow(WindowRect frame, std::optional<WindowRect> screen, double titleBarHeight)
    : frame_(frame), screen_(screen), titleBarHeight_(titleBarHeight) {
  // Buttons 12 wide, 8 apart, from 12 in, at the top of the frame.
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    // Origins are at x = 12, 32 and 52. They are set only here from the initial height; a later
    // setFrame leaves them where they are.
    buttons_[i].frame = {12 + 20.0 * static_cast<double>(i), frame.height - 20, 12, 12};
  }
}

WindowRect FakeSessionWindow::contentRectForFrame(WindowRect frame) const {
  // The origin stays put because the title bar comes off the top; frameRectForContent is the exact
  // inverse.
  return {frame.x, frame.y, frame.width, frame.height - titleBarHeight_};
}

WindowRect FakeSessionWindow::frameRectForContent(WindowRect content) const {
  return {content.x, content.y, content.width, content.height + titleBarHeight_};
}

void FakeSessionWindow::setFrame(WindowRect frame) {
  ++frameWrites_;
  // Compared before frame_ is overwritten. A pure move counts as a write but posts no resize.
  const bool resized = frame.size() != frame_.size();
  frame_ = frame;
  if (resized) post(SessionWindowEvent::didResize);
}

void FakeSessionWindow::setButtonHidden(WindowButton button, bool hidden) {
  ++buttonHiddenWrites_;
  buttons_[index(button)].hidden = hidden;
}

void FakeSessionWindow::setButtonOrigin(WindowButton button, double x, double y) {
  auto& frame = buttons_[index(button)].frame;
  frame.x = x;
  frame.y = y;
}

void FakeSessionWindow::setPointer(bool inside, bool coveredByOther) {
  pointerInside_ = inside;
  coveredByOther_ = coveredByOther;
  // While tracking is on, each call tells the delegate, even when neither flag changed.
  if (tracking_ && delegate() != nullptr) delegate()->pointerEnteredOrExited(*this);
}

WindowSize FakeSessionWindow::proposeFrameSize(WindowSize proposed) {
  // Without a delegate the proposal is accepted unchanged.
  const WindowSize answer = delegate() != nullptr ? delegate()->willResize(*this, proposed) : proposed;
  // A user's resize keeps the top-left corner.
  setFrame({frame_.x, frame_.maxY() - answer.height, answer.width, answer.height});
  return answer;
}

bool FakeSessionWindow::pressZoom() { return delegate() == nullptr || delegate()->shouldZoom(*this); }

void FakeSessionWindow::failFullScreen(bool entering) {
  if (delegate() == nullptr) return;
  if (entering) {
    delegate()->didFailToEnterFullScreen(*this);
  } else {
    delegate()->didFailToExitFullScreen(*this);
  }
}

}  // namespace qel::ui
