// The coroutine adapters of the QUIC layer, on two connections joined in
// memory and virtual time.
#include "common/quic_awaitables.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "common/within_timeout.hpp"
#include "native_common/relay_test_support.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/quic/quic_memory_pair.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"

namespace qel::native {
namespace {

using namespace std::chrono_literals;
using platform::quic::QuicConnection;
using platform::quic::QuicErrorKind;
using Bytes = std::vector<std::uint8_t>;

// A client and a server connection over a simulated link, driven by one manual loop. The loop is
// declared first and so destroyed last, after the objects that were built on it.
struct Pair {
  platform::ManualExecutor loop;
  std::unique_ptr<platform::quic::QuicMemoryPair> pair;
  std::shared_ptr<QuicConnection> server;
  std::shared_ptr<QuicStreamInbox> serverInbox;

  explicit Pair(std::uint64_t serverMaxStreamsUni = 100) {
    platform::quic::QuicClientConfiguration client;
    client.alpn = "qel-relay";
    client.serverName = "localhost";
    client.trust = platform::quic::QuicTrust::anchors(testing::relayIdentity().certificatePem);
    auto serverConfig = testing::relayServerConfig();
    serverConfig.transport.maxStreamsUni = serverMaxStreamsUni;
    platform::quic::QuicLinkParameters link;
    // Both directions use this link, so a round trip takes 10 ms of virtual time.
    link.delay = 5ms;
    pair = platform::quic::QuicMemoryPair::create(
               loop, client, serverConfig,
               [this](std::shared_ptr<QuicConnection> accepted) {
                 // Both members stay null until the connection is accepted, so the tests await
                 // waitReady before they use them. The inbox is installed right here, before the
                 // server side does anything else with the connection.
                 server = accepted;
                 serverInbox = QuicStreamInbox::install(accepted);
               },
               link, link)
               .value();
  }
  const std::shared_ptr<QuicConnection>& client() const { return pair->client(); }

  // Drives the loop until the body ends, so waits cost virtual time only. The assertion afterwards
  // turns a body that ended with an error into a test failure.
  template <class F>
  void run(F body) {
    auto task = platform::spawn(loop, std::move(body));
    loop.driveUntil([&task] { return task.isDone(); });
    ASSERT_TRUE(task.result().has_value());
  }
};

TEST(QuicAwaitables, StreamsBothWaysThroughTheInbox) {
  Pair p;
  p.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await waitReady(p.client())).has_value());
    auto uni = co_await openStream(p.client(), false);
    auto bidi = co_await openStream(p.client(), true);
    const Bytes hello{1, 2, 3};
    EXPECT_TRUE((co_await sendAll(*uni, hello, true)).has_value());
    // No end mark here, unlike on the first stream, so the client's direction of this one stays
    // open while the server answers.
    EXPECT_TRUE((co_await sendAll(*bidi, hello, false)).has_value());
    // Each accept takes only its own kind.
    auto acceptedBidi = co_await p.serverInbox->accept(true);
    auto acceptedUni = co_await p.serverInbox->accept(false);
    EXPECT_TRUE((*acceptedBidi)->isBidirectional());
    EXPECT_FALSE((*acceptedUni)->isBidirectional());
    auto received = co_await receive(*acceptedUni, 3, 3);
    EXPECT_EQ(received->bytes, hello);
    auto answer = Bytes{9};
    EXPECT_TRUE((co_await sendAll(*acceptedBidi, answer, true)).has_value());
    auto reply = co_await receive(*bidi, 1, 10);
    EXPECT_EQ(reply->bytes, answer);
    // The server sent its single byte together with the end of its direction, so one receive
    // yields both.
    EXPECT_TRUE(reply->fin);
  });
}

TEST(QuicAwaitables, DatagramWaitSurvivesCancellation) {
  Pair p;
  p.run([&]() -> asio::awaitable<void> {
    co_await waitReady(p.client());
    // A receive that loses to a timer is withdrawn; the next one still gets
    // the datagram that comes later.
    auto first = co_await withinTimeout(p.loop, 100ms, receiveDatagram(p.client()));
    EXPECT_FALSE(first.has_value());
    const Bytes datagram{0x05, 0x01};
    EXPECT_TRUE(p.server->sendDatagram(datagram).has_value());
    auto second = co_await withinTimeout(p.loop, 1s, receiveDatagram(p.client()));
    EXPECT_TRUE(second.has_value());
    // A coroutine cannot use the ASSERT macros, which leave with a plain return, so the check is
    // repeated with co_return before the value is read.
    if (!(second.has_value())) co_return;
    // Two layers come off here: the time limit's optional, then the result of the receive.
    EXPECT_EQ(**second, datagram);
  });
}

TEST(QuicAwaitables, OpenStreamWaitsForCredit) {
  Pair p(1);  // the server allows one unidirectional stream at a time
  p.run([&]() -> asio::awaitable<void> {
    co_await waitReady(p.client());
    auto first = co_await openStream(p.client(), false);
    EXPECT_TRUE(first.has_value());
    if (!(first.has_value())) co_return;
    const Bytes one{1};
    // The end mark matters: the stream has to finish before the server can grant room for another.
    co_await sendAll(*first, one, true);
    // 50 ms is five round trips of the 10 ms link, so the open is held up by the missing credit
    // and not by the delay.
    auto blocked = co_await withinTimeout(p.loop, 50ms, openStream(p.client(), false));
    EXPECT_FALSE(blocked.has_value());  // no credit until the server is done with the first
    auto accepted = co_await p.serverInbox->accept(false);
    // Takes the byte and the end of the stream, after which the server is done with it and the
    // client's next open can succeed.
    co_await receive(*accepted, 1, 10);
    auto second = co_await withinTimeout(p.loop, 2s, openStream(p.client(), false));
    EXPECT_TRUE(second.has_value());
    if (!(second.has_value())) co_return;
    EXPECT_TRUE(second->has_value());
  });
}

TEST(QuicAwaitables, WaitClosedAndEveryWaitEndWithTheConnection) {
  Pair p;
  p.run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await waitReady(p.client());
    // Posted rather than called, so the close comes once this coroutine has suspended in the joint
    // wait below, with both waits pending.
    p.loop.post([&p] { p.server->close(7, "going away"); });
    auto datagram = receiveDatagram(p.client());
    auto closed = waitClosed(p.client());
    // Waits for both. The failed receive comes back as a value and not as an exception, so it does
    // not cancel the wait beside it.
    auto both = co_await (std::move(datagram) && std::move(closed));
    EXPECT_FALSE(std::get<0>(both).has_value());
    EXPECT_EQ(std::get<1>(both).kind, QuicErrorKind::closedByPeer);
    // This wait and the next begin after the close, and they too must end with an error instead of
    // hanging.
    auto accepted = co_await p.serverInbox->accept(false);
    EXPECT_FALSE(accepted.has_value());
    auto ready = co_await waitReady(p.client());
    EXPECT_FALSE(ready.has_value());
  });
}

}  // namespace
}  // namespace qel::native
