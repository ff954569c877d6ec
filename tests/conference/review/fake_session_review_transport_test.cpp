/*
 * Starts all four operations of the fake transport together and ends each in a different way and
 * order. Calls are addressed by the order in which they were made, from 0: snapshot, frame,
 * command, note. Outcomes are checked after the executor has run.
 */
#include "fake_session_review_transport.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/task.hpp"

namespace qel::conference {
namespace {

using Operation = FakeSessionReviewTransport::Operation;

TEST(FakeSessionReviewTransportTest, CallsEndWhenTheTestSaysInAnyOrder) {
  platform::ManualExecutor executor;
  FakeSessionReviewTransport fake;
  auto snapshot = platform::spawn(executor, fake.fetchSnapshot("https://s", "room", "PA_1", "tok"));
  auto frame = platform::spawn(executor, fake.fetchFrameImage("https://s", "room", "frame-1", "PA_1", "tok"));
  auto command = platform::spawn(executor, fake.postCommand("https://s", "room", "hold", "tok", {'{', '}'}));
  auto note = platform::spawn(executor, fake.fetchNoteDetail("https://s", "room", "note-1", "PA_1", "tok"));
  // The calls are recorded already; this run lets each task reach its wait, where the completer is
  // stored. A reply given earlier would find no completer and be lost.
  executor.runUntilIdle();

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].operation, Operation::fetchSnapshot);
  EXPECT_EQ(calls[1].itemID, "frame-1");
  EXPECT_EQ(calls[2].command, "hold");
  EXPECT_EQ(calls[2].body, (std::vector<std::uint8_t>{'{', '}'}));
  EXPECT_EQ(calls[3].participantSid, "PA_1");
  EXPECT_FALSE(snapshot.isDone());

  fake.respond(2, 409, "{}");
  fake.failAsNotHttp(0);
  // The completer is taken and destroyed unused, which ends the wait as a cancellation.
  fake.cancel(1);
  executor.runUntilIdle();
  ASSERT_TRUE(command.isDone());
  EXPECT_EQ(command.result().value()->statusCode, 409);
  ASSERT_TRUE(snapshot.isDone());
  EXPECT_EQ(std::get<SessionReviewServiceError>(snapshot.result().value().error()).kind(),
            SessionReviewServiceError::Kind::invalidHTTPResponse);
  ASSERT_TRUE(frame.isDone());
  EXPECT_TRUE(platform::isCancellation(frame.result().error()));
  EXPECT_FALSE(note.isDone());

  // The caller gives up first: the call is marked and a late reply is dropped.
  note.cancel();
  executor.runUntilIdle();
  EXPECT_TRUE(fake.calls()[3].cancelledByCaller);
  // The caller's cancellation has reset the completer, so this reply marks the call finished but
  // has nothing to invoke.
  fake.respond(3, 200, "{}");
  executor.runUntilIdle();
  EXPECT_TRUE(platform::isCancellation(note.result().error()));
}

}  // namespace
}  // namespace qel::conference
