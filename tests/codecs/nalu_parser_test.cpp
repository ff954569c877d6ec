/*
 * Tests how NALUParser splits an access unit and what it derives from the units. A buffer is first
 * classed as Annex B or length-prefixed, then walked unit by unit, and types, parameter sets, the
 * likely codec, a summary or converted output are built on that walk. The byte strings come from
 * annexB and lengthPrefixed, so the same units can be checked in both framings. The last test goes
 * the other way and reads parameter sets from a format description or a sample buffer.
 */
#include "codecs/nalu_parser.hpp"

#include <gtest/gtest.h>

#include "nal_unit_builders.hpp"

#include "bit_writer.hpp"
#include "codecs/parameter_set_format_description.hpp"

namespace qel::codecs {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nal_units::annexB;
using nal_units::lengthPrefixed;

// Collects the units of a walk as copies, since the callback is handed views rather than vectors.
std::vector<Bytes> units(const Bytes& data, bool annexB) {
  std::vector<Bytes> found;
  NALUParser::enumerateNALUnits(
      data, annexB, [&](std::span<const std::uint8_t> unit) { found.emplace_back(unit.begin(), unit.end()); });
  return found;
}

// The 0xAB filler holds no zeros, so a unit cannot contain a start code by accident. size has to
// be at least 1, because the header replaces the first byte.
Bytes sized(std::uint8_t header, std::size_t size) {
  Bytes unit(size, 0xAB);
  unit[0] = header;
  return unit;
}

TEST(NALUParserFraming, AnnexBDetection) {
  EXPECT_FALSE(NALUParser::isAnnexB(Bytes{0, 0, 1}));
  EXPECT_TRUE(NALUParser::isAnnexB(Bytes{0, 0, 0, 1}));
  EXPECT_TRUE(NALUParser::isAnnexB(Bytes{0, 0, 1, 0x65}));
  EXPECT_FALSE(NALUParser::isAnnexB(Bytes{0, 1, 0, 1}));
  EXPECT_FALSE(NALUParser::isAnnexB(lengthPrefixed({{0x65, 1, 2}})));
  // Read as lengths, this starts with a unit of 1 byte, 0x67, and then a length of 64 00 1F 00,
  // far past the end. That walk fails, so the start codes win.
  EXPECT_TRUE(NALUParser::isAnnexB(annexB({{0x67, 0x64, 0, 0x1F}, {0x68, 0xEE}, {0x65, 1, 2, 3}})));
  EXPECT_TRUE(NALUParser::isAnnexB(annexB({{0x09, 0x10}, {0x65, 1, 2}})));
}

TEST(NALUParserFraming, LengthPrefixedUnitsThatLookLikeStartCodesStayLengthPrefixed) {
  // A first unit of 1 byte gives the prefix 00 00 00 01, one of 256 to 511
  // bytes 00 00 01 xx: still length-prefixed, because the whole buffer
  // walks exactly as units with valid headers.
  const Bytes cases[] = {
      lengthPrefixed({{0x09}, sized(0x65, 40)}),
      lengthPrefixed({sized(0x65, 256)}),
      lengthPrefixed({sized(0x41, 511), sized(0x41, 3)}),
      lengthPrefixed({sized(0x26, 300), sized(0x02, 20)}),
  };
  for (const auto& data : cases) {
    EXPECT_FALSE(NALUParser::isAnnexB(data));
    const auto parsed = NALUParser::parseNALUnits(data, NALUParser::isAnnexB(data), NALCodec::h264);
    ASSERT_FALSE(parsed.empty());
    // The header follows the 4-byte prefix directly. If 00 00 01 were taken for a start code, the
    // first unit would begin at the last length byte instead, for example 0x2C for a unit of 300
    // bytes.
    EXPECT_EQ(parsed.front().data.front(), data[4]);
  }
  // A forbidden bit or a walk that does not end exactly keeps Annex B.
  auto badHeader = lengthPrefixed({sized(0xE5, 300)});
  // 0xE5 has its top bit set, the forbidden bit of a NAL unit header.
  EXPECT_TRUE(NALUParser::isAnnexB(badHeader));
  auto trailing = lengthPrefixed({sized(0x65, 300)});
  // The walk uses up all bytes but this one, so it does not end exactly.
  trailing.push_back(0);
  EXPECT_TRUE(NALUParser::isAnnexB(trailing));
}

TEST(NALUParserFraming, AnnexBWalk) {
  // Bytes before the first start code are skipped, and two start codes in a row give no empty
  // unit. Of four zeros before a 1, three belong to the 4-byte start code and the first stays in
  // the unit before it.
  const std::pair<Bytes, std::vector<Bytes>> cases[] = {
      {{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
      {{0x67, 0xAA, 0, 0, 1, 0x68}, {{0x68}}},
      {{0, 0, 1, 0, 0, 1, 0x65}, {{0x65}}},
      {{0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x41}, {{0x41, 0x00}, {0x41}}},
      {{0x67, 0x68, 0x69}, {}},
      {{0, 0}, {}},
      {{0, 0, 1}, {}},
  };
  for (const auto& [data, expected] : cases) EXPECT_EQ(units(data, true), expected);
}

TEST(NALUParserFraming, LengthPrefixedWalk) {
  // A length of zero ends the walk, so the well-formed 0x41 unit after it is not delivered.
  const Bytes zeroSecond{0, 0, 0, 2, 0x65, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x41};
  EXPECT_EQ(units(zeroSecond, false), (std::vector<Bytes>{{0x65, 1}}));
  // A length of 9 with 7 bytes left also ends the walk. The units found before it are kept.
  const Bytes overlong{0, 0, 0, 2, 0x65, 1, 0, 0, 0, 9, 0x41, 2, 0, 0, 0, 1, 0x41};
  EXPECT_EQ(units(overlong, false), (std::vector<Bytes>{{0x65, 1}}));
  // Two leftover bytes are too few for a length and are ignored.
  EXPECT_EQ(units(Bytes{0, 0, 0, 1, 0x65, 0, 0}, false), (std::vector<Bytes>{{0x65}}));
  // The largest 32-bit length has to be caught as too long, not wrap around when it is added to
  // the position.
  EXPECT_TRUE(units(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1}, false).empty());
}

TEST(NALUParserUnits, TypesAndParameterSetsByCodec) {
  // H.264 keeps the type in the low five bits: 0x67 & 0x1F = 7.
  const auto h264 = NALUParser::parseAnnexB(annexB({{0x67, 1}, {0x68, 1}, {0x65, 1}, {0x06, 1}}), NALCodec::h264);
  ASSERT_EQ(h264.size(), 4u);
  EXPECT_EQ(h264[0], (NALUnit{7, {0x67, 1}, true}));
  EXPECT_EQ(h264[1].isParameterSet, true);
  EXPECT_EQ(h264[2], (NALUnit{5, {0x65, 1}, false}));
  const auto hevc =
      NALUParser::parseLengthPrefixed(lengthPrefixed({{0x40, 1}, {0x42, 1}, {0x44, 1}, {0x26, 1}}), NALCodec::hevc);
  ASSERT_EQ(hevc.size(), 4u);
  // HEVC keeps the type in six bits above the lowest one: 0x40 >> 1 = 32, and 0x26 >> 1 = 19
  // further down.
  EXPECT_EQ(hevc[0].type, 32);
  EXPECT_EQ(hevc[1].type, 33);
  EXPECT_EQ(hevc[2].type, 34);
  EXPECT_TRUE(hevc[2].isParameterSet);
  EXPECT_EQ(hevc[3].type, 19);
  EXPECT_FALSE(hevc[3].isParameterSet);
}

TEST(NALUParserInference, ScoresBothCodecs) {
  const std::pair<Bytes, std::optional<NALCodec>> cases[] = {
      {annexB({{0x40, 1}, {0x42, 1}, {0x44, 1}, {0x26, 1}}), NALCodec::hevc},
      {annexB({{0x67, 1}, {0x68, 1}, {0x65, 1}}), NALCodec::h264},
      {lengthPrefixed({{0x67, 1}, {0x68, 1}, {0x65, 1}}), NALCodec::h264},
      {annexB({{0x41, 1}, {0x41, 2}}), NALCodec::hevc},  // 0x41 read as HEVC is a VPS: 71 against 10
      {annexB({{0x21, 1}}), std::nullopt},               // 10 against 10
      {annexB({{0x01, 1}}), std::nullopt},
      {{}, std::nullopt},
  };
  // Both framings are accepted. Equal scores or empty data give nullopt instead of a guess.
  for (const auto& [data, expected] : cases) EXPECT_EQ(NALUParser::inferCodec(data), expected);
}

TEST(NALUParserInference, ContainsParameterSetsAndSummary) {
  const auto keyframe = annexB({{0x40, 1}, {0x42, 1}, {0x44, 1}, {0x4E, 1}, {0x26, 1}});
  EXPECT_TRUE(NALUParser::containsParameterSets(keyframe, NALCodec::hevc));
  // HEVC needs all three kinds, and the VPS is absent here.
  EXPECT_FALSE(NALUParser::containsParameterSets(annexB({{0x42, 1}, {0x44, 1}}), NALCodec::hevc));
  // Neither the order of the sets nor a repeated SPS matters.
  EXPECT_TRUE(NALUParser::containsParameterSets(lengthPrefixed({{0x68, 1}, {0x67, 1}, {0x67, 2}}), NALCodec::h264));
  EXPECT_EQ(NALUParser::summary(keyframe, NALCodec::hevc, 8),
            "annexb hevc nalTypes=[32,33,34,39,19] units=5 bytes=" + std::to_string(keyframe.size()));
  // The limit of 1 shortens the type list alone: both units are still counted, and 12 bytes is two
  // times 4 + 2.
  EXPECT_EQ(NALUParser::summary(lengthPrefixed({{0x65, 1}, {0x41, 1}}), NALCodec::h264, 1),
            "avcc h264 nalTypes=[5] units=2 bytes=12");
  // A negative limit acts like zero. Empty data has no start code, so it is reported as avcc.
  EXPECT_EQ(NALUParser::summary({}, NALCodec::h264, -3), "avcc h264 nalTypes=[] units=0 bytes=0");
}

TEST(NALUParserPreparation, CollectsFirstParameterSetsAndConvertsTheRest) {
  const auto keyframe = annexB({{0x40, 1}, {0x42, 1}, {0x42, 2}, {0x44, 1}, {0x26, 7, 8}});
  NALUParser::AccessUnitPreparation prep;
  prep.collectParameterSets = true;
  prep.convert = true;
  NALUParser::prepareAccessUnit(keyframe, true, NALCodec::hevc, prep);
  // The second SPS, 0x42 2, is neither collected nor passed on to the output: the first of each
  // kind wins, and conversion leaves parameter sets out.
  ASSERT_EQ(prep.parameterSets.size(), 3u);
  EXPECT_EQ(prep.parameterSets[1].data, (Bytes{0x42, 1}));
  EXPECT_EQ(prep.output, lengthPrefixed({{0x26, 7, 8}}));
  EXPECT_FALSE(prep.layerMatch);

  // Collection keeps what the caller already holds.
  NALUParser::AccessUnitPreparation again;
  again.collectParameterSets = true;
  again.parameterSets = {NALUnit{33, {0x42, 9}, true}};
  NALUParser::prepareAccessUnit(keyframe, true, NALCodec::hevc, again);
  ASSERT_EQ(again.parameterSets.size(), 3u);
  // The SPS already held stays in front and blocks the one in the stream; the VPS and PPS are
  // added after it.
  EXPECT_EQ(again.parameterSets[0].data, (Bytes{0x42, 9}));
  // Without convert no output is built.
  EXPECT_TRUE(again.output.empty());
}

TEST(NALUParserPreparation, TemporalLayerTest) {
  struct Case {
    Bytes data;
    bool layerCheck;
    bool layerMatch;
  };
  // The low three bits of the second header byte are the TemporalId plus one, so 3 matches layer
  // 2. Type 0x04 >> 1 = 2 passes, and the access unit delimiter, 0x46 >> 1 = 35, is skipped over.
  const Case cases[] = {
      {annexB({{0x46, 0x01, 0x50}, {0x04, 0x03, 1}, {0x04, 0x03, 2}}), true, true},
      {annexB({{0x02, 0x03, 1}, {0x04, 0x03, 2}}), false, false},  // TRAIL_R does not match, and stays failed
      {annexB({{0x04, 0x03}}), false, false},                      // shorter than 3 bytes
      {annexB({{0x04, 0x02, 1}}), false, false},                   // another TemporalId
  };
  for (const auto& c : cases) {
    NALUParser::AccessUnitPreparation prep;
    prep.layerCheck = true;
    prep.temporalLayer = 2;
    NALUParser::prepareAccessUnit(c.data, true, NALCodec::hevc, prep);
    // layerCheck is input and output: the first unit that fails clears it, and a later matching
    // unit does not set it again.
    EXPECT_EQ(prep.layerCheck, c.layerCheck);
    EXPECT_EQ(prep.layerMatch, c.layerMatch);
  }
  NALUParser::AccessUnitPreparation delimitersOnly;
  delimitersOnly.layerCheck = true;
  delimitersOnly.temporalLayer = 2;
  NALUParser::prepareAccessUnit(annexB({{0x46, 0x01, 0x50}}), true, NALCodec::hevc, delimitersOnly);
  // With delimiters alone nothing has failed and nothing has matched, so the check stays open.
  EXPECT_TRUE(delimitersOnly.layerCheck);
  EXPECT_FALSE(delimitersOnly.layerMatch);
}

TEST(NALUParserConversion, AnnexBToLengthPrefixedAndExtraction) {
  const auto keyframe = annexB({{0x67, 1}, {0x68, 2}, {0x06, 3}, {0x65, 4, 5}});
  // SPS and PPS are left out, while the SEI unit, 0x06, is kept.
  EXPECT_EQ(NALUParser::annexBToLengthPrefixed(keyframe, NALCodec::h264), lengthPrefixed({{0x06, 3}, {0x65, 4, 5}}));
  EXPECT_TRUE(NALUParser::annexBToLengthPrefixed(Bytes{0, 0}, NALCodec::h264).empty());

  const auto h264 = NALUParser::extractH264ParameterSets(annexB({{0x67, 1}, {0x67, 9}, {0x68, 2}}));
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->sps, (Bytes{0x67, 1}));
  EXPECT_EQ(h264->pps, (Bytes{0x68, 2}));
  EXPECT_FALSE(NALUParser::extractH264ParameterSets(annexB({{0x67, 1}})));
  // The sets are found by type, so they may come in reverse order.
  const auto hevc = NALUParser::extractHEVCParameterSets(annexB({{0x44, 3}, {0x42, 2}, {0x40, 1}}));
  ASSERT_TRUE(hevc);
  EXPECT_EQ(hevc->vps, (Bytes{0x40, 1}));
  EXPECT_EQ(hevc->pps, (Bytes{0x44, 3}));
  EXPECT_FALSE(NALUParser::extractHEVCParameterSets(annexB({{0x42, 2}, {0x44, 3}})));
}

// An H.264 Baseline SPS of 64 × 64 (4 × 4 macroblocks), no VUI.
Bytes baselineSPS(std::uint8_t header) {
  test::BitWriter w;
  // Profile, constraint flags and level are followed by Exp-Golomb fields. The two final threes
  // are the width and height in macroblocks minus one: (3 + 1) * 16 = 64.
  w.bits(66, 8).bits(0xC0, 8).bits(30, 8).ue(0).ue(0).ue(2).ue(1).flag(false).ue(3).ue(3);
  w.flag(true).flag(true).flag(false).flag(false).trailing();
  // Only the payload is escaped; the header byte goes in front afterwards.
  return test::withHeader({header}, test::escaped(w.bytes()));
}

TEST(NALUParserDescriptionSets, H264HeadersGetReferenceIdc) {
  for (const auto& [first, expected] :
       std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x27, 0x67}, {0x67, 0x67}, {0x07, 0x67}}) {
    const auto sps = baselineSPS(first);
    const Bytes pps{0x08, 0xCE, 0x38, 0x80};
    // The spans refer to sps and pps, which have to outlive this array.
    const std::span<const std::uint8_t> sets[] = {sps, pps};
    const auto description = videoFormatDescriptionFromH264ParameterSets(sets, 4);
    ASSERT_TRUE(description);
    const auto units = NALUParser::parameterSets(*description, NALCodec::h264);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].type, 7);
    // Whether nal_ref_idc comes in as 1, 3 or 0, it leaves as 3: (3 << 5) | 7 = 0x67. The PPS goes
    // from 0x08 to 0x68 in the same way.
    EXPECT_EQ(units[0].data[0], expected);
    EXPECT_EQ(units[1].data[0], 0x68);
    EXPECT_EQ(Bytes(units[0].data.begin() + 1, units[0].data.end()), Bytes(sps.begin() + 1, sps.end()));

    const auto sample =
        platform::SampleBuffer::create(std::make_shared<const Bytes>(Bytes{0, 0, 0, 1, 0x65}),
                                       std::make_shared<const platform::VideoFormatDescription>(*description), {});
    ASSERT_TRUE(sample);
    // Going through a sample buffer has to give the same units as asking its format description
    // directly.
    EXPECT_EQ(NALUParser::parameterSets(*sample, NALCodec::h264), units);
  }
  // A sample without a format description is allowed and gives an empty list.
  const auto bare = platform::SampleBuffer::create(std::make_shared<const Bytes>(Bytes{1}), nullptr, {});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(NALUParser::parameterSets(*bare, NALCodec::h264).empty());
}

}  // namespace
}  // namespace qel::codecs
