#include "media/video_presenter.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "color/video_color_signal.hpp"
#include "core/review_frame_reference.hpp"
#include "media/color_revision_attachments.hpp"
#include "media/display_link_provider.hpp"
#include "media/external_video_playout.hpp"
#include "media/media_lock_ranks.hpp"
#include "media/media_playback_clock.hpp"
#include "media/presentation_target.hpp"
#include "media/presented_colour_sampler.hpp"
#include "media/video_playout_buffer.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "support/scripted_display_link.hpp"

namespace qel::media {
namespace {

// Stamped with a colour revision: every picture shown counts among its
// revision's, and the first ten of them are sampled.
std::shared_ptr<platform::PixelBuffer> presenterPicture(MediaColorRevisionStamp stamp = {1, 1}) {
  auto picture = platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, 2).value();
  writeColorRevisionAttachments(*picture, stamp.colorState, stamp.detectedTransfer);
  return picture;
}

using PresenterFakeDisplayLink = qel::test::ScriptedDisplayLink;

// Counts the pictures handed to it and the ranks the caller held then.
class CountingTarget final : public PresentationTarget {
 public:
  std::vector<std::shared_ptr<platform::PixelBuffer>> submitted;
  std::vector<std::vector<int>> heldRanks;
  std::function<void()> duringSubmit;
  int resets = 0;
  void submit(std::shared_ptr<platform::PixelBuffer> buffer) override {
    heldRanks.push_back(platform::orderedMutexRanksHeldByThisThread());
    submitted.push_back(std::move(buffer));
    if (duringSubmit) duringSubmit();
  }
  void resetPresentation(bool) override { ++resets; }
  std::uint64_t presentedFrameTotal() const override { return submitted.size(); }
};

class VideoPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    presenter->setTarget(target);
    presenter->onColourSample([this](const PresentedColourSample& sample) { samples.push_back(sample); });
    link->clock = clock;
    presenter->begin(generation, attempt);
    presenter->startPlayout(buffer);
    presenter->attachDisplayLink(link, generation, attempt);
  }

  // A picture through the hand-off, due at the next tick.
  bool acceptOne(std::int64_t us) {
    const auto ticket = presenter->issueTicket(generation, attempt);
    if (!ticket) return false;
    return acceptWith(*ticket, us);
  }
  bool acceptWith(const VideoPresenter::Ticket& ticket, std::int64_t us, MediaColorRevisionStamp stamp = {1, 1}) {
    const bool accepted = presenter->accept(ticket, presenterPicture(stamp), platform::MediaTime(us, 1'000'000),
                                            clock->hostNow(), std::nullopt);
    loop.advance(std::chrono::milliseconds(300));
    return accepted;
  }
  // Puts a picture of the pipeline being replaced back into its buffer, so
  // the tick's buffer has one to give.
  void refillBuffer() {
    buffer->enqueue(presenterPicture(), platform::MediaTime(0, 1'000'000), clock->hostNow(), true);
  }

  platform::ManualExecutor loop;
  std::shared_ptr<MediaPlaybackClock> clock = std::make_shared<MediaPlaybackClock>(0.2, loop.clocks());
  std::shared_ptr<VideoPlayoutBuffer> buffer =
      std::make_shared<VideoPlayoutBuffer>(22, clock, VideoPlayoutPolicy::displayTimed, 0.05);
  std::shared_ptr<CountingTarget> target = std::make_shared<CountingTarget>();
  std::shared_ptr<PresenterFakeDisplayLink> link = std::make_shared<PresenterFakeDisplayLink>();
  std::shared_ptr<VideoPresenter> presenter = VideoPresenter::create(loop.clocks());
  std::vector<PresentedColourSample> samples;
  std::uint64_t generation = 7;
  std::optional<platform::Uuid> attempt = platform::Uuid::generate();
};

// ---- Identity and the tick ----

TEST_F(VideoPresenterTest, TickCountsAndPresentsOnlyForTheCurrentPipeline) {
  link->tick();
  EXPECT_EQ(presenter->counters().displayLinkTicks, 1U);
  EXPECT_EQ(presenter->counters().playoutPresentedFrames, 0U);  // nothing due
  presenter->tick(generation + 1, attempt, link);
  presenter->tick(generation, platform::Uuid::generate(), link);
  EXPECT_EQ(presenter->counters().displayLinkTicks, 1U);

  ASSERT_TRUE(acceptOne(0));
  link->tick();
  EXPECT_EQ(presenter->counters().playoutPresentedFrames, 1U);
  ASSERT_EQ(target->submitted.size(), 1U);
  ASSERT_EQ(samples.size(), 1U);
  EXPECT_EQ(samples.front().generation, generation);
  EXPECT_EQ(samples.front().attempt, attempt);
  EXPECT_EQ(presenter->lastPresentedAtNs(generation, attempt),
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(loop.clocks().monotonicNow().time_since_epoch())
                    .count()));
  EXPECT_EQ(presenter->lastPresentedAtNs(generation + 1, attempt), 0U);
  EXPECT_EQ(presenter->counters().lastEnqueuedPTSUs, 0U);
}

TEST_F(VideoPresenterTest, WithTheProviderGoneTheTickPresentsAgainstTheHostClock) {
  ASSERT_TRUE(acceptOne(0));
  presenter->tick(generation, attempt, {});
  EXPECT_EQ(presenter->counters().displayLinkTicks, 1U);
  EXPECT_EQ(presenter->counters().playoutPresentedFrames, 1U);
}

TEST_F(VideoPresenterTest, WhileTheOutputTestRunsTheTickSubmitsNoProgrammePicture) {
  ASSERT_TRUE(acceptOne(0));
  presenter->setOutputTestRunning(true);
  link->tick();
  EXPECT_EQ(presenter->counters().playoutPresentedFrames, 1U);
  EXPECT_TRUE(target->submitted.empty());

  presenter->setOutputTestRunning(false);
  ASSERT_TRUE(acceptOne(400'000));
  link->tick();
  EXPECT_EQ(target->submitted.size(), 1U);
  EXPECT_EQ(presenter->counters().lastEnqueuedPTSUs, 400'000U);
}

TEST_F(VideoPresenterTest, ABeginDropsTheOldIdentityAndANewPlayoutStartsTheCountersOver) {
  ASSERT_TRUE(acceptOne(0));
  link->tick();
  presenter->begin(generation + 1, attempt);
  EXPECT_FALSE(presenter->issueTicket(generation, attempt));
  EXPECT_TRUE(presenter->issueTicket(generation + 1, attempt));
  link->tick();  // the old registration
  EXPECT_EQ(presenter->counters().displayLinkTicks, 1U);

  const auto next = std::make_shared<VideoPlayoutBuffer>(22, clock, VideoPlayoutPolicy::displayTimed, 0.05);
  presenter->startPlayout(next);
  EXPECT_EQ(presenter->counters().displayLinkTicks, 0U);
  EXPECT_EQ(presenter->counters().playoutPresentedFrames, 0U);
  EXPECT_EQ(presenter->playoutBuffer(), next);
  presenter->end();
  EXPECT_EQ(presenter->playoutBuffer(), nullptr);
  EXPECT_FALSE(presenter->issueTicket(generation + 1, attempt));
}

// ---- The hand-off against reset and teardown ----

TEST_F(VideoPresenterTest, ATicketIssuedBeforeAResetOrTeardownIsNotAccepted) {
  struct Case {
    const char* name;
    std::function<void(VideoPresenter&, std::uint64_t, const std::optional<platform::Uuid>&)> between;
    bool accepted;
  };
  const Case cases[] = {
      {"nothing", [](VideoPresenter&, std::uint64_t, const std::optional<platform::Uuid>&) {}, true},
      {"reset", [](VideoPresenter& p, std::uint64_t g, const std::optional<platform::Uuid>& a) { p.reset(g, a); },
       false},
      {"reset of another identity",
       [](VideoPresenter& p, std::uint64_t g, const std::optional<platform::Uuid>& a) { p.reset(g + 1, a); }, true},
      {"end", [](VideoPresenter& p, std::uint64_t, const std::optional<platform::Uuid>&) { p.end(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    presenter->begin(generation, attempt);
    presenter->startPlayout(buffer);
    buffer->flush(false);
    const auto ticket = presenter->issueTicket(generation, attempt);
    ASSERT_TRUE(ticket);
    c.between(*presenter, generation, attempt);
    EXPECT_EQ(acceptWith(*ticket, 0), c.accepted);
    EXPECT_EQ(buffer->bufferedFrameCount(), c.accepted ? 1 : 0);
  }
}

TEST_F(VideoPresenterTest, AResetEmptiesTheBufferAndResetsTheTarget) {
  ASSERT_TRUE(acceptOne(0));
  presenter->reset(generation, attempt);
  EXPECT_EQ(buffer->bufferedFrameCount(), 0);
  EXPECT_EQ(target->resets, 1);
  presenter->reset(generation + 1, attempt);
  EXPECT_EQ(target->resets, 1);
  // The pipeline goes on with fresh tickets.
  ASSERT_TRUE(acceptOne(400'000));
  link->tick();
  EXPECT_EQ(target->submitted.size(), 1U);
}

TEST_F(VideoPresenterTest, APictureOfAnEndedPipelineIsNeverSubmittedAfterTheEnd) {
  ASSERT_TRUE(acceptOne(0));
  link->lead = platform::MediaTime(1, 1);
  bool ended = false;
  link->whileTargeting = [&] {
    presenter->end();
    ended = true;
    refillBuffer();
  };
  link->tick();
  ASSERT_TRUE(ended);
  EXPECT_EQ(buffer->bufferedFrameCount(), 0);  // the tick took the picture ...
  EXPECT_TRUE(target->submitted.empty());      // ... and dropped it
  EXPECT_EQ(presenter->counters().playoutPresentedFrames, 0U);
  EXPECT_TRUE(samples.empty());
}

TEST_F(VideoPresenterTest, APictureTakenBeforeAResetIsDroppedAndTheNextOneIsShown) {
  ASSERT_TRUE(acceptOne(0));
  link->lead = platform::MediaTime(1, 1);
  link->whileTargeting = [&] {
    presenter->reset(generation, attempt);
    refillBuffer();
  };
  link->tick();
  EXPECT_EQ(buffer->bufferedFrameCount(), 0);
  EXPECT_TRUE(target->submitted.empty());

  link->lead.reset();
  ASSERT_TRUE(acceptOne(400'000));
  link->tick();
  EXPECT_EQ(target->submitted.size(), 1U);
  EXPECT_EQ(presenter->counters().playoutPresentedFrames, 1U);
}

// The fence of a teardown returns only after a submission already under way
// has ended, so the target's reset that follows it clears that picture.
TEST_F(VideoPresenterTest, TheFenceWaitsForASubmissionUnderWay) {
  ASSERT_TRUE(acceptOne(0));
  std::atomic<int> step{0};
  std::atomic<int> submissionEndedAt{0};
  std::atomic<int> fenceReturnedAt{0};
  std::promise<void> inSubmit;
  std::promise<void> release;
  auto released = release.get_future().share();
  target->duringSubmit = [&] {
    inSubmit.set_value();
    released.wait();
    submissionEndedAt = ++step;
  };
  std::thread display([&] { link->tick(); });
  ASSERT_EQ(inSubmit.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::thread teardown([&] {
    presenter->fence();
    fenceReturnedAt = ++step;
  });
  release.set_value();
  display.join();
  teardown.join();
  EXPECT_EQ(target->submitted.size(), 1U);
  EXPECT_LT(submissionEndedAt.load(), fenceReturnedAt.load());
}

// Only the gate is held while the target draws from the picture: the state
// lock and the playout buffer's are free for the next tick and decode.
TEST_F(VideoPresenterTest, TheTargetIsCalledWithOnlyTheGateHeld) {
  ASSERT_TRUE(acceptOne(0));
  link->tick();
  ASSERT_EQ(target->heldRanks.size(), 1U);
#ifndef NDEBUG
  EXPECT_EQ(target->heldRanks.front(), std::vector<int>{lock_rank::kVideoPresenterGate});
#endif
}

// ---- Colour sampling ----

// Of each colour revision's pictures the first ten and every 60th are
// sampled. A picture older than the revision followed is not counted; a
// new detected-transfer revision carries the count on, a new colour state
// starts it over; a reset forgets the last presentation.
TEST_F(VideoPresenterTest, ColourSamplesCountTheNewestRevisionsPictures) {
  std::int64_t us = 0;
  const auto show = [&](MediaColorRevisionStamp stamp) {
    const auto ticket = presenter->issueTicket(generation, attempt);
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(acceptWith(*ticket, us, stamp));
    us += 300'000;
    link->tick();
  };
  for (int n = 0; n < 61; ++n) show({1, 1});
  EXPECT_EQ(samples.size(), 11U);  // 1 to 10, and 61
  EXPECT_EQ(presenter->counters().colourRevisionPictures, 61U);
  EXPECT_EQ(samples.back().stamp, (MediaColorRevisionStamp{1, 1}));
  EXPECT_EQ(samples.back().width, 2);
  EXPECT_EQ(samples.back().pixelFormat, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
  EXPECT_EQ(samples.back().detection, color::VideoColorDetection::fromPixelBuffer(*target->submitted.back()));

  struct Step {
    std::function<void()> action;
    std::uint64_t pictures;
    std::size_t samples;
  };
  const Step steps[] = {
      {[&] { presenter->followColourRevision(generation + 1, attempt, {5, 5}); }, 61, 11},  // another identity
      {[&] { presenter->followColourRevision(generation, attempt, {1, 2}); }, 61, 11},
      {[&] { show({1, 1}); }, 61, 11},  // older: not counted
      {[&] { show({1, 2}); }, 62, 11},  // the count carries on
      {[&] { show({2, 3}); }, 1, 12},   // a new colour state, shown before its word
      {[&] { presenter->followColourRevision(generation, attempt, {2, 3}); }, 1, 12},
  };
  for (const auto& step : steps) {
    step.action();
    EXPECT_EQ(presenter->counters().colourRevisionPictures, step.pictures);
    EXPECT_EQ(samples.size(), step.samples);
  }
  EXPECT_NE(presenter->lastPresentedAtNs(generation, attempt), 0U);
  presenter->reset(generation, attempt);
  EXPECT_EQ(presenter->lastPresentedAtNs(generation, attempt), 0U);
  presenter->begin(generation + 1, attempt);
  EXPECT_EQ(presenter->counters().colourRevisionPictures, 0U);
}

// ---- Taps and readings ----

TEST_F(VideoPresenterTest, AnAcceptedPictureReachesEveryTapAndAStaleOneNone) {
  int deckLinkDeliveries = 0;
  int ndiDeliveries = 0;
  const auto makeTap = [&](int& deliveries) {
    return ExternalVideoPlayout::create(
        clock, {},
        [&deliveries](ExternalVideoPlayout::Picture, platform::MediaTime, std::optional<core::ReviewFrameReference>) {
          ++deliveries;
        },
        0, loop, loop);
  };
  EXPECT_EQ(presenter->setTap(VideoPresenter::Tap::deckLink, makeTap(deckLinkDeliveries)), nullptr);
  EXPECT_EQ(presenter->setTap(VideoPresenter::Tap::ndi, makeTap(ndiDeliveries)), nullptr);
  ASSERT_TRUE(acceptOne(0));
  loop.runUntilIdle();
  EXPECT_EQ(deckLinkDeliveries, 1);
  EXPECT_EQ(ndiDeliveries, 1);

  const auto stale = presenter->issueTicket(generation, attempt);
  ASSERT_TRUE(stale);
  presenter->reset(generation, attempt);
  EXPECT_FALSE(acceptWith(*stale, 400'000));
  loop.runUntilIdle();
  EXPECT_EQ(deckLinkDeliveries, 1);
  EXPECT_EQ(ndiDeliveries, 1);

  EXPECT_NE(presenter->tapFor(VideoPresenter::Tap::ndi, generation, attempt), nullptr);
  EXPECT_EQ(presenter->tapFor(VideoPresenter::Tap::ndi, generation + 1, attempt), nullptr);
  for (const auto tap : {VideoPresenter::Tap::deckLink, VideoPresenter::Tap::ndi}) {
    const auto replaced = presenter->setTap(tap, nullptr);
    ASSERT_NE(replaced, nullptr);
    replaced->stop();
  }
}


}  // namespace
}  // namespace qel::media
