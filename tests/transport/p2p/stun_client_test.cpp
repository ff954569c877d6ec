// The STUN client: the parser's order of tests and its attribute walk, the
// request bytes, the error texts, and whole attempts against a scripted
// server on loopback, their timeouts on virtual time.
#include "transport/p2p/stun_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_test_support.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "support/future_wait.hpp"
#include "support/log_capture.hpp"
#include "support/netns/fake_stun_server.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test_support::FakeStunServer;

// Twelve different values, so a shifted or reordered copy of the identifier does not compare
// equal.
constexpr STUNTransactionID kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A response header for kId, then `attributes`; the length field says
// `declaredLength` (default: the attributes' length).
Bytes response(const Bytes& attributes, std::optional<std::uint16_t> declaredLength = {},
               std::uint16_t type = 0x0101) {
  // Bytes 0-1 hold the type, high byte first, 2-3 the length, filled in below, and 4-7 the cookie
  // 0x2112A442. With the identifier in bytes 8-19 the header is 20 bytes long; tests that damage
  // one byte rely on these offsets.
  Bytes out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0, 0x21, 0x12, 0xA4, 0x42};
  out.insert(out.end(), kId.begin(), kId.end());
  // A declared length may disagree with the bytes that really follow, which is how the cases build
  // messages that hide or overrun their attributes.
  const auto length = declaredLength.value_or(static_cast<std::uint16_t>(attributes.size()));
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

// XOR-MAPPED-ADDRESS, value length 8, family 1. The port is 0xA147 ^ 0x2112 = 0x8055 = 32853, and
// the address 0xE112A643 ^ 0x2112A442 = 0xC0000201, which is 192.0.2.1.
const Bytes kXorV4{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};
// MAPPED-ADDRESS carries its value unmasked: port 0x0050 = 80 and 198.51.100.7. It differs from
// kXorV4 in both address and port, so a test can tell which of the two attributes was used.
const Bytes kMappedV4{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x50, 198, 51, 100, 7};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct ParseCase {
  const char* name;
  Bytes datagram;
  std::variant<STUNReflexiveAddress, std::string> expected;  // an address, or the error's text
};

TEST(STUNBindingResponse, ParsesInTheDesignedOrder) {
  // 2001:db8::1 XOR the cookie and kId, port 3478 XOR 0x2112.
  Bytes xorV6{0x00, 0x20, 0x00, 20, 0x00, 0x02, 0x2C, 0x84};
  const std::uint8_t plain[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // An IPv6 address is masked with 16 bytes, the cookie followed by the transaction identifier, so
  // decoding it needs the identifier of the request. The first byte, for example, becomes 0x20 ^
  // 0x21 = 0x01.
  const Bytes key = concat({{0x21, 0x12, 0xA4, 0x42}, Bytes(kId.begin(), kId.end())});
  for (int i = 0; i < 16; ++i) xorV6.push_back(plain[i] ^ key[i]);
  Bytes short19 = response({});
  // A response without attributes is just the 20-byte header; one byte less is too short to be
  // parsed at all.
  short19.pop_back();
  Bytes badCookie = response(kXorV4);
  badCookie[7] = 0x43;
  Bytes foreignId = response(kXorV4);
  // Byte 19 is the last of the identifier, 12 turned into 13, so a comparison that stops early
  // would miss it.
  foreignId[19] ^= 1;

  // In the skipped attribute the 5-byte value is padded to 8 and follows a 4-byte header, so the
  // walk lands on kXorV4 at offset 12. The one past the end announces 8 value bytes but only 4 are
  // there, and counts as no address, not as an error of its own. A known family with too few bytes
  // for its address, 12 instead of 20 for family 2 or 4 instead of 8 for family 1, is reported as
  // unsupported.
  const std::vector<ParseCase> cases{
      {"xor-mapped IPv4", response(kXorV4), STUNReflexiveAddress{"192.0.2.1", 32853}},
      {"mapped before xor-mapped wins", response(concat({kMappedV4, kXorV4})), STUNReflexiveAddress{"198.51.100.7", 80}},
      {"xor-mapped IPv6 without compression", response(xorV6), STUNReflexiveAddress{"2001:db8:0:0:0:0:0:1", 3478}},
      {"an unknown attribute of length 5 is skipped by 12 bytes",
       response(concat({{0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}, kXorV4})),
       STUNReflexiveAddress{"192.0.2.1", 32853}},
      {"message length 0 hides the attributes", response(kXorV4, 0), std::string("No MAPPED-ADDRESS in STUN response")},
      {"an attribute past the datagram's end",
       response({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA1, 0x47}, 12), std::string("No MAPPED-ADDRESS in STUN response")},
      {"a value shorter than 4 bytes", response({0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0, 0}),
       std::string("Invalid STUN attribute")},
      {"family 2 with a 12-byte value", response({0x00, 0x20, 0x00, 12, 0, 2, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}),
       std::string("Unsupported address family: 2")},
      {"family 1 with a 4-byte value", response({0x00, 0x01, 0x00, 4, 0, 1, 0, 80}),
       std::string("Unsupported address family: 1")},
      {"19 bytes", short19, std::string("Invalid STUN response")},
      {"a Binding error response", response(kXorV4, {}, 0x0111), std::string("Unexpected STUN message type: 0x111")},
      {"a bad cookie", badCookie, std::string("Invalid STUN magic cookie")},
      {"a foreign transaction", foreignId, std::string("STUN transaction ID mismatch")},
      {"the type is tested before the cookie", [&] {
         // Both the type and the cookie are wrong here; the error text shows which test came
         // first.
         auto both = response(kXorV4, {}, 0x0001);
         both[4] = 0;
         return both;
       }(),
       std::string("Unexpected STUN message type: 0x1")},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto parsed = parseSTUNBindingResponse(testCase.datagram, kId);
    // The alternative held by the variant decides whether the case must parse or must fail.
    if (const auto* address = std::get_if<STUNReflexiveAddress>(&testCase.expected)) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().description();
      EXPECT_EQ(*parsed, *address);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().description(), std::get<std::string>(testCase.expected));
    }
  }
}

TEST(STUNBindingRequest, IsTwentyBytesWithTheCookieAndTheTransaction) {
  const auto request = buildSTUNBindingRequest(kId);
  // A request has type 0x0001 and length 0, because no attributes follow the header.
  const Bytes expected = concat({{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, Bytes(kId.begin(), kId.end())});
  EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
  // Two draws differ: the identifier comes from the secure generator.
  EXPECT_NE(drawSTUNTransactionID().value(), drawSTUNTransactionID().value());
}

TEST(STUNError, DescribesEveryCase) {
  using K = STUNError::Kind;
  // Message types are printed in hexadecimal without leading zeros, address families in decimal.
  // The first three kinds append the text given to them after a fixed prefix.
  const std::vector<std::pair<STUNError, std::string>> cases{
      {STUNError::sendFailed("Network is unreachable"), "STUN send failed: Network is unreachable"},
      {STUNError::receiveFailed("Connection refused"), "STUN receive failed: Connection refused"},
      {STUNError::connectionFailed("No route to host"), "STUN connection failed: No route to host"},
      {STUNError::unexpectedMessageType(0x0111), "Unexpected STUN message type: 0x111"},
      {STUNError::unsupportedAddressFamily(3), "Unsupported address family: 3"},
      {STUNError::of(K::timeout), "STUN request timed out"},
      {STUNError::of(K::cancelled), "STUN request cancelled"},
      {STUNError::of(K::invalidResponse), "Invalid STUN response"},
      {STUNError::of(K::invalidMagicCookie), "Invalid STUN magic cookie"},
      {STUNError::of(K::transactionIdMismatch), "STUN transaction ID mismatch"},
      {STUNError::of(K::noMappedAddress), "No MAPPED-ADDRESS in STUN response"},
      {STUNError::of(K::invalidAttribute), "Invalid STUN attribute"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

// The operations run on the test's virtual-time loop; the sockets on a real
// I/O queue.
class STUNClientTest : public ::testing::Test {
 protected:
  // Runs the loop until the task ends, waiting (not moving virtual time) for
  // answers that travel through real sockets.
  template <class T>
  const platform::Outcome<T>& finish(const platform::Task<T>& task) {
    // The outcome is returned by reference, so callers keep the task in a local variable for as
    // long as they read the result.
    waitFor([&] { return task.isDone(); });
    return task.result();
  }

  template <class Done>
  void waitFor(Done done) {
    // The limit is in real time and turns a lost answer into an exception instead of a test that
    // hangs.
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (true) {
      // The loop is drained before the condition is tested, so that work posted from the I/O queue
      // is counted in the same round. Virtual time stands still here, so no timeout can fire while
      // a test waits.
      owner.runUntilIdle();
      if (done()) return;
      if (std::chrono::steady_clock::now() > bound) throw std::runtime_error("no answer on loopback");
      std::this_thread::sleep_for(1ms);
    }
  }

  // The I/O queue outlives the loop: timers still pending there hold flows.
  platform::SerialQueue io{"qel.test.stun-io"};
  platform::ManualExecutor owner;
  // Declared after the two loops it is built from, since members are initialized in the order of
  // declaration.
  STUNClient::Loops loops{owner, io};
  test_support::LogCapture log{transportLogger(TransportLoggerOwner::stunClient)};
};

struct AttemptCase {
  FakeStunServer::Answer answer;
  std::string expectedError;  // empty: the sender's own address and port
};

TEST_F(STUNClientTest, AnAttemptEndsWithTheFirstDatagramsVerdictOnBothFamilies) {
  using A = FakeStunServer::Answer;
  const std::vector<AttemptCase> cases{
      {A::xorMapped, ""},
      {A::mappedThenXor, ""},
      {A::errorResponse, "Unexpected STUN message type: 0x111"},
      {A::badCookie, "Invalid STUN magic cookie"},
      {A::foreignTransaction, "STUN transaction ID mismatch"},
      {A::truncatedAttribute, "No MAPPED-ADDRESS in STUN response"},
  };
  for (const std::string loopback : {"127.0.0.1", "::1"}) {
    for (const auto& testCase : cases) {
      SCOPED_TRACE(loopback + " answer " + std::to_string(static_cast<int>(testCase.answer)));
      FakeStunServer server(loopback, testCase.answer);
      // Local port 0 leaves the choice to the system. The 30 s are virtual and nothing advances
      // the clock in this test, so the attempt can end only by an answer or an error, not by its
      // timeout.
      auto task = platform::spawn(owner, STUNClient::singleAttempt(loops, 0, loopback, server.port(), 30.0));
      const auto& outcome = finish(task);
      ASSERT_TRUE(outcome.has_value());
      // There are two layers: the outer outcome tells whether the task itself completed, the inner
      // result holds the address or the STUN error.
      const STUNResult& result = *outcome;
      if (testCase.answer == A::xorMapped) {
        ASSERT_TRUE(result.has_value()) << result.error().description();
        // Addresses are written without zero compression, so ::1 comes back as eight groups.
        const std::string expectedIp = loopback == "::1" ? "0:0:0:0:0:0:0:1" : loopback;
        EXPECT_EQ(*result, (STUNReflexiveAddress{expectedIp, server.lastSourcePort()}));
      } else if (testCase.answer == A::mappedThenXor) {
        ASSERT_TRUE(result.has_value()) << result.error().description();
        EXPECT_EQ(*result, (STUNReflexiveAddress{"192.0.2.1", 1}));
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().description(), testCase.expectedError);
      }
      // A bad answer ends the attempt at once, without sending the request again.
      EXPECT_EQ(server.requests(), 1);
    }
  }
}

TEST_F(STUNClientTest, ANameThatDoesNotResolveFailsTheConnection) {
  // Names under .invalid are reserved and do not resolve. The text after the prefix describes the
  // resolver's failure and may vary between systems, so only the prefix is compared below.
  auto task = platform::spawn(owner, STUNClient::singleAttempt(loops, 0, "no-such-host.invalid", 3478, 30.0));
  const STUNResult& result = *finish(task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().description().starts_with("STUN connection failed: ")) << result.error().description();
}

TEST_F(STUNClientTest, RetriesASilentServerBackToBackAndFailsWithTimeout) {
  FakeStunServer server("127.0.0.1", FakeStunServer::Answer::silence);
  // Two retries mean three attempts of 1.5 s each, 4.5 s of virtual time in all.
  auto task = platform::spawn(owner, STUNClient::discoverReflexiveAddress(loops, 0, "127.0.0.1", server.port(), 1.5, 2));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The clock moves only once this attempt's request has arrived, which ties each advance to one
    // attempt. The next request then has to appear without further time passing, which shows that
    // there is no pause between attempts.
    waitFor([&] { return server.requests() == attempt; });
    EXPECT_FALSE(task.isDone());
    owner.advance(1500ms);
  }
  const STUNResult& result = *finish(task);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), STUNError::Kind::timeout);
  // Attempts are numbered from 0 and retries from 1; the last failure is not followed by a retry
  // line.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "STUN attempt 0 failed: STUN request timed out", "STUN retry 1/2",
                                "STUN attempt 1 failed: STUN request timed out", "STUN retry 2/2",
                                "STUN attempt 2 failed: STUN request timed out"}));
}

TEST_F(STUNClientTest, MultiReturnsTheFastAnswerOnlyAfterTheSilentAttemptsTimedOut) {
  FakeStunServer silentA("127.0.0.1", FakeStunServer::Answer::silence);
  FakeStunServer fast("127.0.0.1", FakeStunServer::Answer::xorMapped);
  FakeStunServer silentB("127.0.0.1", FakeStunServer::Answer::silence);
  // The answering server stands between two silent ones, so the result cannot come from simply
  // taking the first or the last entry.
  const std::vector<STUNServer> servers{
      {"127.0.0.1", silentA.port()}, {"127.0.0.1", fast.port()}, {"127.0.0.1", silentB.port()}};
  auto task = platform::spawn(owner, STUNClient::discoverReflexiveAddressMulti(loops, 0, servers, 2.0));
  // All three requests arrive while virtual time stands still, so the attempts run side by side;
  // one after another, the second would have to wait for the first one's timeout.
  waitFor([&] { return silentA.requests() == 1 && fast.requests() == 1 && silentB.requests() == 1; });
  // The fast answer has had ample time to arrive; the call still waits.
  const auto settle = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < settle) {
    owner.runUntilIdle();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(task.isDone());
  // Both silent attempts reach their 2 s limit together, and only then is the address already
  // received handed over.
  owner.advance(2s);
  const STUNResult& result = *finish(task);
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(result->ip, "127.0.0.1");
  EXPECT_EQ(result->port, fast.lastSourcePort());
  EXPECT_EQ(log.messages().back(), "STUN reflexive address (multi): 127.0.0.1:" + std::to_string(result->port));
}

TEST_F(STUNClientTest, MultiWithNoServersFailsWithTimeoutAtOnce) {
  auto task = platform::spawn(owner, STUNClient::discoverReflexiveAddressMulti(loops, 0, {}, 2.0));
  // No time is advanced and no socket is awaited: with an empty list the task has to finish on the
  // loop alone.
  owner.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  const STUNResult& result = *task.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), STUNError::Kind::timeout);
}

TEST_F(STUNClientTest, AQueryFromAQuicListenersPortGetsItsAnswerAndTheListenerKeepsWorking) {
  namespace quic = platform::quic;
  FakeStunServer server("127.0.0.1", FakeStunServer::Answer::xorMapped);
  platform::SerialQueue quicQueue("qel.test.stun-quic");
  // The listener is created and used on its own queue. sharePort allows the STUN socket to bind
  // the same port while the listener stays open.
  auto listener = quicQueue.sync([&] {
    return quic::QuicEndpoint::bind(quicQueue, *quic::QuicAddress::parse("127.0.0.1", 0),
                                    quic::QuicBindOptions{.sharePort = true});
  });
  ASSERT_TRUE(listener.has_value()) << listener.error().description();
  quicQueue.sync([&] { (*listener)->listen(quic::testing::serverConfig(), [](std::shared_ptr<quic::QuicConnection>) {}); });
  const auto sharedPort = (*listener)->localAddress().port();

  auto task = platform::spawn(owner, STUNClient::singleAttempt(loops, sharedPort, "127.0.0.1", server.port(), 30.0));
  const STUNResult& result = *finish(task);
  ASSERT_TRUE(result.has_value()) << result.error().description();
  // The server reports the port it saw, so equality shows that the query really left from the
  // listener's port.
  EXPECT_EQ(result->port, sharedPort);
  // The listener counted no datagram it could not route, so the STUN answer did not turn up there
  // as a stray packet.
  EXPECT_EQ(quicQueue.sync([&] { return (*listener)->unroutableDatagrams(); }), 0u);

  std::promise<quic::QuicConnectionState> outcome;
  std::shared_ptr<quic::QuicEndpoint> clientEndpoint;
  std::shared_ptr<quic::QuicConnection> client;
  quicQueue.sync([&] {
    clientEndpoint = quic::QuicEndpoint::bind(quicQueue, *quic::QuicAddress::parse("127.0.0.1", 0)).value();
    client = clientEndpoint->connect(quic::testing::clientConfig(), (*listener)->localAddress()).value();
    client->setStateHandler([&outcome](quic::QuicConnectionState state, const std::optional<quic::QuicError>&) {
      // The promise can be set only once, and a second set_value would throw; the initial
      // preparing state is therefore passed over.
      if (state != quic::QuicConnectionState::preparing) outcome.set_value(state);
    });
  });
  // Taking the future after the handler may already have run is fine, as the promise keeps the
  // value.
  auto future = outcome.get_future();
  EXPECT_EQ(test_support::awaitFuture(future, 20s), quic::QuicConnectionState::ready);
  quicQueue.sync([&] {
    // The handler refers to the local promise and would set it a second time if closing reports
    // another state, so it is removed before the endpoints are closed.
    client->setStateHandler(nullptr);
    clientEndpoint->close();
    (*listener)->close();
  });
}

}  // namespace
}  // namespace qel::transport
