/*
 * Makes short test clips by encoding a numbered pattern through FFmpeg, decodes them again for
 * reference, and reads the frame numbers back out of pictures. A spec passes through configure and
 * encode to become a clip with one unit per frame; decodeReference turns such a clip into plain
 * sample arrays. Both results stay in one mutex-guarded cache until the process ends, so callers
 * share them by reference. A clip's error text has to be checked before its units are used,
 * because a failed encode is cached as well. The last functions repackage the encoded bytes as
 * length-prefixed units, parameter sets or a file.
 */
#include "video_material.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "codecs/av1_sequence_header.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "publish/frame_pattern.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace qel::test_support {
namespace {

// ---- The picture ----------------------------------------------------------

int chromaShiftX(MaterialChroma chroma) {
  // The shifts are log2 of the subsampling. Monochrome gets 0, which fillFrame does not use, as it
  // then has no chroma planes to size.
  return chroma == MaterialChroma::yuv420 || chroma == MaterialChroma::yuv422 ? 1 : 0;
}
int chromaShiftY(MaterialChroma chroma) { return chroma == MaterialChroma::yuv420 ? 1 : 0; }

// A depth other than 8 or 10 selects the 12-bit format. The deeper formats are all little-endian
// with the value in the low bits, which is the layout fillFrame writes by hand.
AVPixelFormat pixelFormatOf(MaterialChroma chroma, int bitDepth) {
  switch (chroma) {
    case MaterialChroma::monochrome:
      return bitDepth == 8 ? AV_PIX_FMT_GRAY8 : bitDepth == 10 ? AV_PIX_FMT_GRAY10LE : AV_PIX_FMT_GRAY12LE;
    case MaterialChroma::yuv420:
      return bitDepth == 8 ? AV_PIX_FMT_YUV420P : bitDepth == 10 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P12LE;
    case MaterialChroma::yuv422:
      return bitDepth == 8 ? AV_PIX_FMT_YUV422P : bitDepth == 10 ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV422P12LE;
    case MaterialChroma::yuv444:
      return bitDepth == 8 ? AV_PIX_FMT_YUV444P : bitDepth == 10 ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV444P12LE;
  }
  return AV_PIX_FMT_NONE;
}

// The pattern's samples come from the publisher's pattern library, so a
// picture of either is read by the same block-code reader.
using publish::patternSample;

// The pattern is on an 8-bit scale and is shifted up to the clip's depth, so a sample of 100 is
// stored as 400 at 10 bits and the picture looks the same at each depth.
void fillFrame(AVFrame& frame, const VideoMaterialSpec& spec, int number) {
  const int planes = spec.chroma == MaterialChroma::monochrome ? 1 : 3;
  const int shift = spec.bitDepth - 8;
  for (int p = 0; p < planes; ++p) {
    // Negating before and after the shift rounds up, so an odd size keeps its last chroma column:
    // for width 5, -5 >> 1 is -3, giving 3 where 5 >> 1 would give 2.
    const int w = p == 0 ? spec.width : -((-spec.width) >> chromaShiftX(spec.chroma));
    const int h = p == 0 ? spec.height : -((-spec.height) >> chromaShiftY(spec.chroma));
    for (int y = 0; y < h; ++y) {
      // Rows are found through linesize, not the width, because FFmpeg may pad each row for
      // alignment.
      std::uint8_t* row = frame.data[p] + static_cast<std::ptrdiff_t>(y) * frame.linesize[p];
      for (int x = 0; x < w; ++x) {
        const int value = patternSample(p, x, y, number, spec.width, spec.height) << shift;
        if (spec.bitDepth == 8) {
          row[x] = static_cast<std::uint8_t>(value);
        } else {
          // Low byte first, whatever the host's order: 940 is 0x3AC and is stored as AC 03.
          row[2 * x] = static_cast<std::uint8_t>(value & 0xFF);
          row[2 * x + 1] = static_cast<std::uint8_t>(value >> 8);
        }
      }
    }
  }
}

// ---- Encoding -------------------------------------------------------------

struct CodecContextFree {
  // The FFmpeg free functions take the address of a pointer and null it; here that is the by-value
  // parameter, so the unique_ptr's own pointer is not involved.
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

std::string averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

const char* encoderName(MaterialEncoder encoder) {
  switch (encoder) {
    case MaterialEncoder::x264: return "libx264";
    case MaterialEncoder::x265: return "libx265";
    case MaterialEncoder::aom: return "libaom-av1";
    case MaterialEncoder::svtav1: return "libsvtav1";
  }
  return "";
}

// Builds x265's own colon-separated option list, for settings that have to reach the encoder
// directly. The quantiser is constant, so no rate control varies the quality between frames.
std::string x265Parameters(const VideoMaterialSpec& spec) {
  std::string params = fmt::format("log-level=error:bframes={}:qp=24", spec.bFrames);
  if (spec.keyframeInterval > 0) {
    // Equal maximum and minimum intervals with scene cuts off put keyframes at fixed places: an
    // interval of 5 gives frames 0, 5 and 10.
    params += fmt::format(":keyint={}:min-keyint={}:scenecut=0", spec.keyframeInterval, spec.keyframeInterval);
  } else {
    // An interval of -1 is x265's infinite group: one keyframe at the start and no more.
    params += ":keyint=-1:scenecut=0";
  }
  if (spec.colour.chromaLocation >= 0) params += fmt::format(":chromaloc={}", spec.colour.chromaLocation);
  // Without the pyramid no B frame serves as a reference, so the B frames can go to the upper
  // temporal layer and be dropped without harm to the rest.
  if (spec.temporalLayers) params += ":temporal-layers=1:b-pyramid=0";
  if (spec.hdr) {
    // The stored order green, blue, red matches the order of the G, B and R groups in the option
    // text, so the six values are passed straight through.
    const auto& h = *spec.hdr;
    const auto& p = h.displayPrimariesGBR;
    params += fmt::format(":master-display=G({},{})B({},{})R({},{})WP({},{})L({},{}):max-cll={},{}", p[0], p[1], p[2],
                          p[3], p[4], p[5], h.whitePoint[0], h.whitePoint[1], h.maxLuminance, h.minLuminance,
                          h.maxContentLightLevel, h.maxFrameAverageLightLevel);
  }
  return params;
}

// Has to run between allocating the context and avcodec_open2, since the encoder takes its
// settings when it is opened. The private options exist by then because the context was allocated
// for this codec.
void configure(AVCodecContext& context, const VideoMaterialSpec& spec) {
  context.width = spec.width;
  context.height = spec.height;
  context.pix_fmt = pixelFormatOf(spec.chroma, spec.bitDepth);
  // One tick is one frame, so a packet's pts is the number of the frame it shows.
  context.time_base = AVRational{1, spec.frameRate};
  context.framerate = AVRational{spec.frameRate, 1};
  // An interval of 0 means no periodic keyframes; the group is then made 100000 frames long,
  // beyond the end of any shorter clip.
  context.gop_size = spec.keyframeInterval > 0 ? spec.keyframeInterval : 100000;
  context.max_b_frames = spec.bFrames;
  context.color_primaries = static_cast<AVColorPrimaries>(spec.colour.primaries);
  context.color_trc = static_cast<AVColorTransferCharacteristic>(spec.colour.transfer);
  context.colorspace = static_cast<AVColorSpace>(spec.colour.matrix);
  context.color_range = spec.colour.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  if (spec.colour.chromaLocation >= 0) {
    // FFmpeg's enumeration keeps 0 for "unspecified" and so sits one above the bitstream code:
    // code 0 (left) becomes 1. pictureOf subtracts the one again.
    context.chroma_sample_location = static_cast<AVChromaLocation>(spec.colour.chromaLocation + 1);
  }
  // Large pictures are for benchmarks: let the encoder use the machine.
  context.thread_count = spec.width * spec.height > 640 * 480 ? 0 : 1;

  void* options = context.priv_data;
  switch (spec.encoder) {
    case MaterialEncoder::x264:
      // x264's ultrafast preset and its zerolatency tuning both turn B frames off, so a clip that
      // wants them takes veryfast and no tuning.
      av_opt_set(options, "preset", spec.bFrames > 0 ? "veryfast" : "ultrafast", 0);
      if (spec.bFrames == 0) av_opt_set(options, "tune", "zerolatency", 0);
      av_opt_set(options, "qp", "22", 0);
      // With b-adapt=0 the encoder places the full run of B frames instead of deciding by content,
      // so the reordering is predictable: with 2, the display pattern is I B B P.
      if (spec.bFrames > 0)
        av_opt_set(options, "x264-params", fmt::format("bframes={}:b-adapt=0", spec.bFrames).c_str(), 0);
      break;
    case MaterialEncoder::x265:
      av_opt_set(options, "preset", "ultrafast", 0);
      if (spec.bFrames == 0) av_opt_set(options, "tune", "zerolatency", 0);
      av_opt_set(options, "x265-params", x265Parameters(spec).c_str(), 0);
      break;
    case MaterialEncoder::aom:
      av_opt_set(options, "cpu-used", "8", 0);
      // No look-ahead, so the encoder does not hold frames back to plan over later ones.
      av_opt_set(options, "lag-in-frames", "0", 0);
      av_opt_set(options, "crf", "30", 0);
      av_opt_set(options, "row-mt", "1", 0);
      // A zero bit rate together with crf selects constant quality; with a rate set, crf would act
      // only as a bound under that rate.
      context.bit_rate = 0;
      break;
    case MaterialEncoder::svtav1:
      av_opt_set(options, "preset", "12", 0);
      av_opt_set(options, "qp", "35", 0);
      break;
  }
}

bool isKeyframeUnit(const AVPacket& packet) { return (packet.flags & AV_PKT_FLAG_KEY) != 0; }

// The encoders' banners and statistics would bury the test output.
void quietLibraries() {
  // The initialiser of a function-local static runs once per process, even if several threads
  // arrive together, so later calls cost next to nothing.
  static const bool once = [] {
    av_log_set_level(AV_LOG_ERROR);
    // The zero overwrite flag keeps a level that the environment already sets, so a developer can
    // still ask for more output.
    setenv("SVT_LOG", "1", 0);  // errors only
    return true;
  }();
  (void)once;
}

// Failures are reported in the clip's error text, and units produced before the failure may remain
// beside it. Units come in decoding order; with B frames their pts values are therefore not
// ascending.
VideoMaterial encode(const VideoMaterialSpec& spec) {
  quietLibraries();
  VideoMaterial material{spec, {}, {}};
  const AVCodec* codec = avcodec_find_encoder_by_name(encoderName(spec.encoder));
  if (codec == nullptr) {
    material.error = fmt::format("encoder {} is missing", encoderName(spec.encoder));
    return material;
  }
  CodecContextPtr context(avcodec_alloc_context3(codec));
  configure(*context, spec);
  if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0) {
    material.error = fmt::format("cannot open {} for {}: {}", encoderName(spec.encoder), spec.name(), averror(status));
    return material;
  }
  FramePtr frame(av_frame_alloc());
  // Format and size must be set first, as av_frame_get_buffer works out the planes from them.
  frame->format = context->pix_fmt;
  frame->width = spec.width;
  frame->height = spec.height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) {
    material.error = "no frame buffer";
    return material;
  }
  PacketPtr packet(av_packet_alloc());
  const bool av1 = spec.encoder == MaterialEncoder::aom || spec.encoder == MaterialEncoder::svtav1;
  auto drain = [&]() {
    // Takes packets until the encoder wants more input or has ended. Any other error also ends the
    // loop and shows up as a shortfall in the unit count at the end.
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      EncodedUnit unit;
      // The bytes are copied into the unit because av_packet_unref gives up the packet's buffer
      // before the next round.
      unit.data = av1 ? codecs::withTemporalDelimiter({packet->data, static_cast<std::size_t>(packet->size)})
                      : std::vector<std::uint8_t>(packet->data, packet->data + packet->size);
      unit.isKeyframe = isKeyframeUnit(*packet);
      unit.pts = packet->pts;
      material.units.push_back(std::move(unit));
      av_packet_unref(packet.get());
    }
  };
  for (int number = 0; number < spec.frameCount; ++number) {
    // The encoder may still hold a reference to the previous picture's buffer. This gives the
    // frame a buffer of its own, so drawing the next number cannot change a picture still waiting
    // to be encoded.
    if (av_frame_make_writable(frame.get()) < 0) break;
    fillFrame(*frame, spec, number);
    frame->pts = number;
    // Only the first frame's type is forced; the rest are left to the encoder and the keyframe
    // interval.
    frame->pict_type = (number == 0) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (const int status = avcodec_send_frame(context.get(), frame.get()); status < 0) {
      material.error = fmt::format("encoding {} failed: {}", spec.name(), averror(status));
      return material;
    }
    drain();
  }
  // A null frame starts the flush, which releases frames delayed by reordering or look-ahead. It
  // must come after the last picture, since the encoder accepts no more input afterwards.
  avcodec_send_frame(context.get(), nullptr);
  drain();
  // Callers pair units with frame numbers, so a dropped, split or missing frame makes the clip an
  // error instead of a shorter clip.
  if (static_cast<int>(material.units.size()) != spec.frameCount) {
    material.error = fmt::format("{}: {} units for {} frames", spec.name(), material.units.size(), spec.frameCount);
  }
  return material;
}

// ---- Reference decode -----------------------------------------------------

MaterialChroma chromaOf(const AVPixFmtDescriptor& descriptor) {
  // Fewer than three components means there are no chroma planes to compare. After that the
  // horizontal shift separates 4:2:0 and 4:2:2 from 4:4:4.
  if (descriptor.nb_components < 3) return MaterialChroma::monochrome;
  if (descriptor.log2_chroma_w == 1 && descriptor.log2_chroma_h == 1) return MaterialChroma::yuv420;
  if (descriptor.log2_chroma_w == 1) return MaterialChroma::yuv422;
  return MaterialChroma::yuv444;
}

// Converts a fraction to whole units, rounding to nearest by adding half the denominator: 1/3 in
// units of 50000 is (50000 + 1) / 3 = 16667. The product is 64-bit so it cannot overflow, and a
// zero denominator yields 0 instead of a division by zero.
std::uint16_t scaled(const AVRational& value, std::int64_t unit) {
  if (value.den == 0) return 0;
  return static_cast<std::uint16_t>((value.num * unit + value.den / 2) / value.den);
}
// Luminance needs the wider result: 1000 in steps of 1/10000 is 10000000, far beyond 16 bits.
std::uint32_t scaled32(const AVRational& value, std::int64_t unit) {
  if (value.den == 0) return 0;
  return static_cast<std::uint32_t>((value.num * unit + value.den / 2) / value.den);
}

// Copies the decoded frame into tightly packed planes of plain sample values, so the result stays
// valid after the decoder reuses the frame.
ReferencePicture pictureOf(const AVFrame& frame) {
  ReferencePicture picture;
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  picture.width = frame.width;
  picture.height = frame.height;
  picture.bitDepth = descriptor->comp[0].depth;
  picture.chroma = chromaOf(*descriptor);
  const int planes = picture.chroma == MaterialChroma::monochrome ? 1 : 3;
  if (planes == 3) {
    picture.chromaWidth = -((-frame.width) >> descriptor->log2_chroma_w);
    picture.chromaHeight = -((-frame.height) >> descriptor->log2_chroma_h);
  }
  for (int p = 0; p < planes; ++p) {
    const int w = p == 0 ? frame.width : picture.chromaWidth;
    const int h = p == 0 ? frame.height : picture.chromaHeight;
    auto& samples = picture.planes[static_cast<std::size_t>(p)];
    samples.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = frame.data[p] + static_cast<std::ptrdiff_t>(y) * frame.linesize[p];
      for (int x = 0; x < w; ++x) {
        samples.push_back(picture.bitDepth == 8 ? row[x]
                                                : static_cast<std::uint16_t>(row[2 * x] | (row[2 * x + 1] << 8)));
      }
    }
  }
  picture.primaries = frame.color_primaries;
  picture.transfer = frame.color_trc;
  picture.matrix = frame.colorspace;
  picture.fullRange = frame.color_range == AVCOL_RANGE_JPEG;
  // Back to the bitstream's numbering, the reverse of the step in configure; -1 stands for "not
  // signalled".
  picture.chromaLocation = frame.chroma_location == AVCHROMA_LOC_UNSPECIFIED ? -1 : frame.chroma_location - 1;
  if (const AVFrameSideData* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
    const auto& m = *reinterpret_cast<const AVMasteringDisplayMetadata*>(side->data);
    // Both parts are required, because a payload built from one alone would carry zeros that look
    // like signalled values.
    if (m.has_primaries && m.has_luminance) {
      MaterialHdr hdr;
      // FFmpeg keeps the primaries as red, green, blue, while the payload wants green first, hence
      // the indices 1, 2, 0.
      const int order[3] = {1, 2, 0};  // green, blue, red
      for (int i = 0; i < 3; ++i) {
        hdr.displayPrimariesGBR[static_cast<std::size_t>(2 * i)] = scaled(m.display_primaries[order[i]][0], 50000);
        hdr.displayPrimariesGBR[static_cast<std::size_t>(2 * i + 1)] = scaled(m.display_primaries[order[i]][1], 50000);
      }
      hdr.whitePoint = {scaled(m.white_point[0], 50000), scaled(m.white_point[1], 50000)};
      hdr.maxLuminance = scaled32(m.max_luminance, 10000);
      hdr.minLuminance = scaled32(m.min_luminance, 10000);
      picture.masteringDisplay = hdr.masteringDisplayPayload();
    }
  }
  if (const AVFrameSideData* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
    const auto& light = *reinterpret_cast<const AVContentLightMetadata*>(side->data);
    // A scratch value: only the two light levels are filled in, and only the payload made from
    // them is kept.
    MaterialHdr hdr;
    hdr.maxContentLightLevel = static_cast<std::uint16_t>(light.MaxCLL);
    hdr.maxFrameAverageLightLevel = static_cast<std::uint16_t>(light.MaxFALL);
    picture.contentLightLevel = hdr.contentLightLevelPayload();
  }
  return picture;
}

// Decodes with dav1d for AV1 and FFmpeg's default decoder otherwise, and returns pictures in
// display order. There is no error text: a decoder that is missing or fails to open gives an empty
// list, so callers should check the count.
std::vector<ReferencePicture> decodeReference(const VideoMaterial& material) {
  quietLibraries();
  std::vector<ReferencePicture> pictures;
  const bool av1 = material.spec.encoder == MaterialEncoder::aom || material.spec.encoder == MaterialEncoder::svtav1;
  const AVCodec* codec =
      av1 ? avcodec_find_decoder_by_name("libdav1d")
          : avcodec_find_decoder(material.spec.encoder == MaterialEncoder::x264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (codec == nullptr) {
    return pictures;
  }
  CodecContextPtr context(avcodec_alloc_context3(codec));
  context->thread_count = 1;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    return pictures;
  }
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  auto drain = [&]() {
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      pictures.push_back(pictureOf(*frame));
      av_frame_unref(frame.get());
    }
  };
  for (const auto& unit : material.units) {
    av_packet_unref(packet.get());
    // av_new_packet adds the zeroed padding that FFmpeg's decoders may read past the end of the
    // data; a packet pointing straight at the vector would lack it.
    if (av_new_packet(packet.get(), static_cast<int>(unit.data.size())) < 0) break;
    std::copy(unit.data.begin(), unit.data.end(), packet->data);
    packet->pts = unit.pts;
    avcodec_send_packet(context.get(), packet.get());
    drain();
  }
  // A null packet flushes the decoder; without it the pictures still held for reordering would be
  // lost from the end of the list.
  avcodec_send_packet(context.get(), nullptr);
  drain();
  return pictures;
}

// Clips are held through pointers so that references handed out survive growth of the vector. The
// second map is keyed by clip address, which stays unique because clips are not removed.
struct Cache {
  std::mutex mutex;
  std::vector<std::unique_ptr<VideoMaterial>> clips;                                    // guarded by mutex
  std::map<const VideoMaterial*, std::unique_ptr<std::vector<ReferencePicture>>> refs;  // guarded by mutex
};
Cache& cache() {
  static Cache instance;
  return instance;
}

std::string_view chromaName(MaterialChroma chroma) {
  switch (chroma) {
    case MaterialChroma::monochrome: return "400";
    case MaterialChroma::yuv420: return "420";
    case MaterialChroma::yuv422: return "422";
    case MaterialChroma::yuv444: return "444";
  }
  return "";
}

// Writes by shifts, so the result is big-endian on any host: 8500 is 0x2134 and becomes 21 34.
void putBE16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}
void putBE32(std::uint8_t* at, std::uint32_t value) {
  putBE16(at, static_cast<std::uint16_t>(value >> 16));
  putBE16(at + 2, static_cast<std::uint16_t>(value));
}

std::optional<std::uint32_t> readCode(int width, int height, int bitDepth, auto&& lumaAt) {
  return publish::readFrameCode(width, height, bitDepth, lumaAt);
}

// Walks the NAL units of Annex B data: (offset, size) of each, without start codes.
template <class Visit>
void forEachNalUnit(std::span<const std::uint8_t> data, Visit&& visit) {
  // Bytes before the first start code are skipped. A search that finds nothing returns the data's
  // size, which ends the loop and also closes the last unit.
  std::size_t i = 0;
  auto findStart = [&](std::size_t from) -> std::size_t {
    for (std::size_t k = from; k + 3 <= data.size(); ++k) {
      if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) return k;
    }
    return data.size();
  };
  i = findStart(0);
  while (i < data.size()) {
    const std::size_t begin = i + 3;
    std::size_t next = findStart(begin);
    std::size_t end = next;
    while (end > begin && data[end - 1] == 0 && next < data.size()) --end;  // a 4-byte start code's zero
    // For 00 00 00 01 67 00 00 00 01 68 the codes are found at 1 and 6. The first unit spans 4 to
    // 6, loses the zero at 5 and is visited as 67; the second is 68. Start codes with nothing
    // between them give an empty unit.
    visit(data.subspan(begin, end - begin));
    i = next;
  }
}

}  // namespace

// x265 3.5 keeps some of its allocations (parameter texts, per-depth state)
// until the process ends; those are no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
// The sanitizer runtime finds this hook by its C name; the option stops it from listing the
// suppressions it matched at exit.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
// SVT-AV1's encoder threads share scratch memory the race detector cannot
// see ordered; that is the encoder's own business.
extern "C" const char* __tsan_default_suppressions() { return "race:libSvtAv1Enc.so\n"; }

// Fixed big-endian layout of 24 bytes: six primaries at 0 to 11, the white point at 12 to 15, then
// maximum and minimum luminance as 32-bit values at 16 and 20.
std::array<std::uint8_t, 24> MaterialHdr::masteringDisplayPayload() const {
  std::array<std::uint8_t, 24> payload{};
  for (std::size_t i = 0; i < 6; ++i) putBE16(&payload[2 * i], displayPrimariesGBR[i]);
  putBE16(&payload[12], whitePoint[0]);
  putBE16(&payload[14], whitePoint[1]);
  putBE32(&payload[16], maxLuminance);
  putBE32(&payload[20], minLuminance);
  return payload;
}

// Two big-endian 16-bit values, content level first: 1000 and 400 give 03 E8 01 90.
std::array<std::uint8_t, 4> MaterialHdr::contentLightLevelPayload() const {
  std::array<std::uint8_t, 4> payload{};
  putBE16(&payload[0], maxContentLightLevel);
  putBE16(&payload[2], maxFrameAverageLightLevel);
  return payload;
}

// Values are in the units pictureOf converts to: chromaticities in 1/50000, so 8500 is 0.17, and
// luminance in 1/10000 cd/m², so 10000000 is 1000 and 50 is 0.005.
MaterialHdr typicalHdr10() {
  return MaterialHdr{
      .displayPrimariesGBR = {8500, 39850, 6550, 2300, 35400, 14600},
      .whitePoint = {15635, 16450},
      .maxLuminance = 10000000,
      .minLuminance = 50,
      .maxContentLightLevel = 1000,
      .maxFrameAverageLightLevel = 400,
  };
}

// A label for messages, not a key: frame count, keyframe interval and colour are left out, so
// different specs can share a name. The cache compares whole specs instead.
std::string VideoMaterialSpec::name() const {
  std::string_view codec = encoder == MaterialEncoder::x264   ? "h264"
                           : encoder == MaterialEncoder::x265 ? "hevc"
                           : encoder == MaterialEncoder::aom  ? "av1-aom"
                                                              : "av1-svt";
  std::string text = fmt::format("{}-{}-{}-{}x{}", codec, chromaName(chroma), bitDepth, width, height);
  if (bFrames > 0) text += fmt::format("-b{}", bFrames);
  if (temporalLayers) text += "-tl";
  if (hdr) text += "-hdr";
  return text;
}

// The lock is held through the encode, so threads asking for the same clip get one encode and wait
// for it; other clips wait too. Nothing called from encode may come back here, as the mutex is not
// recursive.
const VideoMaterial& videoMaterial(const VideoMaterialSpec& spec) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  for (const auto& clip : c.clips) {
    if (clip->spec == spec) return *clip;
  }
  c.clips.push_back(std::make_unique<VideoMaterial>(encode(spec)));
  return *c.clips.back();
}

// Results are remembered by the clip's address, so pass clips from videoMaterial, which stay put.
// A temporary clip could leave its pictures to another one later placed at the same address.
const std::vector<ReferencePicture>& referenceDecode(const VideoMaterial& material) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  // The lookup inserts a null entry for a new clip, and that null is what marks it as not yet
  // decoded.
  auto& entry = c.refs[&material];
  if (!entry) entry = std::make_unique<std::vector<ReferencePicture>>(decodeReference(material));
  return *entry;
}

namespace materials {
namespace {
// Fields not named here, such as size and frame count, keep the spec's defaults unless the caller
// changes them afterwards.
VideoMaterialSpec make(MaterialEncoder encoder, MaterialChroma chroma, int bitDepth, int keyframeInterval) {
  VideoMaterialSpec spec;
  spec.encoder = encoder;
  spec.chroma = chroma;
  spec.bitDepth = bitDepth;
  spec.keyframeInterval = keyframeInterval;
  return spec;
}
}  // namespace

VideoMaterialSpec h264(MaterialChroma chroma) { return make(MaterialEncoder::x264, chroma, 8, 5); }
// Interval 0 leaves the forced first frame as the only requested keyframe, so the reordering runs
// on through the clip.
VideoMaterialSpec h264WithBFrames() {
  auto spec = make(MaterialEncoder::x264, MaterialChroma::yuv420, 8, 0);
  spec.frameCount = 12;
  spec.bFrames = 2;
  return spec;
}
VideoMaterialSpec hevc(MaterialChroma chroma, int bitDepth) { return make(MaterialEncoder::x265, chroma, bitDepth, 5); }
VideoMaterialSpec hevcPq() {
  auto spec = make(MaterialEncoder::x265, MaterialChroma::yuv420, 10, 5);
  // Codes from the standard colour tables, which FFmpeg's enumerations share: BT.2020 primaries,
  // the PQ transfer, the BT.2020 non-constant-luminance matrix, and left-sited chroma.
  spec.colour = {.primaries = 9, .transfer = 16, .matrix = 9, .fullRange = false, .chromaLocation = 0};
  spec.hdr = typicalHdr10();
  return spec;
}
VideoMaterialSpec hevcTemporalLayers() {
  auto spec = make(MaterialEncoder::x265, MaterialChroma::yuv420, 8, 0);
  spec.frameCount = 8;
  spec.bFrames = 3;
  spec.temporalLayers = true;
  return spec;
}
// Six frames at an interval of 3 ask for a second keyframe at frame 3, so a clip has a point to
// join in the middle.
VideoMaterialSpec aom(MaterialChroma chroma, int bitDepth) {
  auto spec = make(MaterialEncoder::aom, chroma, bitDepth, 3);
  spec.frameCount = 6;
  return spec;
}
VideoMaterialSpec svtav1() {
  auto spec = make(MaterialEncoder::svtav1, MaterialChroma::yuv420, 8, 0);
  spec.width = 192;
  spec.height = 108;
  spec.frameCount = 8;
  return spec;
}
}  // namespace materials

namespace {

// Reads the luma of a decoded Y'CbCr buffer (8-bit or 10-bit bi-planar)
// through `read(width, height, depth, lumaAt)`; no value for other formats.
template <class Read>
auto readPictureLuma(const platform::PixelBuffer& picture, Read&& read)
    -> decltype(read(0, 0, 8, [](int, int) { return 0; })) {
  // Each refusal returns an empty optional, so `read` must itself return an optional; the trailing
  // return type takes its type from a trial call with a dummy sampler.
  const auto& info = picture.formatInfo();
  if (info.isRGB) return std::nullopt;
  const bool tenBit = info.storage == platform::SampleStorage::high10In16;
  if (!tenBit && info.storage != platform::SampleStorage::uint8) return std::nullopt;
  if (info.planeCount < 2) return std::nullopt;
  // Plane 0 holds the luma. Ten-bit samples here sit in the high bits of their 16-bit words,
  // unlike in the reference pictures, so loadHigh10 brings them down to the depth passed on.
  return read(picture.width(), picture.height(), tenBit ? 10 : 8, [&](int x, int y) -> int {
    const std::uint8_t* row = picture.baseAddress(0) + static_cast<std::size_t>(y) * picture.bytesPerRow(0);
    return tenBit ? platform::loadHigh10(row + 2 * x) : row[x];
  });
}

}  // namespace

std::optional<std::uint32_t> readFrameNumber(const platform::PixelBuffer& picture) {
  return readPictureLuma(picture, [](int width, int height, int depth, auto lumaAt) {
    return readCode(width, height, depth, lumaAt);
  });
}

// Empty both for an unsupported buffer format and when no code could be read, so a caller cannot
// tell the two apart. A code that was read but whose check fails still comes back, with the flag
// false.
std::optional<CheckedFrameNumber> readCheckedFrameNumber(const platform::PixelBuffer& picture) {
  return readPictureLuma(picture, [](int width, int height, int depth, auto lumaAt) -> std::optional<CheckedFrameNumber> {
    const auto reading = publish::readCheckedFrameCode(width, height, depth, lumaAt);
    if (!reading) return std::nullopt;
    return CheckedFrameNumber{reading->number, reading->checkRight()};
  });
}

// Reference planes are packed without row padding, so the index is simply y * width + x, and
// samples are already plain values at the picture's depth.
std::optional<std::uint32_t> readFrameNumber(const ReferencePicture& picture) {
  return readCode(picture.width, picture.height, picture.bitDepth, [&](int x, int y) -> int {
    return picture
        .planes[0][static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) + static_cast<std::size_t>(x)];
  });
}

// Replaces each start code with a four-byte big-endian length that does not count itself: 00 00 01
// 67 68 becomes 00 00 00 02 67 68. A three-byte code grows by one byte, which the small extra
// reserve allows for.
std::vector<std::uint8_t> annexBToLengthPrefixed(std::span<const std::uint8_t> annexB) {
  std::vector<std::uint8_t> out;
  out.reserve(annexB.size() + 16);
  forEachNalUnit(annexB, [&](std::span<const std::uint8_t> unit) {
    const auto size = static_cast<std::uint32_t>(unit.size());
    out.push_back(static_cast<std::uint8_t>(size >> 24));
    out.push_back(static_cast<std::uint8_t>(size >> 16));
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), unit.begin(), unit.end());
  });
  return out;
}

// Returns the sets without start codes, in stream order; sets repeated at later keyframes appear
// again.
std::vector<std::vector<std::uint8_t>> parameterSetsOf(std::span<const std::uint8_t> annexB, bool hevc) {
  std::vector<std::vector<std::uint8_t>> sets;
  forEachNalUnit(annexB, [&](std::span<const std::uint8_t> unit) {
    // Adjacent start codes yield an empty unit, which has no header byte to read.
    if (unit.empty()) return;
    // The type sits in different bits of the first byte: 0x67 & 0x1F is 7, an H.264 sequence set,
    // while 0x40 >> 1 is 32, an HEVC video set. HEVC's 32 to 34 are the video, sequence and
    // picture sets.
    const int type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
    const bool parameterSet = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
    if (parameterSet) sets.emplace_back(unit.begin(), unit.end());
  });
  return sets;
}

// Units are joined in decoding order with nothing added, as they already carry their own start
// codes or temporal delimiters. A file already at the path is replaced.
void writeElementaryStream(const VideoMaterial& material, const std::filesystem::path& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  for (const auto& unit : material.units) {
    file.write(reinterpret_cast<const char*>(unit.data.data()), static_cast<std::streamsize>(unit.data.size()));
  }
}

}  // namespace qel::test_support
