// The streamer's compression session against bare libavcodec loops with the
// same encoders and settings: 1080p60 H.264 4:2:0 low latency from NV12
// against libx264 on yuv420p frames, HEVC 4:2:2 10-bit from 'x422' (P210)
// against libx265 on yuv422p10 frames. The session copies each picture into
// the encoder's planar layout on the feeding thread while its worker codes
// the one before (two threads); the bare loop sends ready planar frames and
// receives on one thread. Best of two attempts each.
//
// Prints:
//   ratio encode-session-h264: <session frames/s ÷ bare frames/s> (goal >= 0.9)
//   ratio encode-session-hevc10-422: <session frames/s ÷ bare frames/s> (goal >= 0.9)
//   ratio encode-realtime-1080p60-h264: <session frames/s ÷ 60> (goal >= 1)
// and the streamer's VideoEncoder (SPS verification, Annex B with parameter
// sets, statistics) against the bare session on the same 1080p60 H.264
// frames in the same run, four frames in flight in both:
//   ratio video-encoder-overhead: <encoder frames/s ÷ session frames/s> (goal >= 0.95)
//   ratio encoder-latency-p99: <encoder p99 ms ÷ session p99 ms> (goal <= 1.2)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "codecs/encoder/video_encoder.hpp"
#include "codecs/encoder/vt_property_set.hpp"
#include "codecs/encoder/vt_session_manager.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;

// Best of two. The frame counts below keep the program within a minute on
// two cores (180 H.264 frames, 12 HEVC 4:2:2 ones, which code at two or three
// a second there); both sides of a ratio always code the same frames.
constexpr int kAttempts = 2;
// The pictures are built before any clock starts and reused in turn, so frame n codes picture n %
// 8 (frame 179 takes picture 3) and making them costs no measured time.
constexpr int kDistinctPictures = 8;

// One codec comparison. The session is driven by config alone and the bare loop mostly by the
// fields after frames, so a change to one side has to be repeated on the other or the ratio
// compares different encodes.
struct Workload {
  const char* name;
  core::VideoEncoderConfig config;
  int frames;
  // The library settings the session derives from the configuration,
  // written out again for the bare loop.
  const char* encoder;
  const char* preset;
  const char* profile;
  std::string libraryParameters;
  // Has to agree with config's bit depth and chroma layout: planarFrames allocates by this format
  // but writes by config, two bytes a sample at 10 bits.
  AVPixelFormat planar;
};

// Fixes everything but codec, chroma and depth, so that all runs share size, rate and latency
// settings.
core::VideoEncoderConfig configFor(core::VideoCodec codec, core::ChromaSubsampling chroma, core::BitDepth depth) {
  core::VideoEncoderConfig config;
  config.codec = codec;
  config.width = 1920;
  config.height = 1080;
  config.frameRate = 60;
  config.bitrate = 12'000'000;
  // Two seconds at 60 frames/s. The bare loop takes it as gop_size, and the x265 parameter string
  // in main repeats it as keyint=120, so the two change together.
  config.keyframeInterval = 120;
  config.bitDepth = depth;
  config.chromaSubsampling = chroma;
  config.rateControl = core::RateControl::cbr;
  config.behaviorMode = core::EncoderBehaviorMode::lowLatency;
  // Used as it stands only where the session is fed directly; videoEncoderMeasured replaces it
  // with kMaxInFlight.
  config.maxPendingFrames = 3;
  return config;
}

// A moving ramp with grain: enough detail that the encoder has work.
int sampleAt(int plane, int x, int y, int frame) {
  // The casts to unsigned matter: the products exceed 32 bits, which wraps harmlessly here but
  // would be undefined in signed arithmetic.
  const std::uint32_t hash = (static_cast<std::uint32_t>(x) * 2654435761u) ^ (static_cast<std::uint32_t>(y) * 40503u) ^
                             (static_cast<std::uint32_t>(frame) * 97u);
  const int grain = static_cast<int>((hash >> 13) % 24);
  // Luma runs from 16 to 16 + 199 + 23 = 238, so it fits a byte, and four times that (952) fits
  // ten bits. The ramp shifts by six samples a frame.
  if (plane == 0) return 16 + ((x + y + 6 * frame) % 200) + grain;
  // Chroma stays within 96 to 159, without grain and the same on each row. The factor plane + 1
  // sets the two planes apart: at x = 10, frame 1, plane 1 gives 119 and plane 2 gives 129.
  return 96 + ((x * (plane + 1) + 3 * frame) % 64);
}

// Builds the session's input from sampleAt, the same source planarFrames uses, so both sides code
// identical content in different layouts.
std::vector<std::shared_ptr<platform::PixelBuffer>> biPlanarPictures(const core::VideoEncoderConfig& config) {
  std::vector<std::shared_ptr<platform::PixelBuffer>> pictures;
  const bool ten = config.bitDepth == core::BitDepth::bit10;
  for (int frame = 0; frame < kDistinctPictures; ++frame) {
    auto picture = std::shared_ptr<platform::PixelBuffer>(
        std::move(*platform::PixelBuffer::create(config.pixelFormat(), config.width, config.height)));
    // The index counts samples, not bytes; the 10-bit branch doubles it itself.
    auto store = [&](std::uint8_t* row, int index, int value) {
      if (ten) {
        // Shifting by two scales the 8-bit value to ten bits (200 becomes 800), the same scaling
        // planarFrames applies.
        platform::storeHigh10(row + 2 * index, static_cast<std::uint16_t>(value << 2));
      } else {
        row[index] = static_cast<std::uint8_t>(value);
      }
    };
    for (int y = 0; y < picture->planeHeight(0); ++y) {
      // Rows are stepped by bytesPerRow, not by width, because a row may carry padding.
      auto* row = picture->baseAddress(0) + static_cast<std::size_t>(y) * picture->bytesPerRow(0);
      for (int x = 0; x < picture->planeWidth(0); ++x) store(row, x, sampleAt(0, x, y, frame));
    }
    for (int y = 0; y < picture->planeHeight(1); ++y) {
      auto* row = picture->baseAddress(1) + static_cast<std::size_t>(y) * picture->bytesPerRow(1);
      // The width of plane 1 counts chroma pairs, so each step writes two samples: 960 pairs fill
      // a row of a 1920-wide picture with halved chroma.
      for (int x = 0; x < picture->planeWidth(1); ++x) {
        store(row, 2 * x, sampleAt(1, x, y, frame));
        store(row, 2 * x + 1, sampleAt(2, x, y, frame));
      }
    }
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

// The same pictures as the planar frames the libraries take.
std::vector<AVFrame*> planarFrames(const Workload& workload) {
  // The caller owns the returned frames and has to release each with av_frame_free; main does so
  // once a workload's attempts are over.
  std::vector<AVFrame*> frames;
  const bool ten = workload.config.bitDepth == core::BitDepth::bit10;
  // The two shifts turn luma size into chroma size: 1920x1080 gives 960x540 for 4:2:0, 960x1080
  // for 4:2:2 and the full size for 4:4:4.
  const int chromaShiftX = workload.config.chromaSubsampling == core::ChromaSubsampling::yuv444 ? 0 : 1;
  const int chromaShiftY = workload.config.chromaSubsampling == core::ChromaSubsampling::yuv420 ? 1 : 0;
  for (int frame = 0; frame < kDistinctPictures; ++frame) {
    AVFrame* planar = av_frame_alloc();
    planar->format = workload.planar;
    planar->width = static_cast<int>(workload.config.width);
    planar->height = static_cast<int>(workload.config.height);
    // Format, width and height have to be set before this call, which sizes the planes from them;
    // 0 lets the library choose the alignment.
    av_frame_get_buffer(planar, 0);
    for (int plane = 0; plane < 3; ++plane) {
      const int width = plane == 0 ? planar->width : planar->width >> chromaShiftX;
      const int height = plane == 0 ? planar->height : planar->height >> chromaShiftY;
      for (int y = 0; y < height; ++y) {
        auto* row = planar->data[plane] + static_cast<std::ptrdiff_t>(y) * planar->linesize[plane];
        for (int x = 0; x < width; ++x) {
          const int value = sampleAt(plane, x, y, frame);
          if (ten) {
            const int wide = value << 2;
            // Planar 10-bit samples sit in the low bits, low byte first: 200 becomes 800 = 0x320,
            // stored as 0x20, 0x03.
            row[2 * x] = static_cast<std::uint8_t>(wide);
            row[2 * x + 1] = static_cast<std::uint8_t>(wide >> 8);
          } else {
            row[x] = static_cast<std::uint8_t>(value);
          }
        }
      }
    }
    frames.push_back(planar);
  }
  return frames;
}

// Frames in flight bounded as the streamer's encoder bounds them.
struct Pacer {
  // Guards the counters below, which the feeding loop and the session's callback both change.
  std::mutex lock;
  std::condition_variable changed;
  int inFlight = 0;
  // Counts each callback, failed ones included, so a good run needs both answered equal to the
  // frames sent and failures at zero.
  int answered = 0;
  int failures = 0;

  // Static so that it can be passed as a plain function pointer; the Pacer itself travels as
  // refCon.
  static void callback(void* refCon, std::uint64_t, codecs::OSStatus status, codecs::EncodeInfoFlags,
                       const codecs::CompressedSampleBuffer* sample) {
    auto& pacer = *static_cast<Pacer*>(refCon);
    std::lock_guard guard(pacer.lock);
    --pacer.inFlight;
    ++pacer.answered;
    // A success status without a sample still counts as a failure, since no coded frame came out.
    if (status != codecs::noErr || sample == nullptr) ++pacer.failures;
    pacer.changed.notify_all();
  }
};

// Frames per second through the session, or 0 when it fails.
double sessionRate(const Workload& workload, const std::vector<std::shared_ptr<platform::PixelBuffer>>& pictures) {
  const auto& config = workload.config;
  // Declared before the session so that on an early return the session is destroyed first, while
  // the Pacer its callback points to still exists.
  Pacer pacer;
  auto created = codecs::VTSessionManager::createSession(
      static_cast<std::int32_t>(config.width), static_cast<std::int32_t>(config.height),
      config.codec == core::VideoCodec::hevc ? platform::kCMVideoCodecType_HEVC : platform::kCMVideoCodecType_H264,
      config.pixelFormat(), true, &Pacer::callback, &pacer);
  if (!created) return 0;
  auto& session = **created;
  // The order matters: properties are applied first, and prepare runs only if that succeeded.
  if (!codecs::VTPropertySet::apply(config, session) || !codecs::VTSessionManager::prepare(session)) return 0;
  constexpr int kMaxInFlight = 4;
  // Creation and preparation are left out of the rate, as avcodec_open2 is in bareRate.
  const auto started = Clock::now();
  for (int frame = 0; frame < workload.frames; ++frame) {
    {
      std::unique_lock guard(pacer.lock);
      // Blocks until a callback frees a slot. The lock is dropped at the end of this block, before
      // encodeFrame, because the callback takes the same mutex.
      pacer.changed.wait(guard, [&] { return pacer.inFlight < kMaxInFlight; });
      ++pacer.inFlight;
    }
    codecs::EncodeInfoFlags flags = 0;
    // Frame n is stamped n/60 s and lasts 1/60 s. Only frame 0 is forced to be a key frame,
    // matching the picture type bareRate sets.
    const auto status = session.encodeFrame(*pictures[static_cast<std::size_t>(frame % kDistinctPictures)],
                                            platform::MediaTime(frame, 60), platform::MediaTime(1, 60),
                                            {.forceKeyFrame = frame == 0}, static_cast<std::uint64_t>(frame), &flags);
    // One refused or dropped frame voids the whole run, as a rate over fewer coded frames would
    // look too good.
    if (status != codecs::noErr || (flags & codecs::kVTEncodeInfo_FrameDropped)) return 0;
  }
  // Waits for the frames still being coded, so the time covers all of them and the answered count
  // below is final.
  session.completeFrames();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  codecs::VTSessionManager::invalidate(session);
  if (pacer.answered != workload.frames || pacer.failures != 0) return 0;
  return workload.frames / seconds;
}

// Frames per second through a bare send/receive loop with the same settings.
double bareRate(const Workload& workload, const std::vector<AVFrame*>& frames) {
  const auto& config = workload.config;
  const AVCodec* codec = avcodec_find_encoder_by_name(workload.encoder);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = static_cast<int>(config.width);
  context->height = static_cast<int>(config.height);
  context->pix_fmt = workload.planar;
  // With a time base of 1/60 the frame number serves directly as the timestamp.
  context->time_base = AVRational{1, 60};
  context->framerate = AVRational{60, 1};
  context->gop_size = static_cast<int>(config.keyframeInterval);
  context->keyint_min = 1;
  // Without B-frames, packets come out in input order and no frame is held back for reordering.
  context->max_b_frames = 0;
  context->thread_count = 4;
  context->bit_rate = config.bitrate;
  context->rc_max_rate = config.bitrate;
  // A fifth of a second of bits: 12,000,000 / 5 = 2,400,000. With the maximum rate equal to the
  // bit rate this holds the encoder near constant rate.
  context->rc_buffer_size = static_cast<int>(config.bitrate / 5);
  context->color_primaries = AVCOL_PRI_BT709;
  context->color_trc = AVCOL_TRC_BT709;
  context->colorspace = AVCOL_SPC_BT709;
  context->color_range = AVCOL_RANGE_MPEG;
  // The private options have to be set before avcodec_open2, which reads them when it creates the
  // encoder.
  av_opt_set(context->priv_data, "preset", workload.preset, 0);
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  av_opt_set(context->priv_data, "profile", workload.profile, 0);
  av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
  av_opt_set(context->priv_data, config.codec == core::VideoCodec::hevc ? "x265-params" : "x264-params",
             workload.libraryParameters.c_str(), 0);
  AVPacket* packet = av_packet_alloc();
  double rate = 0;
  // If opening fails the rate stays 0, which main reports as failed; packet and context are freed
  // below either way.
  if (avcodec_open2(context, codec, nullptr) == 0) {
    int received = 0;
    // Takes packets until the encoder has none ready or, after the flush, reaches its end; both
    // return nonzero. Draining after each send keeps room for the next frame.
    auto drain = [&] {
      while (avcodec_receive_packet(context, packet) == 0) {
        ++received;
        av_packet_unref(packet);
      }
    };
    const auto started = Clock::now();
    for (int frame = 0; frame < workload.frames; ++frame) {
      AVFrame* input = frames[static_cast<std::size_t>(frame % kDistinctPictures)];
      input->pts = frame;
      input->pict_type = frame == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      avcodec_send_frame(context, input);
      drain();
    }
    // A null frame starts the flush, so the final drain collects whatever the encoder still holds.
    avcodec_send_frame(context, nullptr);
    drain();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (received == workload.frames) rate = workload.frames / seconds;
  }
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return rate;
}

// Frames per second and the 99th percentile of submission-to-output
// latency in milliseconds, of one run; zeros when it fails.
struct Measured {
  // Zero in either field means no valid result, and main tests for it before dividing or taking a
  // minimum.
  double rate = 0;
  double p99Ms = 0;
};

// Shared by both latency runs; a deeper queue raises latency, so the two are comparable only at
// the same bound.
constexpr int kMaxInFlight = 4;

// Takes the values by copy because it sorts them.
double percentile99(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  // Nearest rank, counted from zero: 180 values give ceil(178.2) - 1 = 178, the second largest. An
  // empty list would wrap below zero here, hence the early return.
  const auto index = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

// Submission times and latencies of one run, with the in-flight bound.
struct LatencyPacer {
  std::mutex lock;
  std::condition_variable changed;
  int inFlight = 0;
  int answered = 0;
  int failures = 0;
  // Indexed by frame number and sized up front, so an answer finds its own start time whatever
  // order answers arrive in.
  std::vector<Clock::time_point> submitted;
  std::vector<double> latencyMs;

  explicit LatencyPacer(int frames) : submitted(static_cast<std::size_t>(frames)) {}

  void admit(int frame) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return inFlight < kMaxInFlight; });
    ++inFlight;
    // Stamped after the wait, so time spent queueing for a slot is not counted as latency.
    submitted[static_cast<std::size_t>(frame)] = Clock::now();
  }
  void answer(std::int64_t frame, bool ok) {
    // Read before taking the lock, so that contention for it does not add to the latency.
    const auto now = Clock::now();
    std::lock_guard guard(lock);
    // Failures free their slot too; otherwise the feeding loop would wait for a slot that never
    // opens.
    --inFlight;
    ++answered;
    // Callers without a frame number pass -1, which the range check turns into a failure before it
    // can index submitted.
    if (!ok || frame < 0 || frame >= static_cast<std::int64_t>(submitted.size())) {
      ++failures;
    } else {
      latencyMs.push_back(
          std::chrono::duration<double, std::milli>(now - submitted[static_cast<std::size_t>(frame)]).count());
    }
    changed.notify_all();
  }
  bool waitForAll(int frames) {
    std::unique_lock guard(lock);
    // Accepts more answers than frames, since losses are answered as well; result then insists on
    // the exact count. After 120 seconds it gives up and returns false.
    return changed.wait_for(guard, std::chrono::seconds(120), [&] { return answered >= frames; });
  }
  Measured result(int frames, double seconds) {
    std::lock_guard guard(lock);
    if (answered != frames || failures != 0) return {};
    return {frames / seconds, percentile99(latencyMs)};
  }

  static void callback(void* refCon, std::uint64_t reference, codecs::OSStatus status, codecs::EncodeInfoFlags,
                       const codecs::CompressedSampleBuffer* sample) {
    // The reference is the frame number that bareSessionMeasured passes to encodeFrame.
    static_cast<LatencyPacer*>(refCon)->answer(static_cast<std::int64_t>(reference),
                                               status == codecs::noErr && sample != nullptr);
  }
};

// The baseline for videoEncoderMeasured: same pictures, stamps and in-flight bound, but straight
// into the session.
Measured bareSessionMeasured(const core::VideoEncoderConfig& config,
                             const std::vector<std::shared_ptr<platform::PixelBuffer>>& pictures, int frames) {
  LatencyPacer pacer(frames);
  auto created = codecs::VTSessionManager::createSession(
      static_cast<std::int32_t>(config.width), static_cast<std::int32_t>(config.height),
      codecs::VideoEncoder::codecType(config), config.pixelFormat(), true, &LatencyPacer::callback, &pacer);
  if (!created) return {};
  auto& session = **created;
  if (!codecs::VTPropertySet::apply(config, session) || !codecs::VTSessionManager::prepare(session)) return {};
  const auto started = Clock::now();
  for (int frame = 0; frame < frames; ++frame) {
    // Latency starts before encodeFrame, so whatever that call does on this thread is included.
    pacer.admit(frame);
    codecs::EncodeInfoFlags flags = 0;
    const auto status = session.encodeFrame(*pictures[static_cast<std::size_t>(frame % kDistinctPictures)],
                                            platform::MediaTime(frame, 60), platform::MediaTime(1, 60),
                                            {.forceKeyFrame = frame == 0}, static_cast<std::uint64_t>(frame), &flags);
    if (status != codecs::noErr || (flags & codecs::kVTEncodeInfo_FrameDropped)) return {};
  }
  session.completeFrames();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  codecs::VTSessionManager::invalidate(session);
  return pacer.result(frames, seconds);
}

// Takes the configuration by value because it changes the pending limit.
Measured videoEncoderMeasured(core::VideoEncoderConfig config,
                              const std::vector<std::shared_ptr<platform::PixelBuffer>>& pictures, int frames) {
  LatencyPacer pacer(frames);
  // Raises the encoder's limit from 3 to the pacer's 4, so both runs keep the same number of
  // frames in flight.
  config.maxPendingFrames = kMaxInFlight;
  // Neither this callback nor the loss callback names a frame, so both answer -1: the slot is
  // freed and the run ends as zeros.
  codecs::VideoEncoder encoder(config, [&] { pacer.answer(-1, false); });
  std::size_t deliveredBytes = 0;
  encoder.setOnTimedAnnexBFrame(
      [&](const codecs::AnnexBBytes& bytes, bool, platform::MediaTime time, std::uint64_t) {
        deliveredBytes += bytes->size();
        // The time's value is the frame number only while the encoder hands back the 1/60
        // timescale given to encode.
        pacer.answer(time.value, true);
      });
  encoder.setOnEncodedLoss([&] { pacer.answer(-1, false); });
  if (!encoder.start()) return {};
  const auto started = Clock::now();
  for (int frame = 0; frame < frames; ++frame) {
    pacer.admit(frame);
    encoder.encode(pictures[static_cast<std::size_t>(frame % kDistinctPictures)], platform::MediaTime(frame, 60),
                   platform::MediaTime(1, 60));
  }
  // Output arrives through callbacks, so the clock is read only once all frames are answered or
  // the wait times out.
  const bool complete = pacer.waitForAll(frames);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Comes before deliveredBytes and the results are read, and before the objects the callbacks
  // refer to go out of scope.
  encoder.invalidate();
  if (!complete || deliveredBytes == 0) return {};
  return pacer.result(frames, seconds);
}

}  // namespace

int main() {
  av_log_set_level(AV_LOG_ERROR);
  using core::BitDepth;
  using core::ChromaSubsampling;
  using core::VideoCodec;
  const Workload workloads[] = {
      {"encode-session-h264", configFor(VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8), 180, "libx264",
       "superfast", "high", "scenecut=0:rc-lookahead=0:sync-lookahead=0:mbtree=0", AV_PIX_FMT_YUV420P},
      {"encode-session-hevc10-422", configFor(VideoCodec::hevc, ChromaSubsampling::yuv422, BitDepth::bit10), 12,
       "libx265", "faster", "main422-10",
       "log-level=error:repeat-headers=1:scenecut=0:open-gop=0:keyint=120:min-keyint=1:rc-lookahead=0:frame-threads=1:"
       "pools=4:cutree=0:bframes=0",
       AV_PIX_FMT_YUV422P10LE},
  };
  // Collected here and printed last, so the ratio lines stand together after the detail lines.
  std::vector<std::string> ratios;
  for (const auto& workload : workloads) {
    const auto pictures = biPlanarPictures(workload.config);
    const auto frames = planarFrames(workload);
    double session = 0;
    double bare = 0;
    // Session and bare loop alternate within each attempt, so a slow spell of the machine is less
    // likely to hit one side only. A failed attempt yields 0 and loses to any good one.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      session = std::max(session, sessionRate(workload, pictures));
      bare = std::max(bare, bareRate(workload, frames));
    }
    std::printf("%s: session %.1f frames/s, bare %s %.1f frames/s\n", workload.name, session, workload.encoder, bare);
    ratios.push_back(bare > 0 && session > 0
                         ? fmt::format("ratio {}: {:.3f} (goal >= 0.9)", workload.name, session / bare)
                         : fmt::format("ratio {}: failed (goal >= 0.9)", workload.name));
    if (workload.config.codec == VideoCodec::h264) {
      ratios.push_back(session > 0 ? fmt::format("ratio encode-realtime-1080p60-h264: {:.3f} (goal >= 1)", session / 60)
                                   : "ratio encode-realtime-1080p60-h264: failed (goal >= 1)");
    }
    for (auto* frame : frames) {
      // av_frame_free clears the pointer it is given, here a local copy; the vector's own pointers
      // dangle afterwards but are not used again.
      AVFrame* owned = frame;
      av_frame_free(&owned);
    }
  }
  {
    const auto config = configFor(VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8);
    const auto pictures = biPlanarPictures(config);
    constexpr int kFrames = 180;
    Measured bare;
    Measured encoder;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const auto bareRun = bareSessionMeasured(config, pictures, kFrames);
      const auto encoderRun = videoEncoderMeasured(config, pictures, kFrames);
      // The best rate and the best latency are kept separately and may come from different
      // attempts.
      bare.rate = std::max(bare.rate, bareRun.rate);
      encoder.rate = std::max(encoder.rate, encoderRun.rate);
      // A plain minimum would stick at the initial 0. Runs of 20 and 18 ms give 20, then 18, and a
      // failed run changes nothing.
      if (bareRun.p99Ms > 0) bare.p99Ms = bare.p99Ms > 0 ? std::min(bare.p99Ms, bareRun.p99Ms) : bareRun.p99Ms;
      if (encoderRun.p99Ms > 0) {
        encoder.p99Ms = encoder.p99Ms > 0 ? std::min(encoder.p99Ms, encoderRun.p99Ms) : encoderRun.p99Ms;
      }
    }
    std::printf("video-encoder 1080p60 h264: encoder %.1f frames/s p99 %.2f ms, bare session %.1f frames/s p99 %.2f ms\n",
                encoder.rate, encoder.p99Ms, bare.rate, bare.p99Ms);
    ratios.push_back(encoder.rate > 0 && bare.rate > 0
                         ? fmt::format("ratio video-encoder-overhead: {:.3f} (goal >= 0.95)", encoder.rate / bare.rate)
                         : "ratio video-encoder-overhead: failed (goal >= 0.95)");
    ratios.push_back(encoder.p99Ms > 0 && bare.p99Ms > 0
                         ? fmt::format("ratio encoder-latency-p99: {:.3f} (goal <= 1.2)", encoder.p99Ms / bare.p99Ms)
                         : "ratio encoder-latency-p99: failed (goal <= 1.2)");
  }
  for (const auto& line : ratios) std::printf("%s\n", line.c_str());
  // Failed runs and missed goals show only in the printed lines; the exit status is 0 regardless.
  return 0;
}
