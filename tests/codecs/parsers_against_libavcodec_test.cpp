// The parsers against libavcodec on real streams: what our SPS readers,
// format descriptions and AV1 sequence-header parser find must be what
// libavcodec's decoders report for the same material, and a stream whose
// SPS was rewritten for low latency must decode to the same pictures with
// no picture held back.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "codecs/av1_sequence_header.hpp"
#include "codecs/format_description_builder.hpp"
#include "codecs/h264_low_latency_sps.hpp"
#include "codecs/hevc_sps_parser.hpp"
#include "codecs/nalu_parser.hpp"
#include "codecs/video_format_sps.hpp"
#include "platform/media/color_code_points.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "video_material.hpp"

namespace qel::codecs {
namespace {

namespace P = platform;
namespace M = test_support::materials;
using test_support::MaterialChroma;
using test_support::MaterialEncoder;
using test_support::VideoMaterialSpec;
using Bytes = std::vector<std::uint8_t>;

// The numbers are the chroma_format_idc codes that H.264 and HEVC share. The switch names each
// enumerator handled and has no default, so the last return serves a value outside them and
// answers 4:2:0.
int chromaFormatIdc(MaterialChroma chroma) {
  switch (chroma) {
    case MaterialChroma::monochrome: return 0;
    case MaterialChroma::yuv420: return 1;
    case MaterialChroma::yuv422: return 2;
    case MaterialChroma::yuv444: return 3;
  }
  return 1;
}

// The table follows the coded chroma sample location type, so 2 gives TopLeft. libavcodec's own
// enumeration starts at left = 1, so a caller must pass the coded number, not the AVChromaLocation
// value.
std::optional<std::string_view> chromaLocationText(int type) {
  constexpr std::string_view kTexts[] = {
      P::kCVImageBufferChromaLocation_Left,       P::kCVImageBufferChromaLocation_Center,
      P::kCVImageBufferChromaLocation_TopLeft,    P::kCVImageBufferChromaLocation_Top,
      P::kCVImageBufferChromaLocation_BottomLeft, P::kCVImageBufferChromaLocation_Bottom};
  // Must come before the lookup: a negative type stands for a siting that is not coded and would
  // index before the table.
  if (type < 0 || type > 5) return std::nullopt;
  return kTexts[type];
}

// The colour of a description against the colour libavcodec reported for
// the first picture, through the one code-point table (2, unspecified, has
// no text: the key is left out).
void expectColour(const P::VideoFormatDescription& description, const test_support::ReferencePicture& picture) {
  // Copies the view into an owned string for the comparison. An absent text stays nullopt, so a
  // code point without a name demands that the description lacks the key too.
  const auto text = [](std::optional<std::string_view> value) {
    return value ? std::optional<std::string>(*value) : std::nullopt;
  };
  EXPECT_EQ(description.textExtension(P::kCMFormatDescriptionExtension_ColorPrimaries),
            text(P::colorPrimariesStringForIntegerCodePoint(picture.primaries)));
  EXPECT_EQ(description.textExtension(P::kCMFormatDescriptionExtension_TransferFunction),
            text(P::transferFunctionStringForIntegerCodePoint(picture.transfer)));
  EXPECT_EQ(description.textExtension(P::kCMFormatDescriptionExtension_YCbCrMatrix),
            text(P::yCbCrMatrixStringForIntegerCodePoint(picture.matrix)));
  // A description without the key counts as limited range, which is what both standards infer when
  // the flag is not coded.
  EXPECT_EQ(description.booleanExtension(P::kCMFormatDescriptionExtension_FullRangeVideo).value_or(false),
            picture.fullRange);
}

VideoMaterialSpec coloured(VideoMaterialSpec spec, test_support::MaterialColour colour) {
  spec.colour = colour;
  return spec;
}

// In the first coloured entry primaries, transfer and matrix are 12, 1 and 6, all different, so a
// reader that swaps two of them cannot pass. Both coloured entries also set full range and a
// siting other than 0.
std::vector<VideoMaterialSpec> nalSpecs() {
  return {
      M::h264(MaterialChroma::yuv420),
      M::h264(MaterialChroma::yuv422),
      M::h264(MaterialChroma::yuv444),
      coloured(M::h264(MaterialChroma::yuv420),
               {.primaries = 12, .transfer = 1, .matrix = 6, .fullRange = true, .chromaLocation = 2}),
      M::hevc(MaterialChroma::yuv420, 8),
      M::hevc(MaterialChroma::yuv420, 10),
      M::hevc(MaterialChroma::yuv420, 12),
      M::hevc(MaterialChroma::yuv422, 10),
      M::hevc(MaterialChroma::yuv444, 8),
      M::hevc(MaterialChroma::yuv444, 10),
      M::hevc(MaterialChroma::monochrome, 8),
      M::hevcPq(),
      coloured(M::hevc(MaterialChroma::yuv420, 8),
               {.primaries = 5, .transfer = 18, .matrix = 5, .fullRange = true, .chromaLocation = 1}),
  };
}

// Takes the parameter sets from the first unit and reads them by three routes: the format
// description, VideoFormatSPS and, for HEVC, parseHEVCSPS. Each result is held against the first
// picture libavcodec decoded, so a disagreement shows which reader is off.
TEST(ParsersAgainstLibavcodec, SpsAndVuiOfH264AndHevc) {
  for (const auto& spec : nalSpecs()) {
    SCOPED_TRACE(spec.name());
    const auto& material = test_support::videoMaterial(spec);
    // Counts as a failure but lets the loop go on; an ASSERT would return from the test and leave
    // the remaining specs unchecked.
    if (!material.error.empty()) {
      ADD_FAILURE() << "no material: " << material.error;
      continue;
    }
    const auto& pictures = test_support::referenceDecode(material);
    ASSERT_FALSE(pictures.empty());
    const auto& picture = pictures.front();
    const bool hevc = spec.encoder == MaterialEncoder::x265;
    const NALCodec codec = hevc ? NALCodec::hevc : NALCodec::h264;
    const auto& keyframe = material.units.front().data;

    NALUParser::AccessUnitPreparation preparation;
    preparation.collectParameterSets = true;
    NALUParser::prepareAccessUnit(keyframe, NALUParser::isAnnexB(keyframe), codec, preparation);
    // HEVC brings VPS, SPS and PPS, H.264 only SPS and PPS. This has to stop the test on a
    // mismatch because the SPS is picked by position below.
    ASSERT_EQ(preparation.parameterSets.size(), hevc ? 3u : 2u);
    EXPECT_EQ(NALUParser::inferCodec(keyframe), codec);

    const auto description = NALUParser::createFormatDescription(preparation.parameterSets, codec);
    ASSERT_TRUE(description);
    // libavcodec reports the size after cropping, so a reader that skipped the crop offsets would
    // fail wherever the coded size is padded to whole blocks.
    EXPECT_EQ(description->dimensions(), (P::VideoDimensions{picture.width, picture.height}));
    EXPECT_EQ(description->integerExtension(P::kCMFormatDescriptionExtension_BitsPerComponent), picture.bitDepth);
    EXPECT_EQ(description->integerExtension(P::kQELChromaFormatIdcExtension), chromaFormatIdc(picture.chroma));
    expectColour(*description, picture);
    // libavcodec reports a default siting when none is coded: compare only
    // where the stream codes one.
    if (spec.colour.chromaLocation >= 0) {
      EXPECT_EQ(picture.chromaLocation, spec.colour.chromaLocation);
      EXPECT_EQ(description->textExtension(P::kCMFormatDescriptionExtension_ChromaLocationTopField),
                std::optional<std::string>(chromaLocationText(picture.chromaLocation)));
    }

    // The SPS is second in HEVC, after the VPS, and first in H.264.
    const auto& sps = preparation.parameterSets[hevc ? 1 : 0].data;
    EXPECT_EQ(VideoFormatSPS::parse(sps, hevc ? "hevc" : "h264"),
              (VideoFormatSPS::Format{chromaFormatIdc(picture.chroma), picture.bitDepth}));
    if (hevc) {
      const auto info = NALUParser::parseHEVCSPS(sps);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->bitDepthLuma, picture.bitDepth);
      // The reference carries one depth for the whole picture, so luma and chroma are both
      // expected to match it.
      EXPECT_EQ(info->bitDepthChroma, picture.bitDepth);
      EXPECT_EQ(info->chromaFormatIdc, chromaFormatIdc(picture.chroma));
      // Code 2 means unspecified. An SPS without a colour description leaves these fields empty
      // while libavcodec reports 2, so the fallback makes the two comparable.
      EXPECT_EQ(info->colourPrimaries.value_or(2), picture.primaries);
      EXPECT_EQ(info->transferCharacteristics.value_or(2), picture.transfer);
      EXPECT_EQ(info->matrixCoefficients.value_or(2), picture.matrix);
      EXPECT_EQ(info->fullRangeVideo.value_or(false), picture.fullRange);
      if (spec.colour.chromaLocation >= 0) {
        ASSERT_TRUE(info->chromaLocation);
        EXPECT_EQ(info->chromaLocation->topField, static_cast<std::uint32_t>(picture.chromaLocation));
      }
    }
  }
}

// Same comparison for AV1, where a single sequence header supplies size, depth, chroma format and
// colour, with no parameter sets to collect.
TEST(ParsersAgainstLibavcodec, Av1SequenceHeaders) {
  const VideoMaterialSpec specs[] = {
      M::aom(MaterialChroma::yuv420, 8),     M::aom(MaterialChroma::yuv444, 8),  M::aom(MaterialChroma::yuv422, 10),
      M::aom(MaterialChroma::monochrome, 8), M::aom(MaterialChroma::yuv420, 12), M::svtav1(),
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name());
    const auto& material = test_support::videoMaterial(spec);
    if (!material.error.empty()) {
      ADD_FAILURE() << "no material: " << material.error;
      continue;
    }
    const auto& pictures = test_support::referenceDecode(material);
    ASSERT_FALSE(pictures.empty());
    const auto& picture = pictures.front();
    // The result has two levels: the outer one tells whether the unit could be scanned, the inner
    // one whether it held a sequence header. The first unit must satisfy both.
    const auto found = AV1SequenceHeader::find(material.units.front().data);
    ASSERT_TRUE(found && *found);
    const auto description = (*found)->makeFormatDescription();
    ASSERT_TRUE(description) << describe(description.error());
    EXPECT_EQ(description->dimensions(), (P::VideoDimensions{picture.width, picture.height}));
    EXPECT_EQ(description->integerExtension(P::kCMFormatDescriptionExtension_BitsPerComponent), picture.bitDepth);
    // AV1 codes a monochrome flag and two subsampling flags rather than this number, so the
    // description has to derive it, for example 4:2:2 from horizontal subsampling alone.
    EXPECT_EQ(description->integerExtension(P::kQELChromaFormatIdcExtension), chromaFormatIdc(picture.chroma));
    expectColour(*description, picture);

    // Later keyframes repeat the same header; units without one find none.
    for (const auto& unit : material.units) {
      const auto again = AV1SequenceHeader::find(unit.data);
      ASSERT_TRUE(again);
      if (*again) EXPECT_EQ(**again, **found);
    }
  }
}

// libavcodec's H.264 decoder holds pictures back for reordering unless the
// SPS says none are reordered: after the rewrite, every packet sent gives
// its picture before the next is sent, and the pictures equal the reference.
TEST(ParsersAgainstLibavcodec, LowLatencyRewriteDecodesTheSamePicturesWithoutDelay) {
  for (const auto chroma : {MaterialChroma::yuv420, MaterialChroma::yuv444}) {
    auto spec = M::h264(chroma);
    const auto& material = test_support::videoMaterial(spec);
    ASSERT_TRUE(material.error.empty()) << material.error;
    const auto& reference = test_support::referenceDecode(material);
    // The loop pairs unit i with reference[i], which needs one picture per unit and the same order
    // in decoding and output.
    ASSERT_EQ(reference.size(), material.units.size());

    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    // Frame threading delays output by roughly one picture per extra thread, which would look like
    // reordering delay and fail the check on receive.
    context->thread_count = 1;
    ASSERT_EQ(avcodec_open2(context, decoder, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::size_t rewrittenSets = 0;
    for (std::size_t i = 0; i < material.units.size(); ++i) {
      Bytes unit;
      NALUParser::forEachAnnexBUnit(material.units[i].data, [&](std::span<const std::uint8_t> nal) {
        Bytes bytes(nal.begin(), nal.end());
        // The low five bits of the first byte are the NAL unit type, and 7 is an SPS: 0x67 & 0x1F
        // = 7.
        if ((nal[0] & 0x1F) == 7) {
          const auto rewritten = H264LowLatencySPS::rewrite(nal);
          ASSERT_TRUE(rewritten);
          // The rewrite may change reordering information but not what the pictures look like, so
          // chroma format and depth must read the same before and after.
          EXPECT_EQ(VideoFormatSPS::parse(*rewritten, "h264"), VideoFormatSPS::parse(nal, "h264"));
          bytes = *rewritten;
          ++rewrittenSets;
        }
        // The callback gets each NAL unit without its start code, and a rewritten SPS can differ
        // in length, so the unit is assembled anew instead of patched in place.
        unit.insert(unit.end(), {0, 0, 0, 1});
        unit.insert(unit.end(), bytes.begin(), bytes.end());
      });
      // Allocates the zeroed padding after the payload that libavcodec's bit readers may run into;
      // a plain vector would not provide it.
      ASSERT_EQ(av_new_packet(packet, static_cast<int>(unit.size())), 0);
      std::copy(unit.begin(), unit.end(), packet->data);
      ASSERT_EQ(avcodec_send_packet(context, packet), 0);
      av_packet_unref(packet);
      // A decoder still waiting for reordering returns AVERROR(EAGAIN) here. Receiving before the
      // next send is what proves the absence of delay.
      ASSERT_EQ(avcodec_receive_frame(context, frame), 0) << "picture " << i << " held back";
      EXPECT_EQ(context->has_b_frames, 0);
      const auto& expected = reference[i];
      ASSERT_EQ(frame->width, expected.width);
      for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
          // Decoder rows are linesize bytes apart, which may exceed the width, while reference
          // rows are packed. Only 8-bit luma is compared.
          ASSERT_EQ(frame->data[0][y * frame->linesize[0] + x],
                    expected.planes[0][static_cast<std::size_t>(y * expected.width + x)])
              << "picture " << i << " at " << x << "," << y;
        }
      }
      av_frame_unref(frame);
    }
    // Without this, a stream in which no SPS was recognised would pass without ever trying the
    // rewrite.
    EXPECT_GT(rewrittenSets, 0u);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
}

}  // namespace
}  // namespace qel::codecs
