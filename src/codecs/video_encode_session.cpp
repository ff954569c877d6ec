/*
 * Encodes pictures the caller draws into units ready to send, using libavcodec's software
 * encoders. Creating a session checks the settings, opens the encoder and allocates one frame that
 * is reused for each picture. Encoding lets the caller draw into that frame, sends it and collects
 * the packets that are ready; flushing ends the input and collects the rest. These steps share one
 * state object, which is replaced as a whole when AV1 needs a keyframe in mid-stream.
 */
#include "codecs/video_encode_session.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "codecs/av1_sequence_header.hpp"
#include "codecs/encoder_thread_confinement.hpp"
#include "codecs/libav_handles.hpp"

extern "C" {
#include <libavutil/opt.h>
}

namespace qel::codecs {
namespace {

const char* encoderOf(EncodeCodec codec) {
  switch (codec) {
    case EncodeCodec::h264: return "libx264";
    case EncodeCodec::hevc: return "libx265";
    case EncodeCodec::av1: return "libsvtav1";
  }
  return "";
}

std::string encodeErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The encoders' banners and per-frame statistics are no use to a sender.
void quietEncoders() {
  // A static initialiser runs once per process, even when sessions are created on several threads.
  // The log level is only ever lowered, and the 0 in setenv keeps an SVT_LOG the environment
  // already has.
  static const bool once = [] {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    setenv("SVT_LOG", "1", 0);  // errors only
    return true;
  }();
  (void)once;
}

// All-intra wins over the interval. An interval of zero or less becomes 100000 pictures, about 55
// minutes at 30 pictures a second, so in shorter streams only the first picture is a scheduled
// keyframe.
int gopOf(const VideoEncodeSettings& s) {
  if (s.allIntra) return 1;
  return s.keyframeInterval > 0 ? s.keyframeInterval : 100000;
}

// Equal keyint and min-keyint without scene cuts fix the keyframe spacing: an interval of 60 gives
// keyint=60:min-keyint=60. No B-frames and a single frame thread keep x265 from holding pictures
// back.
std::string x265Parameters(const VideoEncodeSettings& s) {
  const int gop = gopOf(s);
  std::string params = fmt::format("log-level=error:bframes=0:scenecut=0:keyint={}:min-keyint={}", gop, gop);
  params += fmt::format(":pools={}:frame-threads=1", encoderThreads(s.threads));
  if (s.hdr) {
    const auto& h = *s.hdr;
    params += fmt::format(":master-display=G({},{})B({},{})R({},{})WP({},{})L({},{}):max-cll={},{}:hdr10-opt=0",
                          h.greenPrimaryX, h.greenPrimaryY, h.bluePrimaryX, h.bluePrimaryY, h.redPrimaryX,
                          h.redPrimaryY, h.whitePointX, h.whitePointY, h.maxMasteringLuminanceUnits(),
                          h.minMasteringLuminance, h.maxContentLightLevel, h.maxFrameAverageLightLevel);
    params += ":repeat-headers=1";
  }
  return params;
}

void configureEncoder(AVCodecContext& context, const VideoEncodeSettings& s) {
  context.width = s.width;
  context.height = s.height;
  context.pix_fmt = s.bitDepth == 10 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
  // One tick lasts one picture, so encode can use the picture number as the timestamp: at
  // 30000/1001 pictures a second a tick is 1001/30000 s.
  context.time_base = AVRational{s.frameRateDenominator, s.frameRateNumerator};
  context.framerate = AVRational{s.frameRateNumerator, s.frameRateDenominator};
  context.gop_size = gopOf(s);
  context.max_b_frames = 0;
  context.bit_rate = s.bitrate;
  if (s.codec != EncodeCodec::av1) {
    // A one-second buffer at the target rate: x264 and x265 keep to it;
    // SVT-AV1 wants its maximum strictly above the target and does without.
    context.rc_max_rate = s.bitrate;
    // The buffer size is an int while the rate has 64 bits, so it is capped before the cast:
    // 4000000 stays as it is, 3000000000 becomes 1073741824.
    context.rc_buffer_size = static_cast<int>(std::min<std::int64_t>(s.bitrate, 1 << 30));
  }
  context.color_primaries = static_cast<AVColorPrimaries>(s.colourPrimaries);
  context.color_trc = static_cast<AVColorTransferCharacteristic>(s.transferCharacteristics);
  context.colorspace = static_cast<AVColorSpace>(s.matrixCoefficients);
  context.color_range = AVCOL_RANGE_MPEG;
  context.thread_count = encoderThreads(s.threads);
  // These private options exist because the context was allocated for this codec; they take effect
  // when the encoder is opened, so they must be set before that.
  void* options = context.priv_data;
  switch (s.codec) {
    case EncodeCodec::h264:
      av_opt_set(options, "preset", "ultrafast", 0);
      av_opt_set(options, "tune", "zerolatency", 0);
      av_opt_set(options, "forced-idr", "1", 0);
      av_opt_set(options, "x264-params", "scenecut=0:repeat-headers=1", 0);
      break;
    case EncodeCodec::hevc:
      av_opt_set(options, "preset", "ultrafast", 0);
      av_opt_set(options, "tune", "zerolatency", 0);
      av_opt_set(options, "forced-idr", "1", 0);
      av_opt_set(options, "x265-params", x265Parameters(s).c_str(), 0);
      break;
    case EncodeCodec::av1:
      av_opt_set(options, "preset", "12", 0);
      av_opt_set(options, "svtav1-params", fmt::format("lp={}", encoderThreads(s.threads)).c_str(), 0);
      break;
  }
}

// Gives the reason the settings cannot be coded, or no value; create puts the encoder's name in
// front, as in "libx264: cannot code a 641x480 picture (even sizes from 16 up)". Sizes must be
// even because 4:2:0 chroma planes have half the width and height.
std::optional<std::string> refusal(const VideoEncodeSettings& s) {
  if (s.width < 16 || s.height < 16 || s.width % 2 != 0 || s.height % 2 != 0)
    return fmt::format("cannot code a {}x{} picture (even sizes from 16 up)", s.width, s.height);
  if (s.frameRateNumerator <= 0 || s.frameRateDenominator <= 0) return std::string("the frame rate must be positive");
  if (s.bitDepth != 8 && s.bitDepth != 10) return fmt::format("cannot code {}-bit pictures", s.bitDepth);
  if (s.bitDepth == 10 && s.codec == EncodeCodec::h264) return std::string("libx264 codes 8-bit pictures only here");
  if (s.bitrate <= 0) return std::string("the bit rate must be positive");
  return std::nullopt;
}

}  // namespace

std::string_view encodeCodecName(EncodeCodec codec) {
  switch (codec) {
    case EncodeCodec::h264: return "h264";
    case EncodeCodec::hevc: return "hevc";
    case EncodeCodec::av1: return "av1";
  }
  return "";
}

// Compares with the names encodeCodecName gives, so both directions agree; the match is exact, and
// "H264" finds nothing. A new codec must be added to this list as well.
std::optional<EncodeCodec> encodeCodecNamed(std::string_view name) {
  for (const EncodeCodec codec : {EncodeCodec::h264, EncodeCodec::hevc, EncodeCodec::av1}) {
    if (encodeCodecName(codec) == name) return codec;
  }
  return std::nullopt;
}

struct VideoEncodeSession::State {
  const AVCodec* codec = nullptr;
  libav::ContextHandle context;
  libav::FrameHandle frame;
  libav::PacketHandle packet;
  bool started = false;  // a picture was sent
  EncoderThreadConfinement confinement;
};

VideoEncodeSession::VideoEncodeSession(VideoEncodeSettings settings, std::unique_ptr<State> state)
    : settings_(std::move(settings)), state_(std::move(state)) {}

// Defined here because State is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
VideoEncodeSession::~VideoEncodeSession() = default;

std::expected<std::unique_ptr<VideoEncodeSession>, std::string> VideoEncodeSession::create(
    const VideoEncodeSettings& settings) {
  quietEncoders();
  const char* name = encoderOf(settings.codec);
  if (auto refused = refusal(settings)) return std::unexpected(fmt::format("{}: {}", name, *refused));
  auto state = std::make_unique<State>();
  state->codec = avcodec_find_encoder_by_name(name);
  if (state->codec == nullptr) return std::unexpected(fmt::format("{} is missing", name));
  state->context.reset(avcodec_alloc_context3(state->codec));
  state->frame.reset(av_frame_alloc());
  state->packet.reset(av_packet_alloc());
  if (!state->context || !state->frame || !state->packet) return std::unexpected(std::string("out of memory"));
  configureEncoder(*state->context, settings);
  if (const int status = avcodec_open2(state->context.get(), state->codec, nullptr); status < 0)
    return std::unexpected(fmt::format("cannot open {}: {}", name, encodeErrorText(status)));
  state->confinement.opened();
  AVFrame& frame = *state->frame;
  frame.format = state->context->pix_fmt;
  frame.width = settings.width;
  frame.height = settings.height;
  frame.color_primaries = state->context->color_primaries;
  frame.color_trc = state->context->color_trc;
  frame.colorspace = state->context->colorspace;
  frame.color_range = AVCOL_RANGE_MPEG;
  if (const int status = av_frame_get_buffer(&frame, 0); status < 0)
    return std::unexpected(fmt::format("no picture buffer: {}", encodeErrorText(status)));
  return std::unique_ptr<VideoEncodeSession>(new VideoEncodeSession(settings, std::move(state)));
}

std::expected<std::vector<EncodedVideoUnit>, std::string> VideoEncodeSession::encode(std::int64_t frameNumber,
                                                                                     bool forceKeyframe,
                                                                                     const Draw& draw) {
  std::vector<EncodedVideoUnit> earlier;
  if (forceKeyframe && settings_.codec == EncodeCodec::av1 && state_->started) {
    // libsvtav1 (FFmpeg 5.1) does not take a picture type from the frame:
    // a new encoder's first picture is the keyframe. What the old one
    // still held comes out first.
    auto rest = flush();
    if (!rest) return rest;
    earlier = std::move(*rest);
    auto fresh = create(settings_);
    if (!fresh) return std::unexpected(fresh.error());
    state_ = std::move((*fresh)->state_);
  }
  state_->started = true;
  // Taken only after a possible change of encoder: a reference to the old state's frame would
  // dangle.
  AVFrame& frame = *state_->frame;
  // The encoder may still hold the last picture's buffer.
  if (const int status = av_frame_make_writable(&frame); status < 0)
    return std::unexpected(fmt::format("no picture buffer: {}", encodeErrorText(status)));
  std::array<EncodePlane, 3> planes;
  for (int p = 0; p < 3; ++p) {
    // Chroma planes are halved both ways: 1280x720 gives one plane of 1280x720 and two of 640x360.
    // Width counts samples and stride counts bytes, so at 10 bits a 1280-sample row fills 2560
    // bytes.
    planes[static_cast<std::size_t>(p)] =
        EncodePlane{frame.data[p], frame.linesize[p], p == 0 ? settings_.width : settings_.width / 2,
                    p == 0 ? settings_.height : settings_.height / 2};
  }
  draw(planes);
  frame.pts = frameNumber;
  // The frame is reused, so the type is set each time; otherwise one forced keyframe would force
  // the following pictures too.
  frame.pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (const int status = avcodec_send_frame(state_->context.get(), &frame); status < 0)
    return std::unexpected(
        fmt::format("{} refused picture {}: {}", encoderOf(settings_.codec), frameNumber, encodeErrorText(status)));
  auto units = drain();
  if (!units || earlier.empty()) return units;
  earlier.insert(earlier.end(), std::make_move_iterator(units->begin()), std::make_move_iterator(units->end()));
  return earlier;
}

// Sending no frame tells the encoder that input has ended. It then takes no further picture; a
// second flush gets AVERROR_EOF, which is accepted, and returns no units.
std::expected<std::vector<EncodedVideoUnit>, std::string> VideoEncodeSession::flush() {
  const int status = avcodec_send_frame(state_->context.get(), nullptr);
  if (status < 0 && status != AVERROR_EOF) return std::unexpected(encodeErrorText(status));
  return drain();
}

std::expected<std::vector<EncodedVideoUnit>, std::string> VideoEncodeSession::drain() {
  std::vector<EncodedVideoUnit> units;
  AVPacket& packet = *state_->packet;
  while (true) {
    const int status = avcodec_receive_packet(state_->context.get(), &packet);
    // Both are normal ends: EAGAIN means the encoder needs another picture first, AVERROR_EOF that
    // a flush has brought out everything.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
    if (status < 0)
      return std::unexpected(fmt::format("{} failed: {}", encoderOf(settings_.codec), encodeErrorText(status)));
    state_->confinement.output();
    EncodedVideoUnit unit;
    unit.data = settings_.codec == EncodeCodec::av1
                    ? withTemporalDelimiter({packet.data, static_cast<std::size_t>(packet.size)})
                    : std::vector<std::uint8_t>(packet.data, packet.data + packet.size);
    unit.isKeyframe = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    unit.frameNumber = packet.pts;
    units.push_back(std::move(unit));
    av_packet_unref(&packet);
  }
  return units;
}

}  // namespace qel::codecs
