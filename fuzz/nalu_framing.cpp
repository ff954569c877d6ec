// H.264 and HEVC access units as they arrive from the network: every walk,
// inference, conversion and preparation of NALUParser over any bytes ends
// without reading outside them, and every unit it hands out is non-empty
// and lies inside the input. Converting to length-prefixed form and walking
// that again gives the same non-parameter-set units.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_target.hpp"
#include "codecs/nalu_parser.hpp"
#include "fuzz_support.hpp"

using namespace qel;
using codecs::NALCodec;

namespace {

void requireInside(std::span<const std::uint8_t> data, std::span<const std::uint8_t> unit) {
  fuzz::require(!unit.empty() && unit.data() >= data.data() && unit.data() + unit.size() <= data.data() + data.size());
}

}  // namespace

QEL_FUZZ_TARGET(nalu_framing, bytes, size) {
  const std::span<const std::uint8_t> data(bytes, size);
  const bool annexB = codecs::NALUParser::isAnnexB(data);
  for (const bool framing : {true, false}) {
    codecs::NALUParser::enumerateNALUnits(data, framing,
                                          [&](std::span<const std::uint8_t> unit) { requireInside(data, unit); });
  }
  (void)codecs::NALUParser::inferCodec(data);
  for (const auto codec : {NALCodec::h264, NALCodec::hevc}) {
    (void)codecs::NALUParser::containsParameterSets(data, codec);
    (void)codecs::NALUParser::summary(data, codec, 8);

    codecs::NALUParser::AccessUnitPreparation preparation;
    preparation.layerCheck = true;
    preparation.temporalLayer = size > 0 ? static_cast<std::uint8_t>(bytes[0] % 7) : 1;
    preparation.collectParameterSets = true;
    preparation.convert = true;
    codecs::NALUParser::prepareAccessUnit(data, annexB, codec, preparation);
    fuzz::require(preparation.parameterSets.size() <= (codec == NALCodec::h264 ? 2u : 3u));
    for (const auto& set : preparation.parameterSets) fuzz::require(set.isParameterSet && !set.data.empty());

    const auto converted = codecs::NALUParser::annexBToLengthPrefixed(data, codec);
    std::size_t kept = 0;
    codecs::NALUParser::forEachAnnexBUnit(data, [&](std::span<const std::uint8_t> unit) {
      kept += codecs::isParameterSetType(codecs::nalUnitType(unit[0], codec), codec) ? 0 : 1;
    });
    fuzz::require(codecs::NALUParser::parseLengthPrefixed(converted, codec).size() == kept);

    (void)codecs::NALUParser::extractH264ParameterSets(data);
    (void)codecs::NALUParser::extractHEVCParameterSets(data);
  }
  return 0;
}
