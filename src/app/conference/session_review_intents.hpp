// What the review's views ask of the review controller. The window's bridge
// binds each to a call posted to the main loop (PlayerIntents::
// sessionReview); a view relies on no result, the change comes back in the
// next snapshot. An absent function does nothing.
#pragma once

#include <functional>
#include <utility>

namespace qel::app {

struct SessionReviewIntents {
  // Inverts the controller's drawing switch (as it is on the loop).
  std::function<void()> toggleDrawing;
  // Asks the service to resume live video for everyone; the outcome shows
  // only through the snapshot (a refused resume shows nothing).
  std::function<void()> resumeLiveVideo;
  // Leaves a saved frame note for the shared session.
  std::function<void()> returnToSession;
  // The frame-notes panel's flag, inverted on the loop.
  std::function<void()> toggleFrameNotes;
  // Fetches the review again after a failure.
  std::function<void()> retry;

  template <class F, class... Args>
  static void call(const F& intent, Args&&... args) {
    if (intent) intent(std::forward<Args>(args)...);
  }
};

}  // namespace qel::app
