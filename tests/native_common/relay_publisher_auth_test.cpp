// The publisher's version-3 authentication against a tiny relay, on two
// connections joined in memory and virtual time.
#include <gtest/gtest.h>

#include <chrono>

#include "common/quic_awaitables.hpp"
#include "common/relay_auth.hpp"
#include "native_common/relay_test_support.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/quic/quic_memory_pair.hpp"
#include "platform/runtime/task.hpp"

namespace qel::native {
namespace {

using namespace std::chrono_literals;
using platform::quic::QuicConnection;
using testing::AuthReply;
using testing::FakeRelayConnection;

constexpr auto kStepTimeout = 3s;

// One complete authentication, run inside the constructor, so a test only inspects the fields
// afterwards. The loop is declared first and therefore destroyed last, after the pair and relay
// that run on it. The accept callback and the task capture this, so the object has to stay where
// it was built.
struct AuthRun {
  platform::ManualExecutor loop;
  std::unique_ptr<platform::quic::QuicMemoryPair> pair;
  std::shared_ptr<FakeRelayConnection> relay;
  // The optional is empty until the coroutine has finished; the expected inside it is the outcome
  // of the authentication itself.
  std::optional<std::expected<PublisherStreams, NativeError>> result;
  platform::Duration elapsed{};

  AuthRun(AuthReply reply, std::string token = "tokentokent", std::string room = "room") {
    platform::quic::QuicClientConfiguration client;
    client.alpn = "qel-relay";
    client.serverName = "localhost";
    // The client trusts the relay's certificate directly, so these tests do not need
    // trustTestRelay.
    client.trust = platform::quic::QuicTrust::anchors(testing::relayIdentity().certificatePem);
    platform::quic::QuicLinkParameters link;
    link.delay = 5ms;
    // The fake relay answers once this many bytes have arrived: a version byte, two 2-byte lengths
    // and both strings, by default 5 + 11 + 4 = 20. Too large a number would keep it waiting and
    // turn an expected reply into a timeout.
    const std::size_t requestLength = 5 + token.size() + room.size();
    pair = platform::quic::QuicMemoryPair::create(
               loop, client, testing::relayServerConfig(),
               [this, reply, requestLength](std::shared_ptr<QuicConnection> accepted) {
                 relay = FakeRelayConnection::attach(accepted, reply, requestLength);
               },
               link, link)
               .value();
    auto connection = pair->client();
    auto task = platform::spawn(loop, [this, connection, token, room]() -> asio::awaitable<void> {
      auto ready = co_await waitReady(connection);
      EXPECT_TRUE(ready.has_value());
      // The clock starts after the handshake, so elapsed covers the authentication alone.
      const auto started = loop.clocks().monotonicNow();
      result = co_await authenticate_publisher_v3(connection, token, room, kStepTimeout);
      elapsed = loop.clocks().monotonicNow() - started;
    });
    loop.driveUntil([&task] { return task.isDone(); });
    EXPECT_TRUE(task.result().has_value());
    loop.advance(50ms);  // let the relay see what was sent last
  }
};

TEST(AuthenticatePublisherV3, AcceptedOpensThePersistentStreamWithTheSentinel) {
  AuthRun run(AuthReply::accept);
  ASSERT_TRUE(run.result.has_value());
  ASSERT_TRUE(run.result->has_value()) << run.result->error().chain();
  ASSERT_NE(run.relay, nullptr);
  // Token and room each follow a big-endian 16-bit length; 0x000B is the 11 characters of the
  // token.
  std::vector<std::uint8_t> expected{0x03, 0x00, 0x0B};
  for (char c : std::string("tokentokent")) expected.push_back(static_cast<std::uint8_t>(c));
  expected.insert(expected.end(), {0x00, 0x04, 'r', 'o', 'o', 'm'});
  EXPECT_EQ(run.relay->request, expected);
  EXPECT_FALSE(run.relay->requestFinishedBeforeReply);  // sending side open until the reply
  EXPECT_TRUE(run.relay->authStreamFinished);           // released after the sentinel
  EXPECT_EQ(run.relay->persistent, (std::vector<std::uint8_t>{0xFE}));
  EXPECT_FALSE((*run.result)->persistent->isBidirectional());
}

TEST(AuthenticatePublisherV3, ReplyOtherThanOneIsARejection) {
  AuthRun run(AuthReply::reject);
  ASSERT_FALSE(run.result->has_value());
  EXPECT_EQ(run.result->error().text, "publisher auth rejected");
  EXPECT_TRUE(run.relay->persistent.empty());  // no persistent stream after a rejection
}

TEST(AuthenticatePublisherV3, StreamEndingBeforeTheReplyIsAFailedRead) {
  AuthRun run(AuthReply::endWithoutReply);
  ASSERT_FALSE(run.result->has_value());
  EXPECT_EQ(run.result->error().text, "publisher auth response read failed");
}

TEST(AuthenticatePublisherV3, SilentRelayTimesOutTheReplyStep) {
  AuthRun run(AuthReply::silent);
  ASSERT_FALSE(run.result->has_value());
  EXPECT_EQ(run.result->error().text, "publisher auth response read failed");
  EXPECT_EQ(run.result->error().cause, "timed out");
  // Virtual time, so the test itself does not wait. Two full step timeouts in a row would take 6
  // s; staying under 4 s shows that a single step ran out.
  EXPECT_GE(run.elapsed, kStepTimeout);
  EXPECT_LT(run.elapsed, kStepTimeout + 1s);
}

TEST(AuthenticatePublisherV3, BadTokenFailsAfterTheStreamOpensAndSendsNothing) {
  // The room is empty as well, yet the error names the token, so the token's length is reported
  // first.
  AuthRun run(AuthReply::accept, "", "");
  ASSERT_FALSE(run.result->has_value());
  EXPECT_EQ(run.result->error().text, "invalid token length");
  // Without an accepted connection the empty request below would prove nothing.
  ASSERT_NE(run.relay, nullptr);
  EXPECT_TRUE(run.relay->request.empty());
}

}  // namespace
}  // namespace qel::native
