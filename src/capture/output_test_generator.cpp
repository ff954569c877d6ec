#include "capture/output_test_generator.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <span>
#include <type_traits>
#include <utility>

#include "capture/decklink/decklink_output_config.hpp"
#include "capture/decklink/decklink_timecode_math.hpp"
#include "capture/decklink/output_hdr_metadata.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "capture/output_test_motion_overlay.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::capture {

namespace {

constexpr char kLabel[] = "qel.capture.decklink.outputtest";
constexpr std::int64_t kSampleRate = 48000;
constexpr int kRingSize = 4;
constexpr int kPrerollFrames = 3;
// How far ahead of the frame on air the next frame goes at least: two
// frames, more while making one takes longer than a frame.
constexpr std::int64_t kFirstLead = 2;
constexpr std::int64_t kLongestLead = 30;
// Pictures beyond this side are a wrong mode, not a test signal.
constexpr std::int64_t kLargestSide = 32768;

constexpr std::int32_t kTransferSDR = 0;
constexpr std::int32_t kTransferPQ = 2;
constexpr std::int32_t kTransferHLG = 3;

std::int32_t transferCode(OutputTestHDR hdr) {
  switch (hdr) {
    case OutputTestHDR::pq: return kTransferPQ;
    case OutputTestHDR::hlg: return kTransferHLG;
    case OutputTestHDR::sdr: break;
  }
  return kTransferSDR;
}

std::string_view caseName(OutputTestPattern pattern) {
  switch (pattern) {
    case OutputTestPattern::rp219: return "rp219";
    case OutputTestPattern::bars100: return "bars100";
    case OutputTestPattern::bars75: return "bars75";
    case OutputTestPattern::rampH: return "rampH";
    case OutputTestPattern::white: return "white";
    case OutputTestPattern::grey: return "grey";
    case OutputTestPattern::black: return "black";
    case OutputTestPattern::red: return "red";
    case OutputTestPattern::green: return "green";
    case OutputTestPattern::blue: return "blue";
  }
  return "unknown";
}

}  // namespace

double OutputTestGenerator::Config::framesPerSecond() const {
  if (frameRateNumerator <= 0 || frameRateDenominator <= 0) return 0;
  return static_cast<double>(frameRateNumerator) / static_cast<double>(frameRateDenominator);
}

std::shared_ptr<OutputTestGenerator> OutputTestGenerator::create(Config config, QELDeckLinkDevice device, Seams seams) {
  return std::shared_ptr<OutputTestGenerator>(
      new OutputTestGenerator(std::move(config), std::move(device), std::move(seams)));
}

OutputTestGenerator::OutputTestGenerator(Config config, QELDeckLinkDevice device, Seams seams)
    : logger_(platform::logger(kLabel)),
      config_(std::move(config)),
      device_(std::move(device)),
      ownedQueue_(seams.queue != nullptr ? nullptr : std::make_shared<platform::SerialQueue>(kLabel)),
      queue_(seams.queue != nullptr ? *seams.queue : *ownedQueue_),
      converter_(seams.converter ? std::move(seams.converter) : [] { return QELGpuConverter::sharedConverter(); }),
      firstFrameNumber_(seams.firstFrameNumber),
      inhibitorRequest_(std::move(seams.inhibitorRequest)),
      beforeSchedule_(std::move(seams.beforeSchedule)) {}

OutputTestGenerator::~OutputTestGenerator() { stop(); }

// Runs `work` on the queue and hands back its result: inline on the queue
// itself, else posted and waited for.
template <class F>
auto OutputTestGenerator::onQueue(F&& work) {
  using Result = std::invoke_result_t<F&>;
  if (queue_.isCurrent()) return work();
  std::packaged_task<Result()> job([&work]() -> Result { return work(); });
  auto result = job.get_future();
  queue_.post(std::move(job));
  return result.get();
}

std::expected<void, OutputTestGenerator::Error> OutputTestGenerator::start() {
  return onQueue([this] { return startOnQueue(); });
}

void OutputTestGenerator::stop() {
  onQueue([this] { stopOnQueue(); });
}

std::expected<void, OutputTestGenerator::Error> OutputTestGenerator::startOnQueue() {
  using Fail = std::unexpected<Error>;
  const auto& c = config_;
  if (output_) return Fail(DeckLinkOutputError::of(DeckLinkOutputError::Kind::alreadyRunning));
  if (c.frameRateNumerator < 1 || c.frameRateDenominator < 1) {
    return Fail(DeckLinkOutputError::formatMismatch("The selected DeckLink mode has invalid rational timing"));
  }
  const bool rgb = c.pixelFormat == DeckLinkPixelFormat::rgb10;
  if (rgb && c.hdr != OutputTestHDR::sdr) {
    return Fail(DeckLinkOutputError::formatMismatch("RGB SDI output supports SDR test patterns. Select YUV for HDR."));
  }
  const bool tenBit = rgb || c.pixelFormat == DeckLinkPixelFormat::yuv10;
  const std::int32_t transfer = rgb ? kTransferSDR : transferCode(c.hdr);

  QELGpuConverter* converter = converter_();
  if (converter == nullptr) return Fail(DeckLinkOutputError::startFailed("Metal converter unavailable"));

  ring_.clear();
  if (c.width >= 1 && c.width <= kLargestSide && c.height >= 1 && c.height <= kLargestSide) {
    for (int i = 0; i < kRingSize; ++i) {
      auto buffer = converter->generateTestPattern(static_cast<int>(c.pattern), static_cast<int>(c.width),
                                                   static_cast<int>(c.height), tenBit, false, transfer);
      if (buffer) ring_.push_back(std::move(buffer));
    }
  }
  if (ring_.empty()) {
    return Fail(DeckLinkOutputError::startFailed("pattern generation failed (" + std::to_string(c.width) + "x" +
                                                 std::to_string(c.height) + ")"));
  }
  ringIndex_ = 0;

  const bool hdr = c.hdr != OutputTestHDR::sdr;
  const DeckLinkOutputConfig outputConfig{.displayModeValue = c.displayMode,
                                          .pixelFormat = c.pixelFormat,
                                          .enableAudio = c.audio != OutputTestAudio::off,
                                          .audioSampleRate = kSampleRate,
                                          .audioChannelCount = c.audioChannels,
                                          .sourceAudioLayout = std::nullopt,
                                          .allowStereoFallback = false,
                                          .allowDiscreteAudioRouting = false,
                                          .enableHDRMetadata = hdr,
                                          .enableRec2020Output = hdr,
                                          .videoOutputConnection = c.connection,
                                          .colorTransform = DeckLinkOutputColorTransform::passthrough,
                                          .embeddedTimecodeMode = c.embeddedTimecodeMode};
  auto output = DeckLinkOutputDevice::create(outputConfig, device_);

  // The card's thread only posts: all work happens on the queue, and a
  // generator that has gone meanwhile is simply not found. The owned queue
  // is held so that a post never reaches a destroyed queue.
  // The card's completions only ask for a refill; at most one waits on the
  // queue, as a refill tops the card up to the preroll however many
  // completions called for it. One job per completion would snowball once
  // frames are made slower than they air: each late frame completes at once,
  // and its job's three new frames would post three more jobs, the queue
  // (and the statistics read behind it) falling further behind for good.
  std::weak_ptr<OutputTestGenerator> weak = weak_from_this();
  std::shared_ptr<platform::SerialQueue> keptQueue = ownedQueue_;
  platform::RunLoop* queue = &queue_;
  auto posted = std::make_shared<std::atomic<bool>>(false);
  requestRefill_ = [weak, keptQueue, queue, posted] {
    if (posted->exchange(true)) return;
    queue->post([weak, posted] {
      posted->store(false);
      if (auto generator = weak.lock()) generator->refill();
    });
  };
  output->setHardwareFrameCompletionHandler([request = requestRefill_](DeckLinkFrameCompletionResult result) {
    if (result != DeckLinkFrameCompletionResult::flushed) request();
  });

  if (auto started = output->start(); !started) {
    ring_.clear();
    return Fail(started.error());
  }
  if (hdr) output->setHDRMetadata(OutputHDRMetadata::testSignal(static_cast<std::uint8_t>(transfer)));

  output_ = std::move(output);
  cadence_.emplace(c.frameRateNumerator, c.frameRateDenominator);
  if (c.audio != OutputTestAudio::off) tone_.emplace(c.audio, std::max<std::int64_t>(1, c.audioChannels));
  frameNumber_ = firstFrameNumber_;
  lead_ = kFirstLead;

  platform::audio::ProcessActivityOptions options;
  options.userInitiated = true;
  options.latencyCritical = true;
  activity_ = inhibitorRequest_
                  ? platform::audio::ProcessActivity::begin(options, "QEL SDI test signal", inhibitorRequest_)
                  : platform::audio::ProcessActivity::begin(options, "QEL SDI test signal");
  isRunning_ = true;
  for (int i = 0; i < kPrerollFrames; ++i) {
    if (auto scheduled = scheduleNextFrame(); !scheduled) {
      stopOnQueue();
      return Fail(scheduled.error());
    }
  }

  logger_->info("Hardware-clocked output test started: {}x{} {}/{} pattern={} hdr={}", c.width, c.height,
                c.frameRateNumerator, c.frameRateDenominator, caseName(c.pattern), hdr ? "true" : "false");
  return {};
}

void OutputTestGenerator::stopOnQueue() {
  isRunning_ = false;
  endActivity();
  auto output = std::move(output_);
  output_.reset();
  cadence_.reset();
  ring_.clear();
  tone_.reset();
  requestRefill_ = nullptr;
  if (output) {
    output->setHardwareFrameCompletionHandler(nullptr);
    output->stop();
  }
}

void OutputTestGenerator::endActivity() {
  platform::audio::ProcessActivity::end(activity_);
  activity_.reset();
}

std::expected<bool, OutputTestGenerator::Error> OutputTestGenerator::scheduleNextFrame() {
  if (!output_ || !cadence_ || ring_.empty()) return false;
  const std::int32_t numerator = config_.frameRateNumerator;
  const std::int32_t denominator = config_.frameRateDenominator;

  // Distinct buffers in turn: the bridge skips a buffer handed over twice in
  // a row.
  auto buffer = ring_[ringIndex_ % ring_.size()];
  if (config_.motionOverlay) drawMotionOverlay(*buffer, frameNumber_, numerator, denominator);
  ++ringIndex_;

  if (tone_ && config_.audio != OutputTestAudio::off) {
    const auto [start, end] = cadence_->sampleRange(frameNumber_, kSampleRate);
    tone_->render(start, end, toneScratch_);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(toneScratch_.data()),
                                              toneScratch_.size() * sizeof(float));
    if (auto audio = output_->scheduleAudio(bytes, end - start, start, std::nullopt, std::nullopt); !audio) {
      return std::unexpected(audio.error());
    }
  }

  const bool dropFrame = outputTestUsesDropFrame(numerator, denominator);
  const auto timecode = DeckLinkTimecodeMath::components(frameNumber_, numerator, denominator, dropFrame);
  // The full 64-bit display time: a value clamped to 32 bits would, after
  // about ten hours at 59.94, land every frame in a slot already used and
  // the card would run dry without a word.
  const platform::MediaTime displayTime(frameNumber_ * denominator, numerator);
  if (beforeSchedule_) beforeSchedule_(frameNumber_);
  const auto scheduled = output_->schedule(buffer, displayTime, timecode, {}, true);
  if (!scheduled) return std::unexpected(scheduled.error());

  if (onFrame_) onFrame_(buffer);
  ++frameNumber_;
  return *scheduled;
}

std::optional<std::int64_t> OutputTestGenerator::frameOnAir() const {
  if (!output_) return std::nullopt;
  const auto onAir = output_->scheduledStreamTime(config_.frameRateNumerator);
  if (!onAir.isNumeric() || onAir.value < 0) return std::nullopt;
  return onAir.value / config_.frameRateDenominator;
}

void OutputTestGenerator::renumberAheadOfTheAir() {
  if (!cadence_) return;
  if (const auto airing = frameOnAir(); airing && frameNumber_ < *airing + lead_) frameNumber_ = *airing + lead_;
}

void OutputTestGenerator::hardwareFrameCompleted(DeckLinkFrameCompletionResult result) {
  if (result == DeckLinkFrameCompletionResult::flushed) return;
  refill();
}

void OutputTestGenerator::refill() {
  if (!isRunning_) return;
  // Refill the card's queue to the preroll's three frames rather than add
  // exactly one: a frame the output skipped (it came too late for its slot)
  // leaves a slot that never completes, and with one frame per completion
  // the queue would stay one short for good, the jump ahead of the air then
  // opening a new empty slot every third frame.
  for (int attempt = 0; attempt < kPrerollFrames; ++attempt) {
    if (!isRunning_ || !output_ || output_->statistics().buffered >= kPrerollFrames) break;
    renumberAheadOfTheAir();
    const auto before = frameOnAir();
    const auto scheduled = scheduleNextFrame();
    if (!scheduled) {
      isRunning_ = false;
      endActivity();
      logger_->error("Hardware-clocked output test stopped scheduling: {}", describe(scheduled.error()));
      if (onFailure_) onFailure_(scheduled.error());
      return;
    }
    // Two frames ahead of the air is the steady state's place for the next
    // frame. A machine that takes longer than a frame to make one would miss
    // every slot there: the jump ahead grows by the frames the last one took.
    if (const auto after = frameOnAir(); before && after) {
      lead_ = std::clamp(*after - *before + kFirstLead, kFirstLead, kLongestLead);
    }
  }
  // A card left with nothing queued reports no completion that would refill
  // it: try again, behind whatever else waits on the queue.
  if (isRunning_ && output_ && output_->statistics().buffered == 0 && requestRefill_) requestRefill_();
}

DeckLinkOutputStatistics OutputTestGenerator::outputStatistics() {
  return onQueue([this] { return output_ ? output_->statistics() : DeckLinkOutputStatistics{}; });
}

bool OutputTestGenerator::supportsHDRMetadata() {
  return onQueue([this] { return output_ ? output_->supportsHDRMetadata() : false; });
}

std::optional<platform::MediaTime> OutputTestGenerator::hardwareStreamTime() {
  return onQueue([this]() -> std::optional<platform::MediaTime> {
    if (!output_) return std::nullopt;
    const auto timing = output_->hardwareTiming();
    if (!timing) return std::nullopt;
    return timing->streamTime;
  });
}

bool OutputTestGenerator::isRunning() {
  return onQueue([this] { return isRunning_; });
}

void OutputTestGenerator::setOnFrame(FrameHandler handler) {
  onQueue([this, &handler] { onFrame_ = std::move(handler); });
}

void OutputTestGenerator::setOnFailure(FailureHandler handler) {
  onQueue([this, &handler] { onFailure_ = std::move(handler); });
}

}  // namespace qel::capture
