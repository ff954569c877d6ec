/*
 * Maps each settings value to its label, trace multiplier, usable scale or gamut corners by switch
 * or comparison, with no state beyond constant tables.
 */
#include "color/scopes/video_scope_kind.hpp"

namespace qel::color {

std::string_view title(VideoScopeKind kind) {
  switch (kind) {
    case VideoScopeKind::waveform: return "Waveform";
    case VideoScopeKind::parade: return "Parade";
    case VideoScopeKind::vectorscope: return "Vectorscope";
    case VideoScopeKind::cie: return "CIE xy";
    case VideoScopeKind::histogram: return "Histogram";
    case VideoScopeKind::diamond: return "Diamond";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it yields an
  // empty title.
  return {};
}

std::string_view title(VideoScopeGamut gamut) {
  switch (gamut) {
    case VideoScopeGamut::rec709: return "Rec.709";
    case VideoScopeGamut::p3: return "P3";
    case VideoScopeGamut::rec2020: return "Rec.2020";
  }
  return {};
}

float gain(VideoScopeTrace trace) {
  switch (trace) {
    case VideoScopeTrace::low: return 0.5f;
    case VideoScopeTrace::normal: return 1.0f;
    case VideoScopeTrace::high: return 2.5f;
  }
  return 1.0f;
}

VideoScopeScale effective(VideoScopeScale scale, std::optional<ScopeTransferTag> tag) {
  if (scale != VideoScopeScale::nits) return scale;
  // An empty optional compares unequal to pq, so an unknown transfer takes the percent branch
  // without a separate check.
  return tag == ScopeTransferTag::pq ? VideoScopeScale::nits : VideoScopeScale::percent;
}

const ScopeTriangle& trianglePoints(VideoScopeGamut gamut) {
  // Static storage is needed because the function returns a reference. The corner order matters
  // too: rgbToXYZ turns corner j into matrix column j.
  static constexpr ScopeTriangle rec709{{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}}};
  static constexpr ScopeTriangle p3{{{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}}};
  static constexpr ScopeTriangle rec2020{{{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}}};
  switch (gamut) {
    case VideoScopeGamut::rec709: return rec709;
    case VideoScopeGamut::p3: return p3;
    case VideoScopeGamut::rec2020: return rec2020;
  }
  return rec709;
}

}  // namespace qel::color
