/*
 * Tests the path from raw HEVC SPS bytes to the format description extensions built from them.
 * BitstreamReader strips the escapes and reads bits and Exp-Golomb codes, NALUParser::parseHEVCSPS
 * uses such reads to fill an HEVCSPSInfo, and formatDescriptionExtensions turns that into keys and
 * values. Reads past the end give zeros instead of failing, so the parser has to bound the counts
 * and deltas it reads. Much of the file checks those bounds, at the limit and just past it.
 */
#include "codecs/hevc_sps_parser.hpp"

#include <gtest/gtest.h>

#include "codecs/format_description_builder.hpp"
#include "codecs/nalu_parser.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "sps_builders.hpp"

namespace qel::codecs {
namespace {

using test::BitWriter;
using test::HevcSpsFields;
using Bytes = std::vector<std::uint8_t>;
namespace P = platform;

TEST(BitstreamReader, EmulationPreventionRemoval) {
  // A 3 is dropped after two zeros, also at the very end of the data, and the zero count then
  // restarts. With one zero before it, as in 00 03, it is ordinary data. After three zeros it is
  // still an escape.
  const std::pair<Bytes, Bytes> cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}},       {{0, 0, 3}, {0, 0}}, {{0, 3}, {0, 3}}, {{0, 0, 3, 0, 0, 3}, {0, 0, 0, 0}},
      {{0, 0, 0, 3, 5}, {0, 0, 0, 5}},
  };
  for (const auto& [input, rbsp] : cases) EXPECT_EQ(BitstreamReader(input).data(), rbsp);
}

TEST(BitstreamReader, BitsPastTheEndReadAsZero) {
  BitstreamReader reader(Bytes{0b10100000});
  EXPECT_EQ(reader.readBits(3), 0b101u);
  // Five zero bits are left in the byte; the other three lie past the end.
  EXPECT_EQ(reader.readBits(8), 0u);
  EXPECT_EQ(reader.bitsRemaining(), 0);
  EXPECT_FALSE(reader.readBit());
  // Reads stop the offset at the end of the data, at bit 8.
  EXPECT_EQ(reader.bitOffset(), 8);
  reader.skipBits(5);
  // Skips, unlike reads, do move past the end: 8 - (8 + 5) = -5. The negative count lets a caller
  // notice that the data was too short.
  EXPECT_EQ(reader.bitsRemaining(), -5);
  EXPECT_FALSE(reader.readBit());
  reader.skipBits(std::numeric_limits<std::int64_t>::max());  // saturates, no overflow
  EXPECT_LT(reader.bitsRemaining(), 0);
}

TEST(BitstreamReader, ExpGolomb) {
  const auto ue = [](const BitWriter& w) { return BitstreamReader(w.bytes()).readExpGolomb(); };
  EXPECT_EQ(ue(BitWriter().bits(0b1, 1).bits(0x7F, 7)), 0u);
  EXPECT_EQ(ue(BitWriter().bits(0b010, 3).bits(0x1F, 5)), 1u);
  EXPECT_EQ(ue(BitWriter().bits(0b011, 3)), 2u);
  EXPECT_EQ(ue(BitWriter().bits(0b00100, 5).bits(0x7, 3)), 3u);
  // A run of 32 zeros would announce a value too large for 32 bits, so the result is 0.
  EXPECT_EQ(ue(BitWriter().bits(0, 32).bits(0xFF, 8)), 0u);
  EXPECT_EQ(BitstreamReader(Bytes{}).readExpGolomb(), 0u);
  // Seven zeros, the 1, and seven value bits missing: read as 0.
  EXPECT_EQ(BitstreamReader(Bytes{0x01}).readExpGolomb(), 127u);
}

TEST(BitstreamReader, ExpGolombRunningOutWhileCounting) {
  // A reader over exactly the bits 000: skip 5 of one zero byte first.
  BitstreamReader reader(Bytes{0x00});
  reader.skipBits(5);
  // The value is 2^2 - 1 + 0 = 3. Two of the three zeros count, and the one that uses up the data
  // ends the count in place of the marker bit.
  EXPECT_EQ(reader.readExpGolomb(), 3u);
}

// Describes a 10-bit HDR stream: the depths are stored minus 8, and colour codes 9, 16, 9 stand
// for BT.2020 primaries, the PQ transfer function and the BT.2020 matrix.
HevcSpsFields main10Hdr() {
  HevcSpsFields fields;
  fields.profileIdc = 2;
  fields.bitDepthLumaMinus8 = 2;
  fields.bitDepthChromaMinus8 = 2;
  fields.vui = true;
  fields.fullRange = false;
  fields.colour = std::array<int, 3>{9, 16, 9};
  return fields;
}

TEST(HEVCSPSParser, Main10HdrVui) {
  const auto info = NALUParser::parseHEVCSPS(main10Hdr().unit());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->profileIdc, 2);
  EXPECT_EQ(info->bitDepthLuma, 10);
  EXPECT_EQ(info->bitDepthChroma, 10);
  EXPECT_EQ(info->chromaFormatIdc, 1);
  // Compared with false rather than tested with EXPECT_FALSE, because the field is optional: the
  // flag has to be present and false, not absent.
  EXPECT_EQ(info->fullRangeVideo, false);
  EXPECT_EQ(info->colourPrimaries, 9);
  EXPECT_EQ(info->transferCharacteristics, 16);
  EXPECT_EQ(info->matrixCoefficients, 9);
  EXPECT_EQ(info->chromaLocation, std::nullopt);

  const auto extensions = NALUParser::formatDescriptionExtensions(*info);
  const P::FormatDescriptionExtensions expected{
      {std::string(P::kCMFormatDescriptionExtension_BitsPerComponent), std::int64_t{10}},
      {std::string(P::kQELChromaFormatIdcExtension), std::int64_t{1}},
      {std::string(P::kCMFormatDescriptionExtension_FullRangeVideo), false},
      {std::string(P::kCMFormatDescriptionExtension_ColorPrimaries),
       std::string(P::kCVImageBufferColorPrimaries_ITU_R_2020)},
      {std::string(P::kCMFormatDescriptionExtension_TransferFunction),
       std::string(P::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ)},
      {std::string(P::kCMFormatDescriptionExtension_YCbCrMatrix), std::string(P::kCVImageBufferYCbCrMatrix_ITU_R_2020)},
  };
  // The whole map is compared, so an extra key fails too, such as a chroma location that the
  // stream never gave.
  EXPECT_EQ(extensions, expected);
}

TEST(HEVCSPSParser, WithoutVuiOrEndingAfterTheBitDepths) {
  HevcSpsFields noVui;
  HevcSpsFields ended;
  ended.endAfterBitDepths = true;
  HevcSpsFields subLayers;
  // Extra sub-layers put more profile and level data ahead of the chroma format. Reading
  // chromaFormatIdc correctly afterwards shows that exactly the right number of bits was skipped.
  subLayers.maxSubLayersMinus1 = 3;
  subLayers.chromaFormatIdc = 3;
  for (const auto& fields : {noVui, ended, subLayers}) {
    const auto info = NALUParser::parseHEVCSPS(fields.unit());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->chromaFormatIdc, fields.chromaFormatIdc);
    EXPECT_FALSE(info->fullRangeVideo || info->colourPrimaries || info->transferCharacteristics ||
                 info->matrixCoefficients || info->chromaLocation);
    // The two entries left are the bit depth and the chroma format; without a VUI there are no
    // colour keys.
    EXPECT_EQ(NALUParser::formatDescriptionExtensions(*info).size(), 2u);
  }
  // Four bytes end inside the profile data, well before the bit depths, and that is refused.
  EXPECT_FALSE(NALUParser::parseHEVCSPS(Bytes{0x42, 0x01, 0x01, 0x01}));
}

TEST(HEVCSPSParser, ColourMappings) {
  struct Case {
    std::array<int, 3> codes;
    std::optional<std::string_view> primaries, transfer, matrix;
  };
  // Code 2 means unspecified and leaves its key out, and so do primaries 10 and matrix 0.
  // Primaries 255 and matrix codes 7, 10 and 255 give the 709 values instead.
  const Case cases[] = {
      {{1, 1, 1},
       P::kCVImageBufferColorPrimaries_ITU_R_709_2,
       P::kCVImageBufferTransferFunction_ITU_R_709_2,
       P::kCVImageBufferYCbCrMatrix_ITU_R_709_2},
      {{2, 2, 2}, std::nullopt, std::nullopt, std::nullopt},
      {{10, 6, 0}, std::nullopt, P::kCVImageBufferTransferFunction_ITU_R_709_2, std::nullopt},
      {{5, 18, 5},
       P::kCVImageBufferColorPrimaries_EBU_3213,
       P::kCVImageBufferTransferFunction_ITU_R_2100_HLG,
       P::kCVImageBufferYCbCrMatrix_ITU_R_601_4},
      {{6, 14, 6},
       P::kCVImageBufferColorPrimaries_SMPTE_C,
       P::kCVImageBufferTransferFunction_ITU_R_2020,
       P::kCVImageBufferYCbCrMatrix_ITU_R_601_4},
      {{11, 17, 10},
       P::kCVImageBufferColorPrimaries_DCI_P3,
       P::kCVImageBufferTransferFunction_SMPTE_ST_428_1,
       P::kCVImageBufferYCbCrMatrix_ITU_R_709_2},
      {{12, 13, 255},
       P::kCVImageBufferColorPrimaries_P3_D65,
       P::kCVImageBufferTransferFunction_sRGB,
       P::kCVImageBufferYCbCrMatrix_ITU_R_709_2},
      {{255, 8, 7},
       P::kCVImageBufferColorPrimaries_ITU_R_709_2,
       P::kCVImageBufferTransferFunction_Linear,
       P::kCVImageBufferYCbCrMatrix_ITU_R_709_2},
  };
  for (const auto& c : cases) {
    NALUParser::HEVCSPSInfo info;
    info.colourPrimaries = static_cast<std::uint8_t>(c.codes[0]);
    info.transferCharacteristics = static_cast<std::uint8_t>(c.codes[1]);
    info.matrixCoefficients = static_cast<std::uint8_t>(c.codes[2]);
    // Top field 2 maps to TopLeft, while 7 lies outside the defined range of 0 to 5. The two
    // fields are judged separately, so the bad one drops just its own key.
    info.chromaLocation = NALUParser::ChromaLocation{2, 7};
    const auto extensions = NALUParser::formatDescriptionExtensions(info);
    // An absent key becomes nullopt, which lets one comparison cover both mapped and omitted
    // codes. The view points into extensions, which lives until the end of the iteration.
    const auto text = [&extensions](std::string_view key) -> std::optional<std::string_view> {
      const auto found = extensions.find(key);
      if (found == extensions.end()) return std::nullopt;
      return std::get<std::string>(found->second);
    };
    EXPECT_EQ(text(P::kCMFormatDescriptionExtension_ColorPrimaries), c.primaries) << c.codes[0];
    EXPECT_EQ(text(P::kCMFormatDescriptionExtension_TransferFunction), c.transfer) << c.codes[1];
    EXPECT_EQ(text(P::kCMFormatDescriptionExtension_YCbCrMatrix), c.matrix) << c.codes[2];
    EXPECT_EQ(text(P::kCMFormatDescriptionExtension_ChromaLocationTopField), P::kCVImageBufferChromaLocation_TopLeft);
    EXPECT_EQ(text(P::kCMFormatDescriptionExtension_ChromaLocationBottomField), std::nullopt);
  }
}

TEST(HEVCSPSParser, ShortTermReferencePictureSets) {
  // Explicit (-1, -2, 1), then a set predicted from it with deltaRps -1 and
  // every flag 1: candidates -1, -2, 1, 0 become -2, -3, 0, -1.
  BitWriter explicitSet;
  // Two negative pictures and one positive follow. Each delta is stored minus one and relative to
  // its neighbour, so the zeros give -1, then -1 - 1 = -2, and +1 on the positive side.
  explicitSet.ue(2).ue(1).ue(0).flag(true).ue(0).flag(true).ue(0).flag(true);
  auto explicitBytes = explicitSet.bytes();
  // The ones after the set make sure that reading ends because the coded counts are used up, not
  // because the data is.
  explicitBytes.insert(explicitBytes.end(), 8, 0xFF);
  BitstreamReader explicitReader(explicitBytes);
  // true marks the first set of an SPS, which has no prediction flag: the bits start directly with
  // the picture count.
  const auto set = NALUParser::readShortTermRefPicSet(explicitReader, true, {});
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (std::vector<std::int32_t>{-1, -2, 1}));

  BitWriter predicted;
  // Prediction on, negative sign, and magnitude minus one of 0: a delta of -1.
  predicted.flag(true).flag(true).ue(0);
  // One flag for each of the three reference pictures and one for the delta itself.
  for (int i = 0; i < 4; ++i) predicted.flag(true);
  BitstreamReader predictedReader(predicted.bytes());
  const auto next = NALUParser::readShortTermRefPicSet(predictedReader, false, *set);
  ASSERT_TRUE(next);
  // The 0 is the current picture and drops out. The rest is ordered by distance, nearest first.
  EXPECT_EQ(*next, (std::vector<std::int32_t>{-1, -2, -3}));
}

TEST(HEVCSPSParser, SetCountsAtAndPastTheirLimits) {
  const auto sets = [](std::uint32_t count) {
    HevcSpsFields fields;
    fields.vui = true;
    fields.fullRange = true;
    fields.shortTermSets = [count](BitWriter& w) {
      w.ue(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        // Sets after the first start with a prediction flag; false keeps each one explicit, with a
        // single negative picture.
        if (i > 0) w.flag(false);
        w.ue(1).ue(0).ue(0).flag(true);
      }
    };
    return fields.unit();
  };
  const auto at64 = NALUParser::parseHEVCSPS(sets(64));
  ASSERT_TRUE(at64);
  // The VUI comes after the sets, so a correct value here shows that all 64 were read to the exact
  // bit.
  EXPECT_EQ(at64->fullRangeVideo, true);
  EXPECT_FALSE(NALUParser::parseHEVCSPS(sets(65)));
}

TEST(HEVCSPSParser, HostileCountsAreRefused) {
  // Each of these once looped for billions of reads, overflowed the bit
  // offset or allocated without bound.
  struct Case {
    const char* name;
    std::function<void(HevcSpsFields&)> edit;
  };
  const Case cases[] = {
      {"POC lsb bits", [](HevcSpsFields& f) { f.log2MaxPocLsbMinus4 = 13; }},
      {"huge POC lsb bits", [](HevcSpsFields& f) { f.log2MaxPocLsbMinus4 = 4000000000u; }},
      {"long-term pictures", [](HevcSpsFields& f) { f.longTermPictures = 33; }},
      {"billions of long-term pictures", [](HevcSpsFields& f) { f.longTermPictures = 4000000000u; }},
      {"negative pictures", [](HevcSpsFields& f) { f.shortTermSets = [](BitWriter& w) { w.ue(1).ue(17).ue(0); }; }},
      {"positive pictures",
       [](HevcSpsFields& f) { f.shortTermSets = [](BitWriter& w) { w.ue(1).ue(0).ue(4000000000u); }; }},
      {"pictures in sum",
       [](HevcSpsFields& f) {
         f.shortTermSets = [](BitWriter& w) {
           // Nine and eight each stay within the limit of 16; their sum of 17 does not.
           w.ue(1).ue(9).ue(8);
           for (int i = 0; i < 17; ++i) w.ue(0).flag(true);
         };
       }},
      {"POC delta",
       [](HevcSpsFields& f) { f.shortTermSets = [](BitWriter& w) { w.ue(1).ue(1).ue(0).ue(32768).flag(true); }; }},
      {"predicted delta",
       [](HevcSpsFields& f) {
         f.shortTermSets = [](BitWriter& w) {
           w.ue(2).ue(1).ue(0).ue(0).flag(true);
           // The second set is predicted with a positive sign and a magnitude of 32768 + 1 =
           // 32769, one past the limit. The two flags are for the one inherited picture and the
           // delta itself.
           w.flag(true).flag(false).ue(32768).flag(true).flag(true);
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HevcSpsFields fields;
    c.edit(fields);
    EXPECT_FALSE(NALUParser::parseHEVCSPS(fields.unit()));
  }
  // At the limits the parse goes on.
  HevcSpsFields atLimits;
  // 12 and 32 are the highest values allowed; the cases above use 13 and 33.
  atLimits.log2MaxPocLsbMinus4 = 12;
  atLimits.longTermPictures = 32;
  atLimits.shortTermSets = [](BitWriter& w) {
    // 10 + 6 makes exactly 16 pictures, and the first delta of 32767 + 1 = 32768 is the largest
    // accepted.
    w.ue(1).ue(10).ue(6);
    for (int i = 0; i < 16; ++i) w.ue(i == 0 ? 32767 : 0).flag(true);
  };
  EXPECT_TRUE(NALUParser::parseHEVCSPS(atLimits.unit()));
}

TEST(HEVCSPSParser, PredictedSetsCannotGrowPastSixteenPictures) {
  // 64 sets, each predicted from the one before with every flag set, would
  // grow by one picture a set.
  HevcSpsFields fields;
  fields.shortTermSets = [](BitWriter& w) {
    w.ue(64).ue(1).ue(0).ue(0).flag(true);
    for (int set = 1; set < 64; ++set) {
      w.flag(true).flag(true).ue(0);
      // Set number n is predicted from one with n pictures, so it needs n + 1 flags and ends up
      // with n + 1 pictures. Set 15 reaches 16, and set 16 would hold 17, which has to be refused.
      for (int i = 0; i <= set; ++i) w.flag(true);
    }
  };
  EXPECT_FALSE(NALUParser::parseHEVCSPS(fields.unit()));
}

}  // namespace
}  // namespace qel::codecs
