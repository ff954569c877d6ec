// Keeps the range verdict beside the scopes from flickering: a change that
// involves a mismatch is only shown once it has persisted for `hold`
// seconds; changes between consistent and unknown show at once.
//
// A plain value; its owner serialises updates (the scope engine does so
// under its lock) and replaces it with a fresh one whenever the signal it
// judges changes depth, range or transfer.
#pragma once

#include <optional>

#include "color/scopes/video_scope_range_hint.hpp"

namespace qel::color {

struct VideoScopeRangeHintFilter {
  double hold = 0;  // seconds
  VideoScopeRangeHint shown = VideoScopeRangeHint::unknown;
  std::optional<VideoScopeRangeHint> candidate;  // a differing verdict waiting out its hold
  double since = 0;                              // seconds; when the candidate was first seen

  explicit VideoScopeRangeHintFilter(double hold) : hold(hold) {}

  // Takes a fresh verdict at time `now` (seconds, any monotonic origin) and
  // returns the verdict to show.
  VideoScopeRangeHint update(VideoScopeRangeHint verdict, double now);

  friend bool operator==(const VideoScopeRangeHintFilter&, const VideoScopeRangeHintFilter&) = default;
};

}  // namespace qel::color
