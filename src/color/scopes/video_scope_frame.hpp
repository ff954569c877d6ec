// One finished scope measurement and the numbers that come with it: the
// rendered plots, the histogram bars, the readout beside the scopes and the
// HDR light levels. The scope engine fills a VideoScopeFrame per sampled
// picture; the renderer hands VideoScopeFrame::empty() to the scope-frame
// handler when a request ends without a measurement.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "color/scopes/video_scope_range_hint.hpp"
#include "color/scopes/video_scope_kind.hpp"
#include "color/scopes/video_scope_signal.hpp"
#include "platform/media/rgba8_image.hpp"

namespace qel::color {

// HDR light levels, cd/m².
struct VideoScopeLight {
  double cllNow = 0;   // the current picture's maximum content light level
  double fallNow = 0;  // its frame-average light level
  double cllMax = 0;   // largest cllNow since the last reset
  double fallMax = 0;  // largest fallNow since the last reset
  friend bool operator==(const VideoScopeLight&, const VideoScopeLight&) = default;
};

struct VideoScopeReadout {
  int minLumaCode = 0;               // lowest luma code with a count (0 when none)
  int maxLumaCode = 0;               // highest such code (0 when none)
  double belowLegalFraction = 0;     // luma samples below the black code; 0 for full range
  double aboveLegalFraction = 0;     // luma samples above the white code; 0 for full range
  double chromaOutsideFraction = 0;  // out-of-range chroma values / (2 × luma samples)
  VideoScopeRangeHint rangeHint = VideoScopeRangeHint::unknown;
  std::optional<VideoScopeLight> light;      // PQ signals only
  std::optional<double> outside709Fraction;  // while the CIE scope is visible
  std::optional<double> outsideP3Fraction;   // while the CIE scope is visible
  friend bool operator==(const VideoScopeReadout&, const VideoScopeReadout&) = default;
};

// Bar heights from 0 to 1, each list scaled by its own tallest bar.
struct VideoScopeHistogram {
  std::vector<float> luma;
  std::vector<float> red;
  std::vector<float> green;
  std::vector<float> blue;
  friend bool operator==(const VideoScopeHistogram&, const VideoScopeHistogram&) = default;
};

// Not comparable: the plots are shared pictures, and nobody needs to ask
// whether two measurements drew the same pixels.
struct VideoScopeFrame {
  bool traceAvailable = false;  // a measured frame, as opposed to empty()
  int depth = 8;                // code depth measured in (8 or 10)
  // The plot of each visible scope except the histogram, which is drawn
  // from `histogram`.
  std::map<VideoScopeKind, std::shared_ptr<const platform::Rgba8Image>> images;
  std::optional<VideoScopeHistogram> histogram;  // while the histogram scope is visible
  std::optional<VideoScopeReadout> readout;      // when the picture gave a luma sample
  std::optional<VideoScopeSignal> signal;        // what the frame was measured against

  // No trace, depth 8, nothing else. One shared instance.
  static const VideoScopeFrame& empty();
};

}  // namespace qel::color
