// ICC profiles embedded in images and sent with pictures: reading one never
// crashes, whatever Little CMS makes of the bytes, and a space that comes out
// has finite primaries and keeps the profile it was read from.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/media/color_space.hpp"

using namespace qel;

namespace {

bool finite(const platform::Chromaticity& c) { return std::isfinite(c.x) && std::isfinite(c.y); }

}  // namespace

QEL_FUZZ_TARGET(icc_profile, data, size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto space = platform::ColorSpace::fromICCProfile(bytes);
  if (!space) return 0;
  const auto& p = space->primaries;
  fuzz::require(finite(p.red) && finite(p.green) && finite(p.blue) && finite(p.white));
  fuzz::require(std::ranges::equal(space->iccProfile, bytes));
  // The same bytes give the same space.
  auto again = platform::ColorSpace::fromICCProfile(space->iccProfile);
  fuzz::require(again.has_value() && *again == *space);
  return 0;
}
