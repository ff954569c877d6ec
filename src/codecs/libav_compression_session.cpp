// The compression session on libavcodec (libx264, libx265).
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

#include "codecs/encoder_thread_confinement.hpp"
#include "codecs/format_description_builder.hpp"
#include "codecs/hardware_video_format.hpp"
#include "codecs/libav_handles.hpp"
#include "codecs/libav_library_options.hpp"
#include "codecs/nalu_parser.hpp"
#include "codecs/video_compression_session.hpp"
#include "platform/media/color_code_points.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/video_format_description.hpp"

namespace qel::codecs {
namespace {

using HardwareAnswer = CompressionSessionOptions::HardwareAnswer;
using Emit = std::function<void(OSStatus, EncodeInfoFlags, const CompressedSampleBuffer*, std::uint64_t)>;

// Any depth above 8 picks the 10-bit layout, and a chroma value other than 4:2:2 or 4:4:4 falls to
// 4:2:0. The ten-bit layouts are little-endian, which fillFrame relies on when it writes the low
// byte of each sample first.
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

// The matrix text names BT.601, which H.273 codes twice (5 and 6); the
// streamer's viewers expect SMPTE 170M (6), as its own SPS check does.
int matrixCodePoint(std::string_view text) {
  // Caught before the general lookup so that this text gives 6 whatever the lookup would answer.
  // Both assign, which takes 0 as an unknown matrix, and openContext go through this function, so
  // the check and the coded value agree.
  if (text == platform::kCVImageBufferYCbCrMatrix_ITU_R_601_4) return 6;
  return platform::yCbCrMatrixIntegerCodePointForString(text);
}

// Constant quality 0...1 as a CRF: the higher the quality, the lower the
// factor. Steps rather than a line, so that nearby qualities the streamer
// asks for land on the same, well-tried factors.
double crfForQuality(double quality) {
  struct Step {
    double quality;
    double crf;
  };
  // Must stay in descending order of quality, since the loop returns the first step the quality
  // reaches. A quality of 0.70 fails 0.85 and 0.75, reaches 0.65 and gives 22; anything under 0.30
  // gives 34.
  static constexpr Step steps[] = {{0.85, 16}, {0.75, 19}, {0.65, 22}, {0.55, 25}, {0.40, 28}, {0.30, 31}};
  for (const auto& step : steps) {
    // The tolerance keeps a quality that has passed through a float on its own step: 0.65 as a
    // float is about 0.64999998, which would otherwise fall to factor 25 instead of 22.
    if (quality >= step.quality - 1e-6) return step.crf;
  }
  return 34;
}

// Lets a client give a whole number where a fraction is expected, so 30 and 30.0 both work as a
// frame rate. Other kinds, a bool among them, give no value, and assign then answers that the
// property is not supported.
std::optional<double> numberOf(const CompressionPropertyValue& value) {
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  return std::nullopt;
}

// Everything a client set, in the value kinds copyProperty answers with.
struct RequestedProperties {
  std::optional<std::string> profileLevel;
  std::optional<std::string> entropyMode;
  bool allowFrameReordering = true;
  bool realTime = false;
  std::optional<std::int64_t> maxFrameDelayCount;
  std::optional<double> expectedFrameRate;
  bool prioritizeSpeed = false;
  std::optional<std::int64_t> averageBitRate;
  std::optional<std::vector<double>> dataRateLimits;
  std::optional<double> quality;
  std::optional<std::int64_t> maxKeyFrameInterval;
  std::optional<double> maxKeyFrameIntervalDuration;
  bool allowTemporalCompression = true;
  std::optional<std::string> colorPrimaries;
  std::optional<std::string> transferFunction;
  std::optional<std::string> yCbCrMatrix;
  std::optional<std::string> hdrInsertionMode;
  std::optional<std::vector<std::uint8_t>> contentLightLevel;
  std::optional<std::vector<std::uint8_t>> masteringDisplay;
  std::optional<std::int64_t> outputBitDepth;
};

// The rate settings a running session follows.
struct RateSettings {
  std::int64_t bitRate = 0;
  std::int64_t maxRate = 0;
  std::int64_t bufferSize = 0;
  std::optional<double> crf;
  friend bool operator==(const RateSettings&, const RateSettings&) = default;
};

// A quality overrides both the bit rate and the limits, which stay 0 here even when the client has
// set them. Without a quality, the average and the limits are taken independently, so either may
// be 0.
RateSettings rateSettingsOf(const RequestedProperties& p) {
  RateSettings rate;
  if (p.quality) {
    rate.crf = crfForQuality(*p.quality);
    return rate;
  }
  if (p.averageBitRate) rate.bitRate = *p.averageBitRate;
  if (p.dataRateLimits && p.dataRateLimits->size() >= 2) {
    const double bytes = (*p.dataRateLimits)[0];
    const double seconds = (*p.dataRateLimits)[1];
    if (bytes > 0 && seconds > 0) {
      // The limit is a byte count over a window in seconds: 500000 bytes in 2 seconds gives a peak
      // rate of 2000000 bits per second and a buffer of 4000000 bits, the whole window.
      rate.maxRate = static_cast<std::int64_t>(std::llround(8.0 * bytes / seconds));
      // Held to the int32 range because libavcodec keeps the buffer size in an int, to which
      // openContext and code cast it.
      rate.bufferSize = static_cast<std::int64_t>(std::min<std::int64_t>(std::llround(8.0 * bytes), INT32_MAX));
    }
  }
  return rate;
}

// In H.264, type 6 is SEI; HEVC has two types, 39 for a prefix SEI and 40 for a suffix one.
bool isSEI(std::uint8_t type, NALCodec codec) {
  return codec == NALCodec::h264 ? type == 6 : (type == 39 || type == 40);
}

// Client threads copy pictures into frames and queue them; one worker thread takes the jobs in
// order, feeds the encoder and calls emit_ with each coded sample. Settings are gathered in
// requested_ until prepare opens the encoder, after which just the rate settings and a frame delay
// already met are accepted. mutex_ joins the two sides and is not held while emit_ runs, so a
// callback may call back into the session. The encoder reorders and delays frames, so a frame's
// own times wait in timings_ under its counter pts until its packet returns.
class LibavCompressionSession final : public VideoCompressionSession {
 public:
  LibavCompressionSession(const AVCodec* codec, std::int32_t width, std::int32_t height, bool hevc,
                          const platform::PixelFormatInfo& source, Emit emit, CompressionSessionOptions options)
      : codec_(codec),
        width_(width),
        height_(height),
        hevc_(hevc),
        source_(source),
        emit_(std::move(emit)),
        options_(options) {
    // The output follows the source's depth until the client says otherwise, so a 10-bit source
    // gives 10-bit HEVC by default. For H.264 the value has no effect, as bitDepth() answers 8
    // there.
    requested_.outputBitDepth = source.bitDepth > 8 ? 10 : 8;
  }

  ~LibavCompressionSession() override { invalidate(); }

  // Takes no lock, and must not: setProperty calls it while holding mutex_, which is not
  // recursive. It needs none, since hevc_ is const.
  SupportedPropertyDictionary supportedProperties() const override {
    SupportedPropertyDictionary dictionary;
    for (const auto key :
         {kVTCompressionPropertyKey_ProfileLevel, kVTCompressionPropertyKey_AllowFrameReordering,
          kVTCompressionPropertyKey_RealTime, kVTCompressionPropertyKey_MaxFrameDelayCount,
          kVTCompressionPropertyKey_ExpectedFrameRate, kVTCompressionPropertyKey_PrioritizeEncodingSpeedOverQuality,
          kVTCompressionPropertyKey_AverageBitRate, kVTCompressionPropertyKey_DataRateLimits,
          kVTCompressionPropertyKey_Quality, kVTCompressionPropertyKey_MaxKeyFrameInterval,
          kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration, kVTCompressionPropertyKey_AllowTemporalCompression,
          kVTCompressionPropertyKey_ColorPrimaries, kVTCompressionPropertyKey_TransferFunction,
          kVTCompressionPropertyKey_YCbCrMatrix}) {
      dictionary.emplace(key, PropertyReadWriteStatus::readWrite);
    }
    if (hevc_) {
      for (const auto key :
           {kVTCompressionPropertyKey_HDRMetadataInsertionMode, kVTCompressionPropertyKey_ContentLightLevelInfo,
            kVTCompressionPropertyKey_MasteringDisplayColorVolume, kVTCompressionPropertyKey_OutputBitDepth}) {
        dictionary.emplace(key, PropertyReadWriteStatus::readWrite);
      }
    } else {
      dictionary.emplace(kVTCompressionPropertyKey_H264EntropyMode, PropertyReadWriteStatus::readWrite);
    }
    dictionary.emplace(kVTCompressionPropertyKey_EncoderID, PropertyReadWriteStatus::readOnly);
    dictionary.emplace(kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder,
                       PropertyReadWriteStatus::readOnly);
    return dictionary;
  }

  // An unknown key, a read-only key and a bad value get different statuses, checked in that order,
  // and a session that has been invalidated refuses before any of them.
  OSStatus setProperty(std::string_view key, CompressionPropertyValue value) override {
    std::lock_guard lock(mutex_);
    if (invalidated_) return kVTInvalidSessionErr;
    const auto supported = supportedProperties();
    const auto entry = supported.find(key);
    if (entry == supported.end()) return kVTPropertyNotSupportedErr;
    if (entry->second == PropertyReadWriteStatus::readOnly) return kVTPropertyReadOnlyErr;
    // These three keys make up RateSettings and are the ones that can still change once an encoder
    // is open, because code() can apply them between two frames.
    const bool live = key == kVTCompressionPropertyKey_AverageBitRate ||
                      key == kVTCompressionPropertyKey_DataRateLimits || key == kVTCompressionPropertyKey_Quality;
    if (context_ && !live) {
      // A prepared session keeps its delay; a request it already meets is
      // answered as met, so that the delay can be checked again.
      const auto* delay = std::get_if<std::int64_t>(&value);
      // The request is compared and not stored. With a delay of 4 frames, a request for 4 or more
      // is met, while one for 3 is refused because the open encoder cannot shorten its lookahead.
      const bool met = key == kVTCompressionPropertyKey_MaxFrameDelayCount && delay && *delay >= frameDelay_;
      return met ? noErr : kVTParameterErr;
    }
    // Worked on as a copy, so a refused value leaves the settings in force untouched.
    RequestedProperties next = requested_;
    if (const OSStatus status = assign(next, key, value); status != noErr) return status;
    requested_ = std::move(next);
    if (context_) {
      // Computed from the whole set of properties, not just the one that changed. Setting several
      // rate properties between two frames overwrites this each time, so the next frame carries
      // one combined change instead of several.
      pendingRate_ = rateSettingsOf(requested_);
    }
    return noErr;
  }

  std::optional<CompressionPropertyValue> copyProperty(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    const auto& p = requested_;
    // Turns an unset optional into no answer and a set one into a property value of the same kind,
    // so a value read here can be given back to setProperty.
    auto some = [](const auto& value) -> std::optional<CompressionPropertyValue> {
      if (!value) return std::nullopt;
      return CompressionPropertyValue(*value);
    };
    if (key == kVTCompressionPropertyKey_EncoderID) {
      return CompressionPropertyValue(std::string(hevc_ ? "qel.ffmpeg.libx265" : "qel.ffmpeg.libx264"));
    }
    if (key == kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder) {
      return CompressionPropertyValue(false);
    }
    if (key == kVTCompressionPropertyKey_MaxFrameDelayCount) {
      // Once prepared, this is the delay the session really has, which can be lower than the one
      // asked for: an HEVC session without reordering asked for 3 frames uses no lookahead and
      // answers 0.
      if (context_) return CompressionPropertyValue(std::int64_t{frameDelay_});
      return some(p.maxFrameDelayCount);
    }
    if (key == kVTCompressionPropertyKey_ProfileLevel) return some(p.profileLevel);
    if (key == kVTCompressionPropertyKey_H264EntropyMode && !hevc_) return some(p.entropyMode);
    if (key == kVTCompressionPropertyKey_AllowFrameReordering) return p.allowFrameReordering;
    if (key == kVTCompressionPropertyKey_RealTime) return p.realTime;
    if (key == kVTCompressionPropertyKey_ExpectedFrameRate) return some(p.expectedFrameRate);
    if (key == kVTCompressionPropertyKey_PrioritizeEncodingSpeedOverQuality) return p.prioritizeSpeed;
    if (key == kVTCompressionPropertyKey_AverageBitRate) return some(p.averageBitRate);
    if (key == kVTCompressionPropertyKey_DataRateLimits) return some(p.dataRateLimits);
    if (key == kVTCompressionPropertyKey_Quality) return some(p.quality);
    if (key == kVTCompressionPropertyKey_MaxKeyFrameInterval) return some(p.maxKeyFrameInterval);
    if (key == kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration) return some(p.maxKeyFrameIntervalDuration);
    if (key == kVTCompressionPropertyKey_AllowTemporalCompression) return p.allowTemporalCompression;
    if (key == kVTCompressionPropertyKey_ColorPrimaries) return some(p.colorPrimaries);
    if (key == kVTCompressionPropertyKey_TransferFunction) return some(p.transferFunction);
    if (key == kVTCompressionPropertyKey_YCbCrMatrix) return some(p.yCbCrMatrix);
    // The keys below exist for HEVC sessions only, in step with supportedProperties; an H.264
    // session answers nothing for them.
    if (!hevc_) return std::nullopt;
    if (key == kVTCompressionPropertyKey_HDRMetadataInsertionMode) return some(p.hdrInsertionMode);
    if (key == kVTCompressionPropertyKey_ContentLightLevelInfo) return some(p.contentLightLevel);
    if (key == kVTCompressionPropertyKey_MasteringDisplayColorVolume) return some(p.masteringDisplay);
    if (key == kVTCompressionPropertyKey_OutputBitDepth) return some(p.outputBitDepth);
    return std::nullopt;
  }

  // Optional for the client, since encodeFrame prepares too. Calling it first moves the cost of
  // opening the encoder ahead of the first picture and fixes the settings that cannot change
  // later.
  OSStatus prepareToEncodeFrames() override {
    std::lock_guard lock(mutex_);
    return prepare();
  }

  // Works in three steps: reserve a place under the lock, copy the picture without it, then number
  // and queue the frame under it again. The result arrives later through emit_ on the worker's
  // thread, so noErr here means accepted or dropped, not coded; infoFlags tells the two apart.
  OSStatus encodeFrame(const platform::PixelBuffer& picture, platform::MediaTime presentationTimeStamp,
                       platform::MediaTime duration, EncodeFrameOptions frameOptions, std::uint64_t sourceFrameRefCon,
                       EncodeInfoFlags* infoFlags) override {
    if (infoFlags) *infoFlags = 0;
    libav::FrameHandle frame;
    {
      std::lock_guard lock(mutex_);
      if (const OSStatus status = prepare(); status != noErr) return status;
      if (picture.pixelFormat() != source_.code || picture.width() != width_ || picture.height() != height_) {
        return kVTParameterErr;
      }
      // Pictures still being copied count as well, so several callers at once cannot overfill the
      // queue. With a capacity of 3, two frames queued and one being copied, the next picture is
      // dropped: the call answers noErr with the dropped flag, and no callback follows for it. The
      // frame the worker is coding has left the queue and does not count.
      if (queue_.size() + filling_ >= options_.queueCapacity) {
        if (infoFlags) *infoFlags = kVTEncodeInfo_FrameDropped;
        return noErr;
      }
      if (!freeFrames_.empty()) {
        frame = std::move(freeFrames_.back());
        freeFrames_.pop_back();
      }
      ++filling_;
    }
    // The copy runs outside the lock, beside the worker's coding.
    const bool filled = fillFrame(frame, picture);
    std::lock_guard lock(mutex_);
    // Released before the checks below, so a failed copy or a session invalidated meanwhile gives
    // its place back.
    --filling_;
    if (!filled) return kVTAllocationFailedErr;
    // Checked again because invalidate may have run during the copy. A job queued after the
    // stopping flush would break the rule that this flush is the last one the worker sees.
    if (invalidated_) return kVTInvalidSessionErr;
    // The library sees a plain counter, one step per frame, while the client's time stamps stay in
    // timings_. Numbering and queueing under one hold of the lock keep the pts rising in queue
    // order, even when several threads encode at once.
    frame->pts = nextPts_++;
    frame->pict_type = frameOptions.forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    timings_[frame->pts] = Timing{presentationTimeStamp, duration, sourceFrameRefCon};
    // A rate set since the last frame starts with this one.
    queue_.push_back(Job{std::move(frame), false, std::exchange(pendingRate_, std::nullopt)});
    wake_.notify_all();
    if (infoFlags) *infoFlags = kVTEncodeInfo_Asynchronous;
    return noErr;
  }

  // Waits until the frames queued before this call have been coded and emitted. It also ends the
  // current encoder's run: flush drains it, so the frame after this call opens a new encoder and
  // starts with a keyframe.
  OSStatus completeFrames() override {
    std::unique_lock lock(mutex_);
    if (invalidated_) return kVTInvalidSessionErr;
    if (!context_ && !worker_.joinable()) return noErr;
    // In a callback this is the worker's own thread, and waiting for a flush that the same thread
    // must perform would never end.
    if (std::this_thread::get_id() == worker_.get_id()) return kVTParameterErr;
    // Each caller waits for its own number. Flushes are done in queue order, so a count that has
    // reached the ticket means the flush queued here, and the frames before it, are finished.
    const std::uint64_t ticket = ++flushesAsked_;
    queue_.push_back(Job{nullptr, true, std::nullopt});
    wake_.notify_all();
    done_.wait(lock, [&] { return flushesDone_ >= ticket; });
    return noErr;
  }

  // Answers from the options the session was made with, not from the encoder, and no value means
  // the question is left unreported.
  std::optional<bool> usingHardwareAcceleratedVideoEncoder() const override {
    switch (options_.hardware) {
      case HardwareAnswer::yes:
      case HardwareAnswer::refused: return true;
      case HardwareAnswer::no: return false;
      case HardwareAnswer::unreported: return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<CompressionEffectiveSettings> effectiveSettings() const override {
    std::lock_guard lock(mutex_);
    // The encoder's name is filled in by recordEffectiveSettings, so an empty one means no encoder
    // has been opened yet.
    if (!effective_.encoder.empty()) return effective_;
    return std::nullopt;
  }

  // Frames already queued are still coded and emitted before the worker ends, because the stopping
  // flush goes in behind them. A second call returns at once, which lets the destructor call this
  // after a client already has.
  void invalidate() override {
    std::unique_lock lock(mutex_);
    if (invalidated_) return;
    invalidated_ = true;
    // Without a worker there is nobody else to release the encoder, so it is done here; otherwise
    // work() does it as its last step.
    if (!worker_.joinable()) {
      context_.reset();
      return;
    }
    queue_.push_back(Job{nullptr, true, std::nullopt});
    stopping_ = true;
    wake_.notify_all();
    // The worker needs the lock to take its remaining jobs and to finish, so joining while holding
    // it would deadlock.
    lock.unlock();
    if (std::this_thread::get_id() == worker_.get_id()) {
      // Called from our own callback: the worker ends once it returns.
      worker_.detach();
      return;
    }
    worker_.join();
  }

 private:
  struct Job {
    libav::FrameHandle frame;  // null for a flush
    bool flush = false;
    std::optional<RateSettings> rate;  // to follow from this frame on
  };
  struct Timing {
    platform::MediaTime presentationTimeStamp;
    platform::MediaTime duration;
    std::uint64_t sourceFrameRefCon = 0;
  };

  // Checks one value and stores it in p. A value of the wrong kind answers that the property is
  // not supported, one of the right kind but outside its range answers a parameter error, and in
  // both cases p is left as it was. Cross-property effects, such as quality overriding the bit
  // rate, are settled later in rateSettingsOf.
  OSStatus assign(RequestedProperties& p, std::string_view key, const CompressionPropertyValue& value) const {
    const auto* text = std::get_if<std::string>(&value);
    const auto* flag = std::get_if<bool>(&value);
    const auto* integer = std::get_if<std::int64_t>(&value);
    const auto* numbers = std::get_if<std::vector<double>>(&value);
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value);
    const auto number = numberOf(value);
    if (key == kVTCompressionPropertyKey_ProfileLevel) {
      if (!text) return kVTPropertyNotSupportedErr;
      if (!profileName(hevc_, *text)) return kVTParameterErr;
      p.profileLevel = *text;
    } else if (key == kVTCompressionPropertyKey_H264EntropyMode) {
      if (!text) return kVTPropertyNotSupportedErr;
      if (*text != kVTH264EntropyMode_CABAC && *text != kVTH264EntropyMode_CAVLC) return kVTParameterErr;
      p.entropyMode = *text;
    } else if (key == kVTCompressionPropertyKey_AllowFrameReordering) {
      if (!flag) return kVTPropertyNotSupportedErr;
      p.allowFrameReordering = *flag;
    } else if (key == kVTCompressionPropertyKey_RealTime) {
      if (!flag) return kVTPropertyNotSupportedErr;
      p.realTime = *flag;
    } else if (key == kVTCompressionPropertyKey_PrioritizeEncodingSpeedOverQuality) {
      if (!flag) return kVTPropertyNotSupportedErr;
      p.prioritizeSpeed = *flag;
    } else if (key == kVTCompressionPropertyKey_AllowTemporalCompression) {
      if (!flag) return kVTPropertyNotSupportedErr;
      p.allowTemporalCompression = *flag;
    } else if (key == kVTCompressionPropertyKey_MaxFrameDelayCount) {
      if (!integer) return kVTPropertyNotSupportedErr;
      if (*integer < 0 || *integer > 250) return kVTParameterErr;
      p.maxFrameDelayCount = *integer;
    } else if (key == kVTCompressionPropertyKey_ExpectedFrameRate) {
      if (!number) return kVTPropertyNotSupportedErr;
      if (!std::isfinite(*number) || *number <= 0 || *number > 1000) return kVTParameterErr;
      p.expectedFrameRate = *number;
    } else if (key == kVTCompressionPropertyKey_AverageBitRate) {
      if (!integer) return kVTPropertyNotSupportedErr;
      if (*integer < 1000 || *integer > 2'000'000'000) return kVTParameterErr;
      p.averageBitRate = *integer;
    } else if (key == kVTCompressionPropertyKey_DataRateLimits) {
      if (!numbers) return kVTPropertyNotSupportedErr;
      // The pair is bytes, then seconds. The bound on bytes times 8 keeps the buffer size, in
      // bits, inside an int.
      if (numbers->size() != 2 || !std::isfinite((*numbers)[0]) || !std::isfinite((*numbers)[1]) ||
          (*numbers)[0] <= 0 || (*numbers)[1] <= 0 || (*numbers)[0] * 8 > 2e9) {
        return kVTParameterErr;
      }
      p.dataRateLimits = *numbers;
    } else if (key == kVTCompressionPropertyKey_Quality) {
      if (!number) return kVTPropertyNotSupportedErr;
      if (!std::isfinite(*number) || *number < 0 || *number > 1) return kVTParameterErr;
      p.quality = *number;
    } else if (key == kVTCompressionPropertyKey_MaxKeyFrameInterval) {
      if (!integer) return kVTPropertyNotSupportedErr;
      if (*integer < 0) return kVTParameterErr;
      p.maxKeyFrameInterval = *integer;
    } else if (key == kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration) {
      if (!number) return kVTPropertyNotSupportedErr;
      if (!std::isfinite(*number) || *number < 0) return kVTParameterErr;
      p.maxKeyFrameIntervalDuration = *number;
    } else if (key == kVTCompressionPropertyKey_ColorPrimaries) {
      if (!text) return kVTPropertyNotSupportedErr;
      if (platform::colorPrimariesIntegerCodePointForString(*text) == 0) return kVTParameterErr;
      p.colorPrimaries = *text;
    } else if (key == kVTCompressionPropertyKey_TransferFunction) {
      if (!text) return kVTPropertyNotSupportedErr;
      if (platform::transferFunctionIntegerCodePointForString(*text) == 0) return kVTParameterErr;
      p.transferFunction = *text;
    } else if (key == kVTCompressionPropertyKey_YCbCrMatrix) {
      if (!text) return kVTPropertyNotSupportedErr;
      if (matrixCodePoint(*text) == 0) return kVTParameterErr;
      p.yCbCrMatrix = *text;
    } else if (key == kVTCompressionPropertyKey_HDRMetadataInsertionMode) {
      if (!text) return kVTPropertyNotSupportedErr;
      if (*text != kVTHDRMetadataInsertionMode_Auto && *text != kVTHDRMetadataInsertionMode_None) {
        return kVTParameterErr;
      }
      p.hdrInsertionMode = *text;
    } else if (key == kVTCompressionPropertyKey_ContentLightLevelInfo) {
      if (!bytes) return kVTPropertyNotSupportedErr;
      // Just the length is checked; the bytes are passed on unread as an extension of the format
      // description. The same holds for the 24 bytes of the mastering display below.
      if (bytes->size() != 4) return kVTParameterErr;
      p.contentLightLevel = *bytes;
    } else if (key == kVTCompressionPropertyKey_MasteringDisplayColorVolume) {
      if (!bytes) return kVTPropertyNotSupportedErr;
      if (bytes->size() != 24) return kVTParameterErr;
      p.masteringDisplay = *bytes;
    } else if (key == kVTCompressionPropertyKey_OutputBitDepth) {
      if (!integer) return kVTPropertyNotSupportedErr;
      if (*integer != 8 && *integer != 10) return kVTParameterErr;
      p.outputBitDepth = *integer;
    } else {
      return kVTPropertyNotSupportedErr;
    }
    return noErr;
  }

  int bitDepth() const { return hevc_ ? static_cast<int>(requested_.outputBitDepth.value_or(8)) : 8; }

  double frameRate() const { return requested_.expectedFrameRate.value_or(30.0); }

  // Frames between keyframes: the interval, bounded by the duration at the
  // expected rate; 1 without temporal compression.
  int gopSize() const {
    const auto& p = requested_;
    if (!p.allowTemporalCompression) return 1;
    std::int64_t gop = p.maxKeyFrameInterval.value_or(0) > 0 ? *p.maxKeyFrameInterval : 100000;
    if (p.maxKeyFrameIntervalDuration.value_or(0) > 0) {
      // The small addition keeps a product that rounding left just under a whole number from
      // losing a frame.
      const double frames = std::floor(*p.maxKeyFrameIntervalDuration * frameRate() + 1e-9);
      gop = std::min<std::int64_t>(gop, std::max<std::int64_t>(1, static_cast<std::int64_t>(frames)));
    }
    return static_cast<int>(std::min<std::int64_t>(gop, 100000));
  }

  // Speed asked for picks a faster preset; ultrafast is never used, since
  // it drops CABAC and the 8x8 transform (x264 would then write a Main or
  // Baseline SPS, which the streamer's check refuses).
  const char* preset() const {
    if (requested_.prioritizeSpeed) return "superfast";
    if (requested_.realTime) return "veryfast";
    return "faster";
  }

  // Four threads from 720p up (fewer when the process may use fewer
  // cores), one below it.
  int threadCount() const { return width_ * height_ >= 1280 * 720 ? encoderThreads(4) : 1; }

  // Options that go to the encoder library by its own names. The lookahead must already be settled
  // by prepare. Scene-cut detection is off in both encoders, so keyframes come from the interval
  // or from a forced frame.
  std::string libraryParameters() const {
    const int gop = gopSize();
    std::string params;
    if (hevc_) {
      // A closed GOP and a minimum interval of 1, so that a forced keyframe
      // is an IDR picture wherever it falls.
      params =
          fmt::format("log-level=error:repeat-headers=1:scenecut=0:open-gop=0:keyint={}:min-keyint=1:rc-lookahead={}",
                      gop, lookahead_);
      // One frame at a time, with the threads sharing the work inside it: coding several frames in
      // parallel would add delay beyond the one frameDelay_ reports.
      params += fmt::format(":frame-threads=1:pools={}", threadCount());
      // Cutree, like libx264's mbtree below, weighs blocks by how later frames refer to them,
      // which takes a lookahead to know.
      if (lookahead_ == 0) params += ":cutree=0";
      if (!requested_.allowFrameReordering) params += ":bframes=0";
    } else {
      params = fmt::format("scenecut=0:rc-lookahead={}:sync-lookahead=0", lookahead_);
      if (lookahead_ == 0) params += ":mbtree=0";
      if (requested_.entropyMode == kVTH264EntropyMode_CAVLC) params += ":cabac=0";
    }
    return params;
  }

  // Called with mutex_ held, by prepare for the first encoder and by code() for a later one. It
  // builds the context in a local handle and hands it over once the encoder has opened, so a
  // failure frees it and leaves context_ alone. Settings come from requested_ as it stands now, so
  // a reopening picks up the newest rate even if the job that carries it is still queued; that job
  // then compares equal to appliedRate_ and changes nothing.
  OSStatus openContext() {
    libav::ContextHandle context(avcodec_alloc_context3(codec_));
    if (!context) return kVTAllocationFailedErr;
    const auto& p = requested_;
    context->width = width_;
    context->height = height_;
    context->pix_fmt = planarFormat(source_.chroma, bitDepth());
    const AVRational frames = av_d2q(frameRate(), 1000000);
    // One tick is one frame at the expected rate, matching the counter encodeFrame uses as pts.
    // Rate control therefore sees evenly spaced frames whatever the client's time stamps are.
    context->time_base = AVRational{frames.den, frames.num};
    context->framerate = frames;
    context->gop_size = gopSize();
    context->keyint_min = 1;
    context->max_b_frames = p.allowFrameReordering ? 2 : 0;
    context->thread_count = threadCount();
    const RateSettings rate = rateSettingsOf(p);
    context->bit_rate = rate.bitRate;
    context->rc_max_rate = rate.maxRate;
    context->rc_buffer_size = static_cast<int>(rate.bufferSize);
    // A colour property that was not set leaves the context's default of unspecified; nothing is
    // taken from the picture itself.
    if (p.colorPrimaries) {
      context->color_primaries =
          static_cast<AVColorPrimaries>(platform::colorPrimariesIntegerCodePointForString(*p.colorPrimaries));
    }
    if (p.transferFunction) {
      context->color_trc = static_cast<AVColorTransferCharacteristic>(
          platform::transferFunctionIntegerCodePointForString(*p.transferFunction));
    }
    if (p.yCbCrMatrix) context->colorspace = static_cast<AVColorSpace>(matrixCodePoint(*p.yCbCrMatrix));
    context->color_range = source_.isFullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    av_opt_set(context->priv_data, "preset", preset(), 0);
    // Zero-latency tuning drops lookahead, frame threads and B-frames; the
    // lookahead then comes back as far as the frame delay allows.
    if (!p.allowFrameReordering || p.realTime) av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    if (p.profileLevel) av_opt_set(context->priv_data, "profile", *profileName(hevc_, *p.profileLevel), 0);
    if (rate.crf) av_opt_set_double(context->priv_data, "crf", *rate.crf, 0);
    av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    av_opt_set(context->priv_data, hevc_ ? "x265-params" : "x264-params", libraryParameters().c_str(), 0);
    if (avcodec_open2(context.get(), codec_, nullptr) < 0) return kVTParameterErr;
    confinement_.opened();
    appliedRate_ = rate;
    context_ = std::move(context);
    recordEffectiveSettings();
    return noErr;
  }

  // Read back from the opened context rather than copied from the request, so it shows what the
  // encoder settled on. Runs after each opening and after a live rate change, with the lock held.
  void recordEffectiveSettings() {
    CompressionEffectiveSettings settings;
    settings.encoder = hevc_ ? "libx265" : "libx264";
    auto option = [&](const char* name) {
      std::uint8_t* value = nullptr;
      std::string text;
      // av_opt_get allocates the text, which is why it is copied and then freed. An option the
      // encoder does not have gives an empty text.
      if (av_opt_get(context_->priv_data, name, 0, &value) >= 0 && value) text = reinterpret_cast<char*>(value);
      av_free(value);
      return text;
    };
    settings.profile = option("profile");
    settings.preset = option("preset");
    settings.tune = option("tune");
    double crf = -1;
    // A negative factor means that constant quality is not in use, so the field stays unset.
    if (av_opt_get_double(context_->priv_data, "crf", 0, &crf) >= 0 && crf >= 0) settings.crf = crf;
    settings.bitRate = context_->bit_rate;
    settings.maxRate = context_->rc_max_rate;
    settings.bufferSize = context_->rc_buffer_size;
    settings.gopSize = context_->gop_size;
    settings.lookahead = lookahead_;
    settings.bitDepth = bitDepth();
    settings.pixelFormat = av_get_pix_fmt_name(context_->pix_fmt);
    settings.colourPrimaries = context_->color_primaries;
    settings.transferCharacteristics = context_->color_trc;
    settings.matrixCoefficients = context_->colorspace;
    settings.fullRange = context_->color_range == AVCOL_RANGE_JPEG;
    settings.frameRate = av_q2d(context_->framerate);
    // These two come from watching the output, not from the context, so they are carried over when
    // the rest is replaced.
    settings.libraryOptions = effective_.libraryOptions;
    settings.largestDelay = effective_.largestDelay;
    effective_ = std::move(settings);
  }

  // Needs mutex_ held, and does nothing once an encoder is open. The delay is settled first
  // because openContext reads lookahead_, and the thread starts last so that the worker finds the
  // encoder and packet in place.
  OSStatus prepare() {
    if (invalidated_) return kVTInvalidSessionErr;
    if (context_) return noErr;
    // Without reordering the only delay is the rate-control lookahead; a
    // lookahead of n frames makes libx265 hold n + 3.
    const int delay =
        requested_.allowFrameReordering ? 40 : static_cast<int>(requested_.maxFrameDelayCount.value_or(0));
    if (hevc_) {
      // A delay of 10 gives a lookahead of 7 and is met exactly. Delays of 1 to 3 are too short
      // for even one frame of lookahead and become 0; 4 is the smallest that gives one. With
      // reordering, 40 gives 37.
      lookahead_ = delay >= 4 ? delay - 3 : 0;
      frameDelay_ = lookahead_ > 0 ? lookahead_ + 3 : 0;
    } else {
      lookahead_ = delay;
      frameDelay_ = delay;
    }
    if (const OSStatus status = openContext(); status != noErr) return status;
    packet_.reset(av_packet_alloc());
    if (!packet_) return kVTAllocationFailedErr;
    worker_ = std::thread([this] { work(); });
    return noErr;
  }

  // Gives a null handle when either allocation fails; fillFrame turns that into false and
  // encodeFrame into an allocation error.
  libav::FrameHandle newFrame() const {
    libav::FrameHandle frame(av_frame_alloc());
    if (!frame) return frame;
    frame->format = planarFormat(source_.chroma, bitDepth());
    frame->width = width_;
    frame->height = height_;
    if (av_frame_get_buffer(frame.get(), 0) < 0) frame.reset();
    return frame;
  }

  // Bi-planar in, planar out; 10-bit words keep their high 10 bits.
  bool fillFrame(libav::FrameHandle& frame, const platform::PixelBuffer& picture) const {
    if (!frame) frame = newFrame();
    // The encoder may still hold a reference to a recycled frame's buffer; this gives the frame a
    // buffer of its own in that case, so that the copy does not change a picture still in use.
    if (!frame || av_frame_make_writable(frame.get()) < 0) return false;
    const bool tenIn = source_.storage == platform::SampleStorage::high10In16;
    const bool tenOut = frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUV422P &&
                        frame->format != AV_PIX_FMT_YUV444P;
    const int chromaWidth = picture.planeWidth(1);
    const int chromaHeight = picture.planeHeight(1);
    if (!tenIn && !tenOut) {
      // Row by row, since the two buffers may pad their rows differently.
      for (int y = 0; y < height_; ++y) {
        std::memcpy(frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0],
                    picture.baseAddress(0) + static_cast<std::size_t>(y) * picture.bytesPerRow(0),
                    static_cast<std::size_t>(width_));
      }
      for (int y = 0; y < chromaHeight; ++y) {
        const auto* in = picture.baseAddress(1) + static_cast<std::size_t>(y) * picture.bytesPerRow(1);
        auto* cb = frame->data[1] + static_cast<std::ptrdiff_t>(y) * frame->linesize[1];
        auto* cr = frame->data[2] + static_cast<std::ptrdiff_t>(y) * frame->linesize[2];
        for (int x = 0; x < chromaWidth; ++x) {
          cb[x] = in[2 * x];
          cr[x] = in[2 * x + 1];
        }
      }
      return true;
    }
    if (tenIn && tenOut) {
      // 10 bits in the high bits of each word, to 10 bits in the low bits.
      auto shifted = [](std::uint8_t* out, const std::uint8_t* in, int count, int step, int first) {
        for (int x = 0; x < count; ++x) {
          const int at = 2 * (first + step * x);
          const unsigned word = static_cast<unsigned>(in[at] | (in[at + 1] << 8)) >> 6;
          out[2 * x] = static_cast<std::uint8_t>(word);
          out[2 * x + 1] = static_cast<std::uint8_t>(word >> 8);
        }
      };
      for (int y = 0; y < height_; ++y) {
        shifted(frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0],
                picture.baseAddress(0) + static_cast<std::size_t>(y) * picture.bytesPerRow(0), width_, 1, 0);
      }
      for (int y = 0; y < chromaHeight; ++y) {
        const auto* in = picture.baseAddress(1) + static_cast<std::size_t>(y) * picture.bytesPerRow(1);
        shifted(frame->data[1] + static_cast<std::ptrdiff_t>(y) * frame->linesize[1], in, chromaWidth, 2, 0);
        shifted(frame->data[2] + static_cast<std::ptrdiff_t>(y) * frame->linesize[2], in, chromaWidth, 2, 1);
      }
      return true;
    }
    auto sample = [&](const std::uint8_t* row, int index) -> unsigned {
      const unsigned value = tenIn ? platform::loadHigh10(row + 2 * index) : row[index];
      if (tenIn == tenOut) return value;
      // From 10 to 8 bits rounds to nearest, so 942 becomes 236; from 8 to 10 bits multiplies by
      // 4, so 235 becomes 940.
      return tenIn ? (value + 2) >> 2 : value << 2;
    };
    auto store = [&](std::uint8_t* row, int index, unsigned value) {
      if (tenOut) {
        row[2 * index] = static_cast<std::uint8_t>(value);
        row[2 * index + 1] = static_cast<std::uint8_t>(value >> 8);
      } else {
        // Rounding can pass the top of the range: 1023 gives 1025 >> 2, which is 256 and would
        // wrap to 0 without the limit.
        row[index] = static_cast<std::uint8_t>(std::min(value, 255u));
      }
    };
    for (int y = 0; y < height_; ++y) {
      const auto* in = picture.baseAddress(0) + static_cast<std::size_t>(y) * picture.bytesPerRow(0);
      auto* out = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
      for (int x = 0; x < width_; ++x) store(out, x, sample(in, x));
    }
    for (int y = 0; y < chromaHeight; ++y) {
      const auto* in = picture.baseAddress(1) + static_cast<std::size_t>(y) * picture.bytesPerRow(1);
      auto* cb = frame->data[1] + static_cast<std::ptrdiff_t>(y) * frame->linesize[1];
      auto* cr = frame->data[2] + static_cast<std::ptrdiff_t>(y) * frame->linesize[2];
      for (int x = 0; x < chromaWidth; ++x) {
        store(cb, x, sample(in, 2 * x));
        store(cr, x, sample(in, 2 * x + 1));
      }
    }
    return true;
  }

  // ---- The worker: the only thread that feeds the library once prepared.

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      if (job.flush) {
        flush();
        std::lock_guard lock(mutex_);
        ++flushesDone_;
        done_.notify_all();
        // invalidate refuses new jobs before it queues its flush, so an empty queue here means
        // that flush was the last. A flush from completeFrames that comes earlier finds jobs still
        // waiting and goes on.
        if (stopping_ && queue_.empty()) break;
        continue;
      }
      code(job.frame.get(), job.rate);
      std::lock_guard lock(mutex_);
      // Kept for encodeFrame to fill again instead of allocating; the pool is held to the queue's
      // capacity.
      if (freeFrames_.size() < options_.queueCapacity) freeFrames_.push_back(std::move(job.frame));
    }
    std::lock_guard lock(mutex_);
    context_.reset();
  }

  // Brings the encoder to the rate this frame asks for, then sends the frame and collects what is
  // ready. A frame that cannot be coded is answered with an error through failFrame, so the client
  // still hears of it.
  void code(AVFrame* frame, const std::optional<RateSettings>& rate) {
    if (needsReopen_ || (rate && *rate != appliedRate_ && hevc_)) {
      // libx265 does not follow rate changes through libavcodec: the
      // stream restarts with the new settings at an IDR picture.
      flush();
      OSStatus reopened = noErr;
      {
        std::lock_guard lock(mutex_);
        // Closing and opening share one hold of the lock, so that a client call does not find
        // context_ empty between the two.
        context_.reset();
        reopened = openContext();
        // Emptied so that drain reads the options again from the new encoder's SEI; openContext
        // has just carried the old ones over.
        effective_.libraryOptions.clear();
      }
      if (reopened != noErr) {
        failFrame(frame->pts);
        return;
      }
      needsReopen_ = false;
      frame->pict_type = AV_PICTURE_TYPE_I;
    } else if (rate && *rate != appliedRate_) {
      // libx264 reconfigures itself between two frames.
      context_->bit_rate = rate->bitRate;
      context_->rc_max_rate = rate->maxRate;
      context_->rc_buffer_size = static_cast<int>(rate->bufferSize);
      if (rate->crf) av_opt_set_double(context_->priv_data, "crf", *rate->crf, 0);
      appliedRate_ = *rate;
      std::lock_guard lock(mutex_);
      recordEffectiveSettings();
    }
    if (avcodec_send_frame(context_.get(), frame) < 0) {
      failFrame(frame->pts);
      return;
    }
    ++framesHeld_;
    // Collecting until the encoder asks for more input keeps it ready to take the next frame, as
    // libavcodec's send and receive calls require.
    drain();
  }

  // Does nothing when no encoder is open or the current one is already drained, so two flushes in
  // a row are harmless. Sending a null frame tells libavcodec that the input has ended, and drain
  // then receives the frames still held.
  void flush() {
    if (!context_ || needsReopen_) return;
    avcodec_send_frame(context_.get(), nullptr);
    drain();
    // A drained encoder takes no more frames: the next one opens another.
    needsReopen_ = true;
  }

  // Answers one frame with an error and forgets its times. The entry is removed under the lock but
  // emit_ is called after it is released, so the callback may use the session.
  void failFrame(std::int64_t pts) {
    Timing timing;
    {
      std::lock_guard lock(mutex_);
      const auto found = timings_.find(pts);
      if (found == timings_.end()) return;
      timing = found->second;
      timings_.erase(found);
    }
    if (emit_) emit_(kVTVideoEncoderMalfunctionErr, 0, nullptr, timing.sourceFrameRefCon);
  }

  // Turns each packet the encoder has ready into a sample and emits it. Start codes become
  // lengths, parameter sets move into the format description, SEI is left out, and the packet's
  // pts finds the client's own times again.
  void drain() {
    const NALCodec nalCodec = hevc_ ? NALCodec::hevc : NALCodec::h264;
    for (;;) {
      const int received = avcodec_receive_packet(context_.get(), packet_.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) return;
      confinement_.output();
      {
        std::lock_guard lock(mutex_);
        // Counted before this packet's frame is taken off, less that frame itself: a packet that
        // comes right after its own frame was sent gives 0, and one that comes with 5 frames
        // inside gives 4.
        effective_.largestDelay = std::max(effective_.largestDelay, framesHeld_ - 1);
      }
      --framesHeld_;
      const std::span<const std::uint8_t> annexB(packet_->data, static_cast<std::size_t>(packet_->size));
      auto data = std::make_shared<std::vector<std::uint8_t>>();
      data->reserve(annexB.size());
      std::vector<NALUnit> sets;
      NALUParser::forEachAnnexBUnit(annexB, [&](std::span<const std::uint8_t> unit) {
        const auto type = nalUnitType(unit[0], nalCodec);
        if (isParameterSetType(type, nalCodec)) {
          // Copied, because the unit points into the packet, which is released before the loop
          // goes round.
          sets.push_back(NALUnit{type, {unit.begin(), unit.end()}, true});
          return;
        }
        // The libraries' own SEI (their settings, their version) stays
        // out of the stream; the sender inserts the HDR SEI itself.
        if (isSEI(type, nalCodec)) {
          if (effective_.libraryOptions.empty()) noteLibraryOptions(unit);
          return;
        }
        const auto size = static_cast<std::uint32_t>(unit.size());
        // Each unit gets its size as 4 bytes, highest first, in place of the start code: 300 bytes
        // are announced as 00 00 01 2C.
        data->insert(data->end(), {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                   static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        data->insert(data->end(), unit.begin(), unit.end());
      });
      // Done before the sample is made, so a keyframe that brings new parameter sets already
      // carries the description built from them. Packets without sets keep the last description.
      if (!sets.empty()) describe(sets, nalCodec);
      Timing timing;
      bool known = false;
      {
        std::lock_guard lock(mutex_);
        if (const auto found = timings_.find(packet_->pts); found != timings_.end()) {
          timing = found->second;
          timings_.erase(found);
          known = true;
        }
      }
      const bool keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      // The last step that needs the packet comes before this: the units, the pts and the key flag
      // have been read by now.
      av_packet_unref(packet_.get());
      if (!known || !emit_) continue;
      auto sample = platform::SampleBuffer::create(std::move(data), description_,
                                                   {timing.duration, timing.presentationTimeStamp, {}});
      if (!sample) {
        // The client still gets an answer for this frame, without data and marked as dropped.
        emit_(noErr, kVTEncodeInfo_FrameDropped, nullptr, timing.sourceFrameRefCon);
        continue;
      }
      const CompressedSampleBuffer coded{std::move(*sample), !keyframe};
      emit_(noErr, kVTEncodeInfo_Asynchronous, &coded, timing.sourceFrameRefCon);
    }
  }

  // Reads the settings text that the encoder writes into its own SEI. An SEI without it changes
  // nothing, so drain tries again with the next one.
  void noteLibraryOptions(std::span<const std::uint8_t> unit) {
    auto options = libav::readLibraryOptions(unit);
    if (options.empty()) return;
    std::lock_guard lock(mutex_);
    effective_.libraryOptions = std::move(options);
  }

  // The stream's description from its parameter sets, with the HDR
  // payloads the session was given as extensions.
  void describe(const std::vector<NALUnit>& sets, NALCodec nalCodec) {
    // When the sets do not give a description, the previous one stays in use.
    auto description = NALUParser::createFormatDescription(sets, nalCodec);
    if (!description) return;
    std::optional<std::vector<std::uint8_t>> mastering;
    std::optional<std::vector<std::uint8_t>> lightLevel;
    {
      std::lock_guard lock(mutex_);
      mastering = requested_.masteringDisplay;
      lightLevel = requested_.contentLightLevel;
    }
    // The extensions go into a rebuilt description of the same type and size. If the rebuilding
    // fails, the one without the HDR payloads is used.
    if (mastering || lightLevel) {
      auto extensions = description->extensions();
      if (mastering) extensions[std::string(kCMFormatDescriptionExtension_MasteringDisplayColorVolume)] = *mastering;
      if (lightLevel) extensions[std::string(kCMFormatDescriptionExtension_ContentLightLevelInfo)] = *lightLevel;
      auto rebuilt =
          platform::VideoFormatDescription::create(description->mediaSubType(), description->dimensions().width,
                                                   description->dimensions().height, std::move(extensions));
      if (rebuilt) description = std::move(*rebuilt);
    }
    // A new object each time, so a holder of the earlier description does not see it change.
    description_ = std::make_shared<const platform::VideoFormatDescription>(std::move(*description));
  }

  const AVCodec* codec_;
  const std::int32_t width_;
  const std::int32_t height_;
  const bool hevc_;
  // Held by reference, so the format's entry must outlive the session.
  const platform::PixelFormatInfo& source_;
  const Emit emit_;
  const CompressionSessionOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // The following fields are guarded by mutex_.
  RequestedProperties requested_;
  std::optional<RateSettings> pendingRate_;
  std::deque<Job> queue_;
  std::vector<libav::FrameHandle> freeFrames_;
  // Pictures whose copy is under way outside the lock; together with queue_ it is held to the
  // queue's capacity.
  std::size_t filling_ = 0;
  // One entry per frame on its way, keyed by the counter pts, and removed when the frame is
  // answered.
  std::map<std::int64_t, Timing> timings_;
  // Goes on counting when the encoder is reopened, so a key in timings_ is not used twice.
  std::int64_t nextPts_ = 0;
  std::uint64_t flushesAsked_ = 0;
  std::uint64_t flushesDone_ = 0;
  bool stopping_ = false;
  bool invalidated_ = false;
  CompressionEffectiveSettings effective_;
  // Written under mutex_ by prepare (before the worker starts) and by the
  // worker when it reopens; read by the worker without the lock.
  libav::ContextHandle context_;
  int lookahead_ = 0;
  EncoderThreadConfinement confinement_;
  int frameDelay_ = 0;  // the most frames the library holds before answering one
  RateSettings appliedRate_;

  // The worker's own.
  libav::PacketHandle packet_;
  std::shared_ptr<const platform::VideoFormatDescription> description_;
  // Frames sent to the encoder whose packets have not come back yet.
  int framesHeld_ = 0;
  // Set once the encoder has been drained; the next frame then opens a new one and starts as a
  // keyframe.
  bool needsReopen_ = false;
  std::thread worker_;
};

// The encoders' banners and closing statistics are no use to a sender.
void quietLibraries() {
  static const bool once = [] {
    // A higher level means more output, so this can make the log quieter but does not undo a
    // stricter level already set. The level is shared by the whole process, and the static makes
    // the change once, also when several threads create sessions together.
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)once;
}

// Checks what the session takes for granted later: a size within range, a source with one luma and
// one interleaved chroma plane, and an encoder that exists in this libavcodec. The encoder itself
// is not opened until prepare, so settings it refuses show up there.
std::expected<std::unique_ptr<VideoCompressionSession>, OSStatus> makeSession(
    std::int32_t width, std::int32_t height, platform::FourCharCode codecType, EncoderSpecification requirement,
    platform::FourCharCode sourcePixelFormat, Emit emit, CompressionSessionOptions options) {
  quietLibraries();
  if (width < 16 || height < 16 || width > 16384 || height > 16384) return std::unexpected(kVTParameterErr);
  const auto* source = platform::pixelFormatInfo(sourcePixelFormat);
  if (source == nullptr || source->isRGB || source->planeCount != 2) return std::unexpected(kVTParameterErr);
  // The planar layouts the libraries take have whole chroma samples only.
  const bool halfWidth = source->chroma != platform::PixelChroma::yuv444;
  // A width of 1281 is refused for 4:2:0 and 4:2:2 but allowed for 4:4:4; an odd height is refused
  // for 4:2:0 alone.
  const bool halfHeight = source->chroma == platform::PixelChroma::yuv420;
  if ((halfWidth && width % 2 != 0) || (halfHeight && height % 2 != 0)) return std::unexpected(kVTParameterErr);
  if (requirement == EncoderSpecification::requireHardwareAcceleratedVideoEncoder &&
      (options.hardware == HardwareAnswer::refused || options.hardware == HardwareAnswer::no)) {
    return std::unexpected(kVTCouldNotFindVideoEncoderErr);
  }
  const bool hevc = codecType == platform::kCMVideoCodecType_HEVC;
  if (!hevc && codecType != platform::kCMVideoCodecType_H264) return std::unexpected(kVTCouldNotFindVideoEncoderErr);
  const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  if (codec == nullptr) return std::unexpected(kVTCouldNotFindVideoEncoderErr);
  // With a capacity of 0 the check in encodeFrame would hold even for an empty queue, and each
  // picture would be dropped.
  if (options.queueCapacity == 0) options.queueCapacity = 1;
  return std::make_unique<LibavCompressionSession>(codec, width, height, hevc, *source, std::move(emit), options);
}

}  // namespace

// Wraps the callback so that it receives its own copy of the coded bytes, which may outlive the
// sample. Without a callback emit stays empty, and frames are coded with nothing reported.
std::expected<std::unique_ptr<VideoCompressionSession>, OSStatus> VideoCompressionSession::create(
    std::int32_t width, std::int32_t height, platform::FourCharCode codecType, EncoderSpecification requirement,
    platform::FourCharCode sourcePixelFormat, OutputCallback callback, CompressionSessionOptions options) {
  Emit emit;
  if (callback) {
    emit = [callback = std::move(callback)](OSStatus status, EncodeInfoFlags, const CompressedSampleBuffer* coded,
                                            std::uint64_t) {
      // A dropped frame arrives here as noErr with no sample, so a callback must check the sample
      // as well as the status.
      if (status != noErr || coded == nullptr) {
        callback(status, std::nullopt);
        return;
      }
      const auto& sample = coded->sample;
      callback(noErr, EncodedSample{{sample.data().begin(), sample.data().end()},
                                    sample.formatDescription(),
                                    sample.presentationTimeStamp(),
                                    !coded->notSync});
    };
  }
  return makeSession(width, height, codecType, requirement, sourcePixelFormat, std::move(emit), options);
}

std::expected<std::unique_ptr<VideoCompressionSession>, OSStatus> VideoCompressionSession::create(
    std::int32_t width, std::int32_t height, platform::FourCharCode codecType, EncoderSpecification requirement,
    platform::FourCharCode sourcePixelFormat, CompressionOutputCallbackRecord record,
    CompressionSessionOptions options) {
  Emit emit;
  if (record.callback) {
    // Passes everything through, the flags and the frame's reference included. The sample pointer
    // refers to a local of drain and is valid during the call only; the record is copied, but what
    // its refCon points to must outlive the session.
    emit = [record](OSStatus status, EncodeInfoFlags flags, const CompressedSampleBuffer* coded,
                    std::uint64_t reference) { record.callback(record.refCon, reference, status, flags, coded); };
  }
  return makeSession(width, height, codecType, requirement, sourcePixelFormat, std::move(emit), options);
}

}  // namespace qel::codecs
