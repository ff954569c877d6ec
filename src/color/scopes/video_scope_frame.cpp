/*
 * Supplies the blank frame from a function-local static, so the returned reference outlives the
 * call.
 */
#include "color/scopes/video_scope_frame.hpp"

namespace qel::color {

const VideoScopeFrame& VideoScopeFrame::empty() {
  static const VideoScopeFrame frame{};
  return frame;
}

}  // namespace qel::color
