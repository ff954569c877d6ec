/*
 * Walks H.264 and HEVC byte streams unit by unit and builds everything else on that walk: unit
 * lists, codec guesses, summaries, parameter-set extraction and conversion from start codes to
 * 4-byte lengths. A walk hands its lambda a view into the caller's bytes, and whatever is returned
 * is copied from it. Views hold at least one byte, which is why unit[0] is read without a check.
 * Some calls detect the framing with isAnnexB, while others take it from the caller or assume
 * start codes.
 */
#include "codecs/nalu_parser.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

namespace qel::codecs::NALUParser {
namespace {

// Reads up to data[3], so the caller must have checked for four bytes, as isAnnexB does.
bool beginsWithStartCode(Bytes data) {
  return data[0] == 0 && data[1] == 0 && (data[2] == 1 || (data[2] == 0 && data[3] == 1));
}

// Whether the data is nothing but 4-byte length-prefixed units, each with a
// clear forbidden_zero_bit, ending exactly at its last byte.
bool walksExactlyAsLengthPrefixed(Bytes data) {
  std::size_t p = 0;
  while (p < data.size()) {
    // Five bytes are the least a unit can take, four of length and one of header, so data[p] is
    // still in bounds once p has moved past the length.
    if (data.size() - p < 5) return false;
    const std::size_t length = (std::size_t{data[p]} << 24) | (std::size_t{data[p + 1]} << 16) |
                               (std::size_t{data[p + 2]} << 8) | std::size_t{data[p + 3]};
    p += 4;
    // Comparing with the bytes left, instead of adding length to p, cannot overflow. For 00 00 01
    // 00 the length is 256, so the walk goes on only if at least 256 bytes follow.
    if (length == 0 || length > data.size() - p || (data[p] & 0x80) != 0) return false;
    p += length;
  }
  return true;
}

// Writes the length big-endian, so 300 becomes 00 00 01 2C. The cast keeps only 32 bits, so
// callers check fitsLengthPrefix first.
void appendLengthPrefixed(std::vector<std::uint8_t>& output, Bytes unit) {
  const auto length = static_cast<std::uint32_t>(unit.size());
  output.push_back(static_cast<std::uint8_t>(length >> 24));
  output.push_back(static_cast<std::uint8_t>(length >> 16));
  output.push_back(static_cast<std::uint8_t>(length >> 8));
  output.push_back(static_cast<std::uint8_t>(length));
  output.insert(output.end(), unit.begin(), unit.end());
}

// Units of 2^32 bytes or more cannot carry a 4-byte length.
bool fitsLengthPrefix(Bytes unit) { return unit.size() <= std::numeric_limits<std::uint32_t>::max(); }

NALUnit makeUnit(Bytes unit, NALCodec codec) {
  const auto type = nalUnitType(unit[0], codec);
  return NALUnit{type, {unit.begin(), unit.end()}, isParameterSetType(type, codec)};
}

std::vector<std::uint8_t> firstBytes(Bytes data) {
  std::vector<std::uint8_t> bytes;
  enumerateNALUnits(data, isAnnexB(data), [&bytes](Bytes unit) { bytes.push_back(unit[0]); });
  return bytes;
}

// Scores the evidence in tiers, so that one parameter set outranks any number of slices.
// inferCodec runs both scorers over the same bytes and compares them, so the two scales must stay
// aligned.
int h264Score(const std::vector<std::uint8_t>& firstBytes) {
  bool sps = false, pps = false, idr = false, slice = false;
  for (const auto byte : firstBytes) {
    switch (nalUnitType(byte, NALCodec::h264)) {
      case 7: sps = true; break;
      case 8: pps = true; break;
      case 5: idr = true; break;
      case 1: slice = true; break;
      default: break;
    }
  }
  if (sps && pps) return 100;
  if (sps || pps) return 70;
  if (idr) return 40;
  return slice ? 10 : 0;
}

int hevcScore(const std::vector<std::uint8_t>& firstBytes) {
  bool vps = false, sps = false, pps = false, irap = false, vcl = false;
  for (const auto byte : firstBytes) {
    const auto type = nalUnitType(byte, NALCodec::hevc);
    if (type == 32) vps = true;
    if (type == 33) sps = true;
    if (type == 34) pps = true;
    if (type >= 19 && type <= 21) irap = true;
    if (type < 32) vcl = true;
  }
  const int sets = int{vps} + int{sps} + int{pps};
  if (sets == 3) return 100;
  // One set gives 71 and two give 72, so a partial HEVC group outranks a lone H.264 set at 70 but
  // loses to a full SPS and PPS pair at 100.
  if (sets > 0) return 70 + sets;
  if (irap) return 40;
  return vcl ? 10 : 0;
}

}  // namespace

bool isAnnexB(Bytes data) {
  if (data.size() < 4 || !beginsWithStartCode(data)) return false;
  return !walksExactlyAsLengthPrefixed(data);
}

std::vector<NALUnit> parseNALUnits(Bytes data, bool annexB, NALCodec codec) {
  std::vector<NALUnit> units;
  enumerateNALUnits(data, annexB, [&](Bytes unit) { units.push_back(makeUnit(unit, codec)); });
  return units;
}

std::vector<NALUnit> parseAnnexB(Bytes data, NALCodec codec) { return parseNALUnits(data, true, codec); }

std::vector<NALUnit> parseLengthPrefixed(Bytes data, NALCodec codec) { return parseNALUnits(data, false, codec); }

std::optional<NALCodec> inferCodec(Bytes data) {
  const auto bytes = firstBytes(data);
  const int h264 = h264Score(bytes);
  const int hevc = hevcScore(bytes);
  if (h264 == hevc) return std::nullopt;  // both 0, or balanced evidence
  return h264 > hevc ? NALCodec::h264 : NALCodec::hevc;
}

bool containsParameterSets(Bytes data, NALCodec codec) {
  std::array<bool, 3> seen{};
  enumerateNALUnits(data, isAnnexB(data), [&](Bytes unit) {
    const auto type = nalUnitType(unit[0], codec);
    if (!isParameterSetType(type, codec)) return;
    // Maps H.264 types 7 and 8 to slots 0 and 1, and HEVC types 32 to 34 to slots 0 to 2. The
    // index stays in range only while isParameterSetType accepts no other types.
    seen[codec == NALCodec::h264 ? type - 7u : type - 32u] = true;
  });
  return codec == NALCodec::h264 ? (seen[0] && seen[1]) : (seen[0] && seen[1] && seen[2]);
}

std::string summary(Bytes data, NALCodec codec, int maxTypes) {
  const bool annexB = isAnnexB(data);
  // A negative maxTypes lists no types. The limit shortens only the list: three units with a limit
  // of 2 print two types and units=3.
  const std::size_t limit = maxTypes < 0 ? 0 : static_cast<std::size_t>(maxTypes);
  std::string types;
  std::size_t units = 0;
  enumerateNALUnits(data, annexB, [&](Bytes unit) {
    if (units < limit) {
      if (units > 0) types += ',';
      types += std::to_string(nalUnitType(unit[0], codec));
    }
    ++units;
  });
  return fmt::format("{} {} nalTypes=[{}] units={} bytes={}", annexB ? "annexb" : "avcc",
                     codec == NALCodec::h264 ? "h264" : "hevc", types, units, data.size());
}

void prepareAccessUnit(Bytes data, bool annexB, NALCodec codec, AccessUnitPreparation& preparation) {
  enumerateNALUnits(data, annexB, [&](Bytes unit) {
    const auto type = nalUnitType(unit[0], codec);
    // Runs before the parameter-set branch, so a parameter set also fails the test. The first
    // mismatch clears layerCheck, which stops later units from turning layerMatch true again.
    if (preparation.layerCheck && type != 35) {
      // Byte 0x04 is HEVC type 2 with the top layer bit clear, and the second byte holds the low
      // layer bits above TemporalId plus 1. For temporalLayer 1 the unit must start 04 02 and have
      // at least one byte after that header.
      const bool match = unit.size() >= 3 && unit[0] == 0x04 && unit[1] == preparation.temporalLayer + 1;
      preparation.layerCheck = match;
      preparation.layerMatch = match;
    }
    if (isParameterSetType(type, codec)) {
      // Compares types only, so a second PPS with other content is not collected, and sets already
      // in the vector before the call count as held.
      if (preparation.collectParameterSets &&
          std::ranges::none_of(preparation.parameterSets, [type](const NALUnit& held) { return held.type == type; })) {
        preparation.parameterSets.push_back(NALUnit{type, {unit.begin(), unit.end()}, true});
      }
      // Leaves before the conversion, so parameter sets stay out of output even when they are not
      // collected.
      return;
    }
    if (preparation.convert && fitsLengthPrefix(unit)) appendLengthPrefixed(preparation.output, unit);
  });
}

std::vector<std::uint8_t> annexBToLengthPrefixed(Bytes data, NALCodec codec) {
  std::vector<std::uint8_t> output;
  if (data.size() < 3) return output;
  // Enough for the worst case without a reallocation: a 3-byte start code and a 1-byte unit take 4
  // bytes in and 5 out, a growth of one quarter.
  output.reserve(data.size() + data.size() / 4);
  forEachAnnexBUnit(data, [&](Bytes unit) {
    if (!isParameterSetType(nalUnitType(unit[0], codec), codec) && fitsLengthPrefix(unit)) {
      appendLengthPrefixed(output, unit);
    }
  });
  return output;
}

namespace {

// The first unit of each of `types`, walked as Annex B.
template <std::size_t N>
std::optional<std::array<std::vector<std::uint8_t>, N>> firstUnitsOfTypes(Bytes annexB, NALCodec codec,
                                                                          const std::array<std::uint8_t, N>& types) {
  std::array<std::vector<std::uint8_t>, N> found;
  std::array<bool, N> seen{};
  forEachAnnexBUnit(annexB, [&](Bytes unit) {
    const auto type = nalUnitType(unit[0], codec);
    for (std::size_t i = 0; i < N; ++i) {
      if (type == types[i] && !seen[i]) {
        seen[i] = true;
        found[i].assign(unit.begin(), unit.end());
      }
    }
  });
  if (!std::ranges::all_of(seen, [](bool s) { return s; })) return std::nullopt;
  return found;
}

}  // namespace

std::optional<H264ParameterSets> extractH264ParameterSets(Bytes annexB) {
  auto units = firstUnitsOfTypes<2>(annexB, NALCodec::h264, {7, 8});
  if (!units) return std::nullopt;
  return H264ParameterSets{std::move((*units)[0]), std::move((*units)[1])};
}

std::optional<HEVCParameterSets> extractHEVCParameterSets(Bytes annexB) {
  auto units = firstUnitsOfTypes<3>(annexB, NALCodec::hevc, {32, 33, 34});
  if (!units) return std::nullopt;
  return HEVCParameterSets{std::move((*units)[0]), std::move((*units)[1]), std::move((*units)[2])};
}

std::vector<NALUnit> parameterSets(const platform::VideoFormatDescription& description, NALCodec codec) {
  std::vector<NALUnit> units;
  const bool hevc = codec == NALCodec::hevc;
  const std::size_t count = hevc ? 3 : 2;
  for (std::size_t index = 0; index < count; ++index) {
    const auto set = hevc ? description.hevcParameterSetAtIndex(index) : description.h264ParameterSetAtIndex(index);
    // A missing index is skipped, not taken as the end, and the type below comes from the index,
    // so a description without an SPS still yields its PPS as type 8.
    if (!set || set->bytes.empty()) continue;
    NALUnit unit{
        static_cast<std::uint8_t>(hevc ? 32 + index : 7 + index), {set->bytes.begin(), set->bytes.end()}, true};
    if (!hevc) {
      // Sets written with nal_ref_idc 0 are still references; the decoder
      // and every sender expect 0x67 and 0x68.
      const std::uint8_t first = unit.data[0];
      const std::uint8_t type = first & 0x1F;
      // For 0x27 the type is 7 and the reference bits are 0x20, so the byte becomes 0x67. A byte
      // of another type is left alone.
      if ((type == 7 || type == 8) && (first & 0x60) != 0x60) unit.data[0] = static_cast<std::uint8_t>(type | 0x60);
    }
    units.push_back(std::move(unit));
  }
  return units;
}

std::vector<NALUnit> parameterSets(const platform::SampleBuffer& sampleBuffer, NALCodec codec) {
  const auto& description = sampleBuffer.formatDescription();
  if (!description) return {};
  return parameterSets(*description, codec);
}

}  // namespace qel::codecs::NALUParser
