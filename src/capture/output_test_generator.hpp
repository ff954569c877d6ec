// The output test signal on a DeckLink card: a test pattern (optionally with
// the moving overlay), test audio, SDR, PQ or HLG, and embedded timecode,
// sent without any stream through an output of its own.
//
// The card is the clock: start() queues three frames, and afterwards each
// frame the card reports finished (completed, late or dropped) refills the
// card's queue to those three: one new frame in the steady state. After a
// stall or drops the frame counter jumps ahead of the frame on air, so
// nothing is ever scheduled behind the playhead; the jump grows by the
// frames the last frame took to make, so a machine slower than the air falls
// back to fewer frames rather than none.
//
// Threads: every state change runs on `queue` (a SerialQueue labelled
// "qel.capture.decklink.outputtest" unless one is injected). start() and
// stop() run synchronously on it, inline when called on it, so an onFrame or
// onFailure handler (both called on the queue) may stop the generator.
// Completions arrive on the card's thread and are posted to the queue with
// the generator held weakly, at most one refill waiting at a time. The statistics readers also read on the queue.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/decklink/decklink_embedded_timecode_mode.hpp"
#include "capture/decklink/decklink_frame_completion_result.hpp"
#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink_output_device.hpp"
#include "capture/decklink_rational_cadence.hpp"
#include "capture/output_test_audio.hpp"
#include "capture/output_test_hdr.hpp"
#include "capture/output_test_pattern.hpp"
#include "capture/tone_generator.hpp"
#include "platform/audio/process_activity.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace spdlog {
class logger;
}

namespace qel::platform {
class RunLoop;
class SerialQueue;
}  // namespace qel::platform

namespace qel::capture {

class QELGpuConverter;

// What a test may put in place of the real world in an output test.
struct OutputTestGeneratorSeams {
  // Runs the generator; none: a SerialQueue of its own.
  platform::RunLoop* queue = nullptr;
  // The converter; none: the shared one.
  std::function<QELGpuConverter*()> converter;
  // The number of the first frame of each start.
  std::int64_t firstFrameNumber = 0;
  // In place of logind's inhibitor (none: logind).
  platform::audio::ProcessActivity::InhibitorRequest inhibitorRequest;
  // Runs just before each frame goes to the card, with its number (tests:
  // the queue's thread held up while the card's clock runs on).
  std::function<void(std::int64_t)> beforeSchedule;
};

class OutputTestGenerator : public std::enable_shared_from_this<OutputTestGenerator> {
 public:
  struct Config {
    std::int64_t displayMode = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int32_t frameRateNumerator = 0;
    std::int32_t frameRateDenominator = 0;
    std::int32_t pixelFormat = 0;  // a DeckLinkPixelFormat code
    std::int64_t connection = 0;   // 0 keeps the card's
    OutputTestPattern pattern = OutputTestPattern::rp219;
    OutputTestAudio audio = OutputTestAudio::off;
    std::int64_t audioChannels = 2;
    OutputTestHDR hdr = OutputTestHDR::sdr;
    bool motionOverlay = false;
    DeckLinkEmbeddedTimecodeMode embeddedTimecodeMode = DeckLinkEmbeddedTimecodeMode::off;

    // N / D, 0 when either is not positive.
    double framesPerSecond() const;
  };

  // The output's own error or a bridge error passed on from audio.
  using Error = DeckLinkAudioFailure;
  using FrameHandler = std::function<void(const std::shared_ptr<platform::PixelBuffer>&)>;
  using FailureHandler = std::function<void(const Error&)>;

  using Seams = OutputTestGeneratorSeams;

  static std::shared_ptr<OutputTestGenerator> create(Config config, QELDeckLinkDevice device, Seams seams = {});
  ~OutputTestGenerator();
  OutputTestGenerator(const OutputTestGenerator&) = delete;
  OutputTestGenerator& operator=(const OutputTestGenerator&) = delete;

  // Opens the output, queues three frames and starts the card's clock. Every
  // failure leaves no output running and the card unclaimed.
  std::expected<void, Error> start();
  // Stops the test signal's output and clears its completion handler. Safe
  // to call more than once; the frame and failure handlers stay.
  void stop();

  DeckLinkOutputStatistics outputStatistics();
  bool supportsHDRMetadata();
  std::optional<platform::MediaTime> hardwareStreamTime();
  bool isRunning();

  // One frame the card finished with, on the queue: schedules the next one
  // (nothing for a flushed frame or once scheduling has stopped).
  void hardwareFrameCompleted(DeckLinkFrameCompletionResult result);

  // Set before start(), or on the queue.
  void setOnFrame(FrameHandler handler);
  void setOnFailure(FailureHandler handler);

  const Config& config() const { return config_; }
  // The number of the next frame on the output timeline (on the queue).
  std::int64_t frameNumber() const { return frameNumber_; }
  platform::RunLoop& queue() const { return queue_; }

 private:
  OutputTestGenerator(Config config, QELDeckLinkDevice device, Seams seams);

  std::expected<void, Error> startOnQueue();
  void stopOnQueue();
  // True when the card took the frame, false when the output skipped it.
  std::expected<bool, Error> scheduleNextFrame();
  // The card's frame on air, none before its clock runs.
  std::optional<std::int64_t> frameOnAir() const;
  void renumberAheadOfTheAir();
  // Tops the card's queue up to the preroll (on the queue).
  void refill();
  void endActivity();
  template <class F>
  auto onQueue(F&& work);

  const std::shared_ptr<spdlog::logger> logger_;
  const Config config_;
  const QELDeckLinkDevice device_;
  const std::shared_ptr<platform::SerialQueue> ownedQueue_;
  platform::RunLoop& queue_;
  const std::function<QELGpuConverter*()> converter_;
  const std::int64_t firstFrameNumber_;
  const platform::audio::ProcessActivity::InhibitorRequest inhibitorRequest_;
  const std::function<void(std::int64_t)> beforeSchedule_;

  // Touched on the queue only.
  std::shared_ptr<DeckLinkOutputDevice> output_;
  std::vector<std::shared_ptr<platform::PixelBuffer>> ring_;
  std::size_t ringIndex_ = 0;
  std::optional<ToneGenerator> tone_;
  std::optional<DeckLinkRationalCadence> cadence_;
  std::int64_t frameNumber_ = 0;
  std::int64_t lead_ = 0;
  std::function<void()> requestRefill_;
  bool isRunning_ = false;
  std::shared_ptr<platform::audio::ProcessActivityToken> activity_;
  FrameHandler onFrame_;
  FailureHandler onFailure_;
  std::vector<float> toneScratch_;
};

}  // namespace qel::capture
