/*
 * Checks how frames of length-prefixed NAL units become Annex B byte streams with start codes. A
 * keyframe also takes in parameter sets and HDR SEI messages, and the tests pin where these land
 * relative to the delimiter, the frame's own SEI and the first slice. Inputs come from
 * lengthPrefixed, expectations from annexB, so the comparisons are byte for byte. SEI expectations
 * come from the code under test through seiUnit; PayloadEscapingAndLengths spells those bytes out
 * by hand.
 */
#include "codecs/annex_b_assembly.hpp"

#include <gtest/gtest.h>

#include "nal_unit_builders.hpp"

namespace qel::codecs {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nal_units::annexB;
using nal_units::lengthPrefixed;

Bytes seiUnit(std::uint8_t type, const Bytes& payload) {
  Bytes out;
  NALUParser::appendSEINALUnit(type, payload, out);
  // appendSEINALUnit starts with the four bytes 00 00 00 01. They are cut off because annexB takes
  // bare units.
  return Bytes(out.begin() + 4, out.end());
}

const Bytes kAud{0x46, 0x01, 0x50};
const Bytes kVps{0x40, 0x01, 0x0C};
const Bytes kSps{0x42, 0x01, 0x01};
const Bytes kPps{0x44, 0x01, 0xC1};
const Bytes kOtherSei{0x4E, 0x01, 0x05, 0x02, 0xAA, 0xBB, 0x80};  // user data, 2 bytes
const Bytes kIdr{0x26, 0x01, 0xAF, 0x00};
const std::vector<NALUnit> kHevcSets{{32, kVps, true}, {33, kSps, true}, {34, kPps, true}};

Bytes masteringDisplay() {
  Bytes payload(24);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0x10 + i);
  return payload;
}
const Bytes kLightLevel{0x03, 0xE8, 0x01, 0x90};

TEST(AnnexBAssembly, DeltaFramesAreOnlyReframed) {
  const Bytes a{0x02, 0x01, 0x11};
  const Bytes b{0x02, 0x01, 0x22};
  const auto md = masteringDisplay();
  // The parameter sets and both HDR payloads are supplied, yet the false keyframe flag keeps them
  // all out.
  EXPECT_EQ(NALUParser::lengthPrefixedToAnnexB(lengthPrefixed({a, b}), kHevcSets, false, md, kLightLevel),
            annexB({a, b}));
}

TEST(AnnexBAssembly, HevcKeyframeOrder) {
  const auto md = masteringDisplay();
  const auto out =
      NALUParser::lengthPrefixedToAnnexB(lengthPrefixed({kAud, kOtherSei, kIdr}), kHevcSets, true, md, kLightLevel);
  // New messages go after the frame's own SEI but before the first slice, and the parameter sets
  // follow the delimiter.
  EXPECT_EQ(out, annexB({kAud, kVps, kSps, kPps, kOtherSei, seiUnit(137, md), seiUnit(144, kLightLevel), kIdr}));
}

TEST(AnnexBAssembly, MessagesAlreadyPresentAreNotRepeated) {
  const auto md = masteringDisplay();
  // Payload type 0x89 is 137 and the size is 24, so this unit already carries the mastering
  // display message.
  Bytes ownSei{0x4E, 0x01, 0x89, 24};
  ownSei.insert(ownSei.end(), md.begin(), md.end());
  ownSei.push_back(0x80);
  const auto out =
      NALUParser::lengthPrefixedToAnnexB(lengthPrefixed({kAud, ownSei, kIdr}), kHevcSets, true, md, kLightLevel);
  EXPECT_EQ(out, annexB({kAud, kVps, kSps, kPps, ownSei, seiUnit(144, kLightLevel), kIdr}));
  // SEI after the first slice does not count.
  const auto late = NALUParser::hdrSEINALUnits(lengthPrefixed({kIdr, ownSei}), md, std::nullopt);
  EXPECT_EQ(late, annexB({seiUnit(137, md)}));
  // A malformed SEI only ends the search in that unit.
  const Bytes malformed{0x4E, 0x01, 0x89, 0xFF};
  EXPECT_EQ(NALUParser::hdrSEINALUnits(lengthPrefixed({malformed, kIdr}), md, std::nullopt),
            annexB({seiUnit(137, md)}));
}

TEST(AnnexBAssembly, DelimitersOnlyLeadFromTheFront) {
  const auto lateAud = NALUParser::lengthPrefixedToAnnexB(lengthPrefixed({kIdr, kAud}), kHevcSets, true, {}, {});
  EXPECT_EQ(lateAud, annexB({kVps, kSps, kPps, kIdr, kAud}));
  const auto noSets = NALUParser::lengthPrefixedToAnnexB(lengthPrefixed({kAud, kIdr}), {}, true, {}, {});
  EXPECT_EQ(noSets, annexB({kAud, kIdr}));
  // H.264: the delimiter type comes from the first parameter set's codec.
  const std::vector<NALUnit> h264Sets{{7, {0x67, 0x42}, true}, {8, {0x68, 0xCE}, true}};
  // Type 9 in H.264's low five bits. Read with HEVC's layout, the same byte would give type 4.
  const Bytes h264Aud{0x09, 0x10};
  const Bytes h264Idr{0x65, 0x88};
  EXPECT_EQ(NALUParser::lengthPrefixedToAnnexB(lengthPrefixed({h264Aud, h264Idr}), h264Sets, true, {}, {}),
            annexB({h264Aud, {0x67, 0x42}, {0x68, 0xCE}, h264Idr}));
}

TEST(AnnexBAssembly, PayloadEscapingAndLengths) {
  // Bytes 5 to 7 form 00 00 01, which must not appear inside a unit, so 03 goes in before the 01.
  // The size byte stays 24 because it counts the payload before escaping.
  Bytes md(24, 0x11);
  md[5] = 0;
  md[6] = 0;
  md[7] = 1;
  md[22] = 0;
  md[23] = 0;
  Bytes out;
  NALUParser::appendSEINALUnit(137, md, out);
  Bytes expected{0, 0, 0, 1, 0x4E, 0x01, 0x89, 24};
  expected.insert(expected.end(), md.begin(), md.begin() + 7);
  expected.push_back(0x03);
  expected.insert(expected.end(), md.begin() + 7, md.end());
  expected.push_back(0x80);  // straight after the trailing 00 00
  EXPECT_EQ(out, expected);

  // A light level payload has four bytes. One of five is left out while the parameter sets still
  // go in.
  const Bytes fiveBytes{1, 2, 3, 4, 5};
  EXPECT_TRUE(NALUParser::hdrSEINALUnits(lengthPrefixed({kIdr}), std::nullopt, fiveBytes).empty());
  EXPECT_EQ(NALUParser::lengthPrefixedToAnnexB(lengthPrefixed({kIdr}), kHevcSets, true, std::nullopt, fiveBytes),
            annexB({kVps, kSps, kPps, kIdr}));
}

TEST(AnnexBAssembly, BadPrefixEndsTheFrame) {
  auto data = lengthPrefixed({kIdr});
  // The prefix promises 40 bytes but two follow. The unit before it is kept.
  data.insert(data.end(), {0, 0, 0, 40, 1, 2});
  EXPECT_EQ(NALUParser::lengthPrefixedToAnnexB(data, {}, false, {}, {}), annexB({kIdr}));
}

}  // namespace
}  // namespace qel::codecs
