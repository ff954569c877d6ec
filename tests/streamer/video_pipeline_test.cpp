// The video pipeline's runs: starting, the source leases, cancelled starts,
// the slot between encoder and send thread, previews and the end of a run.
#include "services/streamer/video_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "services/streamer/video_source_leases.hpp"
#include "video_pipeline_fakes.hpp"

namespace qel::services {
namespace video_pipeline_tests {

using test_video_pipeline::configAt;
using test_video_pipeline::eventually;
using test_video_pipeline::Gate;
using test_video_pipeline::ScriptedEncoders;
using test_video_pipeline::ScriptedVideoSource;

// Drives whole pipelines with scripted encoders and sources, and checks what reached the handlers,
// the diagnostics and the scripts' own records. PipelineRig ties a pipeline to its diagnostics,
// its update channel and the encoder factory, and ends the runs when a test is over. Capturing and
// sending go on in other threads, so a test starts a source, waits through eventually() for a
// state to be reached, and only then compares. Where a state would pass too quickly to be seen, a
// gate holds the thread in question until the test has looked.
constexpr double kSettle = 10;  // seconds a retired run may take to end

struct PipelineRig {
  explicit PipelineRig(double frameRate = 100, VideoPipelineRecoveryPolicy policy = {}) {
    // Assigned in the body, when the diagnostics, the updates and the encoders it is given have
    // been initialised.
    pipeline = VideoPipeline::create(configAt(frameRate), diagnostics, updates, {policy, encoders.factory(), nullptr});
  }
  ~PipelineRig() {
    // The runs have to end before the members go: mutex and frames are declared after pipeline, so
    // they are destroyed before it, and the send handler writes to them.
    pipeline->stop();
    EXPECT_TRUE(pipeline->waitForRetiredRuns(kSettle));
    EXPECT_TRUE(eventually([&] { return pipeline->retiringRunCount() == 0; }));
  }

  std::vector<core::EncodedFrameData> sent() {
    const std::lock_guard lock(mutex);
    // A copy, so a test can walk through it while further frames arrive.
    return frames;
  }
  void collectSentFrames() {
    pipeline->setOnVideoFrame([this](const core::EncodedFrameData& frame) {
      const std::lock_guard lock(mutex);
      frames.push_back(frame);
    });
  }

  std::shared_ptr<core::SessionDiagnostics> diagnostics = std::make_shared<core::SessionDiagnostics>();
  std::shared_ptr<core::EncoderUpdateChannel> updates = std::make_shared<core::EncoderUpdateChannel>();
  ScriptedEncoders encoders;
  std::shared_ptr<VideoPipeline> pipeline;
  std::mutex mutex;
  std::vector<core::EncodedFrameData> frames;
};

std::string startErrorText(const std::expected<void, VideoPipelineStartError>& started) {
  // One string for both outcomes lets a test compare the exact error, and shows "started" if a
  // start succeeds that should not.
  return started ? std::string("started") : started.error().description();
}

TEST(VideoPipeline, EncodedFramesReachOnVideoFrameAndAStartWhileRunningChangesNothing) {
  PipelineRig rig;
  rig.collectSentFrames();
  auto source = std::make_shared<ScriptedVideoSource>(100);
  ASSERT_TRUE(rig.pipeline->start(source));
  ASSERT_TRUE(eventually([&] { return rig.sent().size() >= 5; }));
  const auto frames = rig.sent();
  EXPECT_TRUE(frames.front().isKeyframe);
  EXPECT_EQ(frames.front().timestampUs, 10000u);  // picture 1 at 100 frames/s
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].timestampUs, frames[i - 1].timestampUs);
  EXPECT_GE(rig.diagnostics->framesCaptured.load(), 5u);
  EXPECT_GE(rig.diagnostics->framesEncoded.load(), 5u);
  // A send is counted once its handler has returned.
  EXPECT_TRUE(eventually([&] { return rig.diagnostics->videoFramesSent.load() >= 5u; }))
      << rig.diagnostics->videoFramesSent.load();

  // Given another source, the call still reports success, but no second encoder is made: the run
  // under way goes on.
  EXPECT_TRUE(rig.pipeline->start(std::make_shared<ScriptedVideoSource>()));
  EXPECT_EQ(rig.encoders.count(), 1u);

  rig.pipeline->stop();
  EXPECT_TRUE(rig.pipeline->waitForRetiredRuns(kSettle));
  EXPECT_GE(source->stops.load(), 1);
  EXPECT_GE(rig.encoders.at(1)->invalidations.load(), 1);
  EXPECT_TRUE(eventually([&] { return !VideoSourceLeases::shared().contains(source.get()); }));
}

TEST(VideoPipeline, ASourceIsDrivenByOneRunAtATime) {
  auto source = std::make_shared<ScriptedVideoSource>();
  // Holds the source's stop(), which keeps the first run retiring for as long as the test needs.
  source->stopGate = std::make_shared<Gate>();
  PipelineRig first;
  PipelineRig second;
  ASSERT_TRUE(first.pipeline->start(source));
  EXPECT_EQ(startErrorText(second.pipeline->start(source)),
            "Invalid encoder configuration: capture source is still owned by another run");

  first.pipeline->stop();
  ASSERT_TRUE(eventually([&] { return source->stopGate->waiting() > 0; }));  // the retired run is finishing
  // The same source now gives a different error: its run has been told to stop but has not
  // finished, and even the pipeline that ran it must wait.
  EXPECT_EQ(startErrorText(first.pipeline->start(source)),
            "Invalid encoder configuration: capture source is still stopping");
  EXPECT_FALSE(second.pipeline->start(source));

  source->stopGate->open();
  ASSERT_TRUE(first.pipeline->waitForRetiredRuns(kSettle));
  ASSERT_TRUE(eventually([&] { return first.pipeline->retiringRunCount() == 0; }));
  // The lease is free again, so the other pipeline gets the source. The gate stays open, so this
  // run's stop() is not held.
  EXPECT_TRUE(second.pipeline->start(source));
}

TEST(VideoPipeline, UpdatesQueuedBeforeAStartAreDiscarded) {
  PipelineRig rig;
  rig.updates->send(core::EncoderUpdate::bitrate(123));
  rig.updates->send(core::EncoderUpdate::configure(configAt(50)));
  auto source = std::make_shared<ScriptedVideoSource>();
  ASSERT_TRUE(rig.pipeline->start(source));
  // Three encodes give leftover updates the chance to show, as an entry in bitrateUpdates() or as
  // a second encoder for the 50 frames/s configuration.
  ASSERT_TRUE(eventually([&] { return rig.encoders.at(1)->encodes.load() >= 3; }));
  EXPECT_TRUE(rig.encoders.at(1)->bitrateUpdates().empty());
  EXPECT_EQ(rig.encoders.count(), 1u);
}

TEST(VideoPipeline, TheSlotCountsOverwritesAndAsksForAKeyframeWhenItRefusesAFrame) {
  PipelineRig rig;
  Gate sendGate;
  std::atomic<int> sends{0};
  rig.pipeline->setOnVideoFrame([&](const core::EncodedFrameData&) {
    ++sends;
    // Keeps the send thread inside the handler, so that what the encoder outputs next has to meet
    // in the slot.
    sendGate.pass();
  });
  auto source = std::make_shared<ScriptedVideoSource>();
  source->delivering = false;  // the test plays the encoder
  ASSERT_TRUE(rig.pipeline->start(source));
  auto encoder = rig.encoders.at(1);

  encoder->output(true);
  ASSERT_TRUE(eventually([&] { return sendGate.waiting() == 1; }));  // the send thread holds it
  encoder->output(false);                                            // into the empty slot
  EXPECT_EQ(rig.diagnostics->slotDrops.load(), 0u);
  encoder->output(false);  // refused: the slot still holds one
  EXPECT_EQ(rig.diagnostics->slotDrops.load(), 1u);
  EXPECT_EQ(encoder->keyframeRequests.load(), 1);
  encoder->output(true);
  encoder->output(true);  // overwrites the held keyframe
  EXPECT_EQ(rig.diagnostics->slotDrops.load(), 2u);
  // The two keyframes together raise the drops from 1 to 2 and lead to no further request: only
  // the refused frame asked for a keyframe.
  EXPECT_EQ(encoder->keyframeRequests.load(), 1);
  EXPECT_EQ(rig.diagnostics->framesEncoded.load(), 5u);
  // Three keyframes are counted while the only send so far is still blocked in its handler, so the
  // counter moves before the handler gets a frame.
  EXPECT_EQ(rig.diagnostics->keyframesSent.load(), 3u);
  sendGate.open();
  // Five frames went in and two come out: the one held in the handler and the one left in the
  // slot.
  EXPECT_TRUE(eventually([&] { return sends.load() == 2; }));
}

// A source that keeps every picture (a programme) is not read while the
// encoder has no room or the sender still holds the last picture, and none
// of its pictures is lost: they arrive numbered 1, 2, 3, ...
TEST(VideoPipeline, AKeptSourceWaitsForTheEncoderAndTheSenderInsteadOfDropping) {
  PipelineRig rig;
  rig.pipeline->setOnVideoFrame([&](const core::EncodedFrameData& frame) {
    // Sleeps before taking the lock, so that sent() is not held up meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));  // slower than the 10 ms frame interval
    const std::lock_guard lock(rig.mutex);
    rig.frames.push_back(frame);
  });
  auto source = std::make_shared<ScriptedVideoSource>(100);
  source->keepsAll = true;
  // Nothing may be delivered before room is set to false below, or a picture could reach the
  // encoder and spoil the count of 0 encodes.
  source->delivering = false;
  ASSERT_TRUE(rig.pipeline->start(source));
  auto encoder = rig.encoders.at(1);
  encoder->room = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a capture under way ends
  const int captures = source->captures.load();
  source->delivering = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // At 10 ms a frame, 150 ms would have allowed about 15 captures; the unchanged count shows that
  // the source was not even asked.
  EXPECT_EQ(source->captures.load(), captures);
  EXPECT_EQ(encoder->encodes.load(), 0);

  encoder->room = true;
  ASSERT_TRUE(eventually([&] { return rig.sent().size() >= 12; }));
  const auto frames = rig.sent();
  // Picture i + 1 is stamped (i + 1) * 10 ms, so the twelfth has 120,000 us. A lost picture would
  // shift all the stamps after it.
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].timestampUs, 10'000u * (i + 1)) << i;
  EXPECT_EQ(rig.diagnostics->preEncodeFrameSlotDrops.load(), 0u);
  EXPECT_EQ(rig.diagnostics->slotDrops.load(), 0u);
}

// A source that keeps every picture sets its own pace: the pipeline takes
// its pictures as soon as the slot and the encoder have room, far faster
// than the configured 1 frame/s (40 s for these), every one, in order.
TEST(VideoPipeline, AKeptSourceIsTakenAsFastAsTheEncoderHasRoom) {
  constexpr std::int64_t kPictures = 40;
  PipelineRig rig(1);
  rig.collectSentFrames();
  auto source = std::make_shared<ScriptedVideoSource>(1);
  source->keepsAll = true;
  // Ends the delivery at exactly 40, which the size check below relies on; without it more
  // pictures could arrive before the frames are copied.
  source->deliverLimit = kPictures;
  ASSERT_TRUE(rig.pipeline->start(source));
  // Within eventually()'s 10 s.
  ASSERT_TRUE(eventually([&] { return rig.sent().size() >= static_cast<std::size_t>(kPictures); }))
      << rig.sent().size() << " of " << kPictures;
  const auto frames = rig.sent();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kPictures));
  // The stamps still follow the source's 1 picture/s, up to 40,000,000 us for the last, however
  // quickly the pictures were taken.
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].timestampUs, 1'000'000u * (i + 1)) << i;
  EXPECT_EQ(rig.encoders.at(1)->encodes.load(), kPictures);
  EXPECT_EQ(rig.diagnostics->preEncodeFrameSlotDrops.load(), 0u);
  EXPECT_EQ(rig.diagnostics->slotDrops.load(), 0u);
}

// The start asks isCancelled at five points; each answer of true there
// leaves nothing running and the source free.
TEST(VideoPipeline, ACancelledStartLeavesNothingAliveAndTheLeaseFree) {
  for (int cancelAt = 1; cancelAt <= 5; ++cancelAt) {
    SCOPED_TRACE(cancelAt);
    PipelineRig rig;
    auto source = std::make_shared<ScriptedVideoSource>();
    int asked = 0;
    // Answers false until question number cancelAt and true from there on. With cancelAt 3 the
    // answers are false, false, true, and asked stays at 3 because the start asks no more.
    const auto started = rig.pipeline->start(source, [&] { return ++asked >= cancelAt; });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), VideoPipelineStartError{VideoPipelineCancelled{}});
    EXPECT_EQ(asked, cancelAt);
    EXPECT_TRUE(rig.pipeline->waitForRetiredRuns(kSettle));
    EXPECT_TRUE(eventually([&] { return rig.pipeline->retiringRunCount() == 0; }));
    EXPECT_FALSE(VideoSourceLeases::shared().contains(source.get()));
    EXPECT_EQ(source->captures.load(), 0);
    // The encoder is made between the first and the second question, so only the earliest
    // cancellation finds none.
    EXPECT_EQ(rig.encoders.count(), cancelAt == 1 ? 0u : 1u);
    if (cancelAt > 1) {
      EXPECT_GE(rig.encoders.at(1)->invalidations.load(), 1);
    }
    // Holds for both kinds of cancellation: a source that was started has been stopped, and one
    // that never was may have 0 of each.
    EXPECT_GE(source->stops.load(), source->starts.load());
    // A later start on the same source works.
    EXPECT_TRUE(rig.pipeline->start(source));
  }
}

TEST(VideoPipeline, FailedStartsPassOnTheEncodersAndTheSourcesErrors) {
  {
    PipelineRig rig;
    // Set before start(), because the factory runs the script while it makes the encoder.
    rig.encoders.prepare = [](test_video_pipeline::ScriptedEncoder& e) {
      e.startError = codecs::VTSessionError::sessionCreationFailed(-12902);
    };
    auto source = std::make_shared<ScriptedVideoSource>();
    EXPECT_EQ(startErrorText(rig.pipeline->start(source)), "VT Session Failed: -12902");
    // The encoder is started before the source, so its failure leaves the source untouched.
    EXPECT_EQ(source->starts.load(), 0);
  }
  {
    PipelineRig rig;
    auto source = std::make_shared<ScriptedVideoSource>();
    source->failStartsFrom(1, {"ScriptedVideoSource", 3, "No signal."});
    EXPECT_EQ(startErrorText(rig.pipeline->start(source)), "No signal.");
    EXPECT_TRUE(rig.pipeline->waitForRetiredRuns(kSettle));
    // A failed start also gives back the lease it took, though perhaps a moment later, hence the
    // wait.
    EXPECT_TRUE(eventually([&] { return !VideoSourceLeases::shared().contains(source.get()); }));
  }
}

// Until all of a retired run's work has ended (its capture thread, its send
// thread, its previews, its encoders' invalidation), it is still retiring
// and its source stays leased.
TEST(VideoPipeline, RetiredRunsEndOnlyAfterAllOfTheirWork) {
  enum class Holder { capture, send, preview, invalidation };
  for (const auto holder : {Holder::capture, Holder::send, Holder::preview, Holder::invalidation}) {
    SCOPED_TRACE(static_cast<int>(holder));
    PipelineRig rig;
    auto gate = std::make_shared<Gate>();
    std::atomic<int> previews{0};
    auto source = std::make_shared<ScriptedVideoSource>();
    switch (holder) {
      // The gate goes into the one piece of work under test; the other three run freely, so only
      // that one can keep the run from ending.
      case Holder::capture: source->captureGate = gate; break;
      case Holder::send: rig.pipeline->setOnVideoFrame([&](const core::EncodedFrameData&) { gate->pass(); }); break;
      case Holder::preview:
        rig.pipeline->setOnRawFrame([&](const codecs::PixelBufferRef&) {
          ++previews;
          gate->pass();
        });
        break;
      case Holder::invalidation:
        rig.encoders.prepare = [&](test_video_pipeline::ScriptedEncoder& e) { e.invalidateGate = gate; };
        break;
    }
    ASSERT_TRUE(rig.pipeline->start(source));
    if (holder == Holder::invalidation) {
      // Invalidation has not begun yet, so no thread can be waiting at the gate. The other holders
      // block during the run and are awaited there.
      ASSERT_TRUE(eventually([&] { return rig.encoders.at(1)->encodes.load() >= 2; }));
    } else {
      ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
    }
    if (holder == Holder::preview) {
      // Later pictures are dropped while one preview is queued.
      const auto encodes = rig.encoders.at(1)->encodes.load();
      // Five more encodes while the preview is blocked show that previews do not hold up the
      // encoder; the handler has still been entered only once.
      ASSERT_TRUE(eventually([&] { return rig.encoders.at(1)->encodes.load() >= encodes + 5; }));
      EXPECT_EQ(previews.load(), 1);
    }
    rig.pipeline->stop();
    // Has to time out: the gate is closed, so the run cannot end within these 50 ms.
    EXPECT_FALSE(rig.pipeline->waitForRetiredRuns(0.05));
    EXPECT_EQ(rig.pipeline->retiringRunCount(), 1u);
    EXPECT_TRUE(VideoSourceLeases::shared().contains(source.get()));
    // From here nothing holds the run, and both the wait and the release of the lease must follow.
    gate->open();
    EXPECT_TRUE(rig.pipeline->waitForRetiredRuns(kSettle));
    EXPECT_TRUE(eventually([&] { return !VideoSourceLeases::shared().contains(source.get()); }));
  }
}

TEST(VideoPipeline, ProcessFrameErrorsReachOnErrorAndCapturedPicturesReachOnSourceFrame) {
  PipelineRig rig;
  std::atomic<int> sourceFrames{0};
  std::mutex mutex;
  std::vector<std::string> errors;
  rig.pipeline->setOnSourceFrame([&](const codecs::PixelBufferRef& buffer) {
    if (buffer) ++sourceFrames;
  });
  rig.pipeline->setProcessFrame(
      [](const codecs::PixelBufferRef&,
         const core::VideoEncoderConfig&) -> std::expected<codecs::PixelBufferRef, codecs::FrameProcessingError> {
        // Refuses each picture, so the scripted encoder reports the error and returns before it
        // outputs anything.
        return std::unexpected(codecs::FrameProcessingError{"No look-up table."});
      });
  rig.pipeline->setOnError([&](const VideoPipelineError& error) {
    const std::lock_guard lock(mutex);
    errors.push_back(describe(error));
  });
  ASSERT_TRUE(rig.pipeline->start(std::make_shared<ScriptedVideoSource>()));
  ASSERT_TRUE(eventually([&] {
    // The handler adds errors from another thread, so each poll locks. The lock is gone when the
    // lambda returns, which lets the test take it again below.
    const std::lock_guard lock(mutex);
    return errors.size() >= 2;
  }));
  // Two errors mean that at least two pictures were captured, and the source handler sees them
  // although processing fails.
  EXPECT_GE(sourceFrames.load(), 2);
  const std::lock_guard lock(mutex);
  EXPECT_EQ(errors.front(), "No look-up table.");
  EXPECT_EQ(rig.diagnostics->framesEncoded.load(), 0u);
}

}  // namespace video_pipeline_tests
}  // namespace qel::services
