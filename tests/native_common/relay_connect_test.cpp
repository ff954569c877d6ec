// The address race: on virtual time against addresses that never answer
// (attempt staggering, duplicates, last failure, deadline), and on loopback
// against a real relay endpoint (the winner, the losers cancelled, IPv4
// and IPv6 relays from one dual-stack client endpoint).
#include "common/relay_connect.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "common/quic_awaitables.hpp"
#include "common/relay_auth.hpp"
#include "common/stop_signal.hpp"
#include "native_common/relay_test_support.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"

namespace qel::native {
namespace {

using namespace std::chrono_literals;
using platform::quic::QuicAddress;
using platform::quic::QuicConnection;
using platform::quic::QuicEndpoint;
using Addresses = std::vector<QuicAddress>;

// A UDP port that takes datagrams and never answers.
class SilentPort {
 public:
  // The zero port lets the system pick a free one, and getsockname then reads back which it was.
  // Nothing ever reads the socket, so a handshake sent here gets no reply.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    address_ = QuicAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&address), length);
  }
  // The socket stays open as long as the object, since a closed port could make the system report
  // it unreachable, and the attempt would no longer meet mere silence.
  ~SilentPort() { ::close(fd_); }
  const QuicAddress& address() const { return address_; }

 private:
  int fd_ = -1;
  QuicAddress address_;
};

// Answers at once with a fixed result, whatever host and port are asked for. The coroutine reads
// the answer from the closure, so the closure has to live until the coroutine is done.
AsyncRelayResolver fixedResolver(std::expected<Addresses, NativeError> answer) {
  return [answer](std::string, std::uint16_t) -> asio::awaitable<std::expected<Addresses, NativeError>> {
    co_return answer;
  };
}

// Runs one race on a manual loop: start launches it, a test may then advance the time step by
// step, and finish drives it to its end. The result is empty until the race is over. The loop is
// the first member and so outlives the endpoint and the task.
struct VirtualRace {
  platform::ManualExecutor loop;
  RelayEndpoint endpoint = build_endpoint_for_alpn(loop, "qel-relay").value();
  std::optional<RelayConnection> result;
  std::optional<platform::Task<void>> task;

  ~VirtualRace() {
    // Closes first, then lets the loop run what the close has queued while the members still
    // exist.
    endpoint.close();
    loop.runUntilIdle();
  }

  void start(const RelayTarget& target, platform::Duration deadline, AsyncRelayResolver resolver) {
    // Target, deadline and resolver are captured by value because the coroutine goes on after
    // start has returned.
    task = platform::spawn(loop, [this, target, deadline, resolver]() -> asio::awaitable<void> {
      result = co_await connect_relay_addresses(endpoint, target, deadline, resolver);
    });
    // With a resolver that answers at once, the first attempt is already under way when start
    // returns, at virtual time 0.
    loop.runUntilIdle();
  }
  void finish() {
    // Moves virtual time forward as needed, so a race of many seconds ends without a real wait.
    loop.driveUntil([this] { return task->isDone(); });
    ASSERT_TRUE(task->result().has_value());
  }
};

// The name is never looked up: the tests that use it pass their own resolver.
const RelayTarget kTarget{"relay.test", 4444};

TEST(RelayConnectRace, AttemptsStartTwoHundredFiftyMillisecondsApartAndAdjacentDuplicatesGo) {
  SilentPort a;
  SilentPort b;
  VirtualRace race;
  // A, A, B, A: A at 0 ms, B at 250 ms, A again at 500 ms, nothing more.
  race.start(kTarget, 60s, fixedResolver(Addresses{a.address(), a.address(), b.address(), a.address()}));
  EXPECT_EQ(race.endpoint.endpoint->connectionCount(), 1u);
  // One millisecond short of the step, so that together with the next advance the second attempt
  // is pinned to 250 ms exactly.
  race.loop.advance(249ms);
  EXPECT_EQ(race.endpoint.endpoint->connectionCount(), 1u);
  race.loop.advance(1ms);
  EXPECT_EQ(race.endpoint.endpoint->connectionCount(), 2u);
  race.loop.advance(250ms);
  EXPECT_EQ(race.endpoint.endpoint->connectionCount(), 3u);
  race.loop.advance(1s);
  // Four addresses less one adjacent duplicate make three attempts. The earlier ones still count,
  // as starting a new attempt does not end those before it.
  EXPECT_EQ(race.endpoint.endpoint->connectionCount(), 3u);
  race.finish();
  // Every handshake gives up; the last to finish (A, started last) is the error.
  ASSERT_FALSE(race.result->has_value());
  EXPECT_EQ(race.result->error().text, "QUIC handshake failed for relay.test at " + a.address().toString());
}

TEST(RelayConnectRace, LastFailureIsThatOfTheAttemptThatFinishedLast) {
  SilentPort a;
  SilentPort b;
  VirtualRace race;
  // B starts 250 ms after A and neither gets an answer, so B also gives up later and its error is
  // the one kept.
  race.start(kTarget, 60s, fixedResolver(Addresses{a.address(), b.address()}));
  race.finish();
  ASSERT_FALSE(race.result->has_value());
  EXPECT_EQ(race.result->error().text, "QUIC handshake failed for relay.test at " + b.address().toString());
}

TEST(RelayConnectRace, DeadlineBoundsResolutionAndHandshakes) {
  {
    VirtualRace race;
    // The sender is held but never fired, so the resolver stays suspended until the deadline
    // cancels it.
    auto [never, waiting] = makeStopSignal();
    AsyncRelayResolver hanging =
        [waiting = waiting](std::string, std::uint16_t) -> asio::awaitable<std::expected<Addresses, NativeError>> {
      co_await waiting.wait();
      co_return Addresses{};
    };
    race.start(kTarget, 8s, hanging);
    // 7999 ms + 1 ms = 8000 ms: the race is still open just before the deadline and over once it
    // is reached.
    race.loop.advance(7999ms);
    EXPECT_FALSE(race.task->isDone());
    race.loop.advance(1ms);
    race.finish();
    EXPECT_EQ(race.result->error().text, kRelayConnectTimedOut);
  }
  {
    SilentPort a;
    VirtualRace race;
    // Two seconds end the race before the silent handshake gives up by itself. With the 60 s of
    // the tests above, the handshake error came first.
    race.start(kTarget, 2s, fixedResolver(Addresses{a.address()}));
    race.finish();
    EXPECT_EQ(race.result->error().text, kRelayConnectTimedOut);
    race.loop.advance(5s);  // the cancelled attempt's close runs out
    EXPECT_EQ(race.endpoint.endpoint->connectionCount(), 0u);
  }
}

TEST(RelayConnectRace, ResolverOutcomes) {
  {
    VirtualRace race;
    // A lookup that succeeds without any address gets an error of its own, naming the host.
    race.start(kTarget, 8s, fixedResolver(Addresses{}));
    race.finish();
    EXPECT_EQ(race.result->error().text, "DNS resolution failed for relay.test");
  }
  {
    VirtualRace race;
    // An error from the resolver reaches the caller with its text unchanged.
    race.start(kTarget, 8s, fixedResolver(std::unexpected(NativeError::make("Name or service not known"))));
    race.finish();
    EXPECT_EQ(race.result->error().text, "Name or service not known");
  }
  {
    // The resolver sees the host without brackets, and the port.
    VirtualRace race;
    std::string askedHost;
    std::uint16_t askedPort = 0;
    AsyncRelayResolver recording = [&](std::string host,
                                       std::uint16_t port) -> asio::awaitable<std::expected<Addresses, NativeError>> {
      askedHost = host;
      askedPort = port;
      co_return Addresses{};
    };
    race.start(RelayTarget{"[::1]", 5001}, 8s, recording);
    race.finish();
    EXPECT_EQ(askedHost, "::1");
    EXPECT_EQ(askedPort, 5001);
    // Only the lookup drops the brackets; the error names the host as the target gave it.
    EXPECT_EQ(race.result->error().text, "DNS resolution failed for [::1]");
  }
}

TEST(RelayConnectRace, StartFailuresAndAnEmptyList) {
  SilentPort a;
  SilentPort b;
  VirtualRace race;
  race.endpoint.close();  // nothing can start any more
  race.start(kTarget, 8s, fixedResolver(Addresses{a.address(), b.address()}));
  race.finish();
  // Both addresses fail to start, and the error of the last one tried is reported.
  EXPECT_EQ(race.result->error().text, "connect start failed for relay.test at " + b.address().toString());

  // This overload takes addresses already resolved. An empty list leaves no failure to report, so
  // it has its own text, and running the loop without advancing time is enough to get it.
  platform::ManualExecutor loop;
  auto endpoint = build_endpoint_for_alpn(loop, "qel-relay").value();
  std::optional<RelayConnection> empty;
  auto task = platform::spawn(loop, [&]() -> asio::awaitable<void> {
    empty = co_await connect_relay_addresses(endpoint, "relay.test", Addresses{});
  });
  loop.runUntilIdle();
  EXPECT_EQ(empty->error().text, "no relay addresses were attempted");
  endpoint.close();
}

TEST(RelayConnectRace, DropAdjacentDuplicatesOnly) {
  const auto a = *QuicAddress::parse("10.0.0.1", 1);
  const auto b = *QuicAddress::parse("::1", 1);
  // Each run shrinks to one entry, and the later A stays because B stands between: A A B A A
  // becomes A B A. The order is kept.
  EXPECT_EQ(dropAdjacentDuplicates({a, a, b, a, a}), (Addresses{a, b, a}));
  EXPECT_EQ(dropAdjacentDuplicates({}), Addresses{});
}

// --- loopback ------------------------------------------------------------

class LoopbackRelay {
 public:
  // A real relay endpoint on its own queue, bound to a port the system chooses. The list of relays
  // is filled by the accept callback and read or cleared through the queue, so the test thread
  // does not touch it directly.
  explicit LoopbackRelay(const char* ip) : queue_("qel.test.relay", "test-relay") {
    testing::trustTestRelay();
    queue_.sync([&] {
      endpoint_ = QuicEndpoint::bind(queue_, *QuicAddress::parse(ip, 0)).value();
      endpoint_->listen(testing::relayServerConfig(), [this](std::shared_ptr<QuicConnection> connection) {
        relays_.push_back(testing::FakeRelayConnection::attach(connection, testing::AuthReply::accept, 16));
      });
    });
  }
  ~LoopbackRelay() {
    // Closes the endpoint before dropping the connections, both on the queue. The accept callback
    // holds a pointer to this object, so the endpoint must be closed before the members go.
    queue_.sync([&] {
      endpoint_->close();
      relays_.clear();
    });
  }
  QuicAddress address() const { return endpoint_->localAddress(); }
  std::vector<std::uint8_t> persistentBytes() {
    // Empty as well when no connection has arrived, so a test that expects bytes fails on the
    // comparison and not on an empty list.
    return queue_.sync([&] { return relays_.empty() ? std::vector<std::uint8_t>{} : relays_.front()->persistent; });
  }

 private:
  platform::SerialQueue queue_;
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::vector<std::shared_ptr<testing::FakeRelayConnection>> relays_;
};

struct LoopbackOutcome {
  std::string result;  // "ok" or the error text
  std::string remote;
  bool dualStack = false;
};

// Runs one connect on a fresh runtime and blocks the test thread until it reports. The coroutine
// uses the parameters and locals by reference, which holds because the function waits for the
// outcome before it returns normally.
LoopbackOutcome connectOnRuntime(const RelayTarget& target, RelayResolver resolver, bool authenticate) {
  auto runtime = NativeRuntime::create({"qel.test.native", "test-worker", "test-block"});
  platform::RunLoop& loop = runtime->worker();
  std::promise<LoopbackOutcome> outcome;
  auto future = outcome.get_future();
  runtime->spawn(loop, [&]() -> asio::awaitable<void> {
    auto endpoint = build_endpoint_for_alpn(loop, "qel-relay").value();
    LoopbackOutcome seen;
    // An IPv6 local address here, together with a connection to an IPv4 relay, shows that one
    // socket serves both families.
    seen.dualStack = endpoint.endpoint->localAddress().family() == AF_INET6;
    auto connection = co_await connect_relay_addresses(*runtime, endpoint, target, 8s, resolver);
    if (!connection) {
      // The whole chain, not just the outer text, so a failed comparison prints the underlying
      // cause.
      seen.result = connection.error().chain();
    } else {
      seen.result = "ok";
      seen.remote = (*connection)->path().remote.toString();
      if (authenticate) {
        auto streams = co_await authenticate_publisher_v3(*connection, "token", "room-name", 3s);
        if (!streams) seen.result = streams.error().chain();
      }
    }
    // Closed on its own loop and before the outcome is published, so the shutdown that follows on
    // the test thread comes after it.
    endpoint.close();
    outcome.set_value(seen);
  });
  // Connecting may take 8 s and authenticating 3 s, 11 s together, so an ordinary timeout is
  // reported through the outcome long before these 30 s are up.
  if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("no answer on loopback");
  auto seen = future.get();
  runtime->shutdown();
  return seen;
}

TEST(RelayConnectLoopback, DualStackEndpointReachesAnIpv4RelayAndAuthenticates) {
  LoopbackRelay relay("127.0.0.1");
  const auto outcome = connectOnRuntime(RelayTarget{"127.0.0.1", relay.address().port()}, resolveRelayHost, true);
  EXPECT_EQ(outcome.result, "ok");
  EXPECT_TRUE(outcome.dualStack);
  EXPECT_EQ(relay.persistentBytes(), (std::vector<std::uint8_t>{0xFE}));
}

TEST(RelayConnectLoopback, Ipv6LiteralHostIsResolvedWithoutItsBrackets) {
  LoopbackRelay relay("::1");
  const auto outcome = connectOnRuntime(RelayTarget{"[::1]", relay.address().port()}, resolveRelayHost, false);
  EXPECT_EQ(outcome.result, "ok");
  EXPECT_EQ(outcome.remote, relay.address().toString());
}

TEST(RelayConnectLoopback, LaterAddressWinsOverASilentOneWhichIsCancelled) {
  LoopbackRelay relay("127.0.0.1");
  SilentPort silent;
  // The silent address comes first, so the relay's attempt starts second and has to win while the
  // first is still waiting for an answer.
  const Addresses addresses{silent.address(), relay.address()};
  RelayResolver resolver = [addresses](const std::string&, std::uint16_t) {
    return std::expected<Addresses, NativeError>(addresses);
  };
  const auto outcome = connectOnRuntime(RelayTarget{"127.0.0.1", relay.address().port()}, resolver, false);
  EXPECT_EQ(outcome.result, "ok");
  // Compares the port alone, since a dual-stack socket may show an IPv4 peer in its IPv6-mapped
  // form. The search runs from the end because IPv6 text has colons of its own.
  EXPECT_EQ(outcome.remote.substr(outcome.remote.rfind(':')), ":" + std::to_string(relay.address().port()));
}

}  // namespace
}  // namespace qel::native
