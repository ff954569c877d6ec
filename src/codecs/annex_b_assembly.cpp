/*
 * Rewrites one length-prefixed frame as Annex B in a single walk over its units.
 * lengthPrefixedToAnnexB() first asks hdrSEINALUnits() which HDR messages a keyframe lacks, writes
 * the parameter sets, then copies the units, slipping the missing SEI in ahead of the first slice.
 * A full HEVC keyframe comes out as delimiter, parameter sets, the frame's own leading units,
 * added SEI, slices. No state outlives a call.
 */
#include "codecs/annex_b_assembly.hpp"

#include "codecs/bitstream_reader.hpp"
#include "codecs/nalu_parser.hpp"

namespace qel::codecs::NALUParser {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::uint8_t kMasteringDisplayType = 137;
constexpr std::uint8_t kContentLightLevelType = 144;

// Turns a payload of the wrong size into an absent one, so the code after it needs to test only
// for presence.
OptionalPayload ofLength(OptionalPayload payload, std::size_t length) {
  return payload && payload->size() == length ? payload : std::nullopt;
}

void appendUnit(std::vector<std::uint8_t>& output, std::span<const std::uint8_t> unit) {
  output.insert(output.end(), std::begin(kStartCode), std::end(kStartCode));
  output.insert(output.end(), unit.begin(), unit.end());
}

// ff-coded SEI number: bytes of 255 add up until one that is not. No value
// when fewer than 8 bits are left for a byte.
std::optional<std::uint32_t> readSEINumber(BitstreamReader& reader) {
  // The bytes FF 05 read as 255 + 5 = 260; a single 89 (hex) reads as 137.
  std::uint32_t value = 0;
  while (true) {
    if (reader.bitsRemaining() < 8) return std::nullopt;
    const std::uint32_t byte = reader.readBits(8);
    value += byte;
    if (byte != 255) return value;
  }
}

// A flag starts true when the caller supplied a valid payload and is cleared once the frame proves
// to carry that message itself.
struct KeptPayloads {
  bool masteringDisplay;
  bool contentLightLevel;
  bool any() const { return masteringDisplay || contentLightLevel; }
};

// Drops the payloads whose messages one prefix SEI unit already carries.
void dropMessagesIn(std::span<const std::uint8_t> sei, KeptPayloads& kept) {
  // Skips the two-byte HEVC unit header; the caller makes sure that more than two bytes exist.
  BitstreamReader reader(sei.subspan(2));
  // Eight bits or fewer can only be the closing 80 byte, not another message.
  while (reader.bitsRemaining() >= 9) {
    const auto type = readSEINumber(reader);
    if (!type) return;
    const auto size = readSEINumber(reader);
    // A size beyond the remaining data ends the parse; flags cleared by earlier messages stay
    // cleared.
    if (!size || *size > reader.bitsRemaining() / 8) return;
    if (*type == kMasteringDisplayType && *size == 24) kept.masteringDisplay = false;
    if (*type == kContentLightLevelType && *size == 4) kept.contentLightLevel = false;
    // Widened before multiplying, so the bit count cannot overflow 32 bits. Skipping the whole
    // payload leads to the next message in the same unit.
    reader.skipBits(std::int64_t{*size} * 8);
  }
}

}  // namespace

void appendSEINALUnit(std::uint8_t payloadType, std::span<const std::uint8_t> payload,
                      std::vector<std::uint8_t>& output) {
  if (payload.size() > 255) return;
  output.insert(output.end(), std::begin(kStartCode), std::end(kStartCode));
  // 4E 01 is the HEVC unit header: type 39 (prefix SEI) shifted left by one, layer 0, temporal id
  // plus one equal to 1.
  output.insert(output.end(), {0x4E, 0x01, payloadType, static_cast<std::uint8_t>(payload.size())});
  int zeros = 0;
  for (const auto byte : payload) {
    // Two zeros followed by a byte up to 03 could look like a start code or an escape, so 03 goes
    // between: 00 00 01 becomes 00 00 03 01. The count restarts after it, so four zeros become 00
    // 00 03 00 00.
    if (zeros >= 2 && byte <= 0x03) {
      output.push_back(0x03);
      zeros = 0;
    }
    output.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  // The stop bit followed by zero bits up to the byte boundary.
  output.push_back(0x80);
}

std::vector<std::uint8_t> hdrSEINALUnits(std::span<const std::uint8_t> accessUnit,
                                         OptionalPayload masteringDisplayColourVolume,
                                         OptionalPayload contentLightLevel) {
  const auto masteringDisplay = ofLength(masteringDisplayColourVolume, 24);
  const auto lightLevel = ofLength(contentLightLevel, 4);
  KeptPayloads kept{masteringDisplay.has_value(), lightLevel.has_value()};
  bool pastFirstSlice = false;
  forEachLengthPrefixedUnit(accessUnit, [&](std::span<const std::uint8_t> unit) {
    // The callback returns nothing to stop the walk, so once the answer is settled the remaining
    // units are passed over here.
    if (pastFirstSlice || !kept.any()) return;
    const auto type = nalUnitType(unit[0], NALCodec::hevc);
    if (type < 32) {
      pastFirstSlice = true;  // SEI after the first slice is not looked at
    } else if (type == 39 && unit.size() > 2) {
      dropMessagesIn(unit, kept);
    }
  });
  std::vector<std::uint8_t> units;
  // The flag can be true only if the optional holds a value, so the dereference is valid.
  if (kept.masteringDisplay) appendSEINALUnit(kMasteringDisplayType, *masteringDisplay, units);
  if (kept.contentLightLevel) appendSEINALUnit(kContentLightLevelType, *lightLevel, units);
  return units;
}

std::vector<std::uint8_t> lengthPrefixedToAnnexB(std::span<const std::uint8_t> accessUnit,
                                                 std::span<const NALUnit> parameterSets, bool isKeyframe,
                                                 OptionalPayload masteringDisplayColourVolume,
                                                 OptionalPayload contentLightLevel) {
  std::vector<std::uint8_t> pendingSEI;
  if (isKeyframe && (masteringDisplayColourVolume || contentLightLevel)) {
    pendingSEI = hdrSEINALUnits(accessUnit, masteringDisplayColourVolume, contentLightLevel);
  }
  std::size_t reserve = accessUnit.size() + pendingSEI.size();
  if (isKeyframe) {
    for (const auto& set : parameterSets) reserve += set.data.size() + 4;
  }
  std::vector<std::uint8_t> output;
  output.reserve(reserve);

  if (isKeyframe) {
    for (const auto& set : parameterSets) appendUnit(output, set.data);
  }
  // Marks where the parameter sets end; zero when none were written, and then a delimiter needs no
  // moving and is copied like any other unit.
  const std::size_t prefixLength = output.size();
  // The codec is inferred from the first parameter set: an HEVC VPS starting 40 has type 32, while
  // an H.264 SPS starting 67 reads as HEVC type 51, which is no parameter set.
  const bool hevc = !parameterSets.empty() && !parameterSets.front().data.empty() &&
                    isParameterSetType(nalUnitType(parameterSets.front().data[0], NALCodec::hevc), NALCodec::hevc);
  const auto isDelimiter = [hevc](std::span<const std::uint8_t> unit) {
    // HEVC keeps its type in the six bits under 7E, and 46 is type 35 shifted left by one; H.264
    // uses the low five bits, where 9 is the delimiter.
    return hevc ? (unit[0] & 0x7E) == 0x46 : (unit[0] & 0x1F) == 9;
  };

  forEachLengthPrefixedUnit(accessUnit, [&](std::span<const std::uint8_t> unit) {
    // The size still equals prefixLength only before the first unit is written. Moving the
    // delimiter to the front grows the output, so this branch runs at most once.
    if (prefixLength >= 1 && output.size() == prefixLength && isDelimiter(unit)) {
      // The delimiter leads the access unit, ahead of the parameter sets.
      std::vector<std::uint8_t> lead(std::begin(kStartCode), std::end(kStartCode));
      lead.insert(lead.end(), unit.begin(), unit.end());
      output.insert(output.begin(), lead.begin(), lead.end());
      return;
    }
    // In the HEVC header a clear 40 bit means a type below 32, a slice. Clearing pendingSEI
    // afterwards makes sure it is inserted only once.
    if (!pendingSEI.empty() && (unit[0] & 0x40) == 0) {
      output.insert(output.end(), pendingSEI.begin(), pendingSEI.end());
      pendingSEI.clear();
    }
    appendUnit(output, unit);
  });
  return output;
}

}  // namespace qel::codecs::NALUParser
