// A session review controller on a held frame whose still is verified, and
// commands started as tasks of their own, answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/task.hpp"
#include "session_review_still_fixture.hpp"

namespace qel::conference {

class SessionReviewCommandTest : public SessionReviewStillTest {
 protected:
  // The player on a held frame whose still is verified: it may draw and
  // write notes. Revision 3 unless said otherwise.
  void showHeldFrame(const ReviewStill& held, std::vector<nlohmann::json> drawings = {}, bool canPresent = true) {
    if (!room) {
      room = openScope();
    } else {
      controller->requestRefresh();
      executor.runUntilIdle();
    }
    answerSnapshot(
        ReviewSnapshotBody().revision(3).heldFrame(held.frame()).drawings(std::move(drawings)).canPresent(canPresent));
    if (hasPending(Operation::fetchFrameImage, held.frameId)) answerStill(held);
    ASSERT_TRUE(controller->canDrawOnSharedFrame());
  }

  platform::Task<bool> start(asio::awaitable<bool> command) {
    auto task = platform::spawn(executor, std::move(command));
    executor.runUntilIdle();
    return task;
  }
  bool finished(const platform::Task<bool>& task) {
    executor.runUntilIdle();
    EXPECT_TRUE(task.isDone());
    return task.isDone() && task.result().has_value() && *task.result();
  }

  std::size_t commandCount() const {
    std::size_t count = 0;
    for (const auto& call : fake->calls()) count += call.operation == Operation::postCommand ? 1 : 0;
    return count;
  }
  nlohmann::json lastCommandBody() {
    const auto call = fake->calls().at(pending(Operation::postCommand));
    return nlohmann::json::parse(call.body);
  }
  void answerCommand(std::int64_t status, const std::string& body) {
    fake->respond(pending(Operation::postCommand), status, body);
    executor.runUntilIdle();
  }

  using Operation = FakeSessionReviewTransport::Operation;

  std::shared_ptr<platform::room::Room> room;
  ReviewStill frame1 = reviewStill(kReviewFrame1, 96);
  ReviewStill frame2 = reviewStill(kReviewFrame2, 160);
};

}  // namespace qel::conference
