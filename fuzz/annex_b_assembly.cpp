// The sender's Annex B assembly over any length-prefixed frame: with and
// without parameter sets and HDR payloads it ends, and a delta frame comes
// out as exactly its own units behind start codes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_target.hpp"
#include "codecs/annex_b_assembly.hpp"
#include "codecs/nalu_parser.hpp"
#include "fuzz_support.hpp"

using namespace qel;

QEL_FUZZ_TARGET(annex_b_assembly, bytes, size) {
  const std::span<const std::uint8_t> frame(bytes, size);
  const std::vector<std::uint8_t> masteringDisplay(24, 0x11);
  const std::vector<std::uint8_t> lightLevel{0x03, 0xE8, 0x01, 0x90};
  const std::vector<codecs::NALUnit> sets{{32, {0x40, 0x01}, true}, {33, {0x42, 0x01}, true}, {34, {0x44, 0x01}, true}};
  (void)codecs::NALUParser::hdrSEINALUnits(frame, masteringDisplay, lightLevel);
  (void)codecs::NALUParser::lengthPrefixedToAnnexB(frame, sets, true, masteringDisplay, lightLevel);

  const auto delta = codecs::NALUParser::lengthPrefixedToAnnexB(frame, sets, false, masteringDisplay, lightLevel);
  std::size_t expected = 0;
  codecs::NALUParser::forEachLengthPrefixedUnit(
      frame, [&](std::span<const std::uint8_t> unit) { expected += 4 + unit.size(); });
  fuzz::require(delta.size() == expected);
  return 0;
}
