// The direct path on real loopback sockets: a host and a player transport
// connect and each notices the other's stop; records reach each side byte
// for byte from a raw peer; and through a fault proxy a dead or slow path
// times out, a wrong pin fails, and a lossy, reordering one still carries
// every record. Hostile anonymous clients hold little on the host.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/quic/quic_connection_stats.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/udp_fault_proxy.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "support/future_wait.hpp"
#include "transport/direct/quic_direct_auth_wire.hpp"
#include "transport/direct/quic_direct_options.hpp"
#include "transport/direct/quic_direct_test_support.hpp"

namespace qel::transport {
namespace quic_direct_path_loopback_test {

using namespace std::chrono_literals;
using platform::quic::QuicAddress;
using platform::quic::QuicConnection;
using platform::quic::QuicConnectionState;
using platform::quic::QuicEndpoint;
using platform::quic::QuicError;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;
using Result = std::expected<void, QUICDirectError>;

// Runs transports and raw QUIC peers over UDP loopback, with their work on serial queues while the
// test thread waits. The tests start a host, connect through a helper that blocks on a future,
// then poll with eventually until the expected state or records show up. What the callbacks saw is
// shared through Observed under its mutex, and raw endpoints are used on their own queue through
// sync. Before its locals go away, a test stops the transports and drains the queues, because
// queued callbacks may still refer to them.
const std::set<std::string> kCapabilities{"client-auth-v1", "single-bidi-carrier-v1", "media-credit-stream-v1"};
// For raw sends whose outcome is judged by what arrives at the other end.
const auto ignoreSent = [](std::expected<void, QuicError>) {};

// Everything one transport saw, read from the test thread.
struct Observed {
  // Guards the vectors and the byte count, which the transport's callbacks write while the test
  // thread reads.
  std::mutex mutex;
  std::vector<QUICDirectState> states;
  std::vector<QELTransportFailure> failures;
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t frameBytes = 0;

  // The callbacks keep a plain pointer to this object, so it must outlive the last of them; the
  // tests ensure that by stopping the transport and draining its queue.
  void attach(QUICDirectTransport& transport) {
    transport.onStateChange = [this](QUICDirectState state) {
      std::lock_guard guard(mutex);
      states.push_back(state);
    };
    transport.onFailure = [this](const QELTransportFailure& failure) {
      std::lock_guard guard(mutex);
      failures.push_back(failure);
    };
    transport.onFrameReceived = [this](const QUICReceivedFrame& frame) {
      std::lock_guard guard(mutex);
      frameBytes += frame.packet.size();
      frames.push_back(frame.packet);
    };
  }
  // Takes the mutex itself, so calling it with the mutex already held would deadlock.
  std::size_t failureCount() {
    std::lock_guard guard(mutex);
    return failures.size();
  }
};

// Polls every 5 ms on the calling thread, so the condition must do its own locking or queue sync.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the bound, so a condition that came true during the final sleep still
  // counts.
  return done();
}

QUICDirectTransport::Options loopbackOptions(std::shared_ptr<platform::SerialQueue> queue) {
  QUICDirectTransport::Options options;
  options.networkQueue = std::move(queue);
  // An empty environment and an empty interface list are supplied, so the settings and addresses
  // of the machine running the test do not enter into it.
  options.environment = Environment{};
  options.interfaces =
      std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{});
  return options;
}

Result connect(QUICDirectTransport& client, const std::string& host, std::uint16_t port,
               const QUICDirectEndpoint& endpoint, double timeout = 1.5) {
  // Shared with the callback, so a completion that arrives after the wait has ended still has a
  // promise to fulfil.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  client.connectToServer(host, port, endpoint.tlsFingerprint, kCapabilities, endpoint.clientAuth, timeout,
                         [promise](Result result) { promise->set_value(std::move(result)); });
  // The 20 s wait is far beyond the 1.5 s default deadline, so the transport's own timeout decides
  // the result. Blocking here also means this must not be called from the client's queue.
  return test_support::awaitFuture(future, 20s);
}

std::vector<std::uint8_t> records(int count, std::uint32_t length) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < count; ++i) {
    // The second argument cycles through 0x02 to 0x06, so neighbouring records differ and a swap
    // between them shows: i = 4 gives 0x06 and i = 5 gives 0x02 again.
    auto one = test::record(length, static_cast<std::uint8_t>(0x02 + i % 5));
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

// The parameter is a loopback address literal, used both to connect and to bind, so the two ends
// share one address family.
class QuicDirectPathLoopbackTest : public ::testing::TestWithParam<const char*> {};

TEST_P(QuicDirectPathLoopbackTest, HostAndPlayerConnectAndEachSeesTheOthersStop) {
  // A fresh pair of transports is made for each direction, so the second pass does not depend on
  // how the first one ended.
  for (const bool hostStops : {true, false}) {
    auto hostQueue = std::make_shared<platform::SerialQueue>("qel.test.direct-host");
    auto clientQueue = std::make_shared<platform::SerialQueue>("qel.test.direct-client");
    auto host = QUICDirectTransport::make(QUICDirectRole::server, false, loopbackOptions(hostQueue));
    auto client = QUICDirectTransport::make(QUICDirectRole::client, false, loopbackOptions(clientQueue));
    Observed hostSaw;
    Observed clientSaw;
    hostSaw.attach(*host);
    clientSaw.attach(*client);
    auto endpoint = host->startServer("", 0);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().description();
    const Result result = connect(*client, GetParam(), endpoint->port, *endpoint);
    ASSERT_TRUE(result.has_value()) << result.error().description();
    // The player's completion can come before the host's queue has moved to connected, so the host
    // is polled while the player is checked at once.
    EXPECT_TRUE(eventually([&] { return host->state() == QUICDirectState::connected; }));
    EXPECT_EQ(client->state(), QUICDirectState::connected);

    QUICDirectTransport& stopping = hostStops ? *host : *client;
    QUICDirectTransport& other = hostStops ? *client : *host;
    Observed& otherSaw = hostStops ? clientSaw : hostSaw;
    stopping.stop();
    EXPECT_TRUE(eventually([&] { return other.state() == QUICDirectState::disconnected; })) << hostStops;
    // A peer's stop must also be reported as a failure, not just as a state change.
    EXPECT_GE(otherSaw.failureCount(), 1u) << hostStops;
    // One of these two has already been stopped above, so stop must accept a second call.
    host->stop();
    client->stop();
    // An empty job returns once the work queued before it has run, so no earlier callback can
    // reach Observed after it is gone.
    hostQueue->sync([] {});
    clientQueue->sync([] {});
  }
}

// A raw player: proves the credential and writes records on its stream.
TEST_P(QuicDirectPathLoopbackTest, TheHostReceivesAProvedPlayersRecordsByteForByte) {
  auto hostQueue = std::make_shared<platform::SerialQueue>("qel.test.direct-host");
  auto host = QUICDirectTransport::make(QUICDirectRole::server, false, loopbackOptions(hostQueue));
  Observed hostSaw;
  hostSaw.attach(*host);
  auto endpoint = host->startServer("", 0);
  ASSERT_TRUE(endpoint.has_value());

  platform::SerialQueue queue("qel.test.direct-raw-client");
  const auto sent = records(40, 1000);
  std::shared_ptr<QuicEndpoint> socket;
  std::shared_ptr<QuicConnection> connection;
  std::shared_ptr<QuicStream> stream;
  // The endpoint and its connection are created on the queue that runs their callbacks, so no
  // handler can start before the variables it captures are assigned.
  queue.sync([&] {
    // Port 0 lets the system pick a free port, which keeps parallel runs from colliding.
    socket = QuicEndpoint::bind(queue, *QuicAddress::parse(GetParam(), 0)).value();
    connection = socket->connect(directClientConfiguration(endpoint->tlsFingerprint),
                                 *QuicAddress::parse(GetParam(), endpoint->port))
                     .value();
    connection->setStateHandler([&](QuicConnectionState state, const std::optional<QuicError>&) {
      if (state != QuicConnectionState::ready) return;
      stream = connection->openStream(true).value();
      // The proof has to be the first thing on the stream; the records wait until the host has
      // answered it.
      stream->send(QUICDirectAuthWire::encodeClientAuthPreface(*endpoint->clientAuth).value(), false, ignoreSent);
      // Minimum and maximum are both 18, so the read delivers the whole acknowledgement at once;
      // the size check below drops a stream that ended short.
      stream->receive(18, 18, [&](std::expected<QuicReceived, QuicError> got) {
        if (got && got->bytes.size() == 18) stream->send(sent, false, ignoreSent);
      });
    });
  });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(hostSaw.mutex);
    return hostSaw.frames.size() == 40;
  }));
  {
    std::lock_guard guard(hostSaw.mutex);
    ASSERT_EQ(hostSaw.frames.size(), 40u);
    // Each record is a four-byte length followed by 1000 bytes, and the host delivers it without
    // the length. The 40 records take 40160 bytes, and the last 1000 are the body of the final
    // one.
    EXPECT_EQ(hostSaw.frames[39], std::vector<std::uint8_t>(sent.end() - 1000, sent.end()));
  }
  host->stop();
  // Released on their own queue, so no handler is running there while the variables it captures
  // are reset.
  queue.sync([&] {
    socket->close();
    stream.reset();
    connection.reset();
  });
  hostQueue->sync([] {});
}

INSTANTIATE_TEST_SUITE_P(Families, QuicDirectPathLoopbackTest, ::testing::Values("127.0.0.1", "::1"));

// A raw host behind a fault proxy: acknowledges the proof and writes
// records; the player transport dials the proxy.
struct ProxiedHost {
  // Declared first and so destroyed last, after the socket, connections and streams that work on
  // it.
  platform::SerialQueue queue{"qel.test.direct-raw-host"};
  std::shared_ptr<QuicEndpoint> socket;
  std::shared_ptr<platform::quic::UdpFaultProxy> proxy;
  // Accepted connections and their streams are stored because nothing else here keeps them for the
  // length of the test.
  std::vector<std::shared_ptr<QuicConnection>> accepted;
  std::vector<std::shared_ptr<QuicStream>> streams;
  QUICDirectEndpoint endpoint;
  std::vector<std::uint8_t> payload;

  explicit ProxiedHost(platform::quic::UdpFaults faults, std::vector<std::uint8_t> toSend = {})
      : payload(std::move(toSend)) {
    ClientAuthSecret secret{};
    // Any fixed value will do, since the handler below answers whatever 50 bytes arrive without
    // comparing them to the secret.
    secret.fill(0x42);
    endpoint.clientAuth =
        QUICDirectClientAuth{1, platform::Uuid::generate(), encodeClientAuthSecret(secret), 4'000'000'000'000};
    endpoint.tlsFingerprint = test::directIdentity().fingerprint;
    queue.sync([&] {
      socket = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
      socket->listen(directServerConfiguration(test::directIdentity().identity), [this](auto connection) {
        accepted.push_back(connection);
        connection->setNewStreamHandler([this](std::shared_ptr<QuicStream> stream) {
          streams.push_back(stream);
          // Waits for exactly 50 bytes, the client's whole preface, before answering.
          stream->receive(50, 50, [this, stream](std::expected<QuicReceived, QuicError> got) {
            if (!got || got->bytes.size() != 50) return;
            // The reply carries the connection id from the same endpoint the player was given, so
            // it matches the player's own attempt.
            stream->send(QUICDirectAuthWire::encodeClientAuthAcknowledgement(endpoint.clientAuth->connectionId),
                         false, ignoreSent);
            // Sent after the acknowledgement on the same stream, so stream order puts the reply
            // ahead of the first record.
            if (!payload.empty()) stream->send(payload, false, ignoreSent);
          });
        });
      });
      // Started after the bind because it forwards to the socket's actual port, which is unknown
      // until then.
      proxy = platform::quic::UdpFaultProxy::start(queue, *QuicAddress::parse("127.0.0.1", 0), socket->localAddress(),
                                                   faults)
                  .value();
    });
    // The player is given the proxy's port instead of the socket's, so its traffic passes through
    // the faults.
    endpoint.port = proxy->listenAddress().port();
  }

  ~ProxiedHost() {
    // The proxy stops first, so nothing more is forwarded to the closing socket; the streams are
    // then released before their connections.
    queue.sync([&] {
      proxy->stop();
      socket->close();
      streams.clear();
      accepted.clear();
    });
  }
};

struct FaultCase {
  const char* name;
  platform::quic::UdpFaults faults;
  // The failure category the player must report for these faults.
  QELTransportFailureCategory category;
};

class QuicDirectFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(QuicDirectFaultTest, ADeadOrSlowPathTimesOut) {
  ProxiedHost raw(GetParam().faults);
  auto queue = std::make_shared<platform::SerialQueue>("qel.test.direct-client");
  auto client = QUICDirectTransport::make(QUICDirectRole::client, false, loopbackOptions(queue));
  Observed saw;
  saw.attach(*client);
  // Uses the default 1.5 s deadline. With a 2 s delay even the first datagram reaches the host too
  // late, so a slow path ends like a dead one.
  const Result result = connect(*client, "127.0.0.1", raw.endpoint.port, raw.endpoint);
  ASSERT_FALSE(result.has_value());
  // Checked before the dereference below, because an error may come without a failure attached.
  ASSERT_TRUE(result.error().failure);
  EXPECT_EQ(result.error().failure->category, GetParam().category);
  EXPECT_EQ(client->state(), QUICDirectState::failed);
  client->stop();
  queue->sync([] {});
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, QuicDirectFaultTest,
                         ::testing::Values(FaultCase{"Blackhole", {.blackhole = true},
                                                     QELTransportFailureCategory::timedOut},
                                           FaultCase{"TwoSecondDelay", {.delay = 2s},
                                                     QELTransportFailureCategory::timedOut}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuicDirectLoopbackPinTest, AWrongPinFailsTheConnect) {
  ProxiedHost raw({});
  auto other = makeDirectTLSIdentity(platform::SystemClocks::instance());
  ASSERT_TRUE(other.has_value());
  // The raw host still presents the identity from directIdentity, so the player now expects a
  // fingerprint that cannot match.
  raw.endpoint.tlsFingerprint = other->fingerprint;
  auto queue = std::make_shared<platform::SerialQueue>("qel.test.direct-client");
  auto client = QUICDirectTransport::make(QUICDirectRole::client, false, loopbackOptions(queue));
  const Result result = connect(*client, "127.0.0.1", raw.endpoint.port, raw.endpoint);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().failure);
  // The category separates a rejected certificate from a timeout, which would also make the
  // connect fail.
  EXPECT_EQ(result.error().failure->category, QELTransportFailureCategory::tlsCertificateRejected);
  client->stop();
  queue->sync([] {});
}

TEST(QuicDirectLoopbackLossTest, ALossyReorderingPathStillConnectsAndCarriesEveryRecord) {
  // 200 records of 1500 bytes, each with its four-byte length, come to 300800 bytes, which spreads
  // them over many datagrams for the faults to hit.
  const auto sent = records(200, 1500);
  // The fixed seed makes the proxy's random choices repeatable, though the timing of real sockets
  // can still vary.
  ProxiedHost raw({.lossRate = 0.02, .reorderRate = 0.02, .seed = 7}, sent);
  auto queue = std::make_shared<platform::SerialQueue>("qel.test.direct-client");
  auto client = QUICDirectTransport::make(QUICDirectRole::client, false, loopbackOptions(queue));
  Observed saw;
  saw.attach(*client);
  // Loss may cost the handshake a retransmission: the longest deadline.
  const Result result = connect(*client, "127.0.0.1", raw.endpoint.port, raw.endpoint, 1.5);
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(saw.mutex);
    return saw.frames.size() == 200;
  }));
  std::vector<std::uint8_t> received;
  {
    std::lock_guard guard(saw.mutex);
    for (const auto& frame : saw.frames) {
      const auto length = static_cast<std::uint32_t>(frame.size());
      // Puts back the big-endian length that delivery removed: 1500 becomes 00 00 05 DC. Comparing
      // the joined bytes with what was sent then checks content, order and record boundaries
      // together.
      received.insert(received.end(), {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                       static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
      received.insert(received.end(), frame.begin(), frame.end());
    }
  }
  EXPECT_EQ(received, sent);
  client->stop();
  queue->sync([] {});
}


// Records the host's connections as the listener hands them over.
class RecordingNetwork final : public QUICDirectNetwork {
 public:
  // Wraps the real UDP network, so traffic is unchanged and the test gains a list of the
  // connections the host accepted.
  explicit RecordingNetwork(platform::RunLoop& queue) : inner_(makeUdpDirectNetwork(queue)) {}

  std::expected<std::shared_ptr<QUICDirectListener>, QuicError> listen(
      platform::quic::QuicServerConfiguration configuration, GroupHandler onGroup) override {
    // The callback holds a plain pointer to this object, so the recorder must outlive the
    // listener; here both the test and the host's options refer to it.
    return inner_->listen(std::move(configuration), [this, onGroup = std::move(onGroup)](auto connection) {
      // Stored before the connection is moved on to the transport's handler.
      accepted.push_back(connection);
      onGroup(std::move(connection));
    });
  }
  std::shared_ptr<QUICDial> dial(std::string host, std::uint16_t port,
                                 platform::quic::QuicClientConfiguration configuration,
                                 QUICDialer::Completion completion) override {
    return inner_->dial(std::move(host), port, std::move(configuration), std::move(completion));
  }

  // Weak, so recording does not keep a connection alive after the host drops it. Entries are not
  // removed, so the size counts accepted connections, not live ones.
  std::vector<std::weak_ptr<QuicConnection>> accepted;  // on the host's queue

 private:
  std::shared_ptr<QUICDirectNetwork> inner_;
};

TEST(QuicDirectHostileTest, AnonymousClientsPushingJunkHoldLittleOnTheHostAndAProvedClientStillConnects) {
  auto hostQueue = std::make_shared<platform::SerialQueue>("qel.test.direct-host");
  auto network = std::make_shared<RecordingNetwork>(*hostQueue);
  auto options = loopbackOptions(hostQueue);
  options.network = network;
  auto host = QUICDirectTransport::make(QUICDirectRole::server, false, options);
  auto endpoint = host->startServer("", 0);
  ASSERT_TRUE(endpoint.has_value());

  // 65 anonymous clients, each opening every stream it may and writing
  // junk into it as fast as the host lets it.
  platform::SerialQueue junkQueue("qel.test.direct-junk");
  std::vector<std::shared_ptr<QuicEndpoint>> sockets;
  std::vector<std::shared_ptr<QuicConnection>> anonymous;
  std::vector<std::shared_ptr<QuicStream>> junkStreams;
  // 256 KiB for each stream: with 16 streams a client offers 4 MiB, far more than the 16 KiB the
  // host is expected to buffer for it.
  const std::vector<std::uint8_t> junk(256 << 10, 0x00);
  junkQueue.sync([&] {
    for (int i = 0; i < 65; ++i) {
      auto socket = QuicEndpoint::bind(junkQueue, *QuicAddress::parse("127.0.0.1", 0)).value();
      auto connection = socket->connect(directClientConfiguration(endpoint->tlsFingerprint),
                                        *QuicAddress::parse("127.0.0.1", endpoint->port))
                            .value();
      // A plain pointer, because a shared one would make the connection own itself through its
      // handler; the anonymous vector keeps it alive.
      connection->setStateHandler([&, raw = connection.get()](QuicConnectionState state, const std::optional<QuicError>&) {
        if (state != QuicConnectionState::ready) return;
        for (int s = 0; s < 16; ++s) {
          auto stream = raw->openStream(true);
          // A refused stream means the client cannot open more for now, so it stops asking.
          if (!stream) break;
          (*stream)->send(junk, false, ignoreSent);
          junkStreams.push_back(*stream);
        }
      });
      sockets.push_back(socket);
      anonymous.push_back(connection);
    }
  });

  // While they wait out their window, the host holds at most the
  // provisional windows' worth of their data. Watched until the host has
  // taken every one of them (a loaded machine may take longer than the
  // window for all 65 handshakes), and for a while after.
  std::uint64_t mostBuffered = 0;
  std::size_t acceptedCount = 0;
  const auto watchedAtLeast = std::chrono::steady_clock::now() + 1200ms;
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  // Runs for at least 1.2 s and until the 65 connections are in, but no longer than 60 s, so a
  // stuck run fails at the checks below instead of hanging.
  while (std::chrono::steady_clock::now() < giveUp &&
         (acceptedCount < 65 || std::chrono::steady_clock::now() < watchedAtLeast)) {
    // The accepted list is filled on the host's queue, so it and the connection stats are read
    // there too.
    hostQueue->sync([&] {
      std::uint64_t buffered = 0;
      for (const auto& weak : network->accepted)
        if (const auto connection = weak.lock()) buffered += connection->stats().receiveBufferedBytes;
      // Keeps the highest total across samples taken 20 ms apart, since a single look could miss
      // the peak.
      mostBuffered = std::max(mostBuffered, buffered);
      acceptedCount = network->accepted.size();
    });
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(acceptedCount, 65u);
  // The bound is 65 times 16384, or 1064960 bytes, for the anonymous clients together.
  EXPECT_LE(mostBuffered, 65u * (16u << 10));
  // None of the anonymous clients may have become the host's peer, so the host must still be open
  // to the real one.
  EXPECT_EQ(host->state(), QUICDirectState::waitingForPeer);

  // Once their windows have run out, a client with the proof gets through
  // within its deadline.
  EXPECT_TRUE(eventually([&] {
    std::size_t live = 0;
    hostQueue->sync([&] {
      for (const auto& weak : network->accepted) {
        // A connection the host has released fails to lock and counts as gone, just like one that
        // has left the ready state.
        if (const auto connection = weak.lock(); connection && connection->state() == QuicConnectionState::ready) ++live;
      }
    });
    return live == 0;
  }));
  // Each attempt has the longest deadline a client may ask for; a loaded
  // machine can miss one however free the host is, so a few are allowed.
  auto clientQueue = std::make_shared<platform::SerialQueue>("qel.test.direct-client");
  auto client = QUICDirectTransport::make(QUICDirectRole::client, false, loopbackOptions(clientQueue));
  Result result = connect(*client, "127.0.0.1", endpoint->port, *endpoint);
  for (int retry = 0; retry < 2 && !result.has_value(); ++retry) {
    // The failed client is stopped and its queue drained before it is replaced, so its leftover
    // work does not overlap the next attempt.
    client->stop();
    clientQueue->sync([] {});
    client = QUICDirectTransport::make(QUICDirectRole::client, false, loopbackOptions(clientQueue));
    result = connect(*client, "127.0.0.1", endpoint->port, *endpoint);
  }
  EXPECT_TRUE(result.has_value()) << result.error().description();

  client->stop();
  host->stop();
  // Done after both transports have stopped, on the queue that runs the junk clients' handlers.
  junkQueue.sync([&] {
    for (const auto& socket : sockets) socket->close();
    junkStreams.clear();
    anonymous.clear();
  });
  clientQueue->sync([] {});
  hostQueue->sync([] {});
}


// Connects, stops and rotations from several threads at once: every
// connect completes exactly once and every object ends disconnected.
TEST(QuicDirectThreadsTest, ConnectsStopsAndRotationsFromSeveralThreads) {
  auto hostQueue = std::make_shared<platform::SerialQueue>("qel.test.direct-host");
  auto clientQueue = std::make_shared<platform::SerialQueue>("qel.test.direct-client");
  auto host = QUICDirectTransport::make(QUICDirectRole::server, false, loopbackOptions(hostQueue));
  auto client = QUICDirectTransport::make(QUICDirectRole::client, false, loopbackOptions(clientQueue));
  Observed hostSaw;
  Observed clientSaw;
  hostSaw.attach(*host);
  clientSaw.attach(*client);
  // The same two transports go through all six rounds, so this also checks that each can start
  // again after a stop.
  for (int round = 0; round < 6; ++round) {
    auto endpoint = host->startServer("", 0);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().description();
    // Shared with the completion rather than held by reference, so a late or repeated call still
    // has valid memory to count in.
    auto completions = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    std::thread connecting([&, completions, promise] {
      client->connectToServer("127.0.0.1", endpoint->port, endpoint->tlsFingerprint, kCapabilities,
                              endpoint->clientAuth, 0.5, [completions, promise](Result) {
                                // Setting a promise twice throws, so the first call alone does it;
                                // further calls still raise the count and fail the check below.
                                if (completions->fetch_add(1) == 0) promise->set_value();
                              });
    });
    std::thread rotating([&, round] {
      // Rounds 0, 2 and 4 rotate the credential while the connect may be using the one it was
      // given, so either outcome of the connect is accepted.
      if (round % 2 == 0) (void)host->rotateClientAuthCredential();
    });
    std::thread stopping([&, round] {
      std::this_thread::sleep_for(std::chrono::milliseconds(round));
      // Rounds 0 and 3 stop the client, after no wait and after 3 ms, to hit different points of
      // the connect.
      if (round % 3 == 0) client->stop();
    });
    // The threads use this round's endpoint by reference, so they are joined before it goes out of
    // scope.
    connecting.join();
    rotating.join();
    stopping.join();
    // The result does not matter here, just that a completion comes; 10 s leaves ample room beyond
    // the 0.5 s deadline.
    test_support::awaitFuture(future, 10s);
    // Stops the host from two threads at once, so overlapping calls must both return and leave it
    // disconnected.
    std::thread hostStop([&] { host->stop(); });
    client->stop();
    host->stop();
    hostStop.join();
    // Drained before the count is read, so a second completion still waiting in a queue would be
    // caught.
    hostQueue->sync([] {});
    clientQueue->sync([] {});
    EXPECT_EQ(completions->load(), 1) << round;
    EXPECT_EQ(host->state(), QUICDirectState::disconnected);
    EXPECT_EQ(client->state(), QUICDirectState::disconnected);
  }
}

}  // namespace quic_direct_path_loopback_test
}  // namespace qel::transport
