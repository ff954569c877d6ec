#include "app/scopes/colour_primaries_code.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include "app/base/player_renderer.hpp"

namespace qel::app {

namespace {

using core::VTColorPrimaries;

// In this order: a name that mentions 2020 and 709 is BT.2020, and "dci-p3"
// must not be taken for Display P3.
constexpr std::array<std::pair<std::string_view, VTColorPrimaries>, 6> kNameParts{{
    {"2020", VTColorPrimaries::bt2020},
    {"dci", VTColorPrimaries::dciP3},
    {"p3", VTColorPrimaries::displayP3},
    {"709", VTColorPrimaries::bt709},
    {"smpte-c", VTColorPrimaries::smpteC},
    {"170m", VTColorPrimaries::smpteC},
}};

std::optional<VTColorPrimaries> primariesNamed(const std::optional<std::string>& name) {
  std::string lower = name.value_or("");
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [part, primaries] : kNameParts) {
    if (lower.find(part) != std::string::npos) return primaries;
  }
  return std::nullopt;
}

}  // namespace

std::optional<core::VTColorPrimaries> colourPrimariesCode(const std::optional<std::string>& name,
                                                          PlayerRenderer* renderer) {
  const auto primaries = primariesNamed(name);
  if (renderer) renderer->setScopeStreamPrimaries(primaries);
  return primaries;
}

}  // namespace qel::app
