// The relay end to end over loopback QUIC, with raw clients speaking each
// protocol version: authentication, fan-out to both subscriber kinds,
// reverse records, the fault hooks and a slow subscriber.
#include "relay/relay_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "relay/relay_connection.hpp"
#include "relay/relay_hub.hpp"
#include "relay_test_support.hpp"

namespace qel::relay {
namespace {

using namespace testing;

// Runs a relay on loopback and talks to it through raw clients, so that what is checked is the
// bytes on streams and datagrams. A test sets its options, starts the relay, and then runs a
// coroutine on the fixture's queue in which clients connect, authenticate, send and read.
// Subscribers join before the publisher sends, since the tests expect them to get the first
// record. The relay's counters are the second witness; where they may lag behind what a client
// sees, the test polls them instead of reading them once.
Bytes requestBytes(std::uint8_t version, const std::string& token, const std::string& room) {
  const std::string encoded = encodeRelayAuthRequest({version, token, room});
  return Bytes(encoded.begin(), encoded.end());
}

// Records that travel on different streams or as datagrams may arrive in any order, so both sides
// are sorted before they are compared. Duplicates are kept: a record delivered twice in place of
// another still fails the test.
std::vector<Bytes> sorted(std::vector<Bytes> records) {
  std::ranges::sort(records);
  return records;
}

// --- authentication -----------------------------------------------------------

struct AuthCase {
  const char* name;
  const char* alpn;
  // Raw bytes and not a request structure, so that a case can hold something the encoder would not
  // produce.
  Bytes request;
  // Whether the client ends its side of the stream after the request. The truncated case needs it:
  // without the end, the relay would have to go on waiting for the rest.
  bool fin;
  // The byte the relay answers with: 1 for accepted, 0 for refused.
  std::uint8_t reply;
};

// The fixture is already a gtest test class, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second test base.
class RelayAuthTest : public RelayFixture, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(RelayAuthTest, RepliesOneByteOnTheAuthStream) {
  startRelay();
  const AuthCase& c = GetParam();
  // The coroutine uses the captures through the lambda object, a temporary that lives to the end
  // of this statement. That is long enough, because run returns after the coroutine has finished.
  // Storing the awaitable and running it later would leave the captures dangling.
  const std::optional<std::uint8_t> reply = run([&]() -> asio::awaitable<std::optional<std::uint8_t>> {
    auto client = co_await RelayTestClient::connect(queue, port(), c.alpn);
    co_await client->sendRequest(c.request, c.fin);
    co_return co_await client->readReply();
  }());
  // A refusal has to arrive as a byte too; a stream that ends without one gives an empty reply and
  // fails here.
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, c.reply);
  const RelayCounters after = counters();
  // Each case is a single request to a fresh relay, so exactly one of the two counters is 1 and
  // the other 0.
  EXPECT_EQ(after.authAccepted, c.reply == 1 ? 1u : 0u);
  EXPECT_EQ(after.authRefused, c.reply == 1 ? 0u : 1u);
}

// The role comes from the ALPN, so a publisher's token is refused on the subscriber ALPN and the
// other way round. The wrong token differs from the right one in the case of its last letter. The
// truncated request announces ten token bytes and sends three.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayAuthTest,
    ::testing::Values(
        AuthCase{"publisherV3", kPublisherAlpn, requestBytes(3, "pub-secret", "room1"), false, 1},
        AuthCase{"publisherV1", kPublisherAlpn, requestBytes(1, "pub-secret", "room1"), false, 1},
        AuthCase{"subscriberV2WithFin", kSubscriberAlpn, requestBytes(2, "sub-secret", "room1"), true, 1},
        AuthCase{"subscriberAnyRoom", kSubscriberAlpn, requestBytes(1, "any-room-viewer", "lobby"), false, 1},
        AuthCase{"wrongToken", kPublisherAlpn, requestBytes(3, "pub-secreT", "room1"), false, 0},
        AuthCase{"wrongRoom", kPublisherAlpn, requestBytes(3, "pub-secret", "room2"), false, 0},
        AuthCase{"publisherTokenOnSubscriberAlpn", kSubscriberAlpn, requestBytes(2, "pub-secret", "room1"), false, 0},
        AuthCase{"subscriberWildcardIsNotAPublisher", kPublisherAlpn, requestBytes(3, "any-room-viewer", "room1"),
                 false, 0},
        AuthCase{"versionFour", kPublisherAlpn, requestBytes(4, "pub-secret", "room1"), false, 0},
        AuthCase{"versionZero", kSubscriberAlpn, requestBytes(0, "sub-secret", "room1"), false, 0},
        AuthCase{"truncated", kPublisherAlpn, Bytes{3, 0, 10, 'p', 'u', 'b'}, true, 0},
        AuthCase{"emptyTokenAndRoom", kPublisherAlpn, Bytes{3, 0, 0, 0, 0}, false, 0},
        // A "*" token takes any room name, but only as long as a room key.
        AuthCase{"anyRoomAtTheNameLimit", kSubscriberAlpn,
                 requestBytes(2, "any-room-viewer", std::string(kMaxRoomName, 'r')), false, 1},
        AuthCase{"anyRoomPastTheNameLimit", kSubscriberAlpn,
                 requestBytes(2, "any-room-viewer", std::string(kMaxRoomName + 1, 'r')), false, 0},
        AuthCase{"anyRoomWithTheLongestName", kSubscriberAlpn,
                 requestBytes(1, "any-room-viewer", std::string(65535, 'r')), false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Rooms last as long as their clients. A relay that has served many
// short-lived rooms keeps the counters of only the last few to end, while an
// open room keeps its own and the relay-wide totals count everything.
TEST_F(RelayFixture, EndedRoomsAreForgottenBeyondTheLastFew) {
  startRelay();
  // Twenty rooms more than are remembered, so the first ones to end must be gone by the time the
  // last has ended.
  constexpr std::size_t kRooms = kRememberedEndedRooms + 20;
  // Names of exactly the longest length allowed: the filler leaves four places for a number, which
  // stays at four digits as long as i is below 9000.
  const auto roomName = [](std::size_t i) { return std::string(kMaxRoomName - 4, 'v') + std::to_string(1000 + i); };
  run([&]() -> asio::awaitable<void> {
    auto publisher = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    EXPECT_EQ(co_await publisher->authenticate(3, "pub-secret", "room1"), 1);
    for (std::size_t i = 0; i < kRooms; ++i) {
      auto viewer = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
      EXPECT_EQ(co_await viewer->authenticate(2, "any-room-viewer", roomName(i)), 1);
      // Closing tells the relay later, not at once, which is why the room counts are polled below.
      viewer->connection->close(0, "leaving");
    }
    // Open: room1. Remembered: the last rooms to end, the one just left
    // among them once every viewer's departure has reached the relay.
    auto settled = [&] {
      const RelayCounters now = counters();
      return now.rooms.size() == kRememberedEndedRooms + 1 && now.rooms.contains(roomName(kRooms - 1));
    };
    EXPECT_TRUE(co_await eventually(queue, settled));

    // A remembered room that opens again counts on.
    auto returning = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await returning->authenticate(2, "any-room-viewer", roomName(kRooms - 1)), 1);
    // One acceptance from the loop and one from the return: the room's old counters were taken up
    // again, not started from zero.
    EXPECT_EQ(counters().room(roomName(kRooms - 1)).subscribersAccepted, 2u);
  }());
  const RelayCounters after = counters();
  // The publisher, one viewer per room and the returning viewer. Forgetting a room takes nothing
  // away from these totals.
  EXPECT_EQ(after.authAccepted, kRooms + 2);
  EXPECT_EQ(after.connections, kRooms + 2);
  EXPECT_EQ(after.room("room1").publishersAccepted, 1u);
  EXPECT_FALSE(after.rooms.contains(roomName(0)));
  // An upper limit, because room1 and the reopened room may still be open here, on top of the
  // remembered ones.
  EXPECT_LE(after.rooms.size(), kRememberedEndedRooms + 2);
}

TEST_F(RelayFixture, ClientTrustingTheSystemStoreAcceptsTheRelayThroughTheExtraAnchor) {
  startRelay();
  // How the native libraries meet a development relay: the system store,
  // plus the relay's certificate named by the environment.
  const auto anchor =
      std::filesystem::temp_directory_path() /
      ("qel-relay-anchor-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".pem");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // client loads it.
  std::ofstream(anchor) << relayIdentity().certificatePem;
  ::setenv(platform::quic::kExtraTrustAnchorsVariable, anchor.c_str(), 1);
  const auto reply = run([&]() -> asio::awaitable<std::optional<std::uint8_t>> {
    // The trust is passed explicitly: nothing but the system store and the anchor from the
    // environment can vouch for the relay here.
    auto client = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn, relayTransportSettings(),
                                                    platform::quic::QuicTrust::systemStore());
    co_return co_await client->authenticate(2, "sub-secret", "room1");
  }());
  ::unsetenv(platform::quic::kExtraTrustAnchorsVariable);
  std::filesystem::remove(anchor);
  EXPECT_EQ(reply, std::optional<std::uint8_t>(1));
}

// --- clients not yet accepted ---------------------------------------------------

// Until its request is accepted a client has its auth stream and a small
// window: other streams are refused it and its datagrams are dropped, so a
// client that never authenticates costs the relay little. Accepted, it has
// the full window and stream limits before it reads the reply.
TEST_F(RelayFixture, AClientGetsOnlyItsAuthStreamAndASmallWindowUntilAccepted) {
  startRelay();
  const auto transport = relayTransportSettings();
  // The limits for clients not yet accepted are optional in the settings; without this check the
  // next line could read an empty value.
  ASSERT_TRUE(transport.provisional.has_value());
  const std::uint64_t smallWindow = transport.provisional->maxData;
  // Same form as the later record that does get through, so what holds this one back is its timing
  // and not its content.
  const Bytes early{0x05, 'e', 'a', 'r', 'l', 'y'};
  const Bytes late{0x05, 'l', 'a', 't', 'e'};
  run([&]() -> asio::awaitable<void> {
    auto publisher = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    EXPECT_EQ(co_await publisher->authenticate(3, "pub-secret", "room1"), 1);
    auto subscriber = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    QuicConnection& connection = *subscriber->connection;
    EXPECT_EQ(connection.stats().sendCreditLeft, smallWindow);
    // Even the first one-way stream is over the limit, while one two-way stream is allowed, for
    // the request.
    EXPECT_EQ(connection.openStream(false).error().kind, platform::quic::QuicErrorKind::streamLimit);
    subscriber->auth = connection.openStream(true).value();
    EXPECT_EQ(connection.openStream(true).error().kind, platform::quic::QuicErrorKind::streamLimit);
    EXPECT_TRUE(connection.sendDatagram(early));  // the relay drops it

    // Sent by hand on the stream opened above, since that stream has used up the only one the
    // client may open.
    co_await native::sendAll(subscriber->auth, requestBytes(2, "sub-secret", "room1"), false);
    EXPECT_EQ(co_await subscriber->readReply(), 1);
    // The full window less what has been sent: the request is 1 + 2 + 10 + 2 + 5 = 20 bytes, and
    // the 1024 leaves room to spare. No polling here, because the new limits have to be in place
    // before the reply is read.
    EXPECT_GT(connection.stats().sendCreditLeft, transport.initialMaxData - 1024);
    EXPECT_LE(connection.stats().sendCreditLeft, transport.initialMaxData);
    EXPECT_TRUE(connection.openStream(false).has_value());
    EXPECT_TRUE(connection.openStream(true).has_value());

    EXPECT_TRUE(connection.sendDatagram(late));
    // The first datagram the publisher gets is the late one, and the count of one below confirms
    // that the early one was not forwarded.
    EXPECT_EQ(co_await publisher->datagram(), late);
  }());
  EXPECT_EQ(counters().room("room1").reverseForwarded, 1u);
}

// A request the relay leaves unanswered: whatever the client pushes after
// it stops at the small window.
TEST_F(RelayFixture, BytesPastAnUnansweredRequestStopAtTheSmallWindow) {
  RelayOptions options = relayOptions();
  options.fault = RelayFault::silent;
  startRelay(std::move(options));
  constexpr std::size_t kPushed = 1 << 20;
  run([&]() -> asio::awaitable<void> {
    auto client = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    Bytes bytes = requestBytes(3, "pub-secret", "room1");
    // A valid request with 1 MiB of filler behind it on the same stream.
    bytes.resize(bytes.size() + kPushed, 0xAB);
    client->auth = client->connection->openStream(true).value();
    // Nothing waits for this send: the window stops it partway, so a coroutine awaiting its
    // completion would not go on to the checks.
    client->auth->send(bytes, false, [](std::expected<void, platform::quic::QuicError>) {});
    auto unanswered = [&] { return counters().authUnanswered == 1; };
    // Shows that the relay has read the request itself, so the stall that follows is not just a
    // relay that hasn't started reading.
    EXPECT_TRUE(co_await eventually(queue, unanswered));
    auto stalled = [&] { return client->connection->stats().sendCreditLeft == 0; };
    EXPECT_TRUE(co_await eventually(queue, stalled));
    // Many loopback round trips later, still nothing more.
    co_await platform::sleepFor(queue, 200ms);
    // Still zero means that the relay granted no more credit in the meantime.
    EXPECT_EQ(client->connection->stats().sendCreditLeft, 0u);
    // 64 KiB is a sixteenth of what was pushed.
    EXPECT_LT(client->connection->stats().bytesSent, 64u << 10);
  }());
}

// --- fan-out ------------------------------------------------------------------

const Bytes kVideo = videoChunk(7, true);
// The first byte of a record is its type: 0x02 for audio here, 0x04 for sideband below.
const Bytes kAudio{0x02, 0x11, 0x22, 0x33, 0x44};
const Bytes kSideband{0x04, 0x01, '{', '}'};
// Opens a version-3 publisher's stream and a version-2 subscriber's persistent stream. It is
// written bare, without a length prefix.
const Bytes kSentinel{0xFE};

// Sends `records` the way a publisher of `version` does.
asio::awaitable<void> publish(RelayTestClient& publisher, std::uint8_t version, const std::vector<Bytes>& records) {
  // Version 1 puts everything on the auth stream with length prefixes. Twenty padding records go
  // first; their type, 0x05, is one that subscribers send, so the relay discards them when they
  // come from a publisher.
  if (version == 1) {
    Bytes padding(1200, 0);
    padding[0] = 0x05;
    Bytes out;
    for (int i = 0; i < 20; ++i) {
      const Bytes framed = lengthPrefixed(padding);
      out.insert(out.end(), framed.begin(), framed.end());
    }
    for (const Bytes& record : records) {
      const Bytes framed = lengthPrefixed(record);
      out.insert(out.end(), framed.begin(), framed.end());
    }
    co_await native::sendAll(publisher.auth, out, false);
  } else if (version == 2) {
    // Version 2 gives each record a two-way stream of its own. There is no length prefix: the end
    // of the stream marks the end of the record.
    for (const Bytes& record : records) {
      auto stream = publisher.connection->openStream(true);
      // Out of stream credit: the relay returns it as it finishes streams.
      for (int i = 0; !stream && i < 2000; ++i) {
        // Up to 2000 tries 5 ms apart, about ten seconds. If there is still no stream after that,
        // value() below throws and the test fails instead of hanging.
        co_await platform::sleepFor(publisher.connection->loop(), 5ms);
        stream = publisher.connection->openStream(true);
      }
      co_await native::sendAll(stream.value(), record, true);
    }
  } else {
    // Version 3 uses one long-lived one-way stream: the sentinel, then records with length
    // prefixes. The stream is not ended, as a publisher would keep using it.
    auto stream = publisher.connection->openStream(false).value();
    Bytes out{0xFE};
    for (const Bytes& record : records) {
      const Bytes framed = lengthPrefixed(record);
      out.insert(out.end(), framed.begin(), framed.end());
    }
    co_await native::sendAll(stream, out, false);
  }
}

class RelayFanOutTest : public RelayFixture, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(RelayFanOutTest, EveryRecordReachesAVersionTwoAndAVersionOneSubscriber) {
  startRelay();
  const std::uint8_t version = GetParam();
  run([&]() -> asio::awaitable<void> {
    // One subscriber of each kind in the same room, so the same three records are checked in both
    // forms of delivery.
    auto multiplexed = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await multiplexed->authenticate(2, "sub-secret", "room1"), 1);
    auto single = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await single->authenticate(1, "sub-secret", "room1"), 1);
    auto publisher = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    EXPECT_EQ(co_await publisher->authenticate(version, "pub-secret", "room1"), 1);

    const std::vector<Bytes> records{kVideo, kAudio, kSideband};
    co_await publish(*publisher, version, records);

    // Version 1: everything length-prefixed on the auth stream.
    std::vector<Bytes> onSingle;
    for (int i = 0; i < 3; ++i) onSingle.push_back(co_await RelayTestClient::readPrefixed(single->auth));
    EXPECT_EQ(sorted(onSingle), sorted(records));

    // Version 2: video on the persistent stream, audio as a datagram,
    // sideband on a one-shot stream.
    auto persistent = co_await multiplexed->acceptStream();
    EXPECT_FALSE(persistent->isBidirectional());
    // The sentinel has to be read off first; otherwise its byte would be taken as the start of the
    // first length.
    EXPECT_EQ(co_await RelayTestClient::readExactly(persistent, 1), kSentinel);
    EXPECT_EQ(co_await RelayTestClient::readPrefixed(persistent), kVideo);
    // A datagram keeps its own boundaries, so the record arrives without a length prefix.
    EXPECT_EQ(co_await multiplexed->datagram(), kAudio);
    auto oneShot = co_await multiplexed->acceptStream();
    EXPECT_EQ(co_await RelayTestClient::readToEnd(oneShot), kSideband);

    // Counted as each write completes, which may be just after the client
    // has the bytes.
    auto allCounted = [&] { return counters().room("room1").recordsOut == 6; };
    // Three records to two subscribers make six writes.
    EXPECT_TRUE(co_await eventually(queue, allCounted));
    // This is the number present now, so it is read while the clients are still connected. The
    // accepted count checked after the run doesn't go down when they leave.
    EXPECT_EQ(counters().room("room1").subscribers, 2u);
  }());
  const RelayRoomCounters room = counters().room("room1");
  // The padding of version 1 is not among these: it shows up as discarded and nowhere else.
  EXPECT_EQ(room.recordsIn, 3u);
  EXPECT_EQ(room.recordsDiscarded, version == 1 ? 20u : 0u);  // the warm-up padding
  EXPECT_EQ(room.drops, 0u);
  EXPECT_EQ(room.subscribersAccepted, 2u);
}

INSTANTIATE_TEST_SUITE_P(PublisherVersions, RelayFanOutTest, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// --- reverse records ---------------------------------------------------------------

class RelayReverseTest : public RelayFixture, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(RelayReverseTest, ValidReverseRecordsReachThePublisherAndOthersAreDropped) {
  startRelay();
  const std::uint8_t version = GetParam();
  // The three reverse types: 0x05 for input, 0x06 for control such as a keyframe request, and 0x07
  // for a NAK.
  const Bytes input{0x05, 'k', 'e', 'y'};
  const Bytes keyframeRequest{0x06, 0x0A, 0x00};
  const Bytes nak{0x07, 0, 0, 0, 9, 0xAA};
  run([&]() -> asio::awaitable<void> {
    auto publisher = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    EXPECT_EQ(co_await publisher->authenticate(version, "pub-secret", "room1"), 1);
    auto multiplexed = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await multiplexed->authenticate(2, "sub-secret", "room1"), 1);
    auto single = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await single->authenticate(1, "sub-secret", "room1"), 1);

    // Malformed: too short, a media type, and a media type on a stream.
    const Bytes tooShort{0x05};
    const Bytes mediaType{0x01, 0x02};
    // The three bad records go out ahead of the good ones, so dropping them must not cost the
    // subscriber its connection.
    EXPECT_TRUE(multiplexed->connection->sendDatagram(tooShort));
    EXPECT_TRUE(multiplexed->connection->sendDatagram(mediaType));
    auto bad = multiplexed->connection->openStream(false).value();
    co_await native::sendAll(bad, kAudio, true);

    // From here on, the four ways a reverse record can come in: a datagram, a one-way stream that
    // ends with the record, and a length-prefixed record on the auth stream of a version-1 and of
    // a version-2 subscriber.
    EXPECT_TRUE(multiplexed->connection->sendDatagram(input));
    auto stream = multiplexed->connection->openStream(false).value();
    co_await native::sendAll(stream, keyframeRequest, true);
    const Bytes framedNak = lengthPrefixed(nak);
    co_await native::sendAll(single->auth, framedNak, false);
    // A version-2 subscriber's auth stream stays open for reverse records.
    const Bytes control{0x06, 0x0B, 0x01};
    co_await native::sendAll(multiplexed->auth, lengthPrefixed(control), false);

    std::vector<Bytes> received;
    for (int i = 0; i < 4; ++i) {
      Bytes record;
      // A version-1 publisher gets reverse records length-prefixed on its auth stream; for
      // versions 2 and 3, records this small come as datagrams.
      if (version == 1) {
        record = co_await RelayTestClient::readPrefixed(publisher->auth);
      } else {
        record = co_await publisher->datagram();
      }
      received.push_back(std::move(record));
    }
    // Sorted because the four travelled by separate routes, from two connections.
    EXPECT_EQ(sorted(received), sorted({input, keyframeRequest, nak, control}));
    // The bad records may be handled after the good ones, even though they were sent first, so the
    // drops are waited for.
    auto allDropped = [&] { return counters().room("room1").reverseDropped == 3; };
    EXPECT_TRUE(co_await eventually(queue, allDropped));
  }());
  const RelayRoomCounters room = counters().room("room1");
  EXPECT_EQ(room.reverseForwarded, 4u);
  EXPECT_EQ(room.reverseDropped, 3u);
}

INSTANTIATE_TEST_SUITE_P(PublisherVersions, RelayReverseTest, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// A version-1 publisher that stops reading does not make the relay hold
// every subscriber's reverse records: past a bound they are dropped.
TEST_F(RelayFixture, ReverseRecordsForAPublisherThatStopsReadingAreBounded) {
  startRelay();
  constexpr int kRecords = 2000;
  run([&]() -> asio::awaitable<void> {
    auto transport = relayTransportSettings();
    // Both values are set so that the window starts small and can't grow. After its reply the
    // publisher reads nothing, so little more than 16 KiB leaves the relay.
    transport.initialMaxStreamData = 16 * 1024;
    transport.maxStreamWindow = 16 * 1024;
    auto publisher = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn, transport);
    EXPECT_EQ(co_await publisher->authenticate(1, "pub-secret", "room1"), 1);
    auto subscriber = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await subscriber->authenticate(1, "sub-secret", "room1"), 1);
    Bytes nak(1000, 0xAB);
    nak[0] = 0x07;
    const Bytes framed = lengthPrefixed(nak);
    Bytes all;
    for (int i = 0; i < kRecords; ++i) all.insert(all.end(), framed.begin(), framed.end());
    // This finishes only if the relay keeps reading from the subscriber: it is meant to drop what
    // it can't pass on, not to hold the subscriber up.
    co_await native::sendAll(subscriber->auth, all, false);
    // Every record ends up in one of the two counters, so their sum tells when the relay is done,
    // however the records were split between them.
    auto allHandled = [&] {
      const RelayRoomCounters room = counters().room("room1");
      return room.reverseForwarded + room.reverseDropped == kRecords;
    };
    EXPECT_TRUE(co_await eventually(queue, allHandled));
  }());
  const RelayRoomCounters room = counters().room("room1");
  // About 1 MiB waits for the publisher; the rest is dropped.
  EXPECT_GT(room.reverseForwarded, 900u);
  // A framed record is 1004 bytes, so 1 MiB holds about 1044, and the publisher's window lets some
  // 16 more go. Of the 2000 sent, roughly half are therefore dropped.
  EXPECT_LT(room.reverseForwarded, 1200u);
}

// The same bound for a version-3 publisher, which gets each reverse record
// too large for a datagram on a stream of its own: one that grants stream
// credit but never reads has the relay hold no more than the bound.
TEST_F(RelayFixture, ReverseStreamsForAVersionThreePublisherThatNeverReadsAreBounded) {
  startRelay();
  constexpr std::size_t kRecords = 600;
  // Too large for a datagram, so each record needs a stream. All 600 together come to 4.8 million
  // bytes.
  constexpr std::size_t kRecordSize = 8000;
  constexpr std::size_t kPublisherWindow = 64 * 1024;
  run([&]() -> asio::awaitable<void> {
    auto transport = relayTransportSettings();
    // The limit here is on the whole connection: with a stream per record, a limit per stream
    // would not hold back the total.
    transport.initialMaxData = kPublisherWindow;
    transport.maxConnectionWindow = kPublisherWindow;
    transport.maxStreamsUni = 2 * kRecords;  // stream credit is never what stops the relay
    auto publisher = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn, transport);
    EXPECT_EQ(co_await publisher->authenticate(3, "pub-secret", "room1"), 1);
    auto subscriber = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await subscriber->authenticate(1, "sub-secret", "room1"), 1);
    Bytes input(kRecordSize, 0x44);
    input[0] = 0x05;
    const Bytes framed = lengthPrefixed(input);
    Bytes all;
    for (std::size_t i = 0; i < kRecords; ++i) all.insert(all.end(), framed.begin(), framed.end());
    co_await native::sendAll(subscriber->auth, all, false);
    auto allHandled = [&] {
      const RelayRoomCounters room = counters().room("room1");
      return room.reverseForwarded + room.reverseDropped == kRecords;
    };
    EXPECT_TRUE(co_await eventually(queue, allHandled));
  }());
  const RelayRoomCounters room = counters().room("room1");
  // Forwarded: what the bound holds unsent, plus what the publisher's window
  // let go; dropped and counted: the rest.
  EXPECT_GE(room.reverseForwarded, kMaxUnsentReverseBytes / kRecordSize);
  // With a bound of 1 MiB, for example, the two limits would allow from 131 records to 139, the 64
  // KiB window accounting for the last eight.
  EXPECT_LE(room.reverseForwarded * kRecordSize, kMaxUnsentReverseBytes + kPublisherWindow);
  // Nothing may go missing silently: what is not forwarded is counted as dropped.
  EXPECT_EQ(room.reverseDropped, kRecords - room.reverseForwarded);
}

TEST_F(RelayFixture, RecordsTooLargeForADatagramTakeAStreamInstead) {
  startRelay();
  // Audio normally goes to a version-2 subscriber as a datagram; at 3000 bytes it can't.
  Bytes bigAudio(3000, 0x5A);
  bigAudio[0] = 0x02;
  Bytes bigInput(5000, 0x33);
  bigInput[0] = 0x05;
  run([&]() -> asio::awaitable<void> {
    auto subscriber = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await subscriber->authenticate(2, "sub-secret", "room1"), 1);
    auto publisher = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    EXPECT_EQ(co_await publisher->authenticate(3, "pub-secret", "room1"), 1);

    const std::vector<Bytes> records{bigAudio};
    co_await publish(*publisher, 3, records);
    auto persistent = co_await subscriber->acceptStream();
    EXPECT_EQ(co_await RelayTestClient::readExactly(persistent, 1), kSentinel);
    // The fallback for media is the persistent stream, with the same length prefix a video record
    // gets there.
    EXPECT_EQ(co_await RelayTestClient::readPrefixed(persistent), bigAudio);

    // The subscriber sends it on a stream (too large for its datagrams too);
    // the relay hands it to the version-3 publisher on a one-shot stream.
    auto stream = subscriber->connection->openStream(false).value();
    co_await native::sendAll(stream, bigInput, true);
    auto reverse = co_await publisher->acceptStream();
    EXPECT_FALSE(reverse->isBidirectional());
    // No length prefix on this stream: it holds the one record, and its end is the record's end.
    EXPECT_EQ(co_await RelayTestClient::readToEnd(reverse), bigInput);
  }());
  EXPECT_EQ(counters().room("room1").reverseForwarded, 1u);
}

TEST_F(RelayFixture, VersionTwoPublisherKeepsGettingStreamCreditBackFromTheRelay) {
  RelayOptions options = relayOptions();
  // Forty records need forty streams, with at most four open at a time. They get through only if
  // the relay gives credit back as it finishes streams.
  options.transport.maxStreamsBidi = 4;
  startRelay(std::move(options));
  constexpr std::uint32_t kRecords = 40;
  run([&]() -> asio::awaitable<void> {
    auto subscriber = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await subscriber->authenticate(1, "sub-secret", "room1"), 1);
    auto publisher = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    EXPECT_EQ(co_await publisher->authenticate(2, "pub-secret", "room1"), 1);
    std::vector<Bytes> records;
    for (std::uint32_t i = 0; i < kRecords; ++i) records.push_back(videoChunk(i, i == 0));
    co_await publish(*publisher, 2, records);
    std::vector<Bytes> received;
    for (std::uint32_t i = 0; i < kRecords; ++i)
      received.push_back(co_await RelayTestClient::readPrefixed(subscriber->auth));
    // Each record came on its own stream, so the relay may have met them in a different order from
    // the one they were sent in.
    EXPECT_EQ(sorted(received), sorted(records));
  }());
}

TEST_F(RelayFixture, ANewPublisherReplacesTheOldOne) {
  startRelay();
  run([&]() -> asio::awaitable<void> {
    auto first = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    EXPECT_EQ(co_await first->authenticate(3, "pub-secret", "room1"), 1);
    auto second = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    EXPECT_EQ(co_await second->authenticate(3, "pub-secret", "room1"), 1);
    // The old publisher hears of its replacement after the new one has its reply, so its state is
    // polled.
    auto firstEnded = [&] { return first->connection->state() != QuicConnectionState::ready; };
    EXPECT_TRUE(co_await eventually(queue, firstEnded));
    EXPECT_EQ(first->connection->error().value_or(platform::quic::QuicError{}).reason, "publisher replaced");

    auto subscriber = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await subscriber->authenticate(1, "sub-secret", "room1"), 1);
    const std::vector<Bytes> records{kVideo};
    // The end of the first connection must not take the room's publisher with it: records from the
    // second still have to reach the subscriber.
    co_await publish(*second, 3, records);
    EXPECT_EQ(co_await RelayTestClient::readPrefixed(subscriber->auth), kVideo);
  }());
  EXPECT_EQ(counters().room("room1").publishersAccepted, 2u);
}

// Each stream is bounded by the largest record, but a publisher may open
// hundreds: what they hold together is bounded per connection.
TEST_F(RelayFixture, PublisherHoldingTooManyUnfinishedRecordsIsClosed) {
  RelayOptions options = relayOptions();
  // The limit is 262,144 bytes. Two unfinished records of 100,000 stay under it and the third goes
  // over, so four streams are more than enough.
  options.publisherBufferLimit = 256 * 1024;
  startRelay(std::move(options));
  run([&]() -> asio::awaitable<void> {
    auto publisher = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    EXPECT_EQ(co_await publisher->authenticate(2, "pub-secret", "room1"), 1);
    // Four one-shot streams of 100,000 bytes each, none finished. The relay
    // may close the connection while the last of them is still being opened
    // or written, which ends the writing; the close is what counts.
    std::vector<std::shared_ptr<QuicStream>> open;
    for (int i = 0; i < 4; ++i) {
      auto stream = publisher->connection->openStream(true);
      if (!stream) break;
      open.push_back(*stream);
      Bytes partial = videoChunk(std::uint32_t(i), true, 100'000 - 25);
      // Not ending the stream is the point: the relay can't pass on a version-2 record until it
      // ends, so it has to hold the bytes.
      if (!co_await native::sendAll(open.back(), partial, false)) break;
    }
    auto closed = [&] { return publisher->connection->state() != QuicConnectionState::ready; };
    EXPECT_TRUE(co_await eventually(queue, closed));
    EXPECT_EQ(publisher->connection->error().value_or(platform::quic::QuicError{}).reason, "relay buffer limit");
  }());
}

TEST(RelaySubscriberRecordTest, RecordsLongerThanEverySubscriberTakesStopAtTheRelay) {
  // The longest record allowed passes, and one byte more is refused.
  Bytes largest(kMaxSubscriberRecord, 0);
  largest[0] = 0x01;
  EXPECT_TRUE(isSubscriberRecord(largest));
  largest.push_back(0);
  EXPECT_FALSE(isSubscriberRecord(largest));
  // 0x05 is a type that goes from subscribers to the publisher, so it is no record for a
  // subscriber.
  EXPECT_FALSE(isSubscriberRecord(Bytes{0x05, 0}));
  EXPECT_FALSE(isSubscriberRecord(Bytes{}));
}

// --- fault hooks ---------------------------------------------------------------------

TEST_F(RelayFixture, RefuseAuthFaultRefusesAValidToken) {
  RelayOptions options = relayOptions();
  // The token and room below are the ones accepted without the fault, so the 0 can come from
  // nothing else.
  options.fault = RelayFault::refuseAuth;
  startRelay(std::move(options));
  const auto reply = run([&]() -> asio::awaitable<std::optional<std::uint8_t>> {
    auto client = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    co_return co_await client->authenticate(3, "pub-secret", "room1");
  }());
  EXPECT_EQ(reply, std::optional<std::uint8_t>(0));
}

TEST_F(RelayFixture, RefuseAboveVersionFaultRefusesOnlyNewerVersions) {
  RelayOptions options = relayOptions();
  options.refuseAboveVersion = 2;
  startRelay(std::move(options));
  // All three versions go to the same relay on new connections, so the single refusal counted at
  // the end must be version 3's.
  for (const std::uint8_t version : {1, 2, 3}) {
    const auto reply = run([&]() -> asio::awaitable<std::optional<std::uint8_t>> {
      auto client = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
      co_return co_await client->authenticate(version, "pub-secret", "room1");
    }());
    EXPECT_EQ(reply, std::optional<std::uint8_t>(version <= 2 ? 1 : 0)) << int(version);
  }
  EXPECT_EQ(counters().authRefused, 1u);
}

TEST_F(RelayFixture, SilentFaultKeepsTheConnectionButNeverAnswers) {
  RelayOptions options = relayOptions();
  options.fault = RelayFault::silent;
  startRelay(std::move(options));
  run([&]() -> asio::awaitable<void> {
    auto client = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    co_await client->sendRequest(requestBytes(3, "pub-secret", "room1"));
    // An answer that never comes can't be waited for, so the counter shows that the relay has read
    // the request and chosen silence.
    auto unanswered = [&] { return counters().authUnanswered == 1; };
    EXPECT_TRUE(co_await eventually(queue, unanswered));
    EXPECT_EQ(client->connection->state(), QuicConnectionState::ready);
  }());
  // An unanswered request is counted as that alone, neither as accepted nor as refused.
  EXPECT_EQ(counters().authAccepted, 0u);
  EXPECT_EQ(counters().authRefused, 0u);
}

// The parameter is the subscriber's version here, because the faults act on what the relay writes
// to subscribers. The publisher is version 3 throughout.
class RelayStreamFaultTest : public RelayFixture, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(RelayStreamFaultTest, CloseMidRecordWritesHalfARecordThenCloses) {
  RelayOptions options = relayOptions();
  options.fault = RelayFault::closeMidRecord;
  startRelay(std::move(options));
  const std::uint8_t subscriberVersion = GetParam();
  run([&]() -> asio::awaitable<void> {
    auto subscriber = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await subscriber->authenticate(subscriberVersion, "sub-secret", "room1"), 1);
    auto publisher = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    EXPECT_EQ(co_await publisher->authenticate(3, "pub-secret", "room1"), 1);
    const std::vector<Bytes> records{kVideo};
    co_await publish(*publisher, 3, records);

    Bytes expected = lengthPrefixed(kVideo);
    // The four bytes of length are complete and announce the whole record, but just half of it
    // follows.
    expected.resize(4 + kVideo.size() / 2);
    if (subscriberVersion == 1) {
      EXPECT_EQ(co_await RelayTestClient::readToEnd(subscriber->auth), expected);
    } else {
      auto persistent = co_await subscriber->acceptStream();
      // A version-2 subscriber gets the sentinel ahead of the broken record, on its persistent
      // stream.
      expected.insert(expected.begin(), 0xFE);
      EXPECT_EQ(co_await RelayTestClient::readToEnd(persistent), expected);
    }
    // The bytes may be read before the close is noticed, so the state is polled before the reason
    // is checked.
    auto ended = [&] { return subscriber->connection->state() != QuicConnectionState::ready; };
    EXPECT_TRUE(co_await eventually(queue, ended));
    EXPECT_EQ(subscriber->connection->error().value_or(platform::quic::QuicError{}).reason, "close-mid-record fault");
  }());
}

TEST_P(RelayStreamFaultTest, BadLengthAnnouncesAnInvalidLength) {
  RelayOptions options = relayOptions();
  options.fault = RelayFault::badLength;
  // The length the relay is to announce in place of the real one. Zero is invalid since a record
  // has at least its type byte.
  options.badLength = 0;
  startRelay(std::move(options));
  const std::uint8_t subscriberVersion = GetParam();
  run([&]() -> asio::awaitable<void> {
    auto subscriber = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await subscriber->authenticate(subscriberVersion, "sub-secret", "room1"), 1);
    auto publisher = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    EXPECT_EQ(co_await publisher->authenticate(3, "pub-secret", "room1"), 1);
    const std::vector<Bytes> records{kVideo};
    co_await publish(*publisher, 3, records);
    const Bytes zeroLength{0, 0, 0, 0};
    const Bytes sentinelAndZeroLength{0xFE, 0, 0, 0, 0};
    if (subscriberVersion == 1) {
      // Reads exactly the four bytes of the length, so the test depends on nothing that comes
      // after them.
      EXPECT_EQ(co_await RelayTestClient::readExactly(subscriber->auth, 4), zeroLength);
    } else {
      auto persistent = co_await subscriber->acceptStream();
      EXPECT_EQ(co_await RelayTestClient::readExactly(persistent, 5), sentinelAndZeroLength);
    }
  }());
}

INSTANTIATE_TEST_SUITE_P(SubscriberVersions, RelayStreamFaultTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// The fault makes a subscriber join as if in the middle of a group of pictures. The first keyframe
// and its parity are withheld, audio passes, and once the delta has reached the subscriber the
// next keyframe passes too.
TEST_F(RelayFixture, MidGopStartFaultKeepsKeyframesAndParityFromASubscriberUntilAnotherPictureReachesIt) {
  RelayOptions options = relayOptions();
  options.fault = RelayFault::midGopStart;
  startRelay(std::move(options));
  const Bytes firstKeyframe = videoChunk(0, true);
  const Bytes parity{0x03, 0, 0, 0, 0, 0x55};
  const Bytes delta = videoChunk(1, false);
  const Bytes laterKeyframe = videoChunk(2, true);
  run([&]() -> asio::awaitable<void> {
    auto subscriber = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await subscriber->authenticate(1, "sub-secret", "room1"), 1);
    auto publisher = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    EXPECT_EQ(co_await publisher->authenticate(3, "pub-secret", "room1"), 1);
    // One stream keeps the records in their order.
    auto stream = publisher->connection->openStream(false).value();
    Bytes out = kSentinel;
    for (const Bytes& record : {firstKeyframe, parity, kAudio, delta, laterKeyframe}) {
      const Bytes framed = lengthPrefixed(record);
      out.insert(out.end(), framed.begin(), framed.end());
    }
    co_await native::sendAll(stream, out, false);
    // The version-1 subscriber reads one ordered stream, so a withheld record that slipped through
    // would turn up here in place of the audio.
    for (const Bytes& expected : {kAudio, delta, laterKeyframe}) {
      EXPECT_EQ(co_await RelayTestClient::readPrefixed(subscriber->auth), expected);
    }
  }());
}

// --- queue policy ---------------------------------------------------------------------

TEST_F(RelayFixture, SlowSubscriberDropsByTheQueuePolicyWhileAFastOneGetsEverything) {
  RelayOptions options = relayOptions();
  options.queueCapacity = 32;
  options.queueMaxAge = std::chrono::seconds(60);  // only the count limit is at work here
  startRelay(std::move(options));

  // A subscriber that never reads, with a stream window of 2 KiB: the
  // relay's writer blocks and its queue fills.
  platform::quic::QuicTransportSettings slowTransport = relayTransportSettings();
  // The maximum is set along with the initial value, so the window can't grow and let more records
  // through.
  slowTransport.initialMaxStreamData = 2048;
  slowTransport.maxStreamWindow = 2048;

  constexpr int kRounds = 20;
  // Fewer than the queue's capacity of 32. The fast subscriber has read a whole round before the
  // next one is sent, so its queue never comes near the limit, while the slow one's fills up over
  // the rounds.
  constexpr int kPerRound = 20;
  std::size_t fastReceived = 0;
  bool fastInOrder = true;
  Bytes publisherHeard;
  run([&]() -> asio::awaitable<void> {
    auto slow = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn, slowTransport);
    EXPECT_EQ(co_await slow->authenticate(2, "sub-secret", "room1"), 1);
    auto fast = co_await RelayTestClient::connect(queue, port(), kSubscriberAlpn);
    EXPECT_EQ(co_await fast->authenticate(1, "sub-secret", "room1"), 1);
    auto publisher = co_await RelayTestClient::connect(queue, port(), kPublisherAlpn);
    EXPECT_EQ(co_await publisher->authenticate(3, "pub-secret", "room1"), 1);

    auto stream = publisher->connection->openStream(false).value();
    // The sentinel goes out once, ahead of the rounds, which all share this stream.
    co_await native::sendAll(stream, kSentinel, false);
    std::uint32_t frameId = 0;
    for (int round = 0; round < kRounds; ++round) {
      Bytes out;
      std::vector<Bytes> sent;
      for (int i = 0; i < kPerRound; ++i, ++frameId) {
        // Frames 0, 100, 200 and 300 are keyframes and the rest depend on earlier pictures, so a
        // drop in the slow queue breaks the sequence.
        sent.push_back(videoChunk(frameId, frameId % 100 == 0, 1000));
        const Bytes framed = lengthPrefixed(sent.back());
        out.insert(out.end(), framed.begin(), framed.end());
      }
      co_await native::sendAll(stream, out, false);
      for (const Bytes& record : sent) {
        const Bytes got = co_await RelayTestClient::readPrefixed(fast->auth);
        // Once false it stays false, so one record out of order or altered fails the check after
        // the run.
        fastInOrder = fastInOrder && got == record;
        ++fastReceived;
      }
    }
    // The slow subscriber's queue lost picture continuity: the publisher is
    // asked for a keyframe.
    publisherHeard = co_await publisher->datagram();
  }());
  EXPECT_EQ(fastReceived, std::size_t{kRounds * kPerRound});
  EXPECT_TRUE(fastInOrder);
  // Neither subscriber has sent anything, so this keyframe request was made by the relay itself.
  EXPECT_EQ(publisherHeard, (Bytes{0x06, 0x0A, 0x00}));
  const RelayRoomCounters room = counters().room("room1");
  EXPECT_EQ(room.recordsIn, std::uint64_t{kRounds * kPerRound});
  EXPECT_GT(room.drops, 0u);
  EXPECT_GE(room.keyframeRequests, 1u);
  // Both subscribers getting everything would make 800. The slow one must have missed some, so the
  // count stays below that.
  EXPECT_LT(room.recordsOut, 2u * kRounds * kPerRound);
}

}  // namespace
}  // namespace qel::relay
