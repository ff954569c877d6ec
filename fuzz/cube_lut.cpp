// ".cube" look-up-table files as users and senders hand them over: parsing
// any text never crashes, and a table that reads has a size within 2-128,
// exactly size³ opaque entries and a domain that grows on every channel.
#include <cstddef>
#include <cstdint>

#include "fuzz_target.hpp"
#include "color/cube_lut_parser.hpp"
#include "fuzz_support.hpp"

using namespace qel;

QEL_FUZZ_TARGET(cube_lut, data, size) {
  auto lut = color::CubeLUTParser::parse(fuzz::asText(data, size));
  if (!lut) {
    (void)lut.error().description();
    return 0;
  }
  fuzz::require(lut->size >= 2 && lut->size <= color::CubeLUTParser::kMaximumSize);
  const auto points = static_cast<std::size_t>(lut->size);
  fuzz::require(lut->data.size() == points * points * points * 4);
  for (std::size_t i = 3; i < lut->data.size(); i += 4) fuzz::require(lut->data[i] == 1.0f);
  for (std::size_t channel = 0; channel < 3; ++channel) {
    fuzz::require(lut->domainMax[channel] > lut->domainMin[channel]);
  }
  return 0;
}
