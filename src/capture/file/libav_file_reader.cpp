/*
 * Reads a media file through libav and hands out its pictures as pixel buffers and its sound as
 * interleaved float. A caller makes the reader, adds the outputs, sets the start time, calls
 * startReading() and then pulls pictures and sound separately. Both pulls share one demuxer:
 * whichever needs a packet reads the file and queues what belongs to the other. A picture pull may
 * also decode the following picture while the current one is copied. One mutex guards this shared
 * state, while the status is atomic so that a cancel can reach a read in progress.
 */
#include "capture/file/libav_file_reader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "capture/file/file_playback_source.hpp"
#include "capture/file/libav_picture_colour.hpp"
#include "codecs/decoded_picture_copy.hpp"
#include "core/shared_bytes.hpp"
#include "platform/gpu/half_float.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_pool.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/usable_cores.hpp"

namespace qel::capture {
// Named: the module is built in batches, and the probe has helpers of the
// same names.
namespace libav_file_reading {

using platform::FourCharCode;
using platform::MediaTime;

// Packets of one kind kept while the other kind is read ahead of them. A
// file interleaves its streams, so this only fills when one side is not
// read at all (sound nobody drains); then the oldest go.
constexpr std::size_t kMaximumQueuedPackets = 2048;
// Pooled pictures per run; the pipeline holds a few at a time, and a
// picture beyond the pool is allocated on its own.
constexpr std::size_t kPooledPictures = 8;
constexpr std::int32_t kNanosecondTimescale = 1'000'000'000;
// Bands the picture copy is split into at most, and the fewest rows worth a
// band (and a thread) of their own.
constexpr unsigned kMaximumCopyBands = 8;
constexpr int kRowsPerCopyBand = 720;

// These deleters let unique_ptr own libav's objects. Where the free function wants a pointer's
// address, it gets that of the parameter, so only this local copy is set to null.
struct FormatContextCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScaleFree {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct ResampleFree {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
using FormatContext = std::unique_ptr<AVFormatContext, FormatContextCloser>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using ScaleContext = std::unique_ptr<SwsContext, ScaleFree>;
using ResampleContext = std::unique_ptr<SwrContext, ResampleFree>;

// av_strerror writes a generic text even for a code it does not know, so its result needs no
// check.
std::string errorText(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(code, text.data(), text.size());
  return text.data();
}

// A time of the stream's clock as a media time.
MediaTime mediaTime(std::int64_t value, AVRational base) {
  // A base of 1/n stays exact. Any other is rounded to nanoseconds: one tick of 1001/30000 becomes
  // 33,366,667 ns.
  if (base.num == 1 && base.den > 0) return MediaTime(value, base.den);
  return MediaTime(av_rescale_q(value, base, AVRational{1, kNanosecondTimescale}), kNanosecondTimescale);
}

// Chooses between the two ways of convert(): these formats take the plane copy, the other outputs
// go through swscale. A format without an entry counts as not bi-planar.
bool isBiPlanarYCbCr(FourCharCode format) {
  const platform::PixelFormatInfo* info = platform::pixelFormatInfo(format);
  return info != nullptr && !info->isRGB && info->planeCount == 2 && (info->bitDepth == 8 || info->bitDepth == 10);
}

// Gives nullptr on any failure; the owning pointer then frees a context that was only partly set
// up.
CodecContext openDecoder(const AVStream& stream) {
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (codec == nullptr) return nullptr;
  CodecContext context(avcodec_alloc_context3(codec));
  if (!context || avcodec_parameters_to_context(context.get(), stream.codecpar) < 0) return nullptr;
  // The packets keep the stream's own time units, and this tells the decoder what they are.
  context->pkt_timebase = stream.time_base;
  context->thread_count = 0;  // as many as the machine has
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

// The planar layouts the decoders give, for the one copy into a bi-planar
// buffer.
std::optional<codecs::DecodedPicture> describePlanar(const AVFrame& frame) {
  // The planes of the result point into `frame`, which must stay referenced until the copy is
  // over.
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (descriptor == nullptr) return std::nullopt;
  const bool planar = (descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) != 0;
  // Palette and big-endian layouts are ruled out as well as RGB; the description filled below says
  // nothing of byte order.
  const bool yuv = (descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BE)) == 0;
  const int depth = descriptor->comp[0].depth;
  if (!yuv || depth < 8 || depth > 12) return std::nullopt;
  // Grey passes with its single component. A fourth component, such as alpha, passes too but is
  // left out, as at most three planes are filled.
  if (!(descriptor->nb_components == 1 || (planar && descriptor->nb_components >= 3))) return std::nullopt;
  codecs::DecodedPicture picture;
  picture.width = frame.width;
  picture.height = frame.height;
  picture.bitDepth = depth;
  picture.monochrome = descriptor->nb_components == 1;
  // These are shifts, not divisors: 4:2:0 has 1 and 1, so 1920x1080 luma goes with 960x540 chroma.
  picture.chromaShiftX = descriptor->log2_chroma_w;
  picture.chromaShiftY = descriptor->log2_chroma_h;
  for (int p = 0; p < (picture.monochrome ? 1 : 3); ++p) {
    picture.planes[static_cast<std::size_t>(p)] = codecs::DecodedPlane{frame.data[p], frame.linesize[p]};
  }
  return picture;
}

// One reading run over one file. The private methods expect mutex_ to be held by the public method
// that calls them, so picture and sound pulls from two threads take turns.
class LibavFileReader final : public FileAssetReader {
 public:
  // A failed allocation of a frame or packet is not reported here; addVideoOutput() finds it and
  // refuses.
  LibavFileReader(FormatContext format, int videoStream, std::optional<int> audioStream)
      : format_(std::move(format)),
        videoIndex_(videoStream),
        audioIndex_(audioStream),
        frame_(av_frame_alloc()),
        packet_(av_packet_alloc()) {
    // File time starts at the container's start, as the duration does.
    if (format_->start_time != AV_NOPTS_VALUE) origin_ = MediaTime(format_->start_time, AV_TIME_BASE);
  }

  // Succeeds once per reader. When the decoder does not open, videoDecoder_ stays empty and
  // another attempt is possible.
  bool addVideoOutput(FourCharCode pixelFormat) override {
    const std::lock_guard lock(mutex_);
    const bool deliverable = isBiPlanarYCbCr(pixelFormat) || pixelFormat == platform::kCVPixelFormatType_32BGRA ||
                             pixelFormat == platform::kCVPixelFormatType_64RGBAHalf;
    if (!deliverable || videoDecoder_ || !frame_ || !current_ || !ahead_ || !packet_) return false;
    videoDecoder_ = openDecoder(*format_->streams[videoIndex_]);
    if (!videoDecoder_) return false;
    // Has to be set along with videoDecoder_, since copyNextVideoSample() uses it without a check.
    colour_.emplace(*format_->streams[videoIndex_]);
    pixelFormat_ = pixelFormat;
    return true;
  }

  // To be called before the first picture is read: until audioDecoder_ exists, demuxUntil() throws
  // sound packets away.
  bool addAudioOutput() override {
    const std::lock_guard lock(mutex_);
    if (!audioIndex_ || audioDecoder_) return false;
    audioDecoder_ = openDecoder(*format_->streams[*audioIndex_]);
    return audioDecoder_ != nullptr;
  }

  // Counted from the container's start, so zero is the top of the file. Set it before
  // startReading(), which does the seek; the decoding loops then use it to drop what ends too
  // early.
  void setStartTime(MediaTime start) override {
    const std::lock_guard lock(mutex_);
    start_ = start;
  }

  bool startReading() override {
    const std::lock_guard lock(mutex_);
    if (!videoDecoder_) {
      error_ = "no video output";
      status_ = FileAssetReaderStatus::failed;
      return false;
    }
    if (start_ > MediaTime::zero()) {
      // Back to the key picture before the start; what lies before it is
      // decoded and dropped. A file that cannot seek is read from its top.
      const auto target = (start_ + origin_).converted(AV_TIME_BASE, MediaTime::Rounding::towardZero);
      // Stream -1 makes the target count in AV_TIME_BASE units, which are microseconds: a start of
      // 2.5 s with an origin of 1 s seeks to 3,500,000. Rounding toward zero keeps the target from
      // falling after the start.
      if (target) av_seek_frame(format_.get(), -1, target->value, AVSEEK_FLAG_BACKWARD);
    }
    status_ = FileAssetReaderStatus::reading;
    return true;
  }

  // Takes no lock, so asking does not wait for a decode that is under way.
  FileAssetReaderStatus status() const override { return status_.load(); }

  std::optional<std::string> errorDescription() const override {
    const std::lock_guard lock(mutex_);
    return error_;
  }

  std::optional<FileVideoSample> copyNextVideoSample() override {
    const std::lock_guard lock(mutex_);
    // Needed for the first picture and for the swscale outputs. After a bi-planar copy the next
    // picture is normally waiting in ahead_ already.
    if (!aheadReady_) receivePicture();
    if (!aheadReady_) {
      // Completion is noticed only on the pull after the last picture, when nothing is left to
      // deliver.
      if (videoDone_ && status_.load() == FileAssetReaderStatus::reading) status_ = FileAssetReaderStatus::completed;
      return std::nullopt;
    }
    // The swap and the cleared flag must come before convert(): its decode-ahead writes into
    // ahead_ and would do nothing while aheadReady_ is set.
    std::swap(current_, ahead_);
    aheadReady_ = false;
    // Copied now, because the decode-ahead inside convert() overwrites aheadTiming_ with the next
    // picture's times.
    const PictureTiming timing = aheadTiming_;
    auto picture = convert(*current_);
    // Comes before the unref, as it is given the decoded frame as well as the finished buffer.
    if (picture) colour_->attach(*current_, *picture);
    av_frame_unref(current_.get());
    if (!picture) {
      error_ = "a picture could not be converted to the output's format";
      status_ = FileAssetReaderStatus::failed;
      return std::nullopt;
    }
    return FileVideoSample{std::move(picture), timing.pts, timing.duration};
  }

  // Alternates between receiving and feeding, since a decoder may take several packets before it
  // gives sound. The nullopt at the end stands for the end of the sound, no sound output, a cancel
  // or a failure alike; status() shows the last two.
  std::optional<FileAudioBuffer> copyNextSampleBuffer() override {
    const std::lock_guard lock(mutex_);
    while (audioDecoder_ && !audioDone_ && active()) {
      const int received = avcodec_receive_frame(audioDecoder_.get(), frame_.get());
      if (received == 0) {
        auto samples = audioSamples();
        av_frame_unref(frame_.get());
        if (samples) return samples;
        continue;
      }
      if (received == AVERROR_EOF) {
        audioDone_ = true;
        break;
      }
      // A damaged stretch of sound ends the sound, not the picture.
      if (received != AVERROR(EAGAIN)) {
        audioDone_ = true;
        break;
      }
      if (!feed(audioDecoder_.get(), audioPackets_, *audioIndex_, audioFlushed_)) break;
    }
    return std::nullopt;
  }

  // Takes no lock, so it can be called during a read; the decoding loops see the new status at
  // their next active() check. When the exchange fails, `expected` is loaded afresh, so a failure
  // set in between ends the loop and is kept.
  void cancelReading() override {
    auto expected = status_.load();
    while (expected == FileAssetReaderStatus::reading || expected == FileAssetReaderStatus::completed ||
           expected == FileAssetReaderStatus::unknown) {
      if (status_.compare_exchange_weak(expected, FileAssetReaderStatus::cancelled)) break;
    }
  }

 private:
  // A completed run still counts as active, because only the pictures have ended and the sound may
  // go on.
  bool active() const {
    const auto status = status_.load();
    return status == FileAssetReaderStatus::reading || status == FileAssetReaderStatus::completed;
  }

  // Ends the run for pictures and sound alike, as both loops test active().
  void fail(int code) {
    error_ = errorText(code);
    status_ = FileAssetReaderStatus::failed;
  }

  // Gives `decoder` its next packet, from those read ahead or from the
  // file; at the end of the file it flushes the decoder once. False when
  // nothing more can be given.
  bool feed(AVCodecContext* decoder, std::deque<Packet>& queue, int streamIndex, bool& flushed) {
    // Callers feed only after the decoder answered EAGAIN, so it has room for input. Once flushed
    // it accepts no more packets.
    if (flushed) return false;
    Packet packet;
    if (!queue.empty()) {
      packet = std::move(queue.front());
      queue.pop_front();
    } else if (!demuxUntil(streamIndex, packet)) {
      // demuxUntil() gives false both at the end of the file and on an error. After an error or a
      // cancel the reader is no longer active, and the decoder is not flushed.
      if (!active()) return false;
      flushed = true;
      // The null packet makes the decoder give out what it still holds back, for instance pictures
      // kept for reordering. After these it answers AVERROR_EOF, which ends the stream for the
      // caller.
      avcodec_send_packet(decoder, nullptr);
      return true;
    }
    // A packet the decoder refuses is damaged data: it is skipped.
    avcodec_send_packet(decoder, packet.get());
    return true;
  }

  // Reads packets until one of `streamIndex` comes, keeping those of the
  // other stream for later. False at the end of the file or on a read
  // error (which fails the reader).
  bool demuxUntil(int streamIndex, Packet& out) {
    for (;;) {
      // Shared by both streams. The side that did not meet the end still gets its queued packets,
      // since feed() looks in the queue first.
      if (demuxEnded_) return false;
      const int status = av_read_frame(format_.get(), packet_.get());
      if (status == AVERROR_EOF) {
        demuxEnded_ = true;
        return false;
      }
      if (status < 0) {
        demuxEnded_ = true;
        fail(status);
        return false;
      }
      const int index = packet_->stream_index;
      Packet packet(av_packet_alloc());
      if (!packet) {
        av_packet_unref(packet_.get());
        fail(AVERROR(ENOMEM));
        return false;
      }
      // Moves the reference without copying the data and leaves packet_ blank for the next read.
      av_packet_move_ref(packet.get(), packet_.get());
      if (index == streamIndex) {
        out = std::move(packet);
        return true;
      }
      // A packet of another stream, or sound without a sound output, is freed as `packet` goes out
      // of scope.
      if (index == videoIndex_) {
        keep(videoPackets_, std::move(packet));
      } else if (audioDecoder_ && audioIndex_ && index == *audioIndex_) {
        keep(audioPackets_, std::move(packet));
      }
    }
  }

  // Keeps the packets in file order, which the decoder needs. The front one goes before the new
  // one is added, so the size never passes the limit.
  static void keep(std::deque<Packet>& queue, Packet packet) {
    if (queue.size() >= kMaximumQueuedPackets) queue.pop_front();
    queue.push_back(std::move(packet));
  }

  // Decodes the next picture to deliver into `ahead_`, passing over those
  // that end before the start time; aheadReady_ says whether one came.
  void receivePicture() {
    while (active() && !videoDone_ && !aheadReady_) {
      const int received = avcodec_receive_frame(videoDecoder_.get(), ahead_.get());
      if (received == 0) {
        aheadTiming_ = timingOf(*ahead_);
        const MediaTime end =
            aheadTiming_.duration.isNumeric() ? aheadTiming_.pts + aheadTiming_.duration : aheadTiming_.pts;
        // A picture still showing at the start is kept. With a start of 2.00 s and durations of
        // 0.04 s, the one at 1.96 s ends at 2.00 and is dropped, while the one at 1.98 s ends at
        // 2.02 and is delivered. Without a duration only the pts counts.
        const bool early = start_ > MediaTime::zero() &&
                           (aheadTiming_.duration.isNumeric() ? end <= start_ : aheadTiming_.pts < start_);
        if (early) {
          av_frame_unref(ahead_.get());
        } else {
          aheadReady_ = true;
        }
        continue;
      }
      if (received == AVERROR_EOF) {
        videoDone_ = true;
        break;
      }
      // Unlike in the sound loop, a decoding error here fails the whole reader.
      if (received != AVERROR(EAGAIN)) {
        fail(received);
        break;
      }
      if (!feed(videoDecoder_.get(), videoPackets_, videoIndex_, videoFlushed_)) break;
    }
  }

  struct PictureTiming {
    MediaTime pts = MediaTime::zero();
    // Invalid means that the stream gave no duration. It is passed on as it is, and the playback
    // source then puts its own frame duration in its place.
    MediaTime duration = MediaTime::invalid();
  };

  // Call it once for each decoded picture, in order, dropped ones included, because it moves
  // lastVideoEnd_ on. A picture without a timestamp starts where the one before ended: after 1.00
  // s with a duration of 0.04 s it gets 1.04 s.
  PictureTiming timingOf(const AVFrame& frame) {
    const AVStream& stream = *format_->streams[videoIndex_];
    const std::int64_t timestamp = frame.best_effort_timestamp;
    PictureTiming timing;
    timing.pts = timestamp == AV_NOPTS_VALUE ? lastVideoEnd_ : mediaTime(timestamp, stream.time_base) - origin_;
    if (frame.pkt_duration > 0) timing.duration = mediaTime(frame.pkt_duration, stream.time_base);
    lastVideoEnd_ = timing.duration.isNumeric() ? timing.pts + timing.duration : timing.pts;
    return timing;
  }

  std::shared_ptr<platform::PixelBuffer> newBuffer(int width, int height) {
    // A pool serves one picture size, so a change of size in mid-stream replaces it.
    if (!pool_ || pool_->configuration().width != width || pool_->configuration().height != height) {
      auto pool = platform::PixelBufferPool::create({.pixelFormat = pixelFormat_,
                                                     .width = width,
                                                     .height = height,
                                                     .maximumBufferCount = kPooledPictures,
                                                     .minimumBufferCount = 1,
                                                     .fill = platform::PixelBufferFill::rowPaddingOnly});
      if (!pool) return nullptr;
      pool_ = std::move(*pool);
    }
    if (auto pooled = pool_->createPixelBuffer()) return std::move(*pooled);
    auto made = platform::PixelBuffer::create(pixelFormat_, width, height);
    return made ? std::move(*made) : nullptr;
  }

  // The one copy, on helper threads (in bands of rows for large pictures:
  // a 2160p picture copied on one thread costs more than its decode) while
  // this thread decodes the picture after it, so the copy's time and the
  // decode's overlap instead of adding up.
  void copyWhileDecodingAhead(const codecs::DecodedPicture& picture, platform::PixelBuffer& buffer) {
    // Asked once: the count is read from the system each time.
    static const int worthwhile = std::clamp(platform::usableCores(), 1, static_cast<int>(kMaximumCopyBands));
    // 2160 rows give 3 bands and 1080 give 1; 480 rows divide to 0 and are raised to 1. The upper
    // limit is the number of usable cores, but no more than 8.
    const int bands = std::clamp(picture.height / kRowsPerCopyBand, 1, worthwhile);
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<std::size_t>(bands));
    for (int band = 0; band < bands; ++band) {
      helpers.emplace_back(
          [&picture, &buffer, band, bands] { codecs::copyDecodedPicture(picture, buffer, band, bands); });
    }
    // Writes ahead_ and its timing while the helpers read only the planes of current_, so the two
    // do not meet. An error met here sets the status, yet the picture being copied is still
    // returned.
    receivePicture();
    // The helpers hold references to `picture` and `buffer`, and the caller unreferences the frame
    // soon after, so all must have finished before this returns.
    for (auto& helper : helpers) helper.join();
  }

  // `frame` in the output's format. Bi-planar outputs also decode the next
  // picture into ahead_ meanwhile.
  std::shared_ptr<platform::PixelBuffer> convert(const AVFrame& frame) {
    auto buffer = newBuffer(frame.width, frame.height);
    if (!buffer) return nullptr;
    if (isBiPlanarYCbCr(pixelFormat_)) {
      const auto planar = describePlanar(frame);
      // A decoded layout that the copy cannot take gives nullptr, which copyNextVideoSample()
      // turns into a failed reader.
      if (!planar || !codecs::canCopyDecodedPicture(*planar, *buffer)) return nullptr;
      copyWhileDecodingAhead(*planar, *buffer);
      return buffer;
    }
    const bool half = pixelFormat_ == platform::kCVPixelFormatType_64RGBAHalf;
    // Half floats take two steps: swscale writes 16-bit integers, which the loop at the end
    // converts.
    const AVPixelFormat target = half ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_BGRA;
    // The call either returns the old context, when size and formats are unchanged, or frees it
    // and makes a new one. That is why ownership is released to it first.
    scale_.reset(sws_getCachedContext(scale_.release(), frame.width, frame.height,
                                      static_cast<AVPixelFormat>(frame.format), frame.width, frame.height, target,
                                      SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scale_) return nullptr;
    // The picture's own matrix and range; an untagged picture is read as
    // BT.709 in video range.
    const int colorspace = frame.colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_ITU709 : frame.colorspace;
    // Set for each picture, since matrix and range are not among the parameters the cached context
    // is matched by. The output is full range; 0 leaves the brightness alone, and 1 << 16 is 1.0
    // in fixed point for contrast and saturation.
    sws_setColorspaceDetails(scale_.get(), sws_getCoefficients(colorspace), frame.color_range == AVCOL_RANGE_JPEG,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    if (!half) {
      std::array<std::uint8_t*, 4> planes{buffer->baseAddress(0), nullptr, nullptr, nullptr};
      std::array<int, 4> strides{static_cast<int>(buffer->bytesPerRow(0)), 0, 0, 0};
      sws_scale(scale_.get(), frame.data, frame.linesize, 0, frame.height, planes.data(), strides.data());
      return buffer;
    }
    const std::size_t rowWords = static_cast<std::size_t>(frame.width) * 4;
    // Kept as a member so that pictures of one size reuse the memory. Its rows are packed: 1920
    // pixels make 7680 words, a stride of 15,360 bytes.
    wide_.resize(rowWords * static_cast<std::size_t>(frame.height));
    std::array<std::uint8_t*, 4> planes{reinterpret_cast<std::uint8_t*>(wide_.data()), nullptr, nullptr, nullptr};
    std::array<int, 4> strides{static_cast<int>(rowWords * sizeof(std::uint16_t)), 0, 0, 0};
    sws_scale(scale_.get(), frame.data, frame.linesize, 0, frame.height, planes.data(), strides.data());
    for (int y = 0; y < frame.height; ++y) {
      // The buffer's rows may be padded, so each is looked up, while the input advances by
      // rowWords.
      auto* out = reinterpret_cast<std::uint16_t*>(buffer->row(0, y).data());
      const std::uint16_t* in = wide_.data() + rowWords * static_cast<std::size_t>(y);
      for (std::size_t i = 0; i < rowWords; ++i) {
        // Maps 0..65535 onto 0..1 without changing the transfer curve.
        out[i] = platform::gpu::floatToHalf(static_cast<float>(in[i]) * (1.0f / 65535.0f));
      }
    }
    return buffer;
  }

  // The decoded sound as interleaved float, unless it ends before the
  // start time.
  std::optional<FileAudioBuffer> audioSamples() {
    const AVStream& stream = *format_->streams[*audioIndex_];
    const int channels = frame_->ch_layout.nb_channels;
    const int rate = frame_->sample_rate;
    const int frames = frame_->nb_samples;
    if (channels < 1 || rate < 1 || frames < 1) return std::nullopt;
    const std::int64_t timestamp = frame_->best_effort_timestamp;
    const MediaTime pts =
        timestamp == AV_NOPTS_VALUE ? lastAudioEnd_ : mediaTime(timestamp, stream.time_base) - origin_;
    const MediaTime end = pts + MediaTime(frames, rate);
    // Moved on before the start check, so that dropped sound counts too when a later block has no
    // timestamp.
    lastAudioEnd_ = end;
    // A block that straddles the start is returned whole: with a start of 2.000 s, 1024 frames at
    // 48 kHz from 1.990 s end near 2.011 s and keep their pts of 1.990 s.
    if (start_ > MediaTime::zero() && end <= start_) return std::nullopt;

    // The converter is kept between blocks and rebuilt only when sample format, rate or channel
    // layout changes.
    if (!resample_ || resampleFormat_ != frame_->format || resampleRate_ != rate ||
        av_channel_layout_compare(&resampleLayout_, &frame_->ch_layout) != 0) {
      SwrContext* made = nullptr;
      // Only the sample layout changes: same rate, same channels.
      if (swr_alloc_set_opts2(&made, &frame_->ch_layout, AV_SAMPLE_FMT_FLT, rate, &frame_->ch_layout,
                              static_cast<AVSampleFormat>(frame_->format), rate, 0, nullptr) < 0) {
        return std::nullopt;
      }
      // Owned before swr_init, so that a failure there still frees it.
      resample_.reset(made);
      if (swr_init(resample_.get()) < 0) {
        resample_.reset();
        return std::nullopt;
      }
      resampleFormat_ = frame_->format;
      resampleRate_ = rate;
      av_channel_layout_uninit(&resampleLayout_);
      // A copy of its own, because frame_ is unreferenced after each block.
      av_channel_layout_copy(&resampleLayout_, &frame_->ch_layout);
    }
    const std::size_t bytesPerFrame = sizeof(float) * static_cast<std::size_t>(channels);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frames) * bytesPerFrame);
    std::array<std::uint8_t*, 1> out{bytes.data()};
    // With the rate unchanged, no more frames come out than went in, so room for `frames` is
    // enough: 1024 stereo frames take 8192 bytes.
    const int converted = swr_convert(resample_.get(), out.data(), frames,
                                      const_cast<const std::uint8_t**>(frame_->extended_data), frames);
    if (converted <= 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(converted) * bytesPerFrame);
    platform::AudioFormatDescription format;
    format.sampleRate = rate;
    format.channelCount = static_cast<std::uint32_t>(channels);
    format.bitsPerChannel = 32;
    format.isFloat = true;
    format.isInterleaved = true;
    return FileAudioBuffer(pts, core::makeSharedBytes(std::move(bytes)), format);
  }

  // Mutable because errorDescription() is const and still has to lock.
  mutable std::mutex mutex_;
  FormatContext format_;
  const int videoIndex_;
  const std::optional<int> audioIndex_;
  Frame frame_;  // the sound's
  // The picture being delivered, and the one decoded after it.
  Frame current_{av_frame_alloc()};
  Frame ahead_{av_frame_alloc()};
  // True while ahead_ holds a picture not yet delivered, with its times in aheadTiming_.
  bool aheadReady_ = false;
  PictureTiming aheadTiming_;
  Packet packet_;
  // Taken off every stream timestamp: with an origin of 1.4 s, a picture stamped 11.4 s is
  // delivered at 10.0 s.
  MediaTime origin_ = MediaTime::zero();
  MediaTime start_ = MediaTime::zero();
  std::atomic<FileAssetReaderStatus> status_{FileAssetReaderStatus::unknown};
  std::optional<std::string> error_;
  CodecContext videoDecoder_;
  std::optional<LibavPictureColour> colour_;
  CodecContext audioDecoder_;
  FourCharCode pixelFormat_ = 0;
  std::deque<Packet> videoPackets_;
  std::deque<Packet> audioPackets_;
  // The end comes in three stages: the file has no more packets, a decoder has been flushed, and
  // that decoder has given out its last frame. The last two are kept for each stream.
  bool demuxEnded_ = false;
  bool videoFlushed_ = false;
  bool audioFlushed_ = false;
  bool videoDone_ = false;
  bool audioDone_ = false;
  MediaTime lastVideoEnd_ = MediaTime::zero();
  MediaTime lastAudioEnd_ = MediaTime::zero();
  std::shared_ptr<platform::PixelBufferPool> pool_;
  ScaleContext scale_;
  std::vector<std::uint16_t> wide_;
  ResampleContext resample_;
  int resampleFormat_ = -1;
  int resampleRate_ = 0;
  AVChannelLayout resampleLayout_{};

 public:
  // The layout has no owning type, so it is released by hand; while still zeroed, as without
  // sound, this does nothing harmful.
  ~LibavFileReader() override { av_channel_layout_uninit(&resampleLayout_); }
};

}  // namespace libav_file_reading

// Opens the file anew and leaves the decoders to the add calls. On failure avformat_open_input
// frees its context itself, so `opened` needs an owner only after it succeeds.
std::expected<std::shared_ptr<FileAssetReader>, MediaFileError> makeLibavFileReader(const MediaFileTracks& tracks) {
  AVFormatContext* opened = nullptr;
  if (const int status = avformat_open_input(&opened, tracks.path.c_str(), nullptr, nullptr); status < 0) {
    return std::unexpected(MediaFileError{status, libav_file_reading::errorText(status)});
  }
  libav_file_reading::FormatContext format(opened);
  if (const int status = avformat_find_stream_info(format.get(), nullptr); status < 0) {
    return std::unexpected(MediaFileError{status, libav_file_reading::errorText(status)});
  }
  const auto streamOf = [&](int index, AVMediaType kind) {
    return index >= 0 && static_cast<unsigned>(index) < format->nb_streams &&
           format->streams[index]->codecpar->codec_type == kind;
  };
  // The file changed since it was opened.
  if (!streamOf(tracks.videoStream, AVMEDIA_TYPE_VIDEO)) {
    return std::unexpected(
        MediaFileError{AVERROR_STREAM_NOT_FOUND, libav_file_reading::errorText(AVERROR_STREAM_NOT_FOUND)});
  }
  std::optional<int> audio = tracks.audioStream;
  // Missing sound is no error: the reader is made for the pictures alone, and addAudioOutput()
  // then returns false.
  if (audio && !streamOf(*audio, AVMEDIA_TYPE_AUDIO)) audio.reset();
  return std::make_shared<libav_file_reading::LibavFileReader>(std::move(format), tracks.videoStream, audio);
}

FileMediaBackend libavFileMediaBackend() { return {&probeMediaFile, &makeLibavFileReader}; }

}  // namespace qel::capture
