/*
 * Checks that HEVC and H.264 parameter sets turn into a format description with the right codec,
 * size, colour and depth, or into a refusal. Most tests fill an SPS field struct, let it write the
 * bytes, wrap them with fixed PPS (and VPS) bytes as NAL units and hand these to the parser. The
 * H.264 size cases skip the NAL unit step and pass byte spans straight to the builder function.
 * The last test takes the parser path with the sets carried by the hardware probe samples.
 */
#include "codecs/format_description_builder.hpp"

#include <gtest/gtest.h>

#include "codecs/hardware_video_format.hpp"
#include "codecs/nalu_parser.hpp"
#include "codecs/parameter_set_format_description.hpp"
#include "platform/media/color_code_points.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "sps_builders.hpp"

namespace qel::codecs {
namespace {

using test::BitWriter;
using test::H264SpsFields;
using test::HevcSpsFields;
using Bytes = std::vector<std::uint8_t>;
namespace P = platform;

const Bytes kHevcVps{0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
const Bytes kHevcPps{0x44, 0x01, 0xC1, 0x72};
const Bytes kH264Pps{0x68, 0xCE, 0x38, 0x80};

// Takes the type from the first byte, so data must not be empty, and derives the parameter-set
// flag from that type. A test that wants the two to disagree has to change the flag afterwards.
NALUnit unit(const Bytes& data, NALCodec codec) {
  const auto type = nalUnitType(data[0], codec);
  return {type, data, isParameterSetType(type, codec)};
}

std::vector<NALUnit> hevcSets(const Bytes& sps) {
  return {unit(kHevcVps, NALCodec::hevc), unit(sps, NALCodec::hevc), unit(kHevcPps, NALCodec::hevc)};
}

TEST(FormatDescriptionBuilder, HevcCarriesTheSpsColourAndSize) {
  HevcSpsFields fields;
  fields.profileIdc = 2;
  fields.bitDepthLumaMinus8 = 2;
  fields.bitDepthChromaMinus8 = 2;
  fields.vui = true;
  fields.fullRange = false;
  // Primaries, transfer and matrix code points: 16 is the PQ transfer function asserted below, 9
  // stands for BT.2020 primaries and matrix.
  fields.colour = std::array<int, 3>{9, 16, 9};
  fields.chromaLocation = std::array<std::uint32_t, 2>{2, 2};
  const auto description = NALUParser::createFormatDescription(hevcSets(fields.unit()), NALCodec::hevc);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->mediaSubType(), P::kCMVideoCodecType_HEVC);
  EXPECT_EQ(description->dimensions(), (P::VideoDimensions{640, 360}));
  EXPECT_EQ(description->integerExtension(P::kCMFormatDescriptionExtension_BitsPerComponent), 10);
  EXPECT_EQ(description->integerExtension(P::kQELChromaFormatIdcExtension), 1);
  EXPECT_EQ(description->booleanExtension(P::kCMFormatDescriptionExtension_FullRangeVideo), false);
  EXPECT_EQ(description->textExtension(P::kCMFormatDescriptionExtension_TransferFunction),
            std::string(P::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ));
  EXPECT_EQ(description->textExtension(P::kCMFormatDescriptionExtension_ChromaLocationTopField),
            std::string(P::kCVImageBufferChromaLocation_TopLeft));
  // Reading the sets back must return the input bytes unchanged and in the order VPS, SPS, PPS.
  const auto sets = NALUParser::parameterSets(*description, NALCodec::hevc);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].data, kHevcVps);
  EXPECT_EQ(sets[1].data, fields.unit());
  EXPECT_EQ(sets[2].data, kHevcPps);
  EXPECT_EQ(description->hevcParameterSetAtIndex(0)->nalUnitHeaderLength, 4);
}

TEST(FormatDescriptionBuilder, HevcPicksTheFirstOfEachTypeAndNeedsAllThree) {
  HevcSpsFields first;
  HevcSpsFields second;
  // The two SPSs differ in nothing else, so the value 1 read below shows which of them was used.
  second.chromaFormatIdc = 3;
  auto sets = hevcSets(first.unit());
  sets.push_back(unit(second.unit(), NALCodec::hevc));
  const auto description = NALUParser::createFormatDescription(sets, NALCodec::hevc);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->integerExtension(P::kQELChromaFormatIdcExtension), 1);

  const std::vector<NALUnit> noVps{unit(first.unit(), NALCodec::hevc), unit(kHevcPps, NALCodec::hevc)};
  EXPECT_FALSE(NALUParser::createFormatDescription(noVps, NALCodec::hevc));
  // The types stay right and just the flag is cleared, so this refusal rests on isParameterSet
  // alone.
  auto notSets = hevcSets(first.unit());
  for (auto& set : notSets) set.isParameterSet = false;
  EXPECT_FALSE(NALUParser::createFormatDescription(notSets, NALCodec::hevc));
  EXPECT_FALSE(NALUParser::createFormatDescription({}, NALCodec::h264));
}

TEST(FormatDescriptionBuilder, UnparsableHevcSpsCostsOnlyTheExtensions) {
  // 65 short-term sets: the parser refuses it, the size still reads.
  HevcSpsFields fields;
  fields.vui = true;
  fields.fullRange = true;
  fields.colour = std::array<int, 3>{9, 16, 9};
  // An SPS may hold at most 64 such sets. The sets themselves are well formed: from the second on,
  // each starts with a zero prediction flag, then come zero negative and zero positive pictures.
  // Only the count is out of range.
  fields.shortTermSets = [](BitWriter& w) {
    w.ue(65);
    for (int i = 0; i < 65; ++i) {
      if (i > 0) w.flag(false);
      w.ue(0).ue(0);
    }
  };
  const auto description = NALUParser::createFormatDescription(hevcSets(fields.unit()), NALCodec::hevc);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->dimensions(), (P::VideoDimensions{640, 360}));
  // Chroma format and bit depth stand before the short-term sets in the SPS, yet they are missing
  // as well: a failed parse leaves out all three extensions checked here instead of adding a part
  // of them.
  EXPECT_FALSE(description->extension(P::kQELChromaFormatIdcExtension));
  EXPECT_FALSE(description->extension(P::kCMFormatDescriptionExtension_BitsPerComponent));
  EXPECT_FALSE(description->extension(P::kCMFormatDescriptionExtension_ColorPrimaries));

  // Four bytes read no size: refused.
  EXPECT_FALSE(NALUParser::createFormatDescription(hevcSets({0x42, 0x01, 0x01, 0x01}), NALCodec::hevc));
}

TEST(FormatDescriptionBuilder, H264AddsChromaFormatAndDepthToThePlatformsOwn) {
  H264SpsFields fields;
  fields.vui = true;
  fields.fullRange = true;
  fields.colour = std::array<int, 3>{12, 1, 1};
  fields.chromaLocation = std::array<std::uint32_t, 2>{0, 0};
  const std::vector<NALUnit> sets{unit(fields.unit(), NALCodec::h264), unit(kH264Pps, NALCodec::h264)};
  const auto description = NALUParser::createFormatDescription(sets, NALCodec::h264);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->mediaSubType(), P::kCMVideoCodecType_H264);
  EXPECT_EQ(description->dimensions(), (P::VideoDimensions{640, 360}));
  EXPECT_EQ(description->integerExtension(P::kQELChromaFormatIdcExtension), 1);
  EXPECT_EQ(description->integerExtension(P::kCMFormatDescriptionExtension_BitsPerComponent), 8);
  EXPECT_EQ(description->booleanExtension(P::kCMFormatDescriptionExtension_FullRangeVideo), true);
  EXPECT_EQ(description->textExtension(P::kCMFormatDescriptionExtension_ColorPrimaries),
            std::string(P::kCVImageBufferColorPrimaries_P3_D65));
  EXPECT_EQ(description->textExtension(P::kCMFormatDescriptionExtension_ChromaLocationTopField),
            std::string(P::kCVImageBufferChromaLocation_Left));
  // The configuration record survives the re-creation.
  EXPECT_EQ(NALUParser::parameterSets(*description, NALCodec::h264).size(), 2u);
}

TEST(FormatDescriptionBuilder, H264XyzPrimariesReadBackAsCodePointTen) {
  H264SpsFields fields;
  fields.vui = true;
  fields.fullRange = false;
  fields.colour = std::array<int, 3>{10, 17, 0};
  const std::vector<NALUnit> sets{unit(fields.unit(), NALCodec::h264), unit(kH264Pps, NALCodec::h264)};
  const auto description = NALUParser::createFormatDescription(sets, NALCodec::h264);
  ASSERT_TRUE(description);
  // The extension holds text, so the name is mapped back to its number; the check doesn't depend
  // on how the name is spelled.
  EXPECT_EQ(P::colorPrimariesIntegerCodePointForString(
                description->textExtension(P::kCMFormatDescriptionExtension_ColorPrimaries)),
            10);
}

TEST(FormatDescriptionBuilder, H264SizesAndRefusals) {
  struct Case {
    const char* name;
    std::function<void(H264SpsFields&)> edit;
    std::optional<P::VideoDimensions> size;
  };
  // The default SPS codes 640 × 368 and crops four units of height. In 4:2:0 a unit is two rows,
  // so 368 − 8 = 360; with field coding the height and the unit both double, 736 − 16 = 720; in
  // 4:4:4 a unit is one row, 368 − 4 = 364. Main profile carries no chroma format field and counts
  // as 4:2:0, hence 360 again.
  const Case cases[] = {
      {"cropped 640 x 360", [](H264SpsFields&) {}, P::VideoDimensions{640, 360}},
      {"uncropped", [](H264SpsFields& f) { f.crop.reset(); }, P::VideoDimensions{640, 368}},
      {"interlaced fields", [](H264SpsFields& f) { f.frameMbsOnly = false; }, P::VideoDimensions{640, 720}},
      {"4:4:4 crops in luma units",
       [](H264SpsFields& f) {
         f.profileIdc = 244;
         f.chromaFormatIdc = 3;
       },
       P::VideoDimensions{640, 364}},
      {"main profile", [](H264SpsFields& f) { f.profileIdc = 77; }, P::VideoDimensions{640, 360}},
      {"POC type 1", [](H264SpsFields& f) { f.pocType = 1; }, P::VideoDimensions{640, 360}},
      {"cropped away",
       [](H264SpsFields& f) {
         // At two samples a unit, 320 units remove 640 samples, as many as the picture is wide.
         f.crop = std::array<int, 4>{320, 0, 0, 0};
       },
       std::nullopt},
      {"chroma format 4", [](H264SpsFields& f) { f.chromaFormatIdc = 4; }, std::nullopt},
      {"POC type 3", [](H264SpsFields& f) { f.pocType = 3; }, std::nullopt},
      {"too wide",
       [](H264SpsFields& f) {
         // 4096 macroblocks of 16 samples make a width of 65536. The crop is dropped so that it
         // can't bring the width down again.
         f.widthMbs = 4096;
         f.crop.reset();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264SpsFields fields;
    c.edit(fields);
    const auto sps = fields.unit();
    // The spans point into sps and kH264Pps, so the SPS needs a named variable that outlives the
    // call.
    const std::span<const std::uint8_t> sets[] = {sps, kH264Pps};
    const auto description = videoFormatDescriptionFromH264ParameterSets(sets, 4);
    EXPECT_EQ(description ? std::optional(description->dimensions()) : std::nullopt, c.size);
  }
  // Cut short before the cropping: refused; missing PPS: refused.
  const auto sps = H264SpsFields().unit();
  // Five bytes hold the NAL header, profile, constraint flags, level and the start of the
  // variable-length fields, so the size fields are out of reach.
  const Bytes cut(sps.begin(), sps.begin() + 5);
  const std::span<const std::uint8_t> cutSets[] = {cut, kH264Pps};
  EXPECT_FALSE(videoFormatDescriptionFromH264ParameterSets(cutSets, 4));
  const std::span<const std::uint8_t> spsOnly[] = {sps};
  EXPECT_FALSE(videoFormatDescriptionFromH264ParameterSets(spsOnly, 4));
  const std::span<const std::uint8_t> both[] = {sps, kH264Pps};
  // The same pair with a length of 4 is the first case above, so it is the 3 that is refused; NAL
  // length fields take 1, 2 or 4 bytes.
  EXPECT_EQ(videoFormatDescriptionFromH264ParameterSets(both, 3).error(), P::FormatDescriptionError::invalidParameter);
}

TEST(FormatDescriptionBuilder, EveryProbeSampleDescribes) {
  for (const auto& sample : HardwareVideoFormats::probeSamples()) {
    SCOPED_TRACE(sample.format.codec + " " + sample.format.chroma + " " + std::to_string(sample.format.bitDepth));
    // A codec name other than h264 is taken as HEVC, so a sample of a third codec would need its
    // own branch here.
    const NALCodec codec = sample.format.codec == "h264" ? NALCodec::h264 : NALCodec::hevc;
    std::vector<NALUnit> sets;
    for (const auto& set : sample.parameterSets) sets.push_back(unit(set, codec));
    const auto description = NALUParser::createFormatDescription(sets, codec);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->dimensions(), (P::VideoDimensions{640, 360}));
    EXPECT_EQ(description->integerExtension(P::kCMFormatDescriptionExtension_BitsPerComponent), sample.format.bitDepth);
    EXPECT_EQ(description->integerExtension(P::kQELChromaFormatIdcExtension), sample.format.chromaFormatIdc());
  }
}

}  // namespace
}  // namespace qel::codecs
