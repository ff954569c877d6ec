// Frame submission, the arrival presenter and the view's draw, on Mesa's
// software renderer with virtual time: which presenter shows which frame,
// what each declines, deferral deadlines, the in-flight limit, the present
// times, the reset and the periodic log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>

#include "color/color_configuration.hpp"
#include "media/gpu_video_renderer_presenting_fixture.hpp"
#include "media/managed_video_frame_processor.hpp"
#include "media/native_playback_lut.hpp"
#include "media/viewer_color_profile.hpp"
#include "platform/image/image.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "support/log_capture.hpp"

namespace qel::media::presenting_test {
namespace {

using namespace std::chrono_literals;

// Matches by prefix, so a longer text pins the values in one log line, while the bare opening also
// counts lines of that kind with other values. The tests use both, to show that the expected line
// came and that no second one did.
std::size_t presentingCount(const std::vector<std::string>& messages, std::string_view prefix) {
  std::size_t count = 0;
  for (const auto& message : messages) count += message.starts_with(prefix) ? 1 : 0;
  return count;
}

// No beginArrivalPresentation() comes before the submits here, so the renderer has no arrival
// target. The frame is stored for a later draw, and the executor shared by the arrival queue and
// the main loop must stay idle.
TEST_F(PresentingTest, SubmitWithoutArrivalOnlyStoresTheFrameAndRaisesTheGeneration) {
  const auto before = renderer_->bufferGeneration();
  renderer_->submit(solidFrame(kRed));
  EXPECT_EQ(renderer_->bufferGeneration(), before + 1);
  // A deferral asked for without an arrival target queues nothing either.
  renderer_->submit(solidFrame(kGreen), true, now() + 0.02, std::nullopt, std::nullopt, 10, 0);
  EXPECT_EQ(renderer_->bufferGeneration(), before + 2);
  EXPECT_EQ(loop_->pendingTimers(), 0u);
  // runArrival() returns how many tasks the executor ran. Zero therefore rules out work queued on
  // the arrival queue as well as on the main loop.
  EXPECT_EQ(runArrival(), 0u);
  EXPECT_EQ(port_->presentedCount(), 0u);
  ASSERT_TRUE(renderer_->currentFrameGeometry().has_value());
  EXPECT_EQ(renderer_->currentFrameGeometry()->width, 16);
}

// The executor runs when the test says so, which makes both submits certain to land before the
// arrival presenter gets its turn.
TEST_F(PresentingTest, TwoQuickSubmitsQueueOneArrivalPresentThatShowsTheSecond) {
  ASSERT_NO_FATAL_FAILURE(startArrivalWithDrawnFrame());
  renderer_->submit(solidFrame(kGreen));
  renderer_->submit(solidFrame(kBlue));
  // One task for two submits: the second finds an attempt already queued and replaces the stored
  // frame, which the attempt reads when it runs.
  EXPECT_EQ(runArrival(), 1u);
  // One present is the red frame that the view drew in startArrivalWithDrawnFrame(), the other is
  // the blue one. Green never reaches the view.
  EXPECT_EQ(port_->presentedCount(), 2u);
  EXPECT_TRUE(looksLike(shown(), kBlue));
  EXPECT_EQ(renderer_->arrivalPresentedCount(), 1u);
  EXPECT_EQ(renderer_->lastRenderedGeneration(), renderer_->bufferGeneration());
  // The view's draw then has nothing to add.
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(port_->presentedCount(), 2u);

  // Once arrival presentation has ended, submits queue nothing.
  renderer_->endArrivalPresentation(port_);
  renderer_->submit(solidFrame(kRed));
  EXPECT_EQ(runArrival(), 0u);
}

// Both conditions leave the frame to the view's draw. A decline is counted per generation rather
// than per attempt, so retries do not inflate the statistic.
TEST_F(PresentingTest, PreviewGradeOrVisibleScopeDeclinesEachFrameOnceAndTheDrawShowsIt) {
  for (const bool scope : {false, true}) {
    SCOPED_TRACE(scope ? "visible scope" : "preview LUT");
    // Each pass needs a new renderer, because the counters accumulate and the filter or scope
    // setting of the previous pass would still apply. requestedTimes_ is not cleared by this.
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(startArrivalWithDrawnFrame());
    if (scope) {
      color::VideoScopeSettings settings;
      settings.visibleKinds = {color::VideoScopeKind::waveform};
      renderer_->setScopeSettings(settings);
    } else {
      // The filter returns its input unchanged. Having one set is what makes the presenter
      // decline, and the green check below still holds.
      renderer_->setLUTFilter([](const p::image::Image& image) { return std::optional{image}; });
    }
    renderer_->submit(solidFrame(kGreen));
    runArrival();
    EXPECT_EQ(renderer_->arrivalDeclinedCount(), 1u);
    EXPECT_EQ(renderer_->arrivalPresentedCount(), 0u);
    // Still the red frame from the set-up: the declined attempt presented nothing.
    EXPECT_EQ(port_->presentedCount(), 1u);
    // Another attempt at the same frame gives up without counting again.
    renderer_->beginArrivalPresentation(port_);
    runArrival();
    EXPECT_EQ(renderer_->arrivalDeclinedCount(), 1u);

    renderer_->render(*port_);
    settle();
    EXPECT_EQ(port_->presentedCount(), 2u);
    EXPECT_TRUE(looksLike(shown(), kGreen));

    renderer_->submit(solidFrame(kBlue));
    runArrival();
    // Blue is a new generation, so it is declined and counted in its own right, taking the count
    // from 1 to 2.
    EXPECT_EQ(renderer_->arrivalDeclinedCount(), 2u);
  }
}

// The arrival presenter takes over only at a size that the view has already drawn. After the
// change from 16x8 to 32x16 it declines green, the view draws green and records the new size, and
// blue can then be presented on arrival.
TEST_F(PresentingTest, ChangedDrawableSizeIsDeclinedUntilADrawAtTheNewSize) {
  ASSERT_NO_FATAL_FAILURE(startArrivalWithDrawnFrame());
  port_->setDrawableSize({32, 16});
  renderer_->submit(solidFrame(kGreen));
  runArrival();
  EXPECT_EQ(renderer_->arrivalDeclinedCount(), 1u);
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(renderer_->lastRenderedDrawableSize(*port_), (DrawableSize{32, 16}));
  renderer_->submit(solidFrame(kBlue));
  runArrival();
  EXPECT_EQ(renderer_->arrivalPresentedCount(), 1u);
  EXPECT_TRUE(looksLike(shown(), kBlue));
}

// The wait is the target less the current time and the lead, with the lead raised to at least 3 ms
// and the result capped by the maximum. All of it runs on virtual time, so the deadline can be
// bracketed to within 0.1 ms on either side.
TEST_F(PresentingTest, DeferralWaitsUntilTheTargetLessTheLead) {
  // A zero `before` marks a case that must queue no timer. Otherwise `before` and `after` are
  // measured from the submit and enclose the expected deadline.
  struct Case {
    const char* name;
    double maximumMs;
    double leadMs;
    std::optional<double> presentationTime;
    p::Duration before;  // not yet presented this long after the submit
    p::Duration after;   // presented by then
  };
  const double infinity = std::numeric_limits<double>::infinity();
  // The target is 20 ms ahead in each case. A lead of 1 ms or infinity gives 20 - 3 = 17 ms, a
  // lead of 8 ms gives 12 ms, and with a maximum of 5 ms the 17 ms wait is cut to 5 ms.
  const Case cases[] = {
      {"maximum 0: at once", 0, 0, std::nullopt, 0ms, 0ms},
      {"a 1 ms lead counts as 3 ms", 50, 1, std::nullopt, 16900us, 17100us},
      {"an infinite lead counts as 3 ms", 50, infinity, std::nullopt, 16900us, 17100us},
      {"lead 8 ms", 50, 8, std::nullopt, 11900us, 12100us},
      {"capped by the maximum", 5, 0, std::nullopt, 4900us, 5100us},
      {"a presentation time: at once", 50, 0, 12.5, 0ms, 0ms},
  };
  ASSERT_NO_FATAL_FAILURE(startArrivalWithDrawnFrame());
  // The running total carries over between cases because they share one renderer. Its parity also
  // alternates the colours, starting with green.
  std::uint64_t presented = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target is worked out from now() on each pass, since the earlier cases have moved the
    // virtual clock on.
    renderer_->submit(solidFrame(presented % 2 ? kBlue : kGreen), true, now() + 0.020, c.presentationTime, std::nullopt,
                      c.maximumMs, c.leadMs);
    if (c.before > 0ms) {
      EXPECT_EQ(loop_->pendingTimers(), 1u);
      loop_->advance(c.before);
      settle();
      EXPECT_EQ(renderer_->arrivalPresentedCount(), presented);
      // The clock already stands at `before`, so only the remainder is added. For the 17 ms cases
      // that is 0.2 ms, from 16.9 to 17.1 ms.
      loop_->advance(c.after - c.before);
    } else {
      EXPECT_EQ(loop_->pendingTimers(), 0u);
      loop_->runUntilIdle();
    }
    settle();
    EXPECT_EQ(renderer_->arrivalPresentedCount(), ++presented);
    EXPECT_EQ(loop_->pendingTimers(), 0u);
  }
}

// Timeline from the submits: green asks for 10 ms, blue for 20 ms, red for 5 ms. The frame shown
// is the newest one when the earliest deadline fires, whichever submit set that deadline.
TEST_F(PresentingTest, AnEarlierDeadlineReplacesALaterOneWhosePresentThenDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(startArrivalWithDrawnFrame());
  // Adding the 3 ms lead to the target cancels it out again, and the maximum of 100 ms is above
  // the waits used here, so it does not cap them.
  const auto submitFor = [&](Rgb colour, double waitSeconds) {
    // Lead 3 ms: the deadline is `waitSeconds` after now.
    renderer_->submit(solidFrame(colour), true, now() + waitSeconds + 0.003, std::nullopt, std::nullopt, 100, 3);
  };
  submitFor(kGreen, 0.010);
  EXPECT_EQ(loop_->pendingTimers(), 1u);
  submitFor(kBlue, 0.020);  // later: the pending deadline stays in charge
  EXPECT_EQ(loop_->pendingTimers(), 1u);
  submitFor(kRed, 0.005);  // earlier: replaces it
  // The replaced 10 ms timer is not cancelled. It stays queued beside the new 5 ms one, which is
  // why a stale timer has to be harmless when it fires.
  EXPECT_EQ(loop_->pendingTimers(), 2u);

  loop_->advance(4ms);
  settle();
  EXPECT_EQ(renderer_->arrivalPresentedCount(), 0u);
  // The clock now stands at 6 ms, past red's deadline at 5 ms and short of the old one at 10 ms.
  loop_->advance(2ms);
  settle();
  EXPECT_EQ(renderer_->arrivalPresentedCount(), 1u);
  EXPECT_TRUE(looksLike(shown(), kRed));

  // The replaced deadline fires and finds nothing to do.
  loop_->advance(6ms);
  settle();
  EXPECT_EQ(loop_->pendingTimers(), 0u);
  EXPECT_EQ(renderer_->arrivalPresentedCount(), 1u);
  // The stale timer does not count as a decline either, so the statistics show just the one
  // present.
  EXPECT_EQ(renderer_->arrivalDeclinedCount(), 0u);
  EXPECT_EQ(port_->presentedCount(), 2u);
}

// A frame with a presentation time is dropped if a newer one arrives before its present, while a
// frame without a time is still shown first. The drop appears in neither the presented nor the
// declined count.
TEST_F(PresentingTest, FrameSupersededBetweenRenderAndTimedPresentIsDroppedUncounted) {
  for (const bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "with a presentation time" : "without one");
    TearDown();
    SetUp();
    // The view draws an 'RGBA' frame, so the arrival presenter's first
    // 'BGRA' frame tells the scopes a new pixel format between its render
    // and its present: that is where the newer frame comes in.
    renderer_->beginArrivalPresentation(port_);
    auto rgba = p::PixelBuffer::create(p::fourCC("RGBA"), 16, 8);
    ASSERT_TRUE(rgba.has_value());
    renderer_->submit(*rgba);
    renderer_->render(*port_);
    runArrival();
    int superseded = 0;
    // Installed after the 'RGBA' frame was drawn, so that frame's format does not trigger it. Blue
    // has the same 'BGRA' format as green, so the nested submit does not set it off again.
    renderer_->setOnScopePixelFormat([&](p::FourCharCode) {
      ++superseded;
      renderer_->submit(solidFrame(kBlue));
    });
    const double at = now() + 0.5;
    // `at` is half a second ahead on the virtual clock. It serves as a marker: finding it among
    // the requested times would mean that green had been presented.
    renderer_->submit(solidFrame(kGreen), false, std::nullopt, timed ? std::optional{at} : std::nullopt);
    // Runs the green attempt and then the present the blue submit queued.
    runArrival();
    ASSERT_EQ(superseded, 1);
    const auto times = requestedTimes();
    if (timed) {
      EXPECT_EQ(std::count(times.begin(), times.end(), std::optional{at}), 0) << "green was never presented";
      EXPECT_EQ(renderer_->arrivalPresentedCount(), 1u);
      // The 'RGBA' draw and blue. In the untimed pass green is presented between them, which makes
      // three.
      EXPECT_EQ(port_->presentedCount(), 2u);
    } else {
      EXPECT_EQ(renderer_->arrivalPresentedCount(), 2u);
      EXPECT_EQ(port_->presentedCount(), 3u);
    }
    EXPECT_TRUE(looksLike(shown(), kBlue));
    EXPECT_EQ(renderer_->arrivalDeclinedCount(), 0u);
    // No slot was lost on the way.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(renderer_->tryAcquireFrameSlot());
    // Returns the three slots taken as a probe. Taking all three succeeds only if the dropped
    // frame gave its own slot back.
    for (int i = 0; i < 3; ++i) renderer_->releaseFrameSlot();
  }
}

// Both passes run on the same renderer, so the second starts from the total that the first was
// told to keep. Hence the lower bound on `total` instead of an exact number.
TEST_F(PresentingTest, ResetForgetsTheFrameAndKeepsOrClearsTheStatistics) {
  for (const bool keeping : {true, false}) {
    SCOPED_TRACE(keeping ? "keeping statistics" : "clearing them");
    renderer_->submit(solidFrame(kGreen));
    renderer_->render(*port_);
    settle();
    const auto total = renderer_->presentedFrameTotal();
    ASSERT_GE(total, 1u);
    const auto generation = renderer_->bufferGeneration();
    renderer_->resetPresentation(keeping);
    // The reset raises the generation although no frame came in. The view's picture thereby counts
    // as outdated, and the next render() draws again.
    EXPECT_EQ(renderer_->bufferGeneration(), generation + 1);
    EXPECT_EQ(renderer_->presentedFrameTotal(), keeping ? total : 0u);
    EXPECT_FALSE(renderer_->currentFrameGeometry().has_value());
    EXPECT_FALSE(renderer_->submittedColor().has_value());
    // Without a frame the view is cleared to black, presented without a time.
    const auto presents = requestedTimes().size();
    renderer_->render(*port_);
    settle();
    ASSERT_EQ(requestedTimes().size(), presents + 1);
    EXPECT_EQ(requestedTimes().back(), std::nullopt);
    EXPECT_TRUE(looksLike(shown(), {0, 0, 0}));
  }
}

// The frame drawn by the view during set-up is not an arrival present, so the count starts from 0
// and the loop below brings it to 598.
TEST_F(PresentingTest, ArrivalStatisticsAreLoggedOnEvery600thPresent) {
  ASSERT_NO_FATAL_FAILURE(startArrivalWithDrawnFrame());
  auto frame = solidFrame(kGreen);
  const auto presentOne = [&] {
    // The same buffer is submitted again and again. What makes it a new frame is the generation
    // raised by submit(), not its pixels or its address.
    renderer_->submit(frame);
    runArrival();
  };
  for (int i = 0; i < 598; ++i) presentOne();
  // Capturing starts at 598 presents, so the 599th, 600th and 601st fall inside it. Only the 600th
  // may log, which tests both sides of the boundary.
  const test_support::LogCapture capture(p::logger("qel.media.metal-renderer"));
  presentOne();
  EXPECT_EQ(renderer_->arrivalPresentedCount(), 599u);
  EXPECT_EQ(presentingCount(capture.messages(), "Arrival presentation: "), 0u);
  presentOne();
  EXPECT_EQ(presentingCount(capture.messages(), "Arrival presentation: presented=600 declined=0"), 1u);
  presentOne();
  EXPECT_EQ(presentingCount(capture.messages(), "Arrival presentation: "), 1u);
}

TEST_F(PresentingTest, DrawSkipsWhatIsAlreadyOnScreen) {
  // Same generation, size and pixel format: nothing is encoded.
  renderer_->submit(solidFrame(kRed));
  renderer_->render(*port_);
  settle();
  // Counts frames encoded, as opposed to presents that reached the view. Comparing both shows that
  // the second render() did no GPU work at all.
  const auto encoded = renderer_->renderRecord().submittedFrameCount;
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(port_->presentedCount(), 1u);
  EXPECT_EQ(renderer_->renderRecord().submittedFrameCount, encoded);
  // A new size draws again.
  port_->setDrawableSize({20, 10});
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(port_->presentedCount(), 2u);

  // A frame the arrival presenter will show is left to it.
  renderer_->beginArrivalPresentation(port_);
  renderer_->submit(solidFrame(kGreen));
  // The view last drew a 'BGRA' frame at 20x10 and green matches both, so the arrival presenter
  // can take it. If the view drew it as well, the same frame would be shown twice.
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(port_->presentedCount(), 2u);
  runArrival();
  EXPECT_EQ(port_->presentedCount(), 3u);
  EXPECT_TRUE(looksLike(shown(), kGreen));
}

// What the player tells the renderer for each stream description, repeated
// with nothing new (a sender may describe its stream before every picture):
// no draw, no upload, no presentation set up again. A new transfer draws the
// picture on screen once.
TEST_F(PresentingTest, RepeatedColourSetUpDrawsNothingUntilSomethingChanges) {
  // The four calls always go together and differ only in the transfer function, so a redraw can be
  // traced to that one value.
  const auto tellColour = [&](color::TransferFunction transfer) {
    renderer_->setFollowsInputColorContract(true);
    renderer_->setSignalRangeOverride(std::nullopt);
    renderer_->setViewerColorProfile(ViewerColorProfile::displayProfile);
    renderer_->configureHDR(transfer, port_->layer(), color::HDRMetadata{});
  };
  // Called before the first draw, so that the repeats in the loop really have nothing new to tell.
  tellColour(color::TransferFunction::srgb);
  renderer_->submit(solidFrame(kRed));
  renderer_->render(*port_);
  settle();
  ASSERT_EQ(port_->presentedCount(), 1u);
  const auto encoded = renderer_->renderRecord().submittedFrameCount;
  const auto contract = renderer_->renderRecord().renderedColorContract;
  ASSERT_TRUE(contract.has_value());

  for (int description = 0; description < 120; ++description) {
    tellColour(color::TransferFunction::srgb);
    renderer_->render(*port_);
  }
  settle();
  EXPECT_EQ(renderer_->renderRecord().submittedFrameCount, encoded);
  EXPECT_EQ(port_->presentedCount(), 1u);
  EXPECT_EQ(renderer_->renderRecord().renderedColorContract, contract);

  // No frame is submitted here: the changed transfer alone makes the first render() draw. The
  // second finds the new set-up already on screen, hence one more encoded frame and not two.
  tellColour(color::TransferFunction::gamma24);
  renderer_->render(*port_);
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(renderer_->renderRecord().submittedFrameCount, encoded + 1);
  EXPECT_EQ(port_->presentedCount(), 2u);
}

TEST_F(PresentingTest, AViewMadeWhereADestroyedOneLivedIsDrawnAfresh) {
  renderer_->submit(solidFrame(kRed));
  renderer_->render(*port_);
  settle();
  ASSERT_EQ(port_->presentedCount(), 1u);
  // A new view in the very same memory: the renderer must not take it for
  // the one it last drew into, or it would skip the draw and the new
  // view's colour set-up and stay black.
  auto* storage = port_.get();
  // port_ keeps owning this memory, so a new object must stand in it before port_ is released. The
  // replacement has no presented time source, and its presents are therefore not recorded in
  // requestedTimes_.
  std::destroy_at(storage);
  std::construct_at(storage, viewQueue(), DrawableSize{16, 8});
  renderer_->render(*port_);
  settle();
  // The count belongs to the new view and began at zero, so this one present is the draw just
  // made.
  EXPECT_EQ(port_->presentedCount(), 1u);
  EXPECT_TRUE(looksLike(shown(), kRed));
}

// A mid-grey '420v' picture: scopes sample Y'CbCr frames only.
std::shared_ptr<p::PixelBuffer> presentingGreyYCbCr() {
  auto made = p::PixelBuffer::create(p::fourCC("420v"), 16, 8);
  EXPECT_TRUE(made.has_value());
  // In Y'CbCr, 128 is the neutral value for chroma, so filling both planes with the same byte
  // gives grey without a tint.
  for (std::size_t plane = 0; plane < 2; ++plane) {
    for (int y = 0; y < (*made)->planeHeight(plane); ++y) {
      auto row = (*made)->row(plane, y);
      std::fill(row.begin(), row.end(), std::uint8_t{128});
    }
  }
  return *made;
}

TEST_F(PresentingTest, VisibleScopesRedrawAnUnchangedFrameOnlyForAnUnscopedGenerationAfterThePublishInterval) {
  color::VideoScopeSettings settings;
  settings.visibleKinds = {color::VideoScopeKind::waveform};
  renderer_->setScopeSettings(settings);
  renderer_->submit(presentingGreyYCbCr());
  renderer_->render(*port_);
  settle();
  ASSERT_EQ(port_->presentedCount(), 1u);
  // The first visible frame is sampled as it is drawn, which starts the publish interval at
  // virtual time zero.
  EXPECT_EQ(renderer_->lastScopedGeneration(), renderer_->bufferGeneration());
  renderer_->render(*port_);  // scoped already
  settle();
  EXPECT_EQ(port_->presentedCount(), 1u);

  // A new frame inside the publish interval (1 / 12 Hz - 4 ms) is drawn but
  // not sampled ...
  loop_->advance(10ms);
  renderer_->submit(presentingGreyYCbCr());
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(port_->presentedCount(), 2u);
  // The generation last scoped stays behind the current one. That gap is what later justifies
  // drawing an unchanged picture again.
  EXPECT_LT(renderer_->lastScopedGeneration(), renderer_->bufferGeneration());
  // ... and redrawn for its sample only once the interval has passed.
  loop_->advance(10ms);
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(port_->presentedCount(), 2u);
  // The interval is 83.3 - 4, about 79.3 ms, counted from the first sample. The previous render()
  // came at 20 ms and was too early; this brings the clock to 90 ms.
  loop_->advance(70ms);
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(port_->presentedCount(), 3u);
  EXPECT_EQ(renderer_->lastScopedGeneration(), renderer_->bufferGeneration());
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(port_->presentedCount(), 3u);
}

// The frame's own presentation time takes precedence, then the target of the display tick.
// Presenting with a transaction overrides both and passes no time.
TEST_F(PresentingTest, PresentsAtTheFrameTimeTheTickTargetOrWithATransaction) {
  renderer_->submit(solidFrame(kRed), false, std::nullopt, 1234.5);
  // The tick stays set for the following draws. The first frame ignores it in favour of 1234.5,
  // and the second, submitted without a time, gets 2000.25.
  renderer_->setDisplayTick(VideoDisplayTick{2000.25, 1.0 / 60, 7, 1});
  renderer_->render(*port_);
  settle();
  ASSERT_EQ(requestedTimes().size(), 1u);
  EXPECT_EQ(requestedTimes()[0], 1234.5);

  renderer_->submit(solidFrame(kGreen));
  renderer_->render(*port_);
  settle();
  ASSERT_EQ(requestedTimes().size(), 2u);
  EXPECT_EQ(requestedTimes()[1], 2000.25);

  // With a transaction the draw itself presents, once the work is on its
  // way, and at no particular time.
  port_->setPresentsWithTransaction(true);
  renderer_->submit(solidFrame(kBlue), false, std::nullopt, 3000.0);
  renderer_->render(*port_);
  // Checked before settle() on purpose: with a transaction the present happens inside render(),
  // not when the GPU work completes.
  EXPECT_EQ(port_->presentedCount(), 3u);
  ASSERT_EQ(requestedTimes().size(), 3u);
  EXPECT_EQ(requestedTimes()[2], std::nullopt);
  settle();
  EXPECT_TRUE(looksLike(shown(), kBlue));
}

// A failed draw must leave the last rendered generation alone, or the renderer would believe that
// the frame it could not draw is on screen.
TEST_F(PresentingTest, RenderFailureCommitsNothingAndReturnsTheSlot) {
  renderer_->submit(solidFrame(kRed));
  renderer_->render(*port_);
  settle();
  const auto generation = renderer_->lastRenderedGeneration();
  // A format no path draws.
  auto unsupported = p::PixelBuffer::create(p::fourCC("l10r"), 16, 8);
  ASSERT_TRUE(unsupported.has_value());
  renderer_->submit(*unsupported);
  // Four attempts are one more than the three in-flight slots, so losing a slot on each failure
  // would leave none for the check below.
  for (int attempt = 0; attempt < 4; ++attempt) renderer_->render(*port_);
  settle();
  EXPECT_EQ(port_->presentedCount(), 1u);
  EXPECT_EQ(renderer_->lastRenderedGeneration(), generation);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(renderer_->tryAcquireFrameSlot());
  for (int i = 0; i < 3; ++i) renderer_->releaseFrameSlot();
}

// The count that triggers the flush is of frames started, so the test can bring it close to 300
// without drawing hundreds of pictures.
TEST_F(PresentingTest, FirstFrameIsLoggedOnceAndEvery300thFrameFlushesThePlaneTextures) {
  const test_support::LogCapture capture(p::logger("qel.media.metal-renderer"));
  renderer_->submit(solidFrame(kRed));
  renderer_->render(*port_);
  renderer_->submit(solidFrame(kGreen));
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(presentingCount(capture.messages(), "First render frame: 16x8 format=0x42475241 (BGRA) planes=1"), 1u);
  EXPECT_EQ(presentingCount(capture.messages(), "First render frame: "), 1u);

  // Two frames have been drawn by now. noteRenderStarted() raises the count without drawing until
  // it reaches 299, so that the next real draw is the 300th.
  const auto flushes = renderer_->planeTextureFlushes();
  while (renderer_->renderRecord().submittedFrameCount % 300 != 299) renderer_->noteRenderStarted();
  const auto afterWarmUp = renderer_->planeTextureFlushes();
  renderer_->submit(solidFrame(kBlue));
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(renderer_->planeTextureFlushes(), afterWarmUp + 1);
  // Whether the warm-up itself flushes is left open. The exact claim is the single extra flush
  // made by the 300th frame.
  EXPECT_GE(afterWarmUp, flushes);
  EXPECT_TRUE(looksLike(shown(), kBlue));
}

// The drawable's setting follows the path the frame takes: once a filter is set, the draw goes
// through the image path and must turn framebufferOnly off. The filter changes no pixels, so green
// still comes out green.
TEST_F(PresentingTest, FramebufferOnlyUnlessAPreviewGradeIsSet) {
  renderer_->submit(solidFrame(kRed));
  renderer_->render(*port_);
  EXPECT_TRUE(port_->framebufferOnly());
  renderer_->setLUTFilter([](const p::image::Image& image) { return std::optional{image}; });
  renderer_->submit(solidFrame(kGreen));
  renderer_->render(*port_);
  settle();
  EXPECT_FALSE(port_->framebufferOnly());
  EXPECT_TRUE(looksLike(shown(), kGreen));
  EXPECT_EQ(renderer_->submittedColor()->shader, ShaderPath::imagePath());
}

// Graded playback encodes the processor's grade into the frame's own
// command buffer and draws its picture.
class PresentingGradedTest : public PresentingTest {
 protected:
  // SetUp() calls this before it creates the renderer, so the hook is in place from the start. The
  // lambda reads processor_ through the fixture, which therefore has to outlive the renderer;
  // TearDown() releases the renderer first.
  void adjustOptions(GpuVideoRenderer::Options& options) override {
    auto made = ManagedVideoFrameProcessor::create({.shareWith = &context()});
    ASSERT_TRUE(made.has_value());
    processor_ = *made;
    options.gradedPlaybackProcessor = [this] { return processor_; };
  }
  std::shared_ptr<ManagedVideoFrameProcessor> processor_;
};

TEST_F(PresentingGradedTest, CubeLUTGradesOnTheGPUAndRecordsGamma24) {
  color::CubeLUT cube;
  cube.size = 2;
  // Eight entries of four values, red changing fastest: (0,0,0,1), (1,0,0,1), (0,1,0,1) and so on
  // up to (1,1,1,1). Each corner maps to itself, so green in stays predominantly green out.
  cube.data = color::CubeLUTSamples(
      {0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1});
  renderer_->setLUT(std::make_shared<NativePlaybackLUT>(cube));
  renderer_->submit(solidFrame(kGreen));
  renderer_->render(*port_);
  settle();
  EXPECT_FALSE(port_->framebufferOnly());
  ASSERT_EQ(port_->presentedCount(), 1u);
  ASSERT_TRUE(renderer_->submittedColor().has_value());
  EXPECT_EQ(renderer_->submittedColor()->transfer, color::TransferFunction::gamma24);
  EXPECT_EQ(renderer_->submittedColor()->shader, ShaderPath::rgbSource());
  const auto picture = shown();
  // The bounds are loose because the colour conversion around the cube may shift the values. They
  // still tell green from black, red or a swapped channel.
  EXPECT_GT(picture.g, 150);
  EXPECT_LT(picture.r, 60);
}

// The view makes its drawables on a queue of its own, so the renderer's
// GPU thread can be held without stopping the draw.
class PresentingBlockedGpuTest : public PresentingTest {
 protected:
  // The base SetUp() calls this when it builds the view. The queue is made on first use and kept,
  // so later calls return the same one, and it shares the test's context so that both queues can
  // use the same textures.
  std::shared_ptr<gpu::GpuCommandQueue> viewQueue() override {
    if (!viewQueue_) {
      auto made = gpu::GpuCommandQueue::createWorker("presenting-view", &context());
      EXPECT_TRUE(made.has_value());
      if (made) viewQueue_ = *made;
    }
    return viewQueue_;
  }
  std::shared_ptr<gpu::GpuCommandQueue> viewQueue_;
};

// Three frames may be in flight. While the GPU thread is held no slot comes back, so the fourth
// draw has to give up at once instead of waiting, which would deadlock the test thread.
TEST_F(PresentingBlockedGpuTest, FourthDrawWithoutGpuCompletionEncodesNothing) {
  renderer_->submit(solidFrame(kRed));
  renderer_->render(*port_);
  settle();
  const auto encoded = renderer_->renderRecord().submittedFrameCount;

  // Hold the renderer's GPU thread: nothing committed from now on completes.
  auto gate = std::make_shared<std::promise<void>>();
  // A shared future, because the deleter that captures it must be copyable, which a plain future
  // is not.
  auto opened = gate->get_future().share();
  // The queue destroys the handed-over object on its own thread, and the deleter blocks there
  // until the gate opens. The integer has no other purpose than to carry that deleter.
  renderer_->commandQueue()->releaseOnContext(std::shared_ptr<const void>(new int(0), [opened](const int* value) {
    opened.wait();
    delete value;
  }));
  for (const auto colour : {kGreen, kBlue, kRed, kGreen}) {
    renderer_->submit(solidFrame(colour));
    renderer_->render(*port_);
  }
  EXPECT_EQ(renderer_->renderRecord().submittedFrameCount, encoded + 3);
  // Must come before settle(), which waits for work on the very queue that is being held.
  gate->set_value();
  settle();
  // The red frame from the start and the three that got a slot. The last green is stored but not
  // yet drawn.
  EXPECT_EQ(port_->presentedCount(), 4u);
  // The frame left over is drawn by the next draw.
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(port_->presentedCount(), 5u);
  EXPECT_EQ(renderer_->lastRenderedGeneration(), renderer_->bufferGeneration());
}

}  // namespace
}  // namespace qel::media::presenting_test

namespace qel::media::presenting_test {
namespace {

// A 16 × 8 picture of a packed format whose bytes vary, so that a wrong
// unpacking shows.
std::shared_ptr<p::PixelBuffer> presentingPacked(p::FourCharCode format) {
  // The whole row is filled, padding included. Neighbouring bytes differ by 7 and rows by 13,
  // wrapped into 40 to 199: byte 30 of row 0 is 40 + 210 % 160 = 90.
  auto made = p::PixelBuffer::create(format, 16, 8);
  EXPECT_TRUE(made.has_value());
  for (int y = 0; y < (*made)->height(); ++y) {
    std::uint8_t* row = (*made)->baseAddress(0) + y * (*made)->bytesPerRow(0);
    for (std::size_t i = 0; i < (*made)->bytesPerRow(0); ++i) {
      row[i] = static_cast<std::uint8_t>(40 + (i * 7 + static_cast<std::size_t>(y) * 13) % 160);
    }
  }
  return *made;
}

// Each picture is drawn without and then with the grade, and the two scope jobs are compared. They
// must match in signal, luma and chroma, because the scopes describe the source and not the graded
// result.
TEST_F(PresentingGradedTest, GradedFramesAreScopedFromTheUngradedSource) {
  color::CubeLUT cube;
  cube.size = 2;
  cube.data = color::CubeLUTSamples(
      {0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1});
  const auto lut = std::make_shared<NativePlaybackLUT>(cube);
  color::VideoScopeSettings settings;
  settings.visibleKinds = {color::VideoScopeKind::waveform};
  renderer_->setScopeSettings(settings);
  // `depth` and `lumaFormat` are what the scope job must report. The 10-bit source needs 16-bit
  // luma textures, while the 8-bit ones get by with r8, packed or planar.
  struct Case {
    const char* name;
    std::shared_ptr<p::PixelBuffer> frame;
    int depth;
    gpu::GpuTextureFormat lumaFormat;
  };
  const Case cases[] = {
      {"420v", presentingGreyYCbCr(), 8, gpu::GpuTextureFormat::r8},
      {"2vuy", presentingPacked(p::fourCC("2vuy")), 8, gpu::GpuTextureFormat::r8},
      {"v210", presentingPacked(p::fourCC("v210")), 10, gpu::GpuTextureFormat::r16},
  };
  std::size_t drawn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ungraded first, then the same picture graded.
    for (const bool graded : {false, true}) {
      // Passing null removes the cube left over from the previous case, so the first draw of each
      // pair is really ungraded.
      renderer_->setLUT(graded ? lut : nullptr);
      // 100 ms is longer than the publish interval of about 79.3 ms. Without this step the draw
      // would go ahead but make no scope job, and the pairs would not line up.
      loop_->advance(std::chrono::milliseconds(100));
      renderer_->submit(c.frame);
      renderer_->render(*port_);
      settle();
      ASSERT_EQ(port_->presentedCount(), ++drawn);
      EXPECT_EQ(renderer_->lastScopedGeneration(), renderer_->bufferGeneration());
    }
    // Shows that the grade was in force for the last draw, so the equality checks below do not
    // merely compare two ungraded frames.
    EXPECT_EQ(renderer_->submittedColor()->transfer, color::TransferFunction::gamma24);
    const auto jobs = scopeEngine_->jobs();
    ASSERT_EQ(jobs.size(), drawn);  // every draw, graded or not, made a job
    // The engine keeps the jobs of all cases in order, so the last two are this case's ungraded
    // and graded draws.
    const auto& ungraded = jobs[jobs.size() - 2];
    const auto& gradedJob = jobs.back();
    EXPECT_TRUE(gradedJob.hadTextures);
    EXPECT_EQ(gradedJob.signal.depth, c.depth);
    EXPECT_EQ(gradedJob.signal, ungraded.signal);
    ASSERT_TRUE(gradedJob.luma.has_value() && gradedJob.chroma.has_value());
    ASSERT_TRUE(ungraded.luma.has_value() && ungraded.chroma.has_value());
    EXPECT_EQ(gradedJob.luma->format, c.lumaFormat);
    EXPECT_EQ(gradedJob.luma->width, 16u);
    // Chroma is half as wide as luma in all three formats, also after the packed ones have been
    // split into separate textures.
    EXPECT_EQ(gradedJob.chroma->width, 8u);
    EXPECT_TRUE(*gradedJob.luma == *ungraded.luma);
    EXPECT_TRUE(*gradedJob.chroma == *ungraded.chroma);
  }
}

}  // namespace
}  // namespace qel::media::presenting_test

namespace qel::media::presenting_test {
namespace {

// One frame goes through the view's draw and one through the arrival presenter, to show that both
// feed the same callback, totals and cadence window.
TEST_F(PresentingTest, PresentedFramesReachTheCallbackAndTheCadenceWithTheConnectToPictureLine) {
  const test_support::LogCapture capture(p::logger("qel.media.metal-renderer"));
  // The virtual clock stands still throughout this test, so a source begun a quarter of a second
  // ago gives 250 ms in the log. The 0.4 ms offset of the first present is lost in whole
  // milliseconds.
  renderer_->beginCadenceSource(now() - 0.25);
  std::mutex timesMutex;
  std::vector<double> times;
  // Locks because a present need not be reported on the test thread. It captures locals by
  // reference, so the test waits for both presents before it leaves their scope.
  const auto record = [&](double at) {
    std::lock_guard lock(timesMutex);
    times.push_back(at);
  };
  renderer_->submit(solidFrame(kRed), false, std::nullopt, now() + 0.0004, 1000, 0, 0, 40.0, record);
  renderer_->render(*port_);
  settle();
  // The arrival presenter reports through the same measurement.
  renderer_->beginArrivalPresentation(port_);
  renderer_->submit(solidFrame(kGreen), false, std::nullopt, std::nullopt, 41000, 0, 0, 40.0, record);
  runArrival();
  {
    std::lock_guard lock(timesMutex);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_DOUBLE_EQ(times[0], now() + 0.0004);
  }
  EXPECT_EQ(renderer_->presentedFrameTotal(), 2u);
  EXPECT_EQ(renderer_->arrivalPresentedCount(), 1u);
  EXPECT_EQ(presentingCount(capture.messages(), "Corvane Connect to first displayed frame: 250 ms"), 1u);
  EXPECT_EQ(presentingCount(capture.messages(), "Corvane Connect to first displayed frame: "), 1u);
  const auto window = renderer_->takeCadenceWindow();
  EXPECT_EQ(window.count, 2);
  // The window holds both presents, but mainActorCount includes just one of them, matching the
  // single arrival present counted above.
  EXPECT_EQ(window.mainActorCount, 1);
}

}  // namespace
}  // namespace qel::media::presenting_test

namespace qel::media::presenting_test {
namespace {

// The arrival presenter on a real serial queue while the test thread draws.
class PresentingThreadedTest : public PresentingTest {
 protected:
  // Replaces the executor that SetUp() had put in as arrival queue; the clocks and the main loop
  // remain virtual. runArrival() no longer drives the presenter here, so the test has to wait on
  // arrivalQueue_ itself.
  void adjustOptions(GpuVideoRenderer::Options& options) override {
    arrivalQueue_ = std::make_shared<p::SerialQueue>("test.arrival-present");
    options.arrivalQueue = arrivalQueue_;
  }
  std::shared_ptr<p::SerialQueue> arrivalQueue_;
};

// The interleaving differs from run to run, so the checks are bounds and final states that must
// hold for any order, not exact counts per presenter.
TEST_F(PresentingThreadedTest, DrawAndArrivalPresenterShareTheViewWithoutShowingAFrameTwice) {
  renderer_->submit(solidFrame(kRed));
  renderer_->render(*port_);
  renderer_->beginArrivalPresentation(port_);
  const Rgb colours[] = {kRed, kGreen, kBlue};
  for (int i = 0; i < 120; ++i) {
    renderer_->submit(solidFrame(colours[i % 3]));
    // Drawing on every other submit lets the two presenters compete for the same frames. The last
    // index, 119, is odd, so the final frame is not drawn inside the loop.
    if (i % 2 == 0) renderer_->render(*port_);
  }
  // Lets the queued attempts finish first. The render() after it then picks up the last frame if
  // the arrival presenter declined it or found no free slot.
  arrivalQueue_->sync([] {});
  renderer_->render(*port_);
  settle();
  EXPECT_EQ(renderer_->lastRenderedGeneration(), renderer_->bufferGeneration());
  // Every present showed a generation not shown before: at most one per
  // submit, plus the first draw.
  EXPECT_LE(port_->presentedCount(), 121u);
  EXPECT_GE(renderer_->arrivalPresentedCount() + renderer_->arrivalDeclinedCount(), 1u);
  // The last submit has i = 119, and 119 % 3 = 2 selects blue.
  EXPECT_TRUE(looksLike(shown(), kBlue));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(renderer_->tryAcquireFrameSlot());
  for (int i = 0; i < 3; ++i) renderer_->releaseFrameSlot();
}

}  // namespace
}  // namespace qel::media::presenting_test
