// The player's dial and proof on virtual time: the refusals before any dial,
// the failure table against a scripted host, the one deadline and its
// clamping, stale generations and a cancelled caller.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/runtime/task.hpp"
#include "transport/direct/quic_direct_auth_wire.hpp"
#include "transport/direct/quic_direct_memory_network.hpp"
#include "transport/direct/quic_direct_test_support.hpp"
#include "transport/p2p/quic_path_timing.hpp"

namespace qel::transport {
namespace quic_direct_client_test {

using namespace std::chrono_literals;
using platform::quic::QuicConnection;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;
using Result = std::expected<void, QUICDirectError>;

// Runs a player's transport against a host scripted by the test, over an in-memory network on a
// manual executor, so delays and deadlines pass in virtual time. ClientFixture wires these
// together and collects what the transport reports: states, failures, frames and connect results.
// A test that dials calls host first, so that something listens, then connect, and then moves the
// clock, usually with settle; the vectors are read after that. The parameterised tables hold the
// refusals before a dial, the failures after one and the clamping of the deadline.
QUICDirectClientAuth credential() {
  ClientAuthSecret secret{};
  secret.fill(0x5A);
  return QUICDirectClientAuth{
      .version = 1, .connectionId = platform::Uuid::generate(), .secret = encodeClientAuthSecret(secret), .expiresAtMs = 4'000'000'000'000};
}

// The refusal rows below take away each of the first two names in turn, and either loss stops the
// dial.
const std::set<std::string> kCapabilities{"client-auth-v1", "single-bidi-carrier-v1", "media-credit-stream-v1"};

// A host played by the test: it reads the preface and answers as told.
enum class HostAnswer { acknowledge, silent, foreignAcknowledgement, endWithoutAcknowledgement, resetStream, lateAcknowledgement };

// Members are initialised from top to bottom: the network is built on *loop, so loop has to stay
// declared before it.
struct ClientFixture {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<test::MemoryDirectNetwork> network = std::make_shared<test::MemoryDirectNetwork>(*loop);
  std::shared_ptr<QUICDirectTransport> client;
  QUICDirectClientAuth auth = credential();
  std::vector<QUICDirectState> states;
  std::vector<QELTransportFailure> failures;
  // Filled in step with states, one entry per change, from inside the callback: it shows what
  // latestFailure held at the very moment a state was announced.
  std::vector<std::optional<QELTransportFailure>> latestAtStateChange;
  std::vector<std::vector<std::uint8_t>> frames;
  // One entry per completion, so its size shows whether a connect completed exactly once.
  std::vector<Result> results;
  std::vector<std::shared_ptr<QuicStream>> hostStreams;
  std::vector<std::vector<std::uint8_t>> prefaces;

  explicit ClientFixture(QUICDirectRole role = QUICDirectRole::client) {
    auto options = test::manualOptions(loop);
    options.network = network;
    client = QUICDirectTransport::make(role, false, options);
    client->onStateChange = [this](QUICDirectState state) {
      states.push_back(state);
      latestAtStateChange.push_back(client->latestFailure());
    };
    client->onFailure = [this](const QELTransportFailure& failure) { failures.push_back(failure); };
    client->onFrameReceived = [this](const QUICReceivedFrame& frame) { frames.push_back(frame.packet); };
  }

  ~ClientFixture() {
    // The callbacks capture this and the stop below can change the state, so they are detached
    // first. The loop then runs whatever the stop queued while the vectors that a completion
    // writes to still exist.
    client->onStateChange = nullptr;
    client->onFailure = nullptr;
    client->stop();
    loop->runUntilIdle();
  }

  void host(HostAnswer answer, std::string alpn = "qel-p2p") {
    auto configuration = directServerConfiguration(test::directIdentity().identity);
    configuration.alpn = std::move(alpn);
    // Three nested steps: a connection arrives, a stream opens on it, and the stream's first 50
    // bytes bring on the answer. The stream is kept in hostStreams so that a test can go on
    // sending on it after the proof.
    ASSERT_TRUE(network->listen(configuration, [this, answer](std::shared_ptr<QuicConnection> group) {
      group->setNewStreamHandler([this, answer](std::shared_ptr<QuicStream> stream) {
        hostStreams.push_back(stream);
        // Minimum and maximum are both 50, the length of the preface, so it comes in one piece and
        // nothing after it is consumed.
        stream->receive(50, 50, [this, answer, stream](std::expected<QuicReceived, platform::quic::QuicError> got) {
          // A read that fails records no preface and sends nothing back.
          if (!got) return;
          prefaces.push_back(got->bytes);
          answerPreface(answer, stream);
        });
      });
    }));
  }

  void answerPreface(HostAnswer answer, const std::shared_ptr<QuicStream>& stream) {
    const auto ignore = [](std::expected<void, platform::quic::QuicError>) {};
    switch (answer) {
      case HostAnswer::acknowledge:
        // The id comes from the fixture's auth, not from the preface that was read, so a proof
        // handed to connect has to keep that id for this to count as its acknowledgement.
        stream->send(QUICDirectAuthWire::encodeClientAuthAcknowledgement(auth.connectionId), false, ignore);
        return;
      case HostAnswer::lateAcknowledgement:
        // Two seconds is past the 1.5 seconds an attempt may last, yet inside the five that the
        // failure test waits, so the late answer falls due while the test still watches.
        loop->after(2s, [this, stream] {
          stream->send(QUICDirectAuthWire::encodeClientAuthAcknowledgement(auth.connectionId), false,
                       [](std::expected<void, platform::quic::QuicError>) {});
        });
        return;
      case HostAnswer::foreignAcknowledgement:
        // Well formed, but made out for a random id instead of the one the client proved.
        stream->send(QUICDirectAuthWire::encodeClientAuthAcknowledgement(platform::Uuid::generate()), false, ignore);
        return;
      case HostAnswer::endWithoutAcknowledgement:
        // No bytes and the end flag: the stream finishes in order but without an acknowledgement,
        // unlike the reset below.
        stream->send({}, true, ignore);
        return;
      case HostAnswer::resetStream:
        stream->reset(9);
        return;
      // The preface was read and the stream stays open, so it is left to the client's deadline to
      // end the attempt.
      case HostAnswer::silent:
        return;
    }
  }

  void connect(double timeout = 1.5, std::set<std::string> capabilities = kCapabilities,
               std::optional<QUICDirectClientAuth> proof = std::nullopt) {
    // An empty proof stands for the fixture's own credential, so this helper cannot send a missing
    // one; the refusal test calls connectToServer itself for that.
    client->connectToServer("127.0.0.1", 47000, test::directIdentity().fingerprint, capabilities,
                            proof ? proof : std::optional(auth), timeout,
                            [this](Result result) { results.push_back(std::move(result)); });
  }

  // The default of three seconds outlasts the longest deadline, 1.5 seconds, so an attempt is over
  // when this returns.
  void settle(platform::Duration forHowLong = 3s) { loop->advance(forHowLong); }
};

// --- refusals before any dial ------------------------------------------------

struct RefusalCase {
  const char* name;
  // Role, capabilities, spoil and busy default to a call that would be dialled; a row states what
  // it changes and what it expects.
  QUICDirectRole role = QUICDirectRole::client;
  std::set<std::string> capabilities = kCapabilities;
  // Gets the optional itself, not the credential, so that a row can empty it as well as edit a
  // field.
  std::function<void(std::optional<QUICDirectClientAuth>&)> spoil = [](auto&) {};
  // A state forced on the client before the call; empty leaves the client as it was made.
  std::optional<QUICDirectState> busy;
  QUICDirectError::Kind kind = QUICDirectError::Kind::transport;
  std::string text;  // the error's text, or the carried failure's message
  QELTransportFailureCategory category = QELTransportFailureCategory::authenticationRejected;
};

const char* const kNoCredential = "The host did not provide a valid direct-session credential.";

class QuicDirectClientRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(QuicDirectClientRefusalTest, FailsBeforeDiallingAndChangesNothing) {
  const RefusalCase& c = GetParam();
  ClientFixture fixture(c.role);
  if (c.busy) fixture.client->setState(*c.busy);
  // Counted after setState, which may report a change of its own, so that a higher count later can
  // come only from the connect.
  const auto statesBefore = fixture.states.size();
  const auto generation = fixture.client->lifecycleGeneration();
  std::optional<QUICDirectClientAuth> proof = fixture.auth;
  c.spoil(proof);
  std::vector<Result> results;
  // The fingerprint "ab" is not the test identity's, which cannot matter as no dial takes place.
  fixture.client->connectToServer("127.0.0.1", 47000, "ab", c.capabilities, proof, 1.5,
                                  [&](Result result) { results.push_back(std::move(result)); });
  fixture.settle();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0].has_value());
  const QUICDirectError& error = results[0].error();
  EXPECT_EQ(error.kind, c.kind);
  // Rows of the kind transport carry a structured failure; for the other kinds the error's own
  // text is compared.
  if (c.kind == QUICDirectError::Kind::transport) {
    ASSERT_TRUE(error.failure);
    EXPECT_EQ(error.failure->message, c.text);
    EXPECT_EQ(error.failure->category, c.category);
    EXPECT_EQ(error.failure->path, QELTransportPath::direct);
    EXPECT_TRUE(error.failure->retryable);
  } else {
    EXPECT_EQ(error.text, c.text);
  }
  EXPECT_EQ(fixture.network->dials, 0);
  EXPECT_EQ(fixture.states.size(), statesBefore);
  EXPECT_TRUE(fixture.failures.empty());
  // A refused connect must not start a new generation: that would make an attempt already running
  // look stale.
  EXPECT_EQ(fixture.client->lifecycleGeneration(), generation);
}

// A missing client-auth capability and every spoilt credential end in the same message and
// category, so a caller cannot tell them apart; a missing carrier capability asks for a newer
// protocol instead. The busy rows name the state in their text. The states disconnected and failed
// have no row because a connect is accepted from both, as later tests show.
INSTANTIATE_TEST_SUITE_P(
    Table, QuicDirectClientRefusalTest,
    ::testing::Values(
        RefusalCase{.name = "WrongRole", .role = QUICDirectRole::server, .kind = QUICDirectError::Kind::wrongRole,
                    .text = "connectToServer requires .client role"},
        RefusalCase{.name = "NoClientAuthCapability", .capabilities = {"single-bidi-carrier-v1"}, .text = kNoCredential},
        RefusalCase{.name = "MissingCredential", .spoil = [](auto& proof) { proof.reset(); }, .text = kNoCredential},
        RefusalCase{.name = "VersionTwo", .spoil = [](auto& proof) { proof->version = 2; }, .text = kNoCredential},
        RefusalCase{.name = "ThirtyOneByteSecret",
                    .spoil = [](auto& proof) { proof->secret = std::string(41, 'A'); },
                    .text = kNoCredential},
        RefusalCase{.name = "ZeroExpiry", .spoil = [](auto& proof) { proof->expiresAtMs = 0; }, .text = kNoCredential},
        RefusalCase{.name = "NoSingleBidiCarrier",
                    .capabilities = {"client-auth-v1"},
                    .text = "The host needs a newer direct-connection protocol.",
                    .category = QELTransportFailureCategory::unsupportedProtocol},
        RefusalCase{.name = "Starting", .busy = QUICDirectState::starting, .kind = QUICDirectError::Kind::invalidState,
                    .text = "Cannot connect in state starting"},
        RefusalCase{.name = "WaitingForPeer", .busy = QUICDirectState::waitingForPeer,
                    .kind = QUICDirectError::Kind::invalidState, .text = "Cannot connect in state waitingForPeer"},
        RefusalCase{.name = "Connected", .busy = QUICDirectState::connected,
                    .kind = QUICDirectError::Kind::invalidState, .text = "Cannot connect in state connected"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuicDirectClientTest, AnExpiredButWellFormedCredentialIsDialled) {
  ClientFixture fixture;
  fixture.host(HostAnswer::silent);
  auto expired = fixture.auth;
  // One millisecond after the epoch is long past but not zero. The client refuses a zero expiry
  // and lets a past one through, so the dial and the preface go out as usual.
  expired.expiresAtMs = 1;
  fixture.connect(1.5, kCapabilities, expired);
  fixture.settle();
  EXPECT_EQ(fixture.network->dials, 1);
  EXPECT_EQ(fixture.prefaces.size(), 1u);
}

// --- the proof ---------------------------------------------------------------

TEST(QuicDirectClientTest, AnAcknowledgedProofConnectsAndKeepsTheStreamAsThePrimaryStream) {
  ClientFixture fixture;
  fixture.host(HostAnswer::acknowledge);
  fixture.connect();
  fixture.settle();
  ASSERT_EQ(fixture.results.size(), 1u);
  EXPECT_TRUE(fixture.results[0].has_value());
  // The exact list: no state between starting and connected, and none repeated.
  EXPECT_EQ(fixture.states, (std::vector{QUICDirectState::starting, QUICDirectState::connected}));
  EXPECT_TRUE(fixture.failures.empty());
  ASSERT_EQ(fixture.prefaces.size(), 1u);
  EXPECT_EQ(fixture.prefaces[0], QUICDirectAuthWire::encodeClientAuthPreface(fixture.auth).value());
  EXPECT_TRUE(fixture.client->connectTime().has_value());
  const auto timing = fixture.client->connectedPathTiming();
  ASSERT_TRUE(timing);
  EXPECT_TRUE(timing->authentication().has_value());

  // The host's records arrive on the proving stream.
  ASSERT_EQ(fixture.hostStreams.size(), 1u);
  // Both records go out in a single send, so the client has to split them at their own boundaries:
  // two frames come out, the second of 5 bytes.
  fixture.hostStreams[0]->send(test::joined({test::record(3, 0x02), test::record(5, 0x01)}), false,
                               [](std::expected<void, platform::quic::QuicError>) {});
  fixture.settle(200ms);
  ASSERT_EQ(fixture.frames.size(), 2u);
  EXPECT_EQ(fixture.frames[1].size(), 5u);

  // The host ending the stream ends the path.
  fixture.hostStreams[0]->send({}, true, [](std::expected<void, platform::quic::QuicError>) {});
  fixture.settle(200ms);
  EXPECT_EQ(fixture.client->state(), QUICDirectState::disconnected);
}

struct FailureCase {
  const char* name;
  HostAnswer answer;
  double timeout = 1.5;
  // Applied to each direction, so a round trip takes 20 milliseconds by default.
  platform::Duration linkDelay = 10ms;
  QELTransportFailureCategory category = QELTransportFailureCategory::authenticationRejected;
  // Left empty, the technical detail is not compared.
  std::optional<std::string> detail;
  // When set, the handshake gets no answer, whatever the host was told to do.
  bool blackhole = false;
  std::string alpn = "qel-p2p";
};

class QuicDirectClientFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(QuicDirectClientFailureTest, ReportsTheFailureBeforeFailingAndCompletesOnce) {
  const FailureCase& c = GetParam();
  ClientFixture fixture;
  fixture.network->blackhole = c.blackhole;
  fixture.network->toServer.delay = c.linkDelay;
  fixture.network->toClient.delay = c.linkDelay;
  fixture.host(c.answer, c.alpn);
  fixture.connect(c.timeout);
  // Five seconds also cover the acknowledgement that comes two seconds late, which must add
  // neither a second result nor a second failure.
  fixture.settle(5s);
  ASSERT_EQ(fixture.results.size(), 1u);
  ASSERT_FALSE(fixture.results[0].has_value());
  const QUICDirectError& error = fixture.results[0].error();
  ASSERT_EQ(error.kind, QUICDirectError::Kind::transport);
  EXPECT_EQ(error.failure->category, c.category);
  if (c.detail) EXPECT_EQ(error.failure->technicalDetail, c.detail);
  ASSERT_EQ(fixture.failures.size(), 1u);
  // The callback and the connect result have to carry equal failures.
  EXPECT_EQ(fixture.failures[0], *error.failure);
  EXPECT_EQ(fixture.client->state(), QUICDirectState::failed);
  // The failure was already the latest one when the state turned failed.
  ASSERT_FALSE(fixture.latestAtStateChange.empty());
  EXPECT_EQ(fixture.latestAtStateChange.back(), *error.failure);
}

// Shared by a foreign acknowledgement and a missing one: the client reports both alike.
const std::string kAbsent = "Host acknowledgement was absent or invalid.";

INSTANTIATE_TEST_SUITE_P(
    Table, QuicDirectClientFailureTest,
    ::testing::Values(
        FailureCase{.name = "NoAnswerToTheHandshake", .answer = HostAnswer::silent,
                    .category = QELTransportFailureCategory::timedOut,
                    .detail = "Raw QUIC handshake timed out before client-auth-v1 could start.", .blackhole = true},
        FailureCase{.name = "SilentHostLongDeadline", .answer = HostAnswer::silent, .timeout = 10,
                    .detail = "Client-auth-v1 acknowledgement timed out after 1.5 seconds."},
        FailureCase{.name = "SilentHostOneSecond", .answer = HostAnswer::silent, .timeout = 1.0,
                    .detail = "Client-auth-v1 acknowledgement timed out after 1.0 seconds."},
        FailureCase{.name = "SilentHostShortestDeadline", .answer = HostAnswer::silent, .timeout = 0,
                    .linkDelay = 0ms, .detail = "Client-auth-v1 acknowledgement timed out after 0.001 seconds."},
        FailureCase{.name = "ForeignAcknowledgement", .answer = HostAnswer::foreignAcknowledgement, .detail = kAbsent},
        FailureCase{.name = "AbsentAcknowledgement", .answer = HostAnswer::endWithoutAcknowledgement, .detail = kAbsent},
        // As the classifier reads a reset stream.
        FailureCase{.name = "AcknowledgementReadError", .answer = HostAnswer::resetStream,
                    .category = QELTransportFailureCategory::unknown},
        FailureCase{.name = "HostRefusesTheProtocol", .answer = HostAnswer::acknowledge,
                    .category = QELTransportFailureCategory::alpnMismatch, .alpn = "qel-other"},
        FailureCase{.name = "AcknowledgementAfterTheDeadline", .answer = HostAnswer::lateAcknowledgement,
                    .detail = "Client-auth-v1 acknowledgement timed out after 1.5 seconds."}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeadlineCase {
  // In seconds, as the caller passes it; fires is the virtual time from the call to its result.
  double timeout;
  platform::Duration fires;
};

class QuicDirectClientDeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(QuicDirectClientDeadlineTest, TheDeadlineIsClampedAndScheduledInWholeMilliseconds) {
  ClientFixture fixture;
  // With the handshake unanswered, it takes the deadline to end the attempt.
  fixture.network->blackhole = true;
  fixture.host(HostAnswer::silent);
  const auto start = fixture.loop->clocks().monotonicNow();
  fixture.connect(GetParam().timeout);
  // Stops as soon as the result is there, so the clock still shows the time at which the deadline
  // fired.
  fixture.loop->driveUntil([&] { return !fixture.results.empty(); });
  EXPECT_EQ(fixture.loop->clocks().monotonicNow() - start, GetParam().fires);
}

// 10 is cut to the upper bound of 1.5 seconds; zero, a negative value and NaN go to the lower
// bound of one millisecond. 0.0004 seconds would round to 0 milliseconds but is raised to 1, and
// 0.25 passes unchanged.
INSTANTIATE_TEST_SUITE_P(Table, QuicDirectClientDeadlineTest,
                         ::testing::Values(DeadlineCase{10, 1500ms}, DeadlineCase{0, 1ms}, DeadlineCase{-1, 1ms},
                                           DeadlineCase{std::nan(""), 1ms}, DeadlineCase{0.0004, 1ms},
                                           DeadlineCase{0.25, 250ms}));

TEST(QuicDirectClientTest, DeadlineIntervalRoundsHalfAwayFromZeroToWholeMilliseconds) {
  // 1.5 milliseconds round up to 2, and 1.4 down to 1. The cap of 1.5 seconds is not applied here:
  // infinity yields 86,400,000 milliseconds, one day, and a negative value the minimum of 1.
  EXPECT_EQ(deadlineInterval(0.0015), 2ms);
  EXPECT_EQ(deadlineInterval(0.0014), 1ms);
  EXPECT_EQ(deadlineInterval(-3), 1ms);
  EXPECT_EQ(deadlineInterval(std::numeric_limits<double>::infinity()), 86'400'000ms);
  EXPECT_EQ(clampedAuthenticationDeadline(std::nan("")), 0.001);
  // A whole number keeps one decimal and a fraction gets no padding; the timeout details in the
  // failure table use the same spelling.
  EXPECT_EQ(secondsText(1.5), "1.5");
  EXPECT_EQ(secondsText(0.001), "0.001");
  EXPECT_EQ(secondsText(1.0), "1.0");
}

// --- generations and cancellation --------------------------------------------

TEST(QuicDirectClientTest, AStopDuringTheDialCancelsWithoutAFailureAndANewConnectGetsANewGeneration) {
  ClientFixture fixture;
  fixture.host(HostAnswer::acknowledge);
  fixture.connect();
  // Read while the attempt is running, so it is that attempt's own generation.
  const auto first = fixture.client->lifecycleGeneration();
  fixture.client->stop();
  // The stop ends the attempt at once, not at its deadline.
  fixture.loop->runUntilIdle();
  ASSERT_EQ(fixture.results.size(), 1u);
  ASSERT_FALSE(fixture.results[0].has_value());
  // A stop is no failure: the result says cancelled and onFailure stays silent.
  EXPECT_EQ(fixture.results[0].error().kind, QUICDirectError::Kind::cancelled);
  EXPECT_TRUE(fixture.failures.empty());
  EXPECT_EQ(fixture.client->state(), QUICDirectState::disconnected);

  fixture.connect();
  // The number has moved at least twice since the first connect, so nothing left over from that
  // attempt can match the new one.
  EXPECT_GT(fixture.client->lifecycleGeneration(), first + 1);
  fixture.settle();
  ASSERT_EQ(fixture.results.size(), 2u);
  EXPECT_TRUE(fixture.results[1].has_value());
  EXPECT_EQ(fixture.client->state(), QUICDirectState::connected);
}

TEST(QuicDirectClientTest, AConnectAfterAFailedOneIsAcceptedAndABusyConnectLeavesTheRunningAttemptAlone) {
  ClientFixture fixture;
  fixture.host(HostAnswer::acknowledge);
  // Forces the state that a failed attempt leaves behind, without running one.
  fixture.client->setState(QUICDirectState::failed);
  fixture.connect();
  fixture.connect();  // while starting
  // The second call is refused on the spot, before the loop runs, so its result comes first; the
  // running attempt's result is results[1].
  ASSERT_EQ(fixture.results.size(), 1u);
  EXPECT_EQ(fixture.results[0].error().text, "Cannot connect in state starting");
  fixture.settle();
  ASSERT_EQ(fixture.results.size(), 2u);
  EXPECT_TRUE(fixture.results[1].has_value());
  EXPECT_EQ(fixture.network->dials, 1);
}

TEST(QuicDirectClientTest, CancellingTheCallersTaskStopsTheTransportWithoutDeadlock) {
  ClientFixture fixture;
  // The unanswered handshake keeps the attempt pending until the cancel comes.
  fixture.network->blackhole = true;
  fixture.host(HostAnswer::silent);
  // The lambda holds fixture by reference, so the task has to be joined before fixture goes out of
  // scope.
  auto task = platform::spawn(*fixture.loop, [&]() -> asio::awaitable<Result> {
    co_return co_await fixture.client->connectToServer("127.0.0.1", 47000, test::directIdentity().fingerprint,
                                                       kCapabilities, fixture.auth, 1.5);
  });
  fixture.loop->advance(100ms);
  EXPECT_EQ(fixture.client->state(), QUICDirectState::starting);
  task.cancel();
  task.join();
  // Two layers: the task itself returned a value, and that value holds the transport's own error,
  // cancelled.
  ASSERT_TRUE(task.result().has_value());
  const Result& result = *task.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, QUICDirectError::Kind::cancelled);
  EXPECT_EQ(fixture.client->state(), QUICDirectState::disconnected);
  // Moves past the 1.5-second deadline to show that it brings no late failure for the cancelled
  // attempt.
  fixture.settle();
  EXPECT_TRUE(fixture.failures.empty());
}

TEST(QuicDirectClientTest, AnAwaitedConnectCompletesWithTheAttemptsOutcome) {
  ClientFixture fixture;
  fixture.host(HostAnswer::acknowledge);
  auto task = platform::spawn(*fixture.loop, [&]() -> asio::awaitable<Result> {
    co_return co_await fixture.client->connectToServer("127.0.0.1", 47000, test::directIdentity().fingerprint,
                                                       kCapabilities, fixture.auth, 1.5);
  });
  // Nothing else moves the virtual clock here, so join has to drive the loop until the coroutine
  // returns.
  task.join();
  ASSERT_TRUE(task.result().has_value());
  EXPECT_TRUE(task.result()->has_value());
  EXPECT_EQ(fixture.client->state(), QUICDirectState::connected);
  // A cancel once the connect is over leaves the path alone.
  task.cancel();
  fixture.settle(100ms);
  EXPECT_EQ(fixture.client->state(), QUICDirectState::connected);
}

TEST(QuicDirectClientTest, TheDialledConnectionConnectsAsTheGroupOrWithout) {
  for (const bool asGroup : {false, true}) {
    ClientFixture fixture;
    auto options = test::manualOptions(fixture.loop);
    options.network = fixture.network;
    options.dialledConnectionIsGroup = asGroup;
    // Replaces the fixture's client before the dial, since the option is handed over in make. The
    // callbacks stay with the old client, so the connect result and the state are what can be
    // checked.
    fixture.client = QUICDirectTransport::make(QUICDirectRole::client, false, options);
    fixture.host(HostAnswer::acknowledge);
    fixture.connect();
    fixture.settle();
    ASSERT_EQ(fixture.results.size(), 1u);
    EXPECT_TRUE(fixture.results[0].has_value()) << asGroup;
    EXPECT_EQ(fixture.client->state(), QUICDirectState::connected);
  }
}

}  // namespace quic_direct_client_test
}  // namespace qel::transport
