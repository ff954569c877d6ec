#include "app/scopes/floating_scope_placement.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace qel::app {

namespace {

constexpr std::string_view kBoundsPrefix = "bounds:";

// The whole piece must be a number: "0.5x" is no number, not 0.5.
std::optional<double> wholePlacementNumber(std::string_view piece) {
  double value = 0;
  const auto* end = piece.data() + piece.size();
  const auto [stop, error] = std::from_chars(piece.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::vector<double> placementNumbersIn(std::string_view text) {
  std::vector<double> numbers;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto piece = text.substr(0, comma);
    if (const auto number = wholePlacementNumber(piece)) numbers.push_back(*number);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return numbers;
}

bool isPlausiblePlacementFraction(double value) { return std::isfinite(value) && value >= 0 && value <= 3; }

}  // namespace

std::string placementText(const FloatingScopePlacement& placement) {
  // fmt formats numbers without the global locale.
  const auto& f = placement.fraction;
  return fmt::format("{}{:.4f},{:.4f},{:.4f},{:.4f}", placement.relativeToBounds ? kBoundsPrefix : "", f.x, f.y,
                     f.width, f.height);
}

std::optional<FloatingScopePlacement> parsePlacementText(std::string_view text) {
  const bool relative = text.starts_with(kBoundsPrefix);
  if (relative) text.remove_prefix(kBoundsPrefix.size());
  const auto numbers = placementNumbersIn(text);
  if (numbers.size() != 4) return std::nullopt;
  for (const double number : numbers)
    if (!isPlausiblePlacementFraction(number)) return std::nullopt;
  return FloatingScopePlacement{{numbers[0], numbers[1], numbers[2], numbers[3]}, relative};
}

}  // namespace qel::app
