// Review capture requests on the renderer: one at a time, served by the
// next draw's GPU copy of its drawable and encoded off the main loop, timed
// out after 3 s of virtual time, cancelled through asio, and failed with
// sourceChanged across a presentation reset.
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <chrono>
#include <thread>

#include "media/gpu_video_renderer_presenting_fixture.hpp"
#include "media/review_reference_attachment.hpp"
#include "platform/data/base64.hpp"
#include "platform/runtime/task.hpp"

namespace qel::media::presenting_test {
namespace {

using namespace std::chrono_literals;
using Result = GpuVideoRenderer::ReviewCaptureResult;

core::ReviewFrameReference reviewCaptureReference(std::string mediaTimeUs) {
  return {"stream-1", "2026-12-14T03:00:00Z", "Camera A", std::move(mediaTimeUs), 25, 1, 16, 8};
}

std::shared_ptr<p::PixelBuffer> reviewCaptureFrame(Rgb colour, const std::string& mediaTimeUs) {
  auto frame = solidFrame(colour);
  attachReviewReference(reviewCaptureReference(mediaTimeUs), *frame);
  return frame;
}

class ReviewCaptureTest : public PresentingTest {
 protected:
  p::Task<Result> request() {
    // The renderer is the fixture's: the request does not keep it alive.
    return p::spawn(*loop_, [renderer = renderer_.get()]() -> asio::awaitable<Result> {
      auto capture = renderer->captureReviewFrame();
      co_return co_await std::move(capture);
    });
  }

  // Runs the main loop until `task` ends; the still is encoded on a thread
  // of its own, so this waits in real time for that, never moving virtual
  // time.
  void pump(const p::Task<Result>& task) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!task.isDone() && std::chrono::steady_clock::now() < limit) {
      loop_->runUntilIdle();
      if (!task.isDone()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(task.isDone());
  }

  static Result outcome(const p::Task<Result>& task) {
    const auto& ended = task.result();
    EXPECT_TRUE(ended.has_value());
    return ended ? *ended : Result{std::unexpected(std::error_code{})};
  }

  static void expectStill(const Result& result, const std::string& mediaTimeUs) {
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->reference, reviewCaptureReference(mediaTimeUs));
    const auto jpeg = p::base64Decode(result->imageBase64);
    ASSERT_TRUE(jpeg.has_value());
    ASSERT_GE(jpeg->size(), 4u);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
  }
};

TEST_F(ReviewCaptureTest, NextDrawServesTheRequestAndASecondRequestMeanwhileIsUnavailable) {
  renderer_->submit(reviewCaptureFrame(kGreen, "40000"));
  renderer_->render(*port_);
  settle();
  ASSERT_EQ(port_->presentedCount(), 1u);
  EXPECT_TRUE(port_->framebufferOnly());

  auto first = request();
  loop_->runUntilIdle();
  ASSERT_TRUE(renderer_->reviewCapturePending());
  auto second = request();
  loop_->runUntilIdle();
  ASSERT_TRUE(second.isDone());
  EXPECT_EQ(outcome(second).error(), make_error_code(ReviewCaptureError::unavailable));
  EXPECT_TRUE(renderer_->reviewCapturePending()) << "the first request is untouched";

  // The unchanged frame is drawn again for the capture, into a readable
  // drawable.
  renderer_->render(*port_);
  EXPECT_FALSE(port_->framebufferOnly());
  ASSERT_NO_FATAL_FAILURE(pump(first));
  EXPECT_EQ(port_->presentedCount(), 2u);
  expectStill(outcome(first), "40000");
  EXPECT_FALSE(renderer_->reviewCapturePending());
}

TEST_F(ReviewCaptureTest, WithoutADrawTheRequestIsUnavailableAfterThreeSeconds) {
  auto task = request();
  loop_->runUntilIdle();
  loop_->advance(2999ms);
  EXPECT_FALSE(task.isDone());
  loop_->advance(1ms);
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(outcome(task).error(), make_error_code(ReviewCaptureError::unavailable));
  EXPECT_FALSE(renderer_->reviewCapturePending());
}

TEST_F(ReviewCaptureTest, PresentationResetMakesTheRequestSourceChangedEvenWhenTheDrawDelivered) {
  renderer_->submit(reviewCaptureFrame(kGreen, "80000"));
  auto task = request();
  loop_->runUntilIdle();
  renderer_->render(*port_);
  renderer_->resetPresentation(true);
  ASSERT_NO_FATAL_FAILURE(pump(task));
  EXPECT_EQ(outcome(task).error(), make_error_code(ReviewCaptureError::sourceChanged));

  // A request made after the reset is served by a draw of the new source.
  renderer_->submit(reviewCaptureFrame(kBlue, "120000"));
  auto next = request();
  loop_->runUntilIdle();
  renderer_->render(*port_);
  ASSERT_NO_FATAL_FAILURE(pump(next));
  expectStill(outcome(next), "120000");
}

TEST_F(ReviewCaptureTest, CancellationCompletesTheRequestAndALaterDrawResultIsIgnored) {
  renderer_->submit(reviewCaptureFrame(kGreen, "160000"));
  auto task = request();
  loop_->runUntilIdle();
  ASSERT_TRUE(renderer_->reviewCapturePending());
  // The draw copies the drawable for the request; the request is cancelled
  // before the still comes back.
  renderer_->render(*port_);
  task.cancel();
  loop_->runUntilIdle();
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(outcome(task).error(), std::error_code(asio::error::operation_aborted));
  EXPECT_FALSE(renderer_->reviewCapturePending());

  // A newer request is not completed by the old request's still.
  auto next = request();
  loop_->runUntilIdle();
  settle();
  renderer_->flushReviewEncoding();
  loop_->runUntilIdle();
  EXPECT_FALSE(next.isDone());
  EXPECT_TRUE(renderer_->reviewCapturePending());
  next.cancel();
  loop_->runUntilIdle();
  EXPECT_EQ(outcome(next).error(), std::error_code(asio::error::operation_aborted));

  // With nothing pending the draw keeps its drawable write-only.
  renderer_->submit(reviewCaptureFrame(kBlue, "200000"));
  renderer_->render(*port_);
  EXPECT_TRUE(port_->framebufferOnly());
}

TEST_F(ReviewCaptureTest, LateTimeOutOfAFinishedRequestLeavesANewerRequestAlone) {
  renderer_->submit(reviewCaptureFrame(kGreen, "200000"));
  auto first = request();
  loop_->runUntilIdle();
  renderer_->render(*port_);
  ASSERT_NO_FATAL_FAILURE(pump(first));
  expectStill(outcome(first), "200000");

  loop_->advance(1s);
  auto second = request();
  loop_->runUntilIdle();
  loop_->advance(2s);  // the first request's time-out fires now
  EXPECT_FALSE(second.isDone());
  EXPECT_TRUE(renderer_->reviewCapturePending());
  loop_->advance(1s);  // the second's own
  ASSERT_TRUE(second.isDone());
  EXPECT_EQ(outcome(second).error(), make_error_code(ReviewCaptureError::unavailable));
}

TEST_F(ReviewCaptureTest, FrameWithoutAReviewReferenceLeavesTheRequestPending) {
  renderer_->submit(solidFrame(kGreen));
  auto task = request();
  loop_->runUntilIdle();
  renderer_->render(*port_);
  settle();
  loop_->runUntilIdle();
  EXPECT_FALSE(task.isDone());
  EXPECT_EQ(port_->presentedCount(), 1u);
  loop_->advance(3s);
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(outcome(task).error(), make_error_code(ReviewCaptureError::unavailable));
}

}  // namespace
}  // namespace qel::media::presenting_test

namespace qel::media::presenting_test {
namespace {

TEST_F(ReviewCaptureTest, RendererGoingAwayResumesAPendingRequestAsUnavailable) {
  auto task = request();
  loop_->runUntilIdle();
  ASSERT_TRUE(renderer_->reviewCapturePending());
  renderer_.reset();
  port_.reset();
  loop_->runUntilIdle();
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(outcome(task).error(), make_error_code(ReviewCaptureError::unavailable));
  loop_->advance(3s);  // the time-out finds no renderer
}

}  // namespace
}  // namespace qel::media::presenting_test
