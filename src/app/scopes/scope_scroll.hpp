// Scrolling vertically over a scope tile changes its scope, one kind per
// gesture. ScrollTarget turns scroll events into at most one step of +1
// (the next kind) or -1 (the previous one) per gesture; the tile hands the
// step to the store.
//
// A gesture starts with an event in the began phase (trackpads, smooth
// wheels) or with a phase-less event (a classic wheel) more than 0.25 s
// after the last event seen; momentum and cancelled events never count.
// The vertical distance must reach 44 pt and stay more than twice the
// horizontal one. Events with deltas or a time stamp that are not finite
// are ignored whole, so no event, of any size or order, leaves the target
// unable to start another gesture; a time stamp that goes backwards starts
// none by itself.
//
// Threads: plain state; one thread at a time.
#pragma once

#include <optional>

#include "color/scopes/scope_point.hpp"

namespace qel::app {

struct ScopeScroll {
  struct Input {
    enum class Phase { none, mayBegin, began, changed, ended, cancelled };
    Phase phase = Phase::none;
    bool momentum = false;  // scrolling that goes on after the fingers lifted
    double timestamp = 0;   // seconds, on the event clock
    bool precise = false;   // deltas in points rather than in lines
    double deltaX = 0;
    double deltaY = 0;  // positive away from the user
  };

  class ScrollTarget {
   public:
    static constexpr double gesturePause = 0.25;
    static constexpr double lineScale = 12;
    static constexpr double stepDistance = 44;

    // The step the event completes, if any.
    std::optional<int> handle(const Input& input);

    color::ScopeSize distance;  // this gesture's: width horizontal, height vertical
    bool cycled = false;        // the gesture has taken its step
    double lastEvent = 0;       // time stamp of the last event seen
  };
};

}  // namespace qel::app
