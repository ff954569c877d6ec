// Where the picture lies inside the area that shows it: the aspect-fit
// rectangle, centred. Stills, drawings and the floating scopes are placed
// against it, so they all agree on one rule.
#pragma once

namespace qel::conference {

struct ReviewRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ReviewRect&) const = default;
};

struct ReviewSize {
  double width = 0;
  double height = 0;
  bool operator==(const ReviewSize&) const = default;
};

struct SessionReviewVideoGeometry {
  // The least aspect a picture is fitted with.
  static constexpr double kMinimumAspectRatio = 0.0001;

  // `aspectRatio` raised to the least aspect; a NaN or infinite one counts
  // as the least too, so no rectangle built from it is NaN (the floating
  // scopes and the strokes sent to the room are placed with it).
  static double fittingAspectRatio(double aspectRatio);

  // The picture fitted whole and centred in the container, with bars above
  // and below or left and right; the zero rectangle when the container has
  // no area (a NaN side counts as none). Pure; any thread.
  static ReviewRect videoRect(ReviewSize containerSize, double aspectRatio);
};

}  // namespace qel::conference
