// The direct path's handshake on real loopback sockets: a client pinning
// the host's own certificate and offering "qel-p2p" gets through; another
// protocol or another pin fails, classified as the user will be told.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "support/future_wait.hpp"
#include "transport/direct/quic_direct_test_support.hpp"
#include "transport/quic_transport_error.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using platform::quic::QuicConnection;
using platform::quic::QuicConnectionState;
using platform::quic::QuicEndpoint;

// What one dial ended in: the first state after preparing, with failure set only if an error came
// with that state, so a clean handshake leaves it empty.
struct Outcome {
  QuicConnectionState state = QuicConnectionState::preparing;
  std::optional<QELTransportFailure> failure;
  std::string alpn;
};

// Runs one handshake and blocks the calling thread until it settles. Endpoints and connections are
// created and torn down in blocks on the queue, while the result crosses back through the promise.
Outcome dial(const std::string& loopback, platform::quic::QuicClientConfiguration client) {
  // Declared first so that it is destroyed last, after the endpoints and connections bound to it.
  platform::SerialQueue queue("qel.test.direct-loopback");
  std::promise<Outcome> promise;
  std::shared_ptr<QuicEndpoint> listener;
  std::shared_ptr<QuicEndpoint> dialer;
  std::shared_ptr<QuicConnection> connection;
  std::vector<std::shared_ptr<QuicConnection>> accepted;
  queue.sync([&] {
    // Port 0 lets the system pick a free port; the dialer learns it from localAddress() below.
    listener = QuicEndpoint::bind(queue, *platform::quic::QuicAddress::parse(loopback, 0),
                                  platform::quic::QuicBindOptions{.sharePort = true})
                   .value();
    listener->listen(test::directServerConfig(), [&](auto c) { accepted.push_back(c); });
    dialer = QuicEndpoint::bind(queue, *platform::quic::QuicAddress::parse(loopback, 0)).value();
    connection = dialer->connect(client, listener->localAddress()).value();
    connection->setStateHandler([&](QuicConnectionState state, const std::optional<platform::quic::QuicError>& error) {
      // Preparing is not an outcome; any other state settles the dial.
      if (state == QuicConnectionState::preparing) return;
      Outcome outcome{state, std::nullopt, connection->negotiatedAlpn()};
      if (error) outcome.failure = QELTransportFailure::classify(transportError(*error), QELTransportPath::direct);
      promise.set_value(outcome);
      // A promise takes one value and a second set_value would throw, so the handler is removed
      // after the first outcome: a ready connection that closes later reports nothing more.
      connection->setStateHandler(nullptr);
    });
  });
  // Taking the future after the handler may have run is fine, as the promise keeps the value.
  auto future = promise.get_future();
  Outcome outcome = test_support::awaitFuture(future, 30s);
  // The callbacks capture this function's locals by reference, so both endpoints are closed before
  // it returns.
  queue.sync([&] {
    dialer->close();
    listener->close();
    accepted.clear();
    connection.reset();
  });
  return outcome;
}

// The parameter is the loopback address that both endpoints bind to.
class QuicDirectLoopbackTest : public ::testing::TestWithParam<const char*> {};

TEST_P(QuicDirectLoopbackTest, APinnedClientCompletesTheHandshakeWithTheHostsOwnIdentity) {
  const Outcome outcome = dial(GetParam(), test::directClientConfig());
  EXPECT_EQ(outcome.state, QuicConnectionState::ready);
  EXPECT_EQ(outcome.alpn, "qel-p2p");
}

TEST_P(QuicDirectLoopbackTest, AnotherProtocolFailsAsAnAlpnMismatch) {
  // Only the offered protocol differs from the passing case, so the pin cannot be the cause.
  const Outcome outcome = dial(GetParam(), test::directClientConfig("qel-other"));
  EXPECT_EQ(outcome.state, QuicConnectionState::failed);
  // Stops the test here, since reading the category of an empty failure would be undefined.
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->category, QELTransportFailureCategory::alpnMismatch);
}

TEST_P(QuicDirectLoopbackTest, AnotherPinFailsAsARejectedCertificate) {
  auto client = test::directClientConfig();
  // A second, freshly made identity that the listener is never given: its fingerprint is well
  // formed but matches another certificate.
  auto other = makeDirectTLSIdentity(platform::SystemClocks::instance());
  ASSERT_TRUE(other.has_value());
  client.trust = platform::quic::QuicTrust::pinnedLeaf(*pinnedFingerprint(other->fingerprint));
  const Outcome outcome = dial(GetParam(), client);
  EXPECT_EQ(outcome.state, QuicConnectionState::failed);
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->category, QELTransportFailureCategory::tlsCertificateRejected);
  EXPECT_EQ(outcome.failure->path, QELTransportPath::direct);
}

// Three tests over two addresses give six cases, one IPv4 and one IPv6 run of each.
INSTANTIATE_TEST_SUITE_P(Families, QuicDirectLoopbackTest, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace qel::transport
