// The direct transport object: its environment settings, state reporting,
// teardown, getters and the small shared types.
#include "transport/direct/quic_direct_transport.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/runtime/serial_queue.hpp"
#include "support/future_wait.hpp"
#include "support/log_capture.hpp"
#include "transport/direct/quic_direct_test_support.hpp"
#include "transport/p2p/once_flag.hpp"
#include "transport/p2p/quic_path_timing.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using test::ConnectedClient;
using test::record;

// One row of the table below: the variables given to a transport and the three limits it must then
// report. The rows are filled by position, so a new or moved field changes what every row means.
struct EnvironmentCase {
  Environment environment;
  int pendingSends;
  int creditPending;
  int mediaCredits;
};

class QuicDirectEnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

// No connection is made here: the transport is built on a manual loop and its limits are read
// straight back. The variables go in through options.environment, so the process's own environment
// is left untouched and rows cannot affect each other.
TEST_P(QuicDirectEnvironmentTest, SettingsAreTrimmedParsedDefaultedAndClamped) {
  const EnvironmentCase& c = GetParam();
  auto loop = std::make_shared<platform::ManualExecutor>();
  auto options = test::manualOptions(loop);
  options.environment = c.environment;
  auto transport = QUICDirectTransport::make(QUICDirectRole::server, false, options);
  EXPECT_EQ(transport->pendingSendLimit(), c.pendingSends);
  EXPECT_EQ(transport->pendingCreditSendLimit(), c.creditPending);
  EXPECT_EQ(transport->mediaCreditTarget(), c.mediaCredits);
}

// The pending-send limit can be set by two names. The rows show that kRaw counts only when
// kPending is absent: with both set, "40" beats "64", and even an empty kPending keeps kRaw's "64"
// out and gives the default 32.
constexpr const char* kPending = "QEL_QUIC_DIRECT_PENDING_SENDS";
constexpr const char* kRaw = "QEL_QUIC_RAW_PENDING_SENDS";
constexpr const char* kCredit = "QEL_QUIC_DIRECT_CREDIT_PENDING";
constexpr const char* kMedia = "QEL_QUIC_DIRECT_MEDIA_CREDITS";

// Pending sends default to 32 within 8 to 128, credit sends to 96 within 8 to 256, and media
// credits to 0 within 0 to 16. Out of range is clamped, unparsable falls back to the default, and
// the two must not be confused: "-9223372036854775808" still fits 64 bits and clamps to 8, while
// "99999999999999999999" does not fit and gives 32. Surrounding whitespace and a leading plus are
// accepted, but "+", "12abc" and "1 2" are not numbers.
INSTANTIATE_TEST_SUITE_P(
    Table, QuicDirectEnvironmentTest,
    ::testing::Values(EnvironmentCase{{}, 32, 96, 0}, EnvironmentCase{{{kPending, " 64\n"}}, 64, 96, 0},
                      EnvironmentCase{{{kPending, "7"}}, 8, 96, 0}, EnvironmentCase{{{kPending, "1000"}}, 128, 96, 0},
                      EnvironmentCase{{{kPending, "-3"}}, 8, 96, 0}, EnvironmentCase{{{kPending, "+16"}}, 16, 96, 0},
                      EnvironmentCase{{{kPending, "+"}}, 32, 96, 0}, EnvironmentCase{{{kPending, "12abc"}}, 32, 96, 0},
                      EnvironmentCase{{{kPending, "99999999999999999999"}}, 32, 96, 0},
                      EnvironmentCase{{{kPending, "-9223372036854775808"}}, 8, 96, 0},
                      EnvironmentCase{{{kPending, "1 2"}}, 32, 96, 0},
                      EnvironmentCase{{{kRaw, "200"}}, 128, 96, 0},
                      EnvironmentCase{{{kPending, ""}, {kRaw, "64"}}, 32, 96, 0},
                      EnvironmentCase{{{kPending, "40"}, {kRaw, "64"}}, 40, 96, 0},
                      EnvironmentCase{{{kCredit, "300"}}, 32, 256, 0}, EnvironmentCase{{{kCredit, "4"}}, 32, 8, 0},
                      EnvironmentCase{{{kMedia, "-4"}}, 32, 96, 0}, EnvironmentCase{{{kMedia, "99"}}, 32, 96, 16},
                      EnvironmentCase{{{kMedia, "\t3 "}}, 32, 96, 3}));

struct Observed {
  std::vector<QUICDirectState> states;
  std::vector<QELTransportFailure> failures;
  // The handlers hold this object's address, so it must neither move nor die while the transport
  // can still call them. Assigning them replaces whatever handlers were set before.
  void watch(QUICDirectTransport& transport) {
    transport.onStateChange = [this](QUICDirectState state) { states.push_back(state); };
    transport.onFailure = [this](const QELTransportFailure& failure) { failures.push_back(failure); };
  }
};

// A client that is never told to connect. The tests call setState, reportFailure and stop on it
// directly, so what they see comes from those calls alone.
std::shared_ptr<QUICDirectTransport> manualTransport(std::shared_ptr<platform::ManualExecutor> loop) {
  return QUICDirectTransport::make(QUICDirectRole::client, false, test::manualOptions(std::move(loop)));
}

TEST(QuicDirectTransportTest, ASameStateTransitionIsSilentAndAChangeIsLoggedAndObserved) {
  auto loop = std::make_shared<platform::ManualExecutor>();
  Observed observed;  // outlives the transport, whose destructor may report
  auto transport = manualTransport(loop);
  observed.watch(*transport);
  // Capturing begins before the first setState, so the silent call is covered too: an unwanted
  // "disconnected -> disconnected" line would show up here.
  const test_support::LogCapture log(transportLogger(TransportLoggerOwner::quicDirectTransport));
  // A new transport is already disconnected, which makes this the same-state case: neither the
  // observer nor the log may hear of it.
  transport->setState(QUICDirectState::disconnected);
  EXPECT_TRUE(observed.states.empty());
  EXPECT_TRUE(log.messages().empty());
  transport->setState(QUICDirectState::starting);
  EXPECT_EQ(observed.states, std::vector<QUICDirectState>{QUICDirectState::starting});
  EXPECT_EQ(log.messages(), std::vector<std::string>{"QUIC P2P state: disconnected -> starting"});
}

TEST(QuicDirectTransportTest, AFailureIsKeptLoggedAndObservedUntilTheNextConnect) {
  auto loop = std::make_shared<platform::ManualExecutor>();
  Observed observed;  // outlives the transport, whose destructor may report
  auto transport = manualTransport(loop);
  observed.watch(*transport);
  const test_support::LogCapture log(transportLogger(TransportLoggerOwner::quicDirectTransport));
  const QELTransportFailure timedOut = QELTransportFailure::timedOut(QELTransportPath::direct, "deadline");
  const QELTransportFailure plain{QELTransportPath::direct, QELTransportFailureCategory::cancelled, "Stopped.",
                                  std::nullopt, true};
  // Two reports in a row: the observer and the log get both in order, while latestFailure() holds
  // only the second.
  transport->reportFailure(timedOut);
  transport->reportFailure(plain);
  EXPECT_EQ(observed.failures, (std::vector<QELTransportFailure>{timedOut, plain}));
  EXPECT_EQ(transport->latestFailure(), plain);
  EXPECT_EQ(transport->state(), QUICDirectState::disconnected);  // a report moves no state
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"QUIC P2P failure [timedOut]: deadline",
                                                       "QUIC P2P failure [cancelled]: Stopped."}));
  // Entering failed must leave the stored failure readable, since it tells why the state was
  // reached. Entering connected is what clears it.
  transport->setState(QUICDirectState::failed);
  EXPECT_EQ(transport->latestFailure(), plain);
  transport->setState(QUICDirectState::connected);
  EXPECT_FALSE(transport->latestFailure());
}

TEST(QuicDirectTransportTest, StoppingAFreshObjectTwiceOnlyMovesTheGeneration) {
  auto loop = std::make_shared<platform::ManualExecutor>();
  Observed observed;  // outlives the transport, whose destructor may report
  auto transport = manualTransport(loop);
  observed.watch(*transport);
  // There is nothing to tear down and the state is already disconnected, so no observer call
  // follows. The generation still rises with each stop, which lets work begun under an earlier
  // number be told apart.
  transport->stop();
  EXPECT_EQ(transport->lifecycleGeneration(), 1u);
  transport->stop();
  EXPECT_EQ(transport->lifecycleGeneration(), 2u);
  EXPECT_EQ(transport->state(), QUICDirectState::disconnected);
  EXPECT_TRUE(observed.states.empty());
  EXPECT_EQ(transport->mediaCarrierLabel(), "quic_direct_persistent_stream");
  // The budgets keep their limits after a stop and hold no buffered bytes. The byte limits are 8
  // MiB for 32 reverse streams and 32 MiB for 16 media streams.
  for (const auto& [budget, streams, bytes] :
       {std::tuple{transport->reverseIncomingBudget(), 32u, 8'388'608u},
        std::tuple{transport->mediaIncomingBudget(), 16u, 33'554'432u}}) {
    EXPECT_EQ(budget.maximumStreams, streams);
    EXPECT_EQ(budget.maximumBufferedBytes, bytes);
    EXPECT_TRUE(budget.bufferedBytesByStream.empty());
  }
}

TEST(QuicDirectTransportTest, StoppingAConnectedPathKeepsItsHistoryAndDropsItsLiveParts) {
  ConnectedClient client;
  client.timing = QUICPathTiming::make(
      *client.loop, [] { return platform::Duration(20ms); }, std::nullopt, client.loop->clocks());
  auto stream = client.openHostStream();
  client.send(stream, record(10));
  ASSERT_EQ(client.transport->state(), QUICDirectState::connected);
  // The timing and connect time are required to exist before the stop. Otherwise the checks
  // afterwards could pass on a path that never had them.
  ASSERT_TRUE(client.transport->connectedPathTiming());
  ASSERT_TRUE(client.transport->connectTime());
  const auto connectedAt = *client.transport->connectTime();
  // Moving the clock separates the moment of the stop from the moment of connecting, so an
  // unchanged connectTime() below means the old value was kept.
  client.loop->advance(1s);
  const QELTransportFailure failure = QELTransportFailure::unreachable(QELTransportPath::direct, "gone");
  client.transport->reportFailure(failure);
  EXPECT_EQ(client.transport->sendThroughputMbps(), 0.0);  // nothing sent yet

  // Drops the transitions made while connecting, so the comparison below sees only what stop()
  // causes.
  client.states.clear();
  client.transport->stop();
  EXPECT_EQ(client.states, std::vector<QUICDirectState>{QUICDirectState::disconnected});
  EXPECT_EQ(client.transport->latestFailure(), failure);
  EXPECT_EQ(client.transport->framesReceived(), 1u);
  // The one record received, record(10), counts as 14 bytes: four more than its argument.
  EXPECT_EQ(client.transport->bytesReceived(), 14u);
  EXPECT_EQ(client.transport->connectTime(), connectedAt);
  EXPECT_FALSE(client.transport->connectedPathTiming());
  EXPECT_EQ(client.transport->sendThroughputMbps(), 0.0);
  EXPECT_EQ(client.transport->mediaCarrierLabel(), "quic_direct_persistent_stream");
  // Teardown cancelled the connection the path ran on.
  EXPECT_EQ(client.pair->client()->state(), platform::quic::QuicConnectionState::cancelled);
}

TEST(QuicDirectTransportTest, AnObserverMayStopTheObjectFromItsCallback) {
  auto loop = std::make_shared<platform::ManualExecutor>();
  std::vector<QUICDirectState> seen;
  auto transport = manualTransport(loop);
  // The handler re-enters the transport. The starting notice calls stop(), which moves to
  // disconnected and calls the handler again; that inner call stops once more, but the state no
  // longer changes, so the recursion ends. Two notices and two stops give generation 2.
  transport->onStateChange = [&](QUICDirectState state) {
    seen.push_back(state);
    transport->stop();
  };
  transport->setState(QUICDirectState::starting);
  EXPECT_EQ(seen, (std::vector<QUICDirectState>{QUICDirectState::starting, QUICDirectState::disconnected}));
  EXPECT_EQ(transport->state(), QUICDirectState::disconnected);
  EXPECT_EQ(transport->lifecycleGeneration(), 2u);
  // The handler reaches the transport through the local variable by reference. It is removed
  // before that variable is destroyed, so teardown cannot call back through it.
  transport->onStateChange = nullptr;
}

// The last reference may go anywhere: the destructor's stop() cancels the
// path's QUIC objects on their own queue, inline when it runs there.
TEST(QuicDirectTransportTest, TheLastReferenceMayBeDroppedOnTheNetworkQueueOrElsewhere) {
  // The first pass drops the last reference inside a job on the queue, the second on the test's
  // own thread. Both must leave the connection cancelled.
  for (const bool onQueue : {true, false}) {
    auto queue = std::make_shared<platform::SerialQueue>("qel.test.quic-direct");
    std::unique_ptr<platform::quic::QuicMemoryPair> pair;
    std::shared_ptr<platform::quic::QuicConnection> host;
    std::shared_ptr<QUICDirectTransport> transport;
    std::promise<void> connected;
    // The transport, the connection pair and the handlers are all set up within one job on the
    // queue, so no network callback can run between these steps.
    queue->sync([&] {
      QUICDirectTransport::Options options;
      options.networkQueue = queue;
      options.environment = Environment{};
      transport = QUICDirectTransport::make(QUICDirectRole::client, false, options);
      pair = platform::quic::QuicMemoryPair::create(*queue, test::directClientConfig(), test::directServerConfig(),
                                                    [&](std::shared_ptr<platform::quic::QuicConnection> accepted) {
                                                      host = accepted;
                                                    })
                 .value();
      // The handler holds the transport weakly. A shared pointer here would keep it alive through
      // the pair, and the reset below would no longer drop the last reference.
      pair->client()->setNewStreamHandler([&, weak = std::weak_ptr(transport)](auto stream) {
        if (auto self = weak.lock()) self->becomeConnected(pair->client(), stream, nullptr, 0);
        // Set after becomeConnected, so the waiting thread finds the connected state once the
        // future is ready. A promise takes one value, so this handler must run just once per pass.
        connected.set_value();
      });
      pair->client()->setStateHandler([&](platform::quic::QuicConnectionState state, const auto&) {
        if (state == platform::quic::QuicConnectionState::ready) {
          // The host opens the stream and sends the record that makes it known to the client. host
          // is filled by the accept callback, so that must have run before this delayed job.
          queue->after(50ms, [&] { host->openStream(true).value()->send(record(1), false, [](auto) {}); });
        }
      });
    });
    auto future = connected.get_future();
    test_support::awaitFuture(future, 20s);
    ASSERT_EQ(transport->state(), QUICDirectState::connected);
    if (onQueue) {
      queue->sync([&] { transport.reset(); });
    } else {
      transport.reset();
    }
    // Reading through sync keeps the access on the queue and places it behind any work the
    // destructor left there.
    EXPECT_EQ(queue->sync([&] { return pair->client()->state(); }), platform::quic::QuicConnectionState::cancelled)
        << (onQueue ? "on the queue" : "elsewhere");
    // The pair and the host connection were created on the queue, so they are released there as
    // well, before the locals go out of scope.
    queue->sync([&] {
      pair.reset();
      host.reset();
    });
  }
}

// A transport on a queue of its own whose last owner lets go inside one of
// that queue's jobs: the queue cannot wait for itself there, and the work
// already queued behind the job (here a stop's teardown of a live
// connection) still finds it.
TEST(QuicDirectTransportTest, ATransportLetGoOnItsOwnQueueLeavesTheQueueToDrainFirst) {
  // No networkQueue is set, so each transport runs on a queue of its own. The empty interface list
  // keeps the machine's real addresses out of the test.
  const auto options = [] {
    QUICDirectTransport::Options options;
    options.environment = Environment{};
    options.interfaces =
        std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{});
    return options;
  };
  const auto host = QUICDirectTransport::make(QUICDirectRole::server, false, options());
  // Port 0 leaves the choice of port to the system, so the client must take the port, fingerprint
  // and client authentication from the returned endpoint.
  const auto endpoint = host->startServer("", 0);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().description();
  auto client = QUICDirectTransport::make(QUICDirectRole::client, false, options());
  std::promise<bool> connected;
  client->connectToServer("127.0.0.1", endpoint->port, endpoint->tlsFingerprint,
                          {"client-auth-v1", "single-bidi-carrier-v1"}, endpoint->clientAuth, 1.5,
                          [&](std::expected<void, QUICDirectError> result) {
                            connected.set_value(result.has_value());
                          });
  auto outcome = connected.get_future();
  ASSERT_TRUE(test_support::awaitFuture(outcome, 20s));

  // Held up, the queue takes a job that holds the transport, then the
  // teardown a stop queues behind it; the job's reference is the last.
  std::promise<void> release;
  // This reference points at the transport's own queue, so it is used only while client still
  // holds the transport.
  auto& queue = client->networkQueue();
  // The gate blocks the queue so the next two jobs pile up in a known order: first the one holding
  // the transport, then the teardown. Without it the holder could finish before client.reset(),
  // and the last reference would be dropped on this thread instead. share() makes the captured
  // future copyable.
  queue.post([gate = release.get_future().share()] { gate.wait(); });
  // The empty body is enough: the captured pointer keeps the transport alive until the queue is
  // done with the job.
  queue.post([last = client] {});
  client->stop();
  // A weak pointer can tell when the transport is gone without delaying that. After the reset the
  // queued holder has the last strong reference, and only then is the gate opened.
  const std::weak_ptr<QUICDirectTransport> watched = client;
  client.reset();
  release.set_value();
  // One deadline bounds both waits below. The transports run on real queues, so the test polls
  // real time and fails after ten seconds instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!watched.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(watched.expired());
  // The teardown closed the connection: the host sees its client go.
  while (host->state() == QUICDirectState::connected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_NE(host->state(), QUICDirectState::connected);
  host->stop();
}

TEST(QuicDirectTransportTest, SmallTypesKeepTheirTexts) {
  // Each carrier must survive the trip to its wire text and back. One literal text is checked as
  // well, because a round trip alone would still pass if the texts changed.
  for (const auto carrier : {QUICDirectMediaCarrier::persistentStream, QUICDirectMediaCarrier::creditStream,
                             QUICDirectMediaCarrier::dropLate}) {
    EXPECT_EQ(platform::fromWire<QUICDirectMediaCarrier>(platform::toWire(carrier)), carrier);
  }
  EXPECT_EQ(platform::toWire(QUICDirectMediaCarrier::dropLate), "quic_direct_drop_late");
  // Matching is exact: an empty text, a mere prefix, other letter case and the enumerator's own
  // name are all refused.
  for (const char* text : {"", "quic_direct", "QUIC_DIRECT_DROP_LATE", "persistentStream"}) {
    EXPECT_FALSE(platform::fromWire<QUICDirectMediaCarrier>(text)) << text;
  }
  EXPECT_EQ(platform::toWire(QUICDirectState::waitingForPeer), "waitingForPeer");
  EXPECT_EQ(platform::toWire(QUICDirectRole::client), "client");

  // The first trySet() wins and later ones report false, so a caller can use the result to let one
  // of several competing paths act.
  OnceFlag flag;
  EXPECT_TRUE(flag.trySet());
  EXPECT_FALSE(flag.trySet());
  EXPECT_FALSE(flag.trySet());
}

TEST(QuicDirectTransportTest, ErrorsDescribeThemselves) {
  const QELTransportFailure failure{QELTransportPath::direct, QELTransportFailureCategory::authenticationRejected,
                                    "The host refused this session.", std::nullopt, false};
  // Errors built from a text put their kind in front of it, as in "Listener failed: x". The
  // transport kind passes on the failure's own message with no prefix, and the last three have
  // fixed texts.
  const std::vector<std::pair<QUICDirectError, std::string>> table{
      {QUICDirectError::wrongRole("startServer requires .server role"), "Wrong role: startServer requires .server role"},
      {QUICDirectError::invalidState("Cannot connect in state connected"),
       "Invalid state: Cannot connect in state connected"},
      {QUICDirectError::listenerFailed("x"), "Listener failed: x"},
      {QUICDirectError::connectionFailed("y"), "Connection failed: y"},
      {QUICDirectError::tlsGenerationFailed("Failed to sign certificate"),
       "TLS generation failed: Failed to sign certificate"},
      {QUICDirectError::transport(failure), "The host refused this session."},
      {QUICDirectError::connectionTimeout(), "QUIC P2P connection timed out"},
      {QUICDirectError::cancelled(), "QUIC P2P cancelled"},
      {QUICDirectError::peerDisconnected(), "Peer disconnected"},
  };
  for (const auto& [error, text] : table) EXPECT_EQ(error.description(), text);
}

}  // namespace
}  // namespace qel::transport
