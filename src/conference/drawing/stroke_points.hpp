// The point rules of the drawing wire, over any point type (the room's
// NormalizedPoint and the review's points share them).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qel::conference {

inline constexpr std::size_t kMaximumStrokePoints = 256;

// At most 256 points: one point becomes two equal points (a stroke needs
// two), up to 256 stay as they are, more are sampled at the indexes
// ⌊(n − 1) · i / 255⌋ for i = 0 to 255, so the first and the last remain.
template <class Point>
std::vector<Point> limitStrokePoints(std::span<const Point> points) {
  const std::size_t count = points.size();
  if (count == 1) return {points[0], points[0]};
  if (count <= kMaximumStrokePoints) return {points.begin(), points.end()};
  std::vector<Point> sampled;
  sampled.reserve(kMaximumStrokePoints);
  for (std::size_t i = 0; i < kMaximumStrokePoints; ++i) {
    sampled.push_back(points[(count - 1) * i / (kMaximumStrokePoints - 1)]);
  }
  return sampled;
}

// Halving a stroke that is too large for its packet: the first point, every
// second interior point from the second on (indexes 1, 3, 5, …), and the
// last point. 2n + 1 or 2n + 2 points leave n + 2.
template <class Point>
std::vector<Point> thinStrokePoints(std::span<const Point> points) {
  if (points.size() < 3) return {points.begin(), points.end()};
  std::vector<Point> thinned;
  thinned.reserve(points.size() / 2 + 2);
  thinned.push_back(points.front());
  for (std::size_t index = 1; index + 1 < points.size(); index += 2) thinned.push_back(points[index]);
  thinned.push_back(points.back());
  return thinned;
}

}  // namespace qel::conference
