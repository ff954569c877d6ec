// The streamer's video pipeline at 1080p60 H.264 against the bare
// VideoEncoder fed the same pictures, alternating in the same run.
//
// The pipeline side is the whole sending path: TestSignalSource (SMPTE
// bars, the ring of four buffers) -> VideoPipeline's capture thread, paced
// at 60 frames/s -> the real VideoEncoder -> the frame slot -> the send
// thread -> onVideoFrame. The bare side hands the source's same buffers to a
// VideoEncoder of the same configuration on one thread, at the same 60
// frames/s to absolute deadlines, and takes them at onTimedAnnexBFrame.
// Each side runs kFrames frames; its rate is the frames delivered over the
// time from the first picture in to the last frame out, and its latency
// the time from a picture's capture (pipeline) or its encode call (bare) to
// its delivery, leaving out the first kWarmUp frames of a run (the
// encoder's start and first keyframe). Best of three attempts each.
//
// Prints:
//   ratio pipeline-1080p60: <pipeline frames/s ÷ bare encoder frames/s> (goal >= 0.95)
//   ratio capture-to-send-p99: <pipeline p99 ms ÷ bare encoder p99 ms> (goal <= 1.3)
//   ratio frame-processing: <ns per picture of the session's frame step
//     without processing settings, HDR preparation included ÷ ns of the HDR
//     capture alone on the same pictures> (goal <= 1.2)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "capture/test_signal_source.hpp"
#include "codecs/encoder/video_encoder.hpp"
#include "core/captured_video_frame.hpp"
#include "core/encoder_update_channel.hpp"
#include "core/session_diagnostics.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"
#include "services/streamer/streamer_frame_processor.hpp"
#include "services/streamer/video_pipeline.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;

constexpr int kAttempts = 3;
constexpr int kFrames = 300;  // five seconds at 60 frames/s
constexpr int kWarmUp = 10;

core::VideoEncoderConfig benchConfig() {
  core::VideoEncoderConfig config;
  config.codec = core::VideoCodec::h264;
  config.width = 1920;
  config.height = 1080;
  config.frameRate = 60;
  config.bitrate = 12'000'000;
  config.keyframeInterval = 120;
  config.bitDepth = core::BitDepth::bit8;
  config.chromaSubsampling = core::ChromaSubsampling::yuv420;
  config.rateControl = core::RateControl::cbr;
  config.behaviorMode = core::EncoderBehaviorMode::lowLatency;
  config.maxPendingFrames = 3;
  return config;
}

double percentile99(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const auto index = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

// Frames per second and the 99th percentile of the latency in
// milliseconds, of one run; zeros when it fails.
struct Measured {
  double rate = 0;
  double p99Ms = 0;
};

// When each picture went in (by its timestamp in microseconds) and when
// each frame came out.
class Timeline {
 public:
  void pictureIn(std::uint64_t timestampUs) {
    const std::lock_guard lock(mutex_);
    in_.emplace(timestampUs, Clock::now());
  }
  void frameOut(std::uint64_t timestampUs) {
    const auto now = Clock::now();
    const std::lock_guard lock(mutex_);
    ++delivered_;
    last_ = now;
    const auto found = in_.find(timestampUs);
    if (found == in_.end()) return;
    if (delivered_ > kWarmUp)
      latencyMs_.push_back(std::chrono::duration<double, std::milli>(now - found->second).count());
  }
  void frameDropped() {
    const std::lock_guard lock(mutex_);
    ++dropped_;
  }
  int delivered() const {
    const std::lock_guard lock(mutex_);
    return delivered_;
  }
  // Delivered or dropped: every picture accounted for.
  int ended() const {
    const std::lock_guard lock(mutex_);
    return delivered_ + dropped_;
  }
  Measured result() const {
    const std::lock_guard lock(mutex_);
    if (in_.empty() || delivered_ <= kWarmUp) return {};
    const double seconds = std::chrono::duration<double>(last_ - in_.begin()->second).count();
    return {delivered_ / seconds, percentile99(latencyMs_)};
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Clock::time_point> in_;
  std::vector<double> latencyMs_;
  int delivered_ = 0;
  int dropped_ = 0;
  Clock::time_point last_{};
};

// The test signal, noting when each picture is captured; ends after
// kFrames pictures.
class TimedSource final : public core::VideoSource {
 public:
  TimedSource(const core::VideoEncoderConfig& config, Timeline& timeline)
      : inner_(capture::TestSignalPattern::smpteBars, config.width, config.height, config.frameRate, config),
        timeline_(timeline) {}

  std::string name() const override { return inner_.name(); }
  std::expected<void, core::SourceError> start() override { return inner_.start(); }
  void stop() override { inner_.stop(); }
  std::optional<core::CapturedVideoFrame> captureFrame() override {
    if (captured_ >= kFrames) return std::nullopt;
    auto frame = inner_.captureFrame();
    if (frame) {
      ++captured_;
      timeline_.pictureIn(frame->timestampUs());
    }
    return frame;
  }
  std::optional<core::VideoSourceInfo> sourceInfo() const override { return inner_.sourceInfo(); }

 private:
  capture::TestSignalSource inner_;
  Timeline& timeline_;
  int captured_ = 0;  // the capture thread's
};

Measured pipelineMeasured(const core::VideoEncoderConfig& config) {
  Timeline timeline;
  auto source = std::make_shared<TimedSource>(config, timeline);
  auto pipeline = services::VideoPipeline::create(config, std::make_shared<core::SessionDiagnostics>(),
                                                  std::make_shared<core::EncoderUpdateChannel>());
  pipeline->setOnVideoFrame([&](const core::EncodedFrameData& frame) { timeline.frameOut(frame.timestampUs); });
  if (!pipeline->start(source)) return {};
  // Every picture delivered, or the stream has gone quiet: frames the
  // pipeline dropped count against its rate.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int seen = -1; Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int delivered = timeline.delivered();
    if (delivered >= kFrames || (delivered > 0 && delivered == seen)) break;
    seen = delivered;
  }
  pipeline->stop();
  pipeline->waitForRetiredRuns(10);
  return timeline.result();
}

Measured bareEncoderMeasured(const core::VideoEncoderConfig& config) {
  Timeline timeline;
  capture::TestSignalSource source(capture::TestSignalPattern::smpteBars, config.width, config.height, config.frameRate,
                                   config);
  if (!source.start()) return {};
  codecs::VideoEncoder encoder(config, [&] { timeline.frameDropped(); });
  encoder.setOnTimedAnnexBFrame([&](const codecs::AnnexBBytes&, bool, platform::MediaTime time, std::uint64_t) {
    // Microseconds as the pipeline counts them.
    timeline.frameOut(core::CapturedVideoFrame{.timestamp = time}.timestampUs());
  });
  if (!encoder.start()) return {};
  const auto interval = std::chrono::duration<double>(1.0 / config.frameRate);
  const auto started = Clock::now();
  for (int frame = 0; frame < kFrames; ++frame) {
    std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(interval * frame));
    auto picture = source.captureFrame();
    if (!picture) return {};
    timeline.pictureIn(picture->timestampUs());
    encoder.encode(picture->pixelBuffer, picture->timestamp, platform::MediaTime(1, 60));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (timeline.ended() < kFrames && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  encoder.invalidate();
  return timeline.result();
}

// ---- The frame step against the HDR capture alone ----------------------------

constexpr int kStepPictures = 4;
constexpr int kStepIterations = 20'000;
constexpr int kStepRounds = 5;

core::VideoEncoderConfig pqConfig() {
  auto config = benchConfig();
  config.codec = core::VideoCodec::hevc;
  config.bitDepth = core::BitDepth::bit10;
  config.colorPrimaries = core::VTColorPrimaries::bt2020;
  config.transferFunction = core::VTTransferFunction::pq;
  config.matrixCoefficients = core::VTMatrixCoefficients::bt2020nc;
  return config;
}

// 1080p PQ pictures with mastering display and light level attachments,
// as an HDR capture source delivers them.
std::vector<std::shared_ptr<platform::PixelBuffer>> pqPictures() {
  const color::MasteringDisplayInfo mastering{color::DisplayPrimaries::rec2020, color::WhitePoint::d65, 10'000'000, 50};
  std::vector<std::shared_ptr<platform::PixelBuffer>> pictures;
  for (int i = 0; i < kStepPictures; ++i) {
    auto buffer =
        *platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 1920, 1080);
    auto& attachments = buffer->attachments();
    attachments.set(platform::kCVImageBufferColorPrimariesKey,
                    std::string{platform::kCVImageBufferColorPrimaries_ITU_R_2020});
    attachments.set(platform::kCVImageBufferYCbCrMatrixKey,
                    std::string{platform::kCVImageBufferYCbCrMatrix_ITU_R_2020});
    attachments.set(platform::kCVImageBufferTransferFunctionKey,
                    std::string{platform::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ});
    attachments.set(platform::kCVImageBufferMasteringDisplayColorVolumeKey, mastering.encodedData());
    attachments.set(platform::kCVImageBufferContentLightLevelInfoKey,
                    color::ContentLightLevelInfo{static_cast<std::uint16_t>(1000 + i), 400}.encodedData());
    pictures.push_back(std::move(buffer));
  }
  return pictures;
}

template <class Step>
double nanosecondsPerPicture(const std::vector<std::shared_ptr<platform::PixelBuffer>>& pictures, Step&& step) {
  const auto started = Clock::now();
  for (int i = 0; i < kStepIterations; ++i) step(pictures[static_cast<std::size_t>(i) % pictures.size()]);
  return std::chrono::duration<double, std::nano>(Clock::now() - started).count() / kStepIterations;
}

// Best of kStepRounds alternating rounds: {frame step, capture alone}.
std::pair<double, double> frameStepMeasured() {
  const auto config = pqConfig();
  const auto pictures = pqPictures();
  const auto contract = config.colorContract();

  // The session's side: its lifecycle lock and generation around the
  // remembered metadata, as the orchestrator keeps them.
  std::mutex lifecycle;
  std::uint64_t generation = 1;
  std::optional<color::CapturedHDRMetadata> remembered;
  services::StreamerFrameProcessor::Options options;
  options.preparedHDR = [&, current = generation](const services::StreamerFrameProcessor::HDRPreparation& prepare) {
    const std::lock_guard lock(lifecycle);
    if (generation == current) remembered = prepare(remembered);
  };
  const services::StreamerFrameProcessor processor(options);

  std::optional<color::CapturedHDRMetadata> previous;
  const std::optional<color::VideoProcessingSettings> settings = color::VideoProcessingSettings{};
  double step = 0;
  double capture = 0;
  for (int round = 0; round < kStepRounds; ++round) {
    const double stepRun = nanosecondsPerPicture(pictures, [&](const auto& picture) {
      if (!processor.process(picture, config)) std::abort();
    });
    const double captureRun = nanosecondsPerPicture(pictures, [&](const auto& picture) {
      previous = color::CapturedHDRMetadata::capture(*picture, *picture, contract, settings, previous);
    });
    step = round == 0 ? stepRun : std::min(step, stepRun);
    capture = round == 0 ? captureRun : std::min(capture, captureRun);
  }
  if (!remembered || !previous) return {0, 0};
  return {step, capture};
}

}  // namespace

int main() {
  const auto config = benchConfig();
  Measured pipeline;
  Measured bare;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto pipelineRun = pipelineMeasured(config);
    const auto bareRun = bareEncoderMeasured(config);
    std::printf("attempt %d: pipeline %.1f frames/s p99 %.2f ms, bare encoder %.1f frames/s p99 %.2f ms\n", attempt + 1,
                pipelineRun.rate, pipelineRun.p99Ms, bareRun.rate, bareRun.p99Ms);
    pipeline.rate = std::max(pipeline.rate, pipelineRun.rate);
    bare.rate = std::max(bare.rate, bareRun.rate);
    if (pipelineRun.p99Ms > 0)
      pipeline.p99Ms = pipeline.p99Ms > 0 ? std::min(pipeline.p99Ms, pipelineRun.p99Ms) : pipelineRun.p99Ms;
    if (bareRun.p99Ms > 0) bare.p99Ms = bare.p99Ms > 0 ? std::min(bare.p99Ms, bareRun.p99Ms) : bareRun.p99Ms;
  }
  std::printf(
      "video-pipeline 1080p60 h264: pipeline %.1f frames/s p99 %.2f ms, bare encoder %.1f frames/s p99 %.2f ms\n",
      pipeline.rate, pipeline.p99Ms, bare.rate, bare.p99Ms);
  std::printf("%s\n",
              pipeline.rate > 0 && bare.rate > 0
                  ? fmt::format("ratio pipeline-1080p60: {:.3f} (goal >= 0.95)", pipeline.rate / bare.rate).c_str()
                  : "ratio pipeline-1080p60: failed (goal >= 0.95)");
  std::printf("%s\n",
              pipeline.p99Ms > 0 && bare.p99Ms > 0
                  ? fmt::format("ratio capture-to-send-p99: {:.3f} (goal <= 1.3)", pipeline.p99Ms / bare.p99Ms).c_str()
                  : "ratio capture-to-send-p99: failed (goal <= 1.3)");

  const auto [stepNs, captureNs] = frameStepMeasured();
  std::printf("frame step 1080p PQ: %.0f ns per picture, HDR capture alone %.0f ns\n", stepNs, captureNs);
  std::printf("%s\n", stepNs > 0 && captureNs > 0
                          ? fmt::format("ratio frame-processing: {:.3f} (goal <= 1.2)", stepNs / captureNs).c_str()
                          : "ratio frame-processing: failed (goal <= 1.2)");
  return 0;
}
