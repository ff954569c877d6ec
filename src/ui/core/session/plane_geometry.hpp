// Points, sizes and rectangles in device-independent pixels, in double
// precision. The values carry no convention of their own: each user says
// where its origin is and which way y grows.
#pragma once

namespace qel::ui {

struct PlanePoint {
  double x = 0;
  double y = 0;
  bool operator==(const PlanePoint&) const = default;
};

struct PlaneSize {
  double width = 0;
  double height = 0;
  bool operator==(const PlaneSize&) const = default;
};

struct PlaneRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double midX() const { return x + width / 2; }
  double maxX() const { return x + width; }
  double minY() const { return y; }
  double midY() const { return y + height / 2; }
  double maxY() const { return y + height; }
  PlaneSize size() const { return {width, height}; }
  bool contains(double px, double py) const { return px >= x && px < maxX() && py >= y && py < maxY(); }
  bool operator==(const PlaneRect&) const = default;
};

}  // namespace qel::ui
