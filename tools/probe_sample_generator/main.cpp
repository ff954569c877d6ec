// probe_sample_generator: encodes one small intra frame in each candidate
// hardware format with libx264 or libx265 (through libavcodec) and prints
// the C++ table of Base64 samples that src/codecs/video_format_probe_samples.cpp
// embeds. Run it again only when the samples are to change.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

#include "codecs/hardware_video_format.hpp"
#include "codecs/nalu_parser.hpp"
#include "codecs/video_format_sps.hpp"
#include "platform/data/base64.hpp"

namespace {

using qel::codecs::HardwareVideoFormat;
using qel::codecs::NALCodec;
using Bytes = std::vector<std::uint8_t>;

// Passed to fputs through data(), which needs a terminating zero; the string literal behind this
// view supplies it.
constexpr std::string_view kUsage = R"(usage: probe_sample_generator [--help]

Encodes a 640 x 360 intra frame in each of the seven candidate hardware
formats (libx264 and libx265 through libavcodec) and prints the sample table,
with parameter sets and 4-byte length-prefixed slices in Base64, on stdout.
)";

// Both dimensions are even, so halved chroma planes come out exact: 320 x 180 in 4:2:0.
constexpr int kWidth = 640;
constexpr int kHeight = 360;

// Any chroma other than 4:4:4 or 4:2:2 counts as 4:2:0, and any depth other than 10 as 8 bits. The
// result is always planar, and the 10-bit forms are little-endian, which is the layout fillPicture
// writes.
AVPixelFormat pixelFormatOf(const HardwareVideoFormat& format) {
  const bool ten = format.bitDepth == 10;
  if (format.chroma == "4:4:4") return ten ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV444P;
  if (format.chroma == "4:2:2") return ten ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV422P;
  return ten ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
}

// A soft diagonal ramp in luma, mid-grey chroma: cheap to code, not flat.
void fillPicture(AVFrame* frame, int bitDepth) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  for (int plane = 0; plane < 3; ++plane) {
    // The descriptor's shifts give the chroma size: 4:2:2 halves only the width, 4:2:0 halves
    // both, 4:4:4 neither.
    const int width = plane == 0 ? frame->width : AV_CEIL_RSHIFT(frame->width, descriptor->log2_chroma_w);
    const int height = plane == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, descriptor->log2_chroma_h);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // At 640 x 360 the luma runs from 64 to 64 + 998 * 128 / 1000 = 191, inside the limited
        // range that the encoder is told to signal.
        const int eight = plane == 0 ? 64 + (x + y) * 128 / (width + height) : 128;
        // Scales the 8-bit level to the depth: at 10 bits 191 becomes 764 and the grey 128 becomes
        // 512.
        const int value = eight << (bitDepth - 8);
        // Rows are stepped by linesize, in bytes, because libavutil may pad them beyond the
        // picture's width.
        std::uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
        if (bitDepth > 8) {
          // Samples above 8 bits take two bytes each, low byte first: 764 is stored as FC 02.
          row[2 * x] = static_cast<std::uint8_t>(value & 0xFF);
          row[2 * x + 1] = static_cast<std::uint8_t>(value >> 8);
        } else {
          row[x] = static_cast<std::uint8_t>(value);
        }
      }
    }
  }
}

// The keyframe's bytes in Annex B form, or no value.
std::optional<Bytes> encodeKeyframe(const HardwareVideoFormat& format) {
  const bool h264 = format.codec == "h264";
  const AVCodec* codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
  // A libavcodec built without this encoder ends here, before anything is allocated.
  if (!codec) return std::nullopt;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = kWidth;
  context->height = kHeight;
  context->time_base = AVRational{1, 30};
  context->framerate = AVRational{30, 1};
  context->pix_fmt = pixelFormatOf(format);
  // Every picture is intra coded, and without B-frames there is no reordering.
  context->gop_size = 1;
  context->max_b_frames = 0;
  context->color_range = AVCOL_RANGE_MPEG;
  context->color_primaries = h264 ? AVCOL_PRI_SMPTE432 : AVCOL_PRI_BT709;
  context->color_trc = AVCOL_TRC_BT709;
  context->colorspace = AVCOL_SPC_BT709;
  // The encoder's private options are read when it is opened, so they have to be set before
  // avcodec_open2.
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  context->thread_count = 1;  // one slice per picture
  if (h264) {
    av_opt_set(context->priv_data, "crf", "40", 0);
  } else {
    // repeat-headers puts the parameter sets into the keyframe's own packet, where sampleOf looks
    // for them.
    av_opt_set(context->priv_data, "x265-params", "log-level=error:info=0:repeat-headers=1", 0);
  }
  std::optional<Bytes> keyframe;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  if (avcodec_open2(context, codec, nullptr) == 0) {
    // av_frame_get_buffer sizes the planes from these three fields, so they come first.
    frame->format = context->pix_fmt;
    frame->width = kWidth;
    frame->height = kHeight;
    if (av_frame_get_buffer(frame, 0) == 0) {
      fillPicture(frame, format.bitDepth);
      frame->pts = 0;
      avcodec_send_frame(context, frame);
      // A null frame starts the flush; without it the encoder could hold back the only picture and
      // the loop below would receive nothing.
      avcodec_send_frame(context, nullptr);
      while (avcodec_receive_packet(context, packet) == 0) {
        // Copied, because the unref that follows releases the packet's data. Later packets are
        // still drained but not kept.
        if (!keyframe && (packet->flags & AV_PKT_FLAG_KEY)) keyframe = Bytes(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
      }
    }
  }
  // Reached on failure as well as success, so a codec that would not open still has its packet,
  // frame and context freed.
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return keyframe;
}

// The sets stay separate units without a length prefix; only the slices in avcc carry one.
struct Sample {
  std::vector<Bytes> parameterSets;
  Bytes avcc;
};

// Parameter sets (first of each type, in type order) and the slices of the
// keyframe, length-prefixed; SEI and other units are left out.
std::optional<Sample> sampleOf(const HardwareVideoFormat& format, const Bytes& annexB) {
  const NALCodec codec = format.codec == "h264" ? NALCodec::h264 : NALCodec::hevc;
  // NAL unit types: SPS and PPS for H.264; VPS, SPS and PPS for HEVC.
  const std::vector<std::uint8_t> setTypes =
      codec == NALCodec::h264 ? std::vector<std::uint8_t>{7, 8} : std::vector<std::uint8_t>{32, 33, 34};
  Sample sample;
  const auto units = qel::codecs::NALUParser::parseAnnexB(annexB, codec);
  for (const auto type : setTypes) {
    for (const auto& unit : units) {
      if (unit.type == type) {
        sample.parameterSets.push_back(unit.data);
        break;
      }
    }
  }
  // Each type adds at most one set, so equal sizes mean that all were found and stand in type
  // order. The SPS index below depends on this.
  if (sample.parameterSets.size() != setTypes.size()) return std::nullopt;
  for (const auto& unit : units) {
    // Picture slices are types 1 to 5 in H.264 and those below 32 in HEVC.
    const bool slice = codec == NALCodec::h264 ? (unit.type >= 1 && unit.type <= 5) : unit.type < 32;
    if (!slice) continue;
    const auto n = static_cast<std::uint32_t>(unit.data.size());
    // The length is big-endian and does not count its own four bytes: 300 gives 00 00 01 2C.
    sample.avcc.insert(sample.avcc.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    sample.avcc.insert(sample.avcc.end(), unit.data.begin(), unit.data.end());
  }
  if (sample.avcc.empty()) return std::nullopt;
  // The SPS comes first for H.264 but second for HEVC, after the VPS.
  const auto& sps = sample.parameterSets[codec == NALCodec::h264 ? 0 : 1];
  // Guards against an encoder that produced another format than the one asked for.
  if (!format.matches(sps)) return std::nullopt;
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument ends the run: help goes to stdout with status 0, anything else gets the same text
  // on stderr with status 2.
  if (argc > 1) {
    const std::string_view argument = argv[1];
    std::fputs(kUsage.data(), argument == "--help" || argument == "-h" ? stdout : stderr);
    return argument == "--help" || argument == "-h" ? 0 : 2;
  }
  av_log_set_level(AV_LOG_ERROR);
  for (const auto& format : qel::codecs::HardwareVideoFormats::candidates()) {
    const auto keyframe = encodeKeyframe(format);
    const auto sample = keyframe ? sampleOf(format, *keyframe) : std::nullopt;
    if (!sample) {
      // Entries already printed stay on stdout, so the table is complete only when the status is
      // 0.
      std::fprintf(stderr, "probe_sample_generator: no sample for %s %s %d-bit\n", format.codec.c_str(),
                   format.chroma.c_str(), format.bitDepth);
      return 1;
    }
    std::string sets;
    for (const auto& set : sample->parameterSets) sets += fmt::format("\"{}\", ", qel::platform::base64Encode(set));
    // Drops the last comma and space. The string cannot be too short, since a sample has at least
    // two sets.
    sets.resize(sets.size() - 2);
    std::printf("    // %s %s %d-bit: %zu bytes of slices\n", format.codec.c_str(), format.chroma.c_str(),
                format.bitDepth, sample->avcc.size());
    // Braces are plain characters to printf, so the doubled one opens both the entry and the
    // format inside it.
    std::printf("    {{\"%s\", \"%s\", %d},\n     {%s},\n     \"%s\"},\n", format.codec.c_str(), format.chroma.c_str(),
                format.bitDepth, sets.c_str(), qel::platform::base64Encode(sample->avcc).c_str());
  }
  return 0;
}
