// What the scopes panel asks the renderer to measure and draw. The renderer
// keeps the settings it was last given and compares new ones by equality,
// so the two sets compare by membership, whatever order they were filled in.
#pragma once

#include <set>

#include "color/scopes/video_scope_kind.hpp"

namespace qel::color {

struct VideoScopeSettings {
  std::set<VideoScopeKind> visibleKinds;  // empty: no scope work at all
  VideoScopeScale scale = VideoScopeScale::percent;
  // normal aims at about 480 × 270 sample points, high at 960 × 540.
  VideoScopeDetail detail = VideoScopeDetail::normal;
  VideoScopeTrace trace = VideoScopeTrace::normal;
  std::set<VideoScopeGamut> guides;  // gamut triangles drawn as guides

  bool isActive() const { return !visibleKinds.empty(); }

  friend bool operator==(const VideoScopeSettings&, const VideoScopeSettings&) = default;
};

}  // namespace qel::color
