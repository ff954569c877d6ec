#include "codecs/libav_decompression_session.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "codecs/decoded_picture_copy.hpp"
#include "codecs/decoder_picture_memory.hpp"
#include "codecs/libav_chroma_location.hpp"
#include "codecs/libav_handles.hpp"
#include "codecs/hardware_decode_support.hpp"
#include "platform/media/color_code_points.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_buffer_pool.hpp"
#include "platform/media/sample_buffer.hpp"
#include "platform/media/video_format_description.hpp"
#include "platform/runtime/usable_cores.hpp"

namespace qel::codecs {
namespace {

using platform::FourCharCode;
using DecoderHardwareAnswer = LibavDecoderOptions::HardwareAnswer;

// Samples remembered while their pictures may still leave the reorder
// buffer. A decoder that drops pictures of a reordered stream would
// otherwise grow this without end; past the bound the oldest is answered
// with an error.
constexpr std::size_t kMaximumOutstandingSamples = 32;
// Bands a picture copy is split into at most.
constexpr int kMaximumCopyBands = 16;
// Bytes libavcodec's optimised routines may read past the end of a plane,
// as its own frame allocator leaves them.
constexpr std::size_t kPlaneOverreadBytes = 16 + 64;

const AVCodec* decoderFor(FourCharCode codecType) {
  switch (codecType) {
    case platform::kCMVideoCodecType_H264: return avcodec_find_decoder(AV_CODEC_ID_H264);
    case platform::kCMVideoCodecType_HEVC: return avcodec_find_decoder(AV_CODEC_ID_HEVC);
    // FFmpeg's own AV1 decoder needs a hardware device; libdav1d decodes on
    // the CPU.
    case platform::kCMVideoCodecType_AV1: return avcodec_find_decoder_by_name("libdav1d");
    default: return nullptr;
  }
}

std::string_view configurationAtomName(FourCharCode codecType) {
  switch (codecType) {
    case platform::kCMVideoCodecType_H264: return "avcC";
    case platform::kCMVideoCodecType_HEVC: return "hvcC";
    default: return "av1C";
  }
}

int threadCountFor(int asked) {
  if (asked > 0) return asked;
  return std::clamp(platform::usableCores(), 1, 8);
}

// The planar layouts libavcodec's decoders produce for the streams we take.
std::optional<DecodedPicture> describeFrame(const AVFrame& frame) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (descriptor == nullptr) return std::nullopt;
  const bool planar = (descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) != 0;
  const bool yuv = (descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BE)) == 0;
  const int depth = descriptor->comp[0].depth;
  if ((!planar && descriptor->nb_components != 1) || !yuv || depth < 8 || depth > 12) return std::nullopt;
  if (descriptor->nb_components != 1 && descriptor->nb_components != 3) return std::nullopt;
  DecodedPicture picture;
  picture.width = frame.width;
  picture.height = frame.height;
  picture.bitDepth = depth;
  picture.monochrome = descriptor->nb_components == 1;
  picture.chromaShiftX = descriptor->log2_chroma_w;
  picture.chromaShiftY = descriptor->log2_chroma_h;
  const int planes = picture.monochrome ? 1 : 3;
  for (int p = 0; p < planes; ++p) {
    picture.planes[static_cast<std::size_t>(p)] = DecodedPlane{frame.data[p], frame.linesize[p]};
  }
  return picture;
}

void putBE16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
void putBE32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  putBE16(out, value >> 16);
  putBE16(out, value & 0xFFFF);
}
std::uint32_t inUnits(const AVRational& value, std::int64_t unitsPerOne, std::uint32_t maximum) {
  if (value.den <= 0 || value.num < 0) return 0;
  const std::int64_t scaled = (static_cast<std::int64_t>(value.num) * unitsPerOne + value.den / 2) / value.den;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(scaled, maximum));
}

// The mastering display colour volume in the layout of the HEVC SEI message
// (green, blue, red, white point in 0.00002, then peak and black in
// 0.0001 cd/m², big-endian), whichever codec signalled it.
std::optional<std::vector<std::uint8_t>> masteringDisplayPayload(const AVFrame& frame) {
  const AVFrameSideData* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
  if (side == nullptr || side->size < sizeof(AVMasteringDisplayMetadata)) return std::nullopt;
  const auto& metadata = *reinterpret_cast<const AVMasteringDisplayMetadata*>(side->data);
  if (!metadata.has_primaries || !metadata.has_luminance) return std::nullopt;
  std::vector<std::uint8_t> payload;
  payload.reserve(24);
  for (const int primary : {1, 2, 0}) {  // green, blue, red
    putBE16(payload, inUnits(metadata.display_primaries[primary][0], 50000, 50000));
    putBE16(payload, inUnits(metadata.display_primaries[primary][1], 50000, 50000));
  }
  putBE16(payload, inUnits(metadata.white_point[0], 50000, 50000));
  putBE16(payload, inUnits(metadata.white_point[1], 50000, 50000));
  putBE32(payload, inUnits(metadata.max_luminance, 10000, UINT32_MAX));
  putBE32(payload, inUnits(metadata.min_luminance, 10000, UINT32_MAX));
  return payload;
}

std::optional<std::vector<std::uint8_t>> contentLightLevelPayload(const AVFrame& frame) {
  const AVFrameSideData* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
  if (side == nullptr || side->size < sizeof(AVContentLightMetadata)) return std::nullopt;
  const auto& light = *reinterpret_cast<const AVContentLightMetadata*>(side->data);
  std::vector<std::uint8_t> payload;
  payload.reserve(4);
  putBE16(payload, std::min(light.MaxCLL, 0xFFFFu));
  putBE16(payload, std::min(light.MaxFALL, 0xFFFFu));
  return payload;
}

// What the stream signalled, as the attachments a decoded picture carries.
// Unspecified values are left out, so the format description's can fill in.
void attachSignalledColour(const AVFrame& frame, platform::PixelBuffer& picture) {
  auto& attachments = picture.attachments();
  if (const auto text = platform::colorPrimariesStringForIntegerCodePoint(frame.color_primaries);
      text && frame.color_primaries != AVCOL_PRI_UNSPECIFIED) {
    attachments.set(platform::kCVImageBufferColorPrimariesKey, std::string(*text));
  }
  if (const auto text = platform::transferFunctionStringForIntegerCodePoint(frame.color_trc);
      text && frame.color_trc != AVCOL_TRC_UNSPECIFIED) {
    attachments.set(platform::kCVImageBufferTransferFunctionKey, std::string(*text));
  }
  if (const auto text = platform::yCbCrMatrixStringForIntegerCodePoint(frame.colorspace);
      text && frame.colorspace != AVCOL_SPC_UNSPECIFIED) {
    attachments.set(platform::kCVImageBufferYCbCrMatrixKey, std::string(*text));
  }
  if (const auto text = chromaLocationText(frame.chroma_location)) {
    // Progressive pictures: both fields are sited alike.
    attachments.set(platform::kCVImageBufferChromaLocationTopFieldKey, std::string(*text));
    attachments.set(platform::kCVImageBufferChromaLocationBottomFieldKey, std::string(*text));
  }
  if (auto payload = masteringDisplayPayload(frame)) {
    attachments.set(platform::kCVImageBufferMasteringDisplayColorVolumeKey, std::move(*payload));
  }
  if (auto payload = contentLightLevelPayload(frame)) {
    attachments.set(platform::kCVImageBufferContentLightLevelInfoKey, std::move(*payload));
  }
}

// Frames whose luma libavcodec can decode straight into the first plane of
// a picture of this format: 8-bit 4:2:0 into '420v' or '420f', whose luma
// rows are laid out as libavcodec's own.
bool decodesLumaInPlace(FourCharCode pixelFormat, int frameFormat) {
  if (frameFormat != AV_PIX_FMT_YUV420P && frameFormat != AV_PIX_FMT_YUVJ420P) return false;
  const auto* info = platform::pixelFormatInfo(pixelFormat);
  return info != nullptr && !info->isRGB && info->planeCount == 2 && info->storage == platform::SampleStorage::uint8 &&
         info->planes[1].widthDivisor == 2 && info->planes[1].heightDivisor == 2;
}

std::size_t roundUp(std::size_t value, std::size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

bool isBiPlanarYCbCr(FourCharCode format) {
  const auto* info = platform::pixelFormatInfo(format);
  return info != nullptr && !info->isRGB && info->planeCount == 2 &&
         (info->storage == platform::SampleStorage::uint8 || info->storage == platform::SampleStorage::high10In16);
}

class LibavDecompressionSession final : public VideoDecompressionSession {
 public:
  LibavDecompressionSession(libav::ContextHandle context, const DestinationImageBufferAttributes& attributes,
                            DecompressionOutputCallbackRecord callback, const LibavDecoderOptions& options)
      : context_(std::move(context)),
        packet_(av_packet_alloc()),
        frame_(av_frame_alloc()),
        pixelFormat_(attributes.pixelFormat),
        pictureMemory_(attributes.pictureMemory),
        callback_(callback),
        options_(options) {
    context_->opaque = this;
  }

  ~LibavDecompressionSession() override { invalidate(); }

  // The decoder's picture allocator (H.264 and HEVC): see lendPicture.
  static int getBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
    auto* session = static_cast<LibavDecompressionSession*>(context->opaque);
    if (session == nullptr) return avcodec_default_get_buffer2(context, frame, flags);
    const auto layout = session->inPlaceLayout(*context, *frame);
    if (!layout) return avcodec_default_get_buffer2(context, frame, flags);
    return session->lendPicture(*context, *layout, *frame) ? 0 : AVERROR(ENOMEM);
  }

  OSStatus decodeFrame(const platform::SampleBuffer& sample, DecodeFrameFlags flags,
                       std::uint64_t sourceFrameRefCon) override {
    std::lock_guard lock(mutex_);
    if (!context_ || packet_ == nullptr || frame_ == nullptr) return kVTInvalidSessionErr;
    const auto data = sample.data();
    if (data.empty() || data.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
      return kVTParameterErr;
    }
    av_packet_unref(packet_.get());
    if (av_new_packet(packet_.get(), static_cast<int>(data.size())) < 0) return kVTAllocationFailedErr;
    std::memcpy(packet_->data, data.data(), data.size());
    // The submission number rides through the decoder as the packet's
    // presentation time and comes back on the picture made from it.
    packet_->pts = static_cast<std::int64_t>(sourceFrameRefCon & INT64_MAX);
    outstanding_.push_back(
        Outstanding{sourceFrameRefCon, (flags & kVTDecodeFrame_DoNotOutputFrame) != 0, sample.presentationTimeStamp()});

    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      if (isDataError(sent)) {
        answerOutstanding(sourceFrameRefCon, kVTVideoDecoderBadDataErr);
        return noErr;
      }
      // Anything else (no memory, a decoder bug) leaves the context unusable.
      outstanding_.pop_back();
      killContext();
      return kVTInvalidSessionErr;
    }
    if (!receivePictures()) {
      outstanding_.clear();
      killContext();
      return kVTInvalidSessionErr;
    }
    answerDroppedSample(sourceFrameRefCon);
    boundOutstanding();
    return noErr;
  }

  OSStatus waitForAsynchronousFrames() override {
    // Every sample is decoded inside decodeFrame; what is left is held for
    // reordering only.
    std::lock_guard lock(mutex_);
    return context_ ? noErr : kVTInvalidSessionErr;
  }

  void invalidate() override {
    std::lock_guard lock(mutex_);
    outstanding_.clear();
    context_.reset();
    pool_.reset();
  }

  std::optional<bool> usingHardwareAcceleratedVideoDecoder() const override {
    switch (options_.hardware) {
      case DecoderHardwareAnswer::yes:
      case DecoderHardwareAnswer::refused: return true;
      case DecoderHardwareAnswer::no: return false;
      case DecoderHardwareAnswer::unreported: return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  struct Outstanding {
    std::uint64_t reference = 0;
    bool doNotOutput = false;
    platform::MediaTime presentationTimeStamp;
  };

  // A pooled picture whose luma plane libavcodec decodes into. libavcodec's
  // reference keeps it from going back to the pool while the decoder may
  // still predict from it; consumers holding it once output only read it.
  struct LentPicture {
    std::shared_ptr<platform::PixelBuffer> picture;
    std::unordered_set<const void*>* registry;  // the lending session's lent_
  };

  // Zeroed planes of one size for libavcodec; buffers still out keep a
  // replaced pool alive until they come back.
  class ScratchPlanes {
   public:
    ScratchPlanes() = default;
    ScratchPlanes(const ScratchPlanes&) = delete;
    ScratchPlanes& operator=(const ScratchPlanes&) = delete;
    ~ScratchPlanes() { av_buffer_pool_uninit(&pool_); }

    AVBufferRef* get(std::size_t bytes) {
      if (pool_ == nullptr || bytes_ != bytes) {
        av_buffer_pool_uninit(&pool_);
        pool_ = av_buffer_pool_init(bytes, &av_buffer_allocz);
        if (pool_ == nullptr) return nullptr;
        bytes_ = bytes;
      }
      return av_buffer_pool_get(pool_);
    }

   private:
    AVBufferPool* pool_ = nullptr;
    std::size_t bytes_ = 0;
  };

  static bool isDataError(int status) {
    return status == AVERROR_INVALIDDATA || status == AVERROR_PATCHWELCOME || status == AVERROR(EINVAL) ||
           status == AVERROR(ENOSYS) || status == AVERROR_EOF;
  }

  // Every picture the decoder has ready. False when the decoder failed in a
  // way that ends the context.
  bool receivePictures() {
    for (;;) {
      const int received = avcodec_receive_frame(context_.get(), frame_.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
      if (received < 0) return isDataError(received);
      deliver(*frame_);
      av_frame_unref(frame_.get());
    }
  }

  void deliver(const AVFrame& frame) {
    const auto found = std::find_if(outstanding_.begin(), outstanding_.end(), [&](const Outstanding& entry) {
      return static_cast<std::int64_t>(entry.reference & INT64_MAX) == frame.pts;
    });
    // A picture for no outstanding sample (one answered already when the
    // bound was passed) is dropped.
    if (found == outstanding_.end()) return;
    const Outstanding entry = *found;
    outstanding_.erase(found);
    if (entry.doNotOutput) {
      call(entry.reference, noErr, nullptr, entry.presentationTimeStamp);
      return;
    }
    const bool corrupt = (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame.decode_error_flags != 0;
    if (corrupt) {
      call(entry.reference, kVTVideoDecoderBadDataErr, nullptr, entry.presentationTimeStamp);
      return;
    }
    auto [status, picture] = copyOut(frame);
    call(entry.reference, status, std::move(picture), entry.presentationTimeStamp);
  }

  std::pair<OSStatus, std::shared_ptr<platform::PixelBuffer>> copyOut(const AVFrame& frame) {
    auto described = describeFrame(frame);
    if (!described) return {kVTVideoDecoderUnsupportedDataFormatErr, nullptr};
    if (auto lent = lentPicture(frame)) {
      // Cropping that moved the frame off the lent rows (a left or top
      // crop) leaves it to the copy below.
      described->lumaInPlace = true;
      if (canCopyDecodedPicture(*described, *lent)) {
        copyInBands(*described, *lent);
        attachSignalledColour(frame, *lent);
        return {noErr, std::move(lent)};
      }
      described->lumaInPlace = false;
    }
    const auto pool = poolFor(frame.width, frame.height);
    if (!pool) return {kVTAllocationFailedErr, nullptr};
    auto picture = pool->createPixelBuffer();
    if (!picture) return {kVTAllocationFailedErr, nullptr};
    if (!canCopyDecodedPicture(*described, **picture)) return {kVTPixelTransferNotSupportedErr, nullptr};
    copyInBands(*described, **picture);
    attachSignalledColour(frame, **picture);
    return {noErr, std::move(*picture)};
  }

  // The picture pool of the frame's size: the playback session's shared
  // memory when there is one, else the session's own. Either way the copy
  // writes every sample of a picture before it leaves (a picture it cannot
  // copy is dropped back unread), so new pictures skip all but their row
  // padding's zeroing.
  // Pictures carry the padding rows the decoder last asked for, so pictures
  // copied out and pictures decoded into come from the same pool.
  std::shared_ptr<platform::PixelBufferPool> poolFor(int width, int height) {
    if (pictureMemory_) {
      if (auto shared = pictureMemory_->pool({pixelFormat_, width, height, paddingRows_})) return shared;
    }
    if (!pool_ || pool_->configuration().width != width || pool_->configuration().height != height ||
        pool_->configuration().paddingRows != paddingRows_) {
      auto pool = platform::PixelBufferPool::create({.pixelFormat = pixelFormat_,
                                                     .width = width,
                                                     .height = height,
                                                     .maximumBufferCount = options_.maximumPooledPictures,
                                                     .fill = platform::PixelBufferFill::rowPaddingOnly,
                                                     .paddingRows = paddingRows_});
      if (!pool) return nullptr;
      pool_ = std::move(*pool);
    }
    return pool_;
  }

  // The copy runs on the decoder's own slice threads, idle between
  // pictures, in bands of rows (one band when it has no threads).
  void copyInBands(const DecodedPicture& described, platform::PixelBuffer& picture) {
    struct Job {
      const DecodedPicture* source;
      platform::PixelBuffer* destination;
      int band;
      int count;
    };
    // A band of about a megabyte repays waking a thread for it.
    std::size_t bytes = 0;
    for (std::size_t plane = described.lumaInPlace ? 1 : 0; plane < picture.planeCount(); ++plane) {
      bytes += picture.planeBytes(plane).size();
    }
    const int worthwhile = static_cast<int>(std::max<std::size_t>(1, bytes >> 20));
    const int count = std::clamp(context_->thread_count, 1, std::min(worthwhile, std::max(1, described.height / 64)));
    std::array<Job, kMaximumCopyBands> jobs{};
    const int bands = std::min(count, kMaximumCopyBands);
    for (int i = 0; i < bands; ++i) jobs[static_cast<std::size_t>(i)] = Job{&described, &picture, i, bands};
    context_->execute(
        context_.get(),
        [](AVCodecContext*, void* argument) {
          const auto& job = *static_cast<const Job*>(argument);
          copyDecodedPicture(*job.source, *job.destination, job.band, job.count);
          return 0;
        },
        jobs.data(), nullptr, bands, sizeof(Job));
  }

  // The planes libavcodec gets for a frame decoded in place: the rows and
  // row alignment it needs for the coded size.
  struct InPlaceLayout {
    std::size_t lumaStride = 0;
    std::size_t lumaRows = 0;
    std::size_t chromaStride = 0;
    std::size_t chromaRows = 0;
  };

  // Whether the frame decodes in place: 8-bit 4:2:0 into '420v' / '420f'
  // pictures, whose luma rows (of the output width, padded to the pools'
  // 64-byte alignment) are wide enough for the coded width. The answer
  // depends on the stream's format and size only: the H.264 decoder needs
  // every picture of a stream to share one layout.
  std::optional<InPlaceLayout> inPlaceLayout(AVCodecContext& context, const AVFrame& frame) const {
    if (!decodesLumaInPlace(pixelFormat_, frame.format) || context.width < 1 || context.height < 1) return std::nullopt;
    int width = frame.width;
    int height = frame.height;
    int strideAlignment[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(&context, &width, &height, strideAlignment);
    if (width < context.width || height < context.height || strideAlignment[0] < 1 || strideAlignment[1] < 1 ||
        static_cast<std::size_t>(height - context.height) > platform::kMaximumPaddingRows) {
      return std::nullopt;
    }
    InPlaceLayout layout;
    layout.lumaStride = roundUp(static_cast<std::size_t>(context.width), platform::kDefaultPixelBufferRowAlignment);
    layout.lumaRows = static_cast<std::size_t>(height);
    layout.chromaStride =
        roundUp(static_cast<std::size_t>(width + 1) / 2, static_cast<std::size_t>(strideAlignment[1]));
    layout.chromaRows = static_cast<std::size_t>(height + 1) / 2;
    if (layout.lumaStride < static_cast<std::size_t>(width) ||
        layout.lumaStride % static_cast<std::size_t>(strideAlignment[0]) != 0) {
      return std::nullopt;
    }
    return layout;
  }

  // Decoding straight into picture memory: libavcodec gets the luma plane
  // of a pooled picture (with padding rows for the coded size) and scratch
  // chroma planes, which the output interleaves into the picture's second
  // plane; the luma is never copied. When the pool has no picture to spare,
  // the luma goes to a scratch plane of the same layout and the output
  // copies the frame (failing the sample if the pool is still dry). False
  // only when memory runs out.
  bool lendPicture(AVCodecContext& context, const InPlaceLayout& layout, AVFrame& frame) {
    paddingRows_ = layout.lumaRows - static_cast<std::size_t>(context.height);
    std::shared_ptr<platform::PixelBuffer> picture;
    if (const auto pool = poolFor(context.width, context.height);
        pool && pool->configuration().paddingRows == paddingRows_) {
      if (auto drawn = pool->createPixelBuffer(); drawn && (*drawn)->bytesPerRow(0) == layout.lumaStride) {
        picture = std::move(*drawn);
      }
    }
    const std::size_t chromaPlaneBytes = layout.chromaStride * layout.chromaRows;
    AVBufferRef* chroma = chromaScratch_.get(2 * chromaPlaneBytes + kPlaneOverreadBytes);
    if (chroma == nullptr) return false;
    AVBufferRef* luma = picture ? lend(std::move(picture), layout.lumaStride * layout.lumaRows)
                                : lumaScratch_.get(layout.lumaStride * layout.lumaRows + kPlaneOverreadBytes);
    if (luma == nullptr) {
      av_buffer_unref(&chroma);
      return false;
    }
    frame.buf[0] = luma;
    frame.buf[1] = chroma;
    frame.data[0] = luma->data;
    frame.linesize[0] = static_cast<int>(layout.lumaStride);
    frame.data[1] = chroma->data;
    frame.data[2] = chroma->data + chromaPlaneBytes;
    frame.linesize[1] = frame.linesize[2] = static_cast<int>(layout.chromaStride);
    frame.extended_data = frame.data;
    return true;
  }

  // The picture's luma plane as a libavcodec buffer that holds the picture.
  AVBufferRef* lend(std::shared_ptr<platform::PixelBuffer> picture, std::size_t bytes) {
    auto* lent = new (std::nothrow) LentPicture{std::move(picture), &lent_};
    if (lent == nullptr) return nullptr;
    AVBufferRef* luma = av_buffer_create(lent->picture->baseAddress(0), bytes, &returnLentPicture, lent, 0);
    if (luma == nullptr) {
      delete lent;
      return nullptr;
    }
    lent_.insert(lent);
    return luma;
  }

  // Runs when libavcodec drops its last reference to a lent picture: always
  // inside a call the session makes on its context, under mutex_.
  static void returnLentPicture(void* opaque, std::uint8_t*) {
    auto* lent = static_cast<LentPicture*>(opaque);
    lent->registry->erase(lent);
    delete lent;
  }

  // The picture a frame was decoded into, when it is one the session lent.
  std::shared_ptr<platform::PixelBuffer> lentPicture(const AVFrame& frame) const {
    if (frame.buf[0] == nullptr) return nullptr;
    const void* opaque = av_buffer_get_opaque(frame.buf[0]);
    if (!lent_.contains(opaque)) return nullptr;
    return static_cast<const LentPicture*>(opaque)->picture;
  }

  // A sample the decoder consumed without a picture, in a stream without
  // reorder delay, will never bring one: answer it now.
  void answerDroppedSample(std::uint64_t reference) {
    if (context_->has_b_frames > 0) return;
    answerOutstanding(reference, kVTVideoDecoderBadDataErr);
  }

  void answerOutstanding(std::uint64_t reference, OSStatus status) {
    const auto found = std::find_if(outstanding_.begin(), outstanding_.end(),
                                    [&](const Outstanding& entry) { return entry.reference == reference; });
    if (found == outstanding_.end()) return;
    const Outstanding entry = *found;
    outstanding_.erase(found);
    call(entry.reference, status, nullptr, entry.presentationTimeStamp);
  }

  void boundOutstanding() {
    while (outstanding_.size() > kMaximumOutstandingSamples) {
      const Outstanding entry = outstanding_.front();
      outstanding_.pop_front();
      call(entry.reference, kVTVideoDecoderBadDataErr, nullptr, entry.presentationTimeStamp);
    }
  }

  void call(std::uint64_t reference, OSStatus status, std::shared_ptr<platform::PixelBuffer> picture,
            const platform::MediaTime& presentationTimeStamp) {
    if (callback_.callback != nullptr) {
      callback_.callback(callback_.refCon, reference, status, std::move(picture), presentationTimeStamp);
    }
  }

  void killContext() {
    context_.reset();
    pool_.reset();
  }

  mutable std::mutex mutex_;
  // The following fields are guarded by mutex_ (held while the callback runs).
  // The lent pictures libavcodec still references (LentPicture*): declared
  // before context_, which returns them when it goes.
  std::unordered_set<const void*> lent_;
  libav::ContextHandle context_;  // null once invalidated or dead
  libav::PacketHandle packet_;
  libav::FrameHandle frame_;
  std::shared_ptr<platform::PixelBufferPool> pool_;
  std::size_t paddingRows_ = 0;  // below each picture's rows, for the coded size
  ScratchPlanes chromaScratch_;
  ScratchPlanes lumaScratch_;  // for frames the pool had no picture for
  std::deque<Outstanding> outstanding_;  // samples taken and not yet answered, oldest first

  const FourCharCode pixelFormat_;
  const std::shared_ptr<DecoderPictureMemory> pictureMemory_;
  const DecompressionOutputCallbackRecord callback_;
  const LibavDecoderOptions options_;
};

class LibavDecompressionBackend final : public VideoDecompressionBackend {
 public:
  explicit LibavDecompressionBackend(LibavDecoderOptions options) : options_(options) {
    // Decoders report every damaged slice; the session answers with statuses.
    av_log_set_level(AV_LOG_FATAL);
  }

  std::expected<std::shared_ptr<VideoDecompressionSession>, OSStatus> createSession(
      std::shared_ptr<const platform::VideoFormatDescription> formatDescription, DecoderSpecification requirement,
      const DestinationImageBufferAttributes& attributes, DecompressionOutputCallbackRecord callback) override {
    if (!formatDescription || callback.callback == nullptr) return std::unexpected(kVTParameterErr);
    if (requirement == DecoderSpecification::requireHardwareAcceleratedVideoDecoder &&
        options_.hardware != DecoderHardwareAnswer::yes && options_.hardware != DecoderHardwareAnswer::unreported) {
      return std::unexpected(kVTCouldNotFindVideoDecoderErr);
    }
    if (!isBiPlanarYCbCr(attributes.pixelFormat)) return std::unexpected(kVTPixelTransferNotSupportedErr);
    const FourCharCode codecType = formatDescription->mediaSubType();
    const AVCodec* codec = decoderFor(codecType);
    if (codec == nullptr) return std::unexpected(kVTCouldNotFindVideoDecoderErr);

    libav::ContextHandle context(avcodec_alloc_context3(codec));
    if (!context) return std::unexpected(kVTAllocationFailedErr);
    if (const auto* record = formatDescription->atom(configurationAtomName(codecType)); record && !record->empty()) {
      if (!setExtradata(*context, *record)) return std::unexpected(kVTAllocationFailedErr);
    }
    // Low delay: a picture leaves as soon as its sample is decoded. Slices,
    // not frames, run in parallel, since frame threads hold pictures back.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = threadCountFor(options_.threadCount);
    if (codecType != platform::kCMVideoCodecType_AV1 && (codec->capabilities & AV_CODEC_CAP_DR1) != 0) {
      context->get_buffer2 = &LibavDecompressionSession::getBuffer;
    }
    if (codecType == platform::kCMVideoCodecType_AV1) {
      av_opt_set_int(context->priv_data, "max_frame_delay", 1, 0);
    }
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
      return std::unexpected(kVTVideoDecoderUnsupportedDataFormatErr);
    return std::make_shared<LibavDecompressionSession>(std::move(context), attributes, callback, options_);
  }

  bool isHardwareDecodeSupported(FourCharCode codecType) override {
    if (options_.hardware == DecoderHardwareAnswer::refused || options_.hardware == DecoderHardwareAnswer::no)
      return false;
    return codecs::isHardwareDecodeSupported(codecType);
  }

 private:
  static bool setExtradata(AVCodecContext& context, const std::vector<std::uint8_t>& record) {
    auto* bytes = static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (bytes == nullptr) return false;
    std::memcpy(bytes, record.data(), record.size());
    context.extradata = bytes;
    context.extradata_size = static_cast<int>(record.size());
    return true;
  }

  const LibavDecoderOptions options_;
};

}  // namespace

std::shared_ptr<VideoDecompressionBackend> makeLibavDecompressionBackend(LibavDecoderOptions options) {
  return std::make_shared<LibavDecompressionBackend>(options);
}

}  // namespace qel::codecs
