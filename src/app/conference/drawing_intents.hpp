// What the drawing canvas and toolbar ask of the drawing sync service. The
// window's bridge binds each to a call posted to the main loop
// (PlayerIntents::drawing); the canvas relies on no result, the change
// comes back in the next snapshot. Progress is posted at mouse rate: the
// service's own 1/15 s gate is the only pacing. An absent function does
// nothing.
#pragma once

#include <functional>
#include <utility>

#include "conference/drawing/stroke_data.hpp"

namespace qel::app {

struct DrawingIntents {
  std::function<void(conference::StrokeData stroke)> sendProgress;
  std::function<void(conference::StrokeData stroke)> commit;
  std::function<void()> undo;
  std::function<void()> clear;

  template <class F, class... Args>
  static void call(const F& intent, Args&&... args) {
    if (intent) intent(std::forward<Args>(args)...);
  }
};

}  // namespace qel::app
