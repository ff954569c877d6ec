/*
 * Pins how codec parameter sets turn into a chroma format and bit depth, and how those drive the
 * hardware encoder's codes. SPS units from the field builders go through VideoFormatSPS::parse,
 * which must give a Format or nullopt for out-of-range, cut or wrong-type input.
 * HardwareVideoFormat is then checked against a table of derived values. The probe samples tie
 * both together: their parameter sets must read as their own format, their Annex B form must split
 * back into the same units, and libavcodec must decode them.
 */
#include "codecs/video_format_sps.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "codecs/hardware_video_format.hpp"
#include "codecs/nalu_parser.hpp"
#include "sps_builders.hpp"

namespace qel::codecs {
namespace {

using Format = VideoFormatSPS::Format;
using test::H264SpsFields;
using test::HevcSpsFields;
using Bytes = std::vector<std::uint8_t>;

// A Format is the chroma format number followed by the bit depth, where the depth is the coded
// field plus 8: a coded 2 reads as 10.
TEST(VideoFormatSPS, H264) {
  const auto parse = [](const H264SpsFields& fields) { return VideoFormatSPS::parse(fields.unit(), "h264"); };
  H264SpsFields main;
  main.profileIdc = 77;
  main.chromaFormatIdc = 3;  // not coded in a Main SPS: the reader does not look
  EXPECT_EQ(parse(main), (Format{1, 8}));
  H264SpsFields high444;
  high444.profileIdc = 244;
  high444.chromaFormatIdc = 3;
  high444.bitDepthLumaMinus8 = 2;
  EXPECT_EQ(parse(high444), std::nullopt);  // luma and chroma depths differ
  high444.bitDepthChromaMinus8 = 2;
  EXPECT_EQ(parse(high444), (Format{3, 10}));
  // The coded value 6 gives 14 bits, the deepest accepted here. The next step, 7, would be 15 bits
  // and must give no format.
  high444.bitDepthLumaMinus8 = high444.bitDepthChromaMinus8 = 6;
  EXPECT_EQ(parse(high444), (Format{3, 14}));
  high444.bitDepthLumaMinus8 = high444.bitDepthChromaMinus8 = 7;
  EXPECT_EQ(parse(high444), std::nullopt);
  // Chroma format numbers run from 0 to 3, so 4 is out of range. The check needs a profile that
  // codes this field, as a Main SPS would ignore it.
  H264SpsFields chroma4;
  chroma4.chromaFormatIdc = 4;
  EXPECT_EQ(parse(chroma4), std::nullopt);

  // The low five bits of the first byte are the NAL type: 0x68 gives 8, while an SPS such as 0x67
  // gives 7.
  EXPECT_EQ(VideoFormatSPS::parse(Bytes{0x68, 0xCE, 0x38, 0x80}, "h264"), std::nullopt);  // a PPS
  EXPECT_EQ(VideoFormatSPS::parse(Bytes{0x67}, "h264"), std::nullopt);
  EXPECT_EQ(VideoFormatSPS::parse(Bytes{0x67, 100, 0}, "h264"), std::nullopt);
  // Cuts of one to four bytes end within the header, profile, constraint and level bytes. None
  // reaches the chroma field, so the reader must stop with no result and not fall back to a
  // default.
  const auto full = H264SpsFields().unit();
  for (std::size_t length = 1; length < 5; ++length) {
    EXPECT_EQ(VideoFormatSPS::parse(std::span(full).first(length), "h264"), std::nullopt) << length;
  }
}

// One fields object is changed step by step, so chroma format 2 holds for the whole test and later
// checks build on earlier assignments.
TEST(VideoFormatSPS, Hevc) {
  const auto parse = [](const HevcSpsFields& fields) { return VideoFormatSPS::parse(fields.unit(), "hevc"); };
  HevcSpsFields fields;
  fields.chromaFormatIdc = 2;
  fields.bitDepthLumaMinus8 = fields.bitDepthChromaMinus8 = 2;
  EXPECT_EQ(parse(fields), (Format{2, 10}));
  // Further sub-layers add flags and padding between the profile block and the chroma field. The
  // reader has to skip them, or it would take chroma and depth from the wrong bits.
  fields.maxSubLayersMinus1 = 2;
  EXPECT_EQ(parse(fields), (Format{2, 10}));
  // The field is three bits wide, but 6 is the highest legal value, so 7 is rejected although it
  // can be coded.
  fields.maxSubLayersMinus1 = 7;
  EXPECT_EQ(parse(fields), std::nullopt);
  fields.maxSubLayersMinus1 = 0;
  fields.bitDepthLumaMinus8 = fields.bitDepthChromaMinus8 = 6;
  EXPECT_EQ(parse(fields), std::nullopt);  // 14-bit
  fields.bitDepthLumaMinus8 = fields.bitDepthChromaMinus8 = 4;
  // Without a conformance window its four offsets are not coded, and the depths follow straight
  // after the flag. Reading offsets anyway would shift both depths.
  fields.confWindow.reset();
  EXPECT_EQ(parse(fields), (Format{2, 12}));
  // Any codec text but "h264" reads by HEVC rules.
  EXPECT_EQ(VideoFormatSPS::parse(fields.unit(), "h265"), (Format{2, 12}));
  // HEVC keeps the type in six bits above the lowest one: 0x44 shifted right by one is 34, a PPS,
  // where an SPS is 33.
  EXPECT_EQ(VideoFormatSPS::parse(Bytes{0x44, 0x01, 0xC1}, "hevc"), std::nullopt);
}

// A 3 is dropped only when at least two zeros stand right before it. That includes longer runs of
// zeros and a 3 at the very end; after a single zero it is ordinary data and stays.
TEST(VideoFormatSPS, EmulationPrevention) {
  EXPECT_EQ(VideoFormatSPS::rbsp(Bytes{0x11, 0, 0, 3, 0, 0x22}), (Bytes{0x11, 0, 0, 0, 0x22}));
  EXPECT_EQ(VideoFormatSPS::rbsp(Bytes{0, 0, 0, 3, 1}), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(VideoFormatSPS::rbsp(Bytes{0, 0, 3}), (Bytes{0, 0}));
  EXPECT_EQ(VideoFormatSPS::rbsp(Bytes{0, 3, 0, 3}), (Bytes{0, 3, 0, 3}));
}

TEST(HardwareVideoFormat, DerivedValues) {
  struct Case {
    HardwareVideoFormat format;
    const char* codecType;
    int chromaFormatIdc;
    const char* pixelFormat;
    std::string_view profileLevel;
  };
  // The last three rows cover fallbacks. HEVC 4:2:2 at 8 bits and 4:4:4 at 12 bits keep their
  // chroma numbers 2 and 3 but take the 4:2:0 pixel format and Main profile. An unknown codec and
  // chroma text act as HEVC 4:2:0, with the depth of 10 still choosing x420 and Main10.
  const Case cases[] = {
      {{"h264", "4:2:0", 8}, "avc1", 1, "420v", kVTProfileLevel_H264_High_AutoLevel},
      {{"hevc", "4:2:0", 8}, "hvc1", 1, "420v", kVTProfileLevel_HEVC_Main_AutoLevel},
      {{"hevc", "4:2:0", 10}, "hvc1", 1, "x420", kVTProfileLevel_HEVC_Main10_AutoLevel},
      {{"hevc", "4:2:2", 10}, "hvc1", 2, "x422", kVTProfileLevel_HEVC_Main42210_AutoLevel},
      {{"h264", "4:4:4", 8}, "avc1", 3, "444v", "H264_High444Predictive_AutoLevel"},
      {{"hevc", "4:4:4", 10}, "hvc1", 3, "x444", "HEVC_Main44410_AutoLevel"},
      {{"hevc", "4:4:4", 8}, "hvc1", 3, "444v", "HEVC_Main444_AutoLevel"},
      {{"hevc", "4:2:2", 8}, "hvc1", 2, "420v", kVTProfileLevel_HEVC_Main_AutoLevel},
      {{"hevc", "4:4:4", 12}, "hvc1", 3, "420v", kVTProfileLevel_HEVC_Main_AutoLevel},
      {{"av1", "4:1:1", 10}, "hvc1", 1, "x420", kVTProfileLevel_HEVC_Main10_AutoLevel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.codec + " " + c.format.chroma + " " + std::to_string(c.format.bitDepth));
    EXPECT_EQ(platform::fourCCText(c.format.codecType()), c.codecType);
    EXPECT_EQ(c.format.chromaFormatIdc(), c.chromaFormatIdc);
    EXPECT_EQ(platform::fourCCText(c.format.pixelFormat()), c.pixelFormat);
    EXPECT_EQ(c.format.profileLevel(), c.profileLevel);
  }
}

TEST(VideoFormatProbeSamples, OnePerCandidateReadingAsItsFormat) {
  const auto& samples = HardwareVideoFormats::probeSamples();
  ASSERT_EQ(samples.size(), HardwareVideoFormats::candidates().size());
  // The same address on a second call shows that the list is built once and kept, so references
  // into it stay usable.
  EXPECT_EQ(&samples, &HardwareVideoFormats::probeSamples());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& sample = samples[i];
    EXPECT_EQ(sample.format, HardwareVideoFormats::candidates()[i]);
    const bool h264 = sample.format.codec == "h264";
    // H.264 carries an SPS and a PPS, HEVC a VPS before them. The SPS index below, 0 or 1, and the
    // PPS in last place rest on this count.
    ASSERT_EQ(sample.parameterSets.size(), h264 ? 2u : 3u);
    EXPECT_TRUE(sample.format.matches(sample.parameterSets[h264 ? 0 : 1]));
    EXPECT_FALSE(sample.format.matches(sample.parameterSets.back()));  // a PPS
    const auto annexB = sample.annexB();
    const NALCodec codec = h264 ? NALCodec::h264 : NALCodec::hevc;
    const auto units = NALUParser::parseAnnexB(annexB, codec);
    const auto slices = NALUParser::parseLengthPrefixed(sample.avcc, codec);
    // Annex B form is the parameter sets followed by the slices of the length-prefixed data, so
    // the two counts must add up with no unit lost or split.
    ASSERT_EQ(units.size(), sample.parameterSets.size() + slices.size());
    for (std::size_t u = 0; u < sample.parameterSets.size(); ++u) EXPECT_EQ(units[u].data, sample.parameterSets[u]);
    EXPECT_EQ(NALUParser::inferCodec(annexB), codec);
  }
  // These fixed indexes also pin the candidate order: H.264 4:2:0 8-bit comes first, HEVC 4:2:2
  // 10-bit fourth.
  EXPECT_EQ(VideoFormatSPS::parse(samples[0].parameterSets[0], "h264"), (Format{1, 8}));
  EXPECT_EQ(VideoFormatSPS::parse(samples[3].parameterSets[1], "hevc"), (Format{2, 10}));
}

TEST(VideoFormatProbeSamples, MalformedLengthsGiveNoAnnexB) {
  // The second length is zero with a byte still to come. One bad length empties the whole result,
  // even though the first unit and the parameter set are sound.
  VideoFormatProbeSample sample{{"h264", "4:2:0", 8}, {{0x67, 1}}, {0, 0, 0, 1, 0x65, 0, 0, 0, 0, 0x41}};
  EXPECT_TRUE(sample.annexB().empty());
  // The length claims 9 bytes where one is left.
  sample.avcc = {0, 0, 0, 9, 0x65};
  EXPECT_TRUE(sample.annexB().empty());
  sample.avcc = {0, 0, 0, 1, 0x65, 0, 0};  // fewer than 4 bytes left: ignored
  // A length of 1 has the same four bytes as a start code, so the 0, 0, 0, 1 before 0x65 is a
  // start code that replaced the length.
  EXPECT_EQ(sample.annexB(), (Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65}));
}

// The samples are real streams: libavcodec decodes each to a 640 x 360
// picture of the sample's chroma format and depth.
TEST(VideoFormatProbeSamples, DecodeWithLibavcodec) {
  for (const auto& sample : HardwareVideoFormats::probeSamples()) {
    SCOPED_TRACE(sample.format.codec + " " + sample.format.chroma + " " + std::to_string(sample.format.bitDepth));
    const AVCodec* decoder = avcodec_find_decoder(sample.format.codec == "h264" ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    ASSERT_NE(decoder, nullptr);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    ASSERT_EQ(avcodec_open2(context, decoder, nullptr), 0);
    auto bytes = sample.annexB();
    AVPacket* packet = av_packet_alloc();
    // av_new_packet allocates the zeroed padding that libavcodec needs behind the data, which the
    // vector does not promise; hence the copy.
    ASSERT_EQ(av_new_packet(packet, static_cast<int>(bytes.size())), 0);
    std::copy(bytes.begin(), bytes.end(), packet->data);
    EXPECT_EQ(avcodec_send_packet(context, packet), 0);
    // A null packet starts draining. Without it the decoder may hold back its only picture while
    // it waits for more input.
    avcodec_send_packet(context, nullptr);
    AVFrame* frame = av_frame_alloc();
    ASSERT_EQ(avcodec_receive_frame(context, frame), 0);
    EXPECT_EQ(frame->width, 640);
    EXPECT_EQ(frame->height, 360);
    const auto* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    EXPECT_EQ(descriptor->comp[0].depth, sample.format.bitDepth);
    // The shifts are 1 and 1 for 4:2:0, 1 and 0 for 4:2:2, and 0 and 0 for 4:4:4, so the
    // subtraction gives 1, 2 and 3.
    EXPECT_EQ(3 - descriptor->log2_chroma_w - descriptor->log2_chroma_h, sample.format.chromaFormatIdc());
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
}

}  // namespace
}  // namespace qel::codecs
