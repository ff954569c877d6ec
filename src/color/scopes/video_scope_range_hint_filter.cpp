/*
 * Times a pending change from the moment its verdict first appeared: a different verdict restarts
 * the clock, and the shown one coming back drops the candidate altogether.
 */
#include "color/scopes/video_scope_range_hint_filter.hpp"

namespace qel::color {

VideoScopeRangeHint VideoScopeRangeHintFilter::update(VideoScopeRangeHint verdict, double now) {
  if (verdict == shown) {
    candidate.reset();
    return verdict;
  }
  if (!isMismatch(verdict) && !isMismatch(shown)) {
    shown = verdict;
    candidate.reset();
    return verdict;
  }
  if (candidate != verdict) {
    candidate = verdict;
    since = now;
  }
  if (hold > now - since) return shown;
  shown = verdict;
  candidate.reset();
  return verdict;
}

}  // namespace qel::color
