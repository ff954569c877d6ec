// The compression session on libavcodec (libx264, libx265).
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "codecs/format_description_builder.hpp"
#include "codecs/libav_handles.hpp"
#include "codecs/hardware_video_format.hpp"
#include "codecs/nalu_parser.hpp"
#include "codecs/video_compression_session.hpp"
#include "platform/media/color_code_points.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/video_format_description.hpp"

namespace qel::codecs {
namespace {

using HardwareAnswer = CompressionSessionOptions::HardwareAnswer;

AVPixelFormat planarFormat(platform::PixelChroma chroma, int bitDepth) {
  const bool ten = bitDepth > 8;
  switch (chroma) {
    case platform::PixelChroma::yuv422: return ten ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV422P;
    case platform::PixelChroma::yuv444: return ten ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV444P;
    default: return ten ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
  }
}

// The encoder's name for a profile-level value; no value for one it lacks.
std::optional<const char*> profileName(bool hevc, std::string_view profileLevel) {
  if (!hevc) {
    if (profileLevel == kVTProfileLevel_H264_High_AutoLevel) return "high";
    if (profileLevel == kVTProfileLevel_H264_High444Predictive_AutoLevel) return "high444";
    return std::nullopt;
  }
  if (profileLevel == kVTProfileLevel_HEVC_Main_AutoLevel) return "main";
  if (profileLevel == kVTProfileLevel_HEVC_Main10_AutoLevel) return "main10";
  if (profileLevel == kVTProfileLevel_HEVC_Main42210_AutoLevel) return "main422-10";
  if (profileLevel == kVTProfileLevel_HEVC_Main444_AutoLevel) return "main444-8";
  if (profileLevel == kVTProfileLevel_HEVC_Main44410_AutoLevel) return "main444-10";
  return std::nullopt;
}

class LibavCompressionSession final : public VideoCompressionSession {
 public:
  LibavCompressionSession(const AVCodec* codec, std::int32_t width, std::int32_t height, bool hevc,
                          const platform::PixelFormatInfo& source, OutputCallback callback,
                          CompressionSessionOptions options)
      : codec_(codec),
        width_(width),
        height_(height),
        hevc_(hevc),
        source_(source),
        callback_(std::move(callback)),
        options_(options),
        bitDepth_(source.bitDepth) {}

  OSStatus setProperty(std::string_view key, CompressionPropertyValue value) override {
    std::lock_guard lock(mutex_);
    if (context_) return kVTParameterErr;
    const auto* text = std::get_if<std::string>(&value);
    const auto* flag = std::get_if<bool>(&value);
    const auto* number = std::get_if<std::int64_t>(&value);
    if (key == kVTCompressionPropertyKey_ProfileLevel && text) {
      profile_ = profileName(hevc_, *text);
      return profile_ ? noErr : kVTParameterErr;
    }
    if (key == kVTCompressionPropertyKey_AllowFrameReordering && flag) {
      allowReordering_ = *flag;
      return noErr;
    }
    if (key == kVTCompressionPropertyKey_RealTime && flag) {
      realTime_ = *flag;
      return noErr;
    }
    if (key == kVTCompressionPropertyKey_ColorPrimaries && text) {
      primaries_ = platform::colorPrimariesIntegerCodePointForString(*text);
      return primaries_ ? noErr : kVTParameterErr;
    }
    if (key == kVTCompressionPropertyKey_TransferFunction && text) {
      transfer_ = platform::transferFunctionIntegerCodePointForString(*text);
      return transfer_ ? noErr : kVTParameterErr;
    }
    if (key == kVTCompressionPropertyKey_YCbCrMatrix && text) {
      matrix_ = platform::yCbCrMatrixIntegerCodePointForString(*text);
      return matrix_ ? noErr : kVTParameterErr;
    }
    if (key == kVTCompressionPropertyKey_OutputBitDepth && number && hevc_) {
      if (*number != 8 && *number != 10) return kVTParameterErr;
      bitDepth_ = static_cast<int>(*number);
      return noErr;
    }
    return kVTPropertyNotSupportedErr;
  }

  OSStatus prepareToEncodeFrames() override {
    std::lock_guard lock(mutex_);
    return prepare();
  }

  OSStatus encodeFrame(const platform::PixelBuffer& picture, platform::MediaTime, platform::MediaTime) override {
    std::lock_guard lock(mutex_);
    if (const OSStatus status = prepare(); status != noErr) return status;
    if (flushed_) return kVTInvalidSessionErr;
    if (picture.pixelFormat() != source_.code || picture.width() != width_ || picture.height() != height_) {
      return kVTParameterErr;
    }
    if (av_frame_make_writable(frame_.get()) < 0) return kVTAllocationFailedErr;
    fillFrame(picture);
    frame_->pts = nextPts_++;
    if (avcodec_send_frame(context_.get(), frame_.get()) < 0) return kVTVideoEncoderMalfunctionErr;
    return drain();
  }

  OSStatus completeFrames() override {
    std::lock_guard lock(mutex_);
    if (!context_) return invalidated_ ? kVTInvalidSessionErr : noErr;
    if (flushed_) return noErr;
    flushed_ = true;
    avcodec_send_frame(context_.get(), nullptr);
    return drain();
  }

  std::optional<bool> usingHardwareAcceleratedVideoEncoder() const override {
    switch (options_.hardware) {
      case HardwareAnswer::yes:
      case HardwareAnswer::refused: return true;
      case HardwareAnswer::no: return false;
      case HardwareAnswer::unreported: return std::nullopt;
    }
    return std::nullopt;
  }

  void invalidate() override {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    context_.reset();
  }

 private:
  OSStatus prepare() {
    if (invalidated_) return kVTInvalidSessionErr;
    if (context_) return noErr;
    libav::ContextHandle context(avcodec_alloc_context3(codec_));
    if (!context) return kVTAllocationFailedErr;
    context->width = width_;
    context->height = height_;
    context->pix_fmt = planarFormat(source_.chroma, bitDepth_);
    context->time_base = AVRational{1, 30};
    context->framerate = AVRational{30, 1};
    context->max_b_frames = allowReordering_ ? 2 : 0;
    context->thread_count = 1;
    if (primaries_) context->color_primaries = static_cast<AVColorPrimaries>(primaries_);
    if (transfer_) context->color_trc = static_cast<AVColorTransferCharacteristic>(transfer_);
    if (matrix_) context->colorspace = static_cast<AVColorSpace>(matrix_);
    context->color_range = source_.isFullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    if (realTime_ || !allowReordering_) av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    if (profile_) av_opt_set(context->priv_data, "profile", *profile_, 0);
    if (hevc_) av_opt_set(context->priv_data, "x265-params", "log-level=error", 0);
    if (avcodec_open2(context.get(), codec_, nullptr) < 0) return kVTParameterErr;
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) return kVTAllocationFailedErr;
    frame_->format = context->pix_fmt;
    frame_->width = width_;
    frame_->height = height_;
    if (av_frame_get_buffer(frame_.get(), 0) < 0) return kVTAllocationFailedErr;
    context_ = std::move(context);
    return noErr;
  }

  // Bi-planar in, planar out; 10-bit words keep their high 10 bits.
  void fillFrame(const platform::PixelBuffer& picture) {
    const bool tenIn = source_.storage == platform::SampleStorage::high10In16;
    const bool tenOut = bitDepth_ > 8;
    auto sample = [&](const std::uint8_t* row, int index) -> unsigned {
      const unsigned value = tenIn ? platform::loadHigh10(row + 2 * index) : row[index];
      if (tenIn == tenOut) return value;
      return tenIn ? (value + 2) >> 2 : value << 2;
    };
    auto store = [&](std::uint8_t* row, int index, unsigned value) {
      if (tenOut) {
        row[2 * index] = static_cast<std::uint8_t>(value);
        row[2 * index + 1] = static_cast<std::uint8_t>(value >> 8);
      } else {
        row[index] = static_cast<std::uint8_t>(std::min(value, 255u));
      }
    };
    for (int y = 0; y < height_; ++y) {
      const auto* in = picture.baseAddress(0) + static_cast<std::size_t>(y) * picture.bytesPerRow(0);
      auto* out = frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0];
      for (int x = 0; x < width_; ++x) store(out, x, sample(in, x));
    }
    for (int y = 0; y < picture.planeHeight(1); ++y) {
      const auto* in = picture.baseAddress(1) + static_cast<std::size_t>(y) * picture.bytesPerRow(1);
      auto* cb = frame_->data[1] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[1];
      auto* cr = frame_->data[2] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[2];
      for (int x = 0; x < picture.planeWidth(1); ++x) {
        store(cb, x, sample(in, 2 * x));
        store(cr, x, sample(in, 2 * x + 1));
      }
    }
  }

  OSStatus drain() {
    const NALCodec nalCodec = hevc_ ? NALCodec::hevc : NALCodec::h264;
    for (;;) {
      const int received = avcodec_receive_packet(context_.get(), packet_.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return noErr;
      if (received < 0) return kVTVideoEncoderMalfunctionErr;
      const std::span<const std::uint8_t> annexB(packet_->data, static_cast<std::size_t>(packet_->size));
      auto units = NALUParser::parseAnnexB(annexB, nalCodec);
      std::vector<NALUnit> sets;
      for (auto& unit : units) {
        if (unit.isParameterSet) sets.push_back(std::move(unit));
      }
      if (!sets.empty()) {
        if (auto description = NALUParser::createFormatDescription(sets, nalCodec)) {
          description_ = std::make_shared<const platform::VideoFormatDescription>(std::move(*description));
        }
      }
      EncodedSample sample{NALUParser::annexBToLengthPrefixed(annexB, nalCodec), description_,
                           platform::MediaTime(packet_->pts, 30), (packet_->flags & AV_PKT_FLAG_KEY) != 0};
      av_packet_unref(packet_.get());
      if (callback_) callback_(noErr, std::move(sample));
    }
  }

  const AVCodec* codec_;
  const std::int32_t width_;
  const std::int32_t height_;
  const bool hevc_;
  const platform::PixelFormatInfo& source_;
  const OutputCallback callback_;
  const CompressionSessionOptions options_;

  std::mutex mutex_;
  // The following fields are guarded by mutex_.
  std::optional<const char*> profile_;
  bool allowReordering_ = true;
  bool realTime_ = false;
  int primaries_ = 0;
  int transfer_ = 0;
  int matrix_ = 0;
  int bitDepth_;
  libav::ContextHandle context_;
  libav::FrameHandle frame_;
  libav::PacketHandle packet_;
  std::shared_ptr<const platform::VideoFormatDescription> description_;
  std::int64_t nextPts_ = 0;
  bool flushed_ = false;
  bool invalidated_ = false;
};

}  // namespace

std::expected<std::unique_ptr<VideoCompressionSession>, OSStatus> VideoCompressionSession::create(
    std::int32_t width, std::int32_t height, platform::FourCharCode codecType, EncoderSpecification requirement,
    platform::FourCharCode sourcePixelFormat, OutputCallback callback, CompressionSessionOptions options) {
  if (width < 16 || height < 16 || width > 16384 || height > 16384) return std::unexpected(kVTParameterErr);
  const auto* source = platform::pixelFormatInfo(sourcePixelFormat);
  if (source == nullptr || source->isRGB || source->planeCount != 2) return std::unexpected(kVTParameterErr);
  if (requirement == EncoderSpecification::requireHardwareAcceleratedVideoEncoder &&
      (options.hardware == HardwareAnswer::refused || options.hardware == HardwareAnswer::no)) {
    return std::unexpected(kVTCouldNotFindVideoEncoderErr);
  }
  const bool hevc = codecType == platform::kCMVideoCodecType_HEVC;
  if (!hevc && codecType != platform::kCMVideoCodecType_H264) return std::unexpected(kVTCouldNotFindVideoEncoderErr);
  const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  if (codec == nullptr) return std::unexpected(kVTCouldNotFindVideoEncoderErr);
  return std::make_unique<LibavCompressionSession>(codec, width, height, hevc, *source, std::move(callback), options);
}

}  // namespace qel::codecs
