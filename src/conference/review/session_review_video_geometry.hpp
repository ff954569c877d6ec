// Where the picture lies inside the area that shows it: the aspect-fit
// rectangle, centred. Drawings and stills are placed against it.
#pragma once

#include <optional>

namespace qel::conference {

struct ReviewRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ReviewRect&) const = default;
};

struct SessionReviewVideoGeometry {
  // None when the aspect or the container is not finite and positive: no
  // picture has a place there, and nothing divides by it.
  static std::optional<ReviewRect> videoRect(double aspectRatio, double containerWidth, double containerHeight);
};

}  // namespace qel::conference
