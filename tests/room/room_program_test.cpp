// qel_room as a program: clients in two processes, a killed client, a
// restarted server, loss on the way, a hostile client beside a good pair,
// and the admin calls.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/quic/udp_fault_proxy.hpp"
#include "platform/room/network/room_channel.hpp"
#include "platform/room/network/room_wire.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "room_program_support.hpp"

namespace qel::room_server::testing {
namespace {

namespace wire = platform::room::wire;

// The environment variables that make this program the second client.
constexpr const char* kPeerRole = "QEL_ROOM_PEER_ROLE";
constexpr const char* kPeerUrl = "QEL_ROOM_PEER_URL";
// Shared by both sides of the exchange. They run the same executable, so the sender's count and
// the receiver's expectation cannot drift apart.
constexpr int kMessages = 10'000;

// Runs this same executable again, filtered down to the RoomPeer test. The role and URL travel in
// environment variables that are set only around the child's creation, so processes started later
// do not inherit them.
std::unique_ptr<test::ChildProcess> startPeer(const RoomProgram& server, const std::string& role) {
  ::setenv(kPeerRole, role.c_str(), 1);
  ::setenv(kPeerUrl, server.url().c_str(), 1);
  auto peer = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{"/proc/self/exe", "--gtest_filter=RoomPeer.*"}, server.folder() / ("peer-" + role));
  ::unsetenv(kPeerRole);
  ::unsetenv(kPeerUrl);
  return peer;
}

// The second process: "sender" sends the numbered messages and waits for
// "done"; "idle" joins and waits to be killed.
TEST(RoomPeer, ActsAsTheSecondProcess) {
  const char* role = std::getenv(kPeerRole);
  const char* url = std::getenv(kPeerUrl);
  // In an ordinary run of the whole program the variables are unset and this test has nothing to
  // do.
  if (!role || !url) GTEST_SKIP() << "run by RoomProgramTest as its second process";
  platform::room::NetworkRoomLink link;
  auto peer = connectClient(link, url, "token-peer");
  ASSERT_EQ(peer.room->connectionState(), platform::room::ConnectionState::connected);
  if (std::string(role) == "sender") {
    // The messages are addressed to identity a, so sending starts only when a is known to be in
    // the room.
    ASSERT_TRUE(test::eventually([&] { return peer.room->remoteParticipant("a") != nullptr; }));
    for (int i = 0; i < kMessages; ++i) {
      const std::string text = std::to_string(i);
      // Does not wait for one message's answer before sending the next, so thousands can be under
      // way at once and order is really put to the test. A failure reported by a callback fails
      // this test, which the parent sees in the exit code.
      peer.room->localParticipant()->publishData(std::vector<std::uint8_t>(text.begin(), text.end()),
                                                 {"seq", true, {"a"}}, [](RoomResult<void> r) {
                                                   if (!r) ADD_FAILURE() << r.error().what();
                                                 });
    }
    // Waiting for the reply also keeps this process, and so its connection, alive until the
    // receiver has checked everything. The recorder writes a message as sender, topic and text,
    // hence "a seq done".
    ASSERT_TRUE(test::eventually([&] { return peer.dataCount() > 0; }, 120s)) << "no word back";
    EXPECT_EQ(peer.data.front(), "a seq done");
  } else {
    // Far longer than the parent's waits, so the process is still there when the parent kills it.
    std::this_thread::sleep_for(600s);
  }
}

// Each test gets a server, folder and port of its own, so grants and rooms added by one test are
// unknown to the next. The link is declared after the server and so is destroyed before it.
class RoomProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << server.process().err(); }

  RoomProgram server;
  platform::room::NetworkRoomLink link;
};

TEST_F(RoomProgramTest, TwoProcessesExchangeReliableMessagesInOrder) {
  auto a = connectClient(link, server.url(), "token-a");
  auto peer = startPeer(server, "sender");
  // The wait ends at 10,000 or more, and the exact comparison below it then catches duplicates.
  // Comparing by position catches a gap or a swap: entry 41 must read "peer seq 41".
  ASSERT_TRUE(test::eventually([&] { return a.dataCount() >= kMessages; }, 180s))
      << a.data.size() << " arrived; peer: " << peer->err();
  ASSERT_EQ(a.data.size(), static_cast<std::size_t>(kMessages)) << "none twice";
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(a.data[i], "peer seq " + std::to_string(i)) << "in order";
  // Releases the sender, which has been waiting for this word. Its exit code of 0 then confirms
  // that none of its own checks failed.
  ASSERT_TRUE(a.publish("done", {"seq", true, {"peer"}}));
  EXPECT_EQ(peer->wait(), 0) << peer->out() << peer->err();
}

TEST_F(RoomProgramTest, AKilledClientIsSeenToLeave) {
  auto a = connectClient(link, server.url(), "token-a");
  auto peer = startPeer(server, "idle");
  ASSERT_TRUE(test::eventually([&] { return a.sawLine("joined peer"); })) << peer->err();
  // SIGKILL cannot be handled, so the client gets no chance to say goodbye. The server has to
  // notice the silence itself, which is why the wait below is long.
  peer->signal(SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return a.sawLine("left peer"); }, 90s));
}

TEST_F(RoomProgramTest, ClientsRejoinARestartedServer) {
  auto a = connectClient(link, server.url(), "token-a");
  auto b = connectClient(link, server.url(), "token-b");
  server.process().signal(SIGTERM);
  // The old process must be gone before start is called again, because the new one uses the same
  // port.
  ASSERT_TRUE(server.process().wait().has_value());
  // Seeing the loss first makes sure that the restart happens while a is already trying to come
  // back.
  ASSERT_TRUE(test::eventually([&] { return a.sawLine("reconnecting"); }));
  ASSERT_TRUE(server.start()) << server.process().err();
  for (auto* client : {&a, &b}) {
    EXPECT_TRUE(test::eventually([&] { return client->sawLine("reconnected"); }, 90s));
  }
  // The two clients return independently, so a waits to see b again before it publishes; otherwise
  // the message could go out before b is there to hear it.
  ASSERT_TRUE(test::eventually([&] { return a.room->remoteParticipant("b") != nullptr; }));
  ASSERT_TRUE(a.publish("after the restart", {"chat", true, {}}));
  EXPECT_TRUE(test::eventually([&] { return b.dataCount() == 1; }));
  EXPECT_EQ(b.data.at(0), "a chat after the restart");
}

TEST_F(RoomProgramTest, LossyDataThroughALossyPathLosesSomeAndCorruptsNone) {
  platform::SerialQueue proxyQueue("qel.room.test.proxy");
  // The fixed seed keeps the proxies' choice of faults from depending on a fresh random start for
  // each run.
  platform::quic::UdpFaults faults;
  faults.lossRate = 0.05;
  faults.seed = 7;
  // One proxy per client: a proxy speaks for one client address.
  std::vector<std::shared_ptr<platform::quic::UdpFaultProxy>> proxies;
  // Starts a proxy in front of the server, keeps it alive in proxies, and returns its port for use
  // in a client's URL. Starting a proxy and reading its address both happen on the proxy queue.
  const auto viaProxy = [&] {
    auto proxy = proxyQueue.sync([&] {
      return platform::quic::UdpFaultProxy::start(proxyQueue, *platform::quic::QuicAddress::parse("127.0.0.1", 0),
                                                  *platform::quic::QuicAddress::parse("127.0.0.1", server.port()),
                                                  faults);
    });
    EXPECT_TRUE(proxy.has_value());
    proxies.push_back(*proxy);
    return proxyQueue.sync([&] { return (*proxy)->listenAddress().port(); });
  };
  auto a = connectClient(link, server.url(viaProxy()), "token-a");
  auto b = connectClient(link, server.url(viaProxy()), "token-b");
  ASSERT_TRUE(test::eventually([&] { return a.room->remoteParticipant("b") != nullptr; }));

  constexpr int kLossy = 2000;
  const std::string filler(200, 'x');
  for (int i = 0; i < kLossy; ++i) {
    ASSERT_TRUE(a.publish(std::to_string(i) + ":" + filler, {"input", false, {}}));
    // Pauses after messages 99, 199 and so on: 20 pauses of 10 ms over the 2000 messages.
    if (i % 100 == 99) std::this_thread::sleep_for(10ms);  // no more than the path carries
  }
  // A reliable message behind them all; lossy ones still on their way (they
  // take another path) get a moment more.
  const auto end = a.publish("end", {"control", true, {}});
  ASSERT_TRUE(end) << end.error().what() << "; lines " << ::testing::PrintToString(a.events->take());
  ASSERT_TRUE(test::eventually([&] {
    // Called for its effect: it moves new arrivals into b.data, which the search then reads.
    b.dataCount();
    return std::ranges::find(b.data, "a control end") != b.data.end();
  })) << b.data.size() << " arrived";
  std::this_thread::sleep_for(1s);
  b.dataCount();
  std::size_t lossy = 0;
  for (const auto& line : b.data) {
    // The reliable end marker is not one of the numbered messages and would spoil both the count
    // and the pattern check.
    if (line == "a control end") continue;
    ++lossy;
    // Checks both ends of the text, so a cut or mixed-up message shows: number 17 has to arrive as
    // "a input 17:" followed by all 200 filler characters.
    ASSERT_TRUE(line.starts_with("a input ") && line.ends_with(":" + filler)) << "corrupted: " << line;
  }
  EXPECT_GT(lossy, 0u);
  EXPECT_LT(lossy, static_cast<std::size_t>(kLossy)) << "5 % loss on the way loses some";
  // The proxies are stopped on their own queue, while that queue still exists.
  proxyQueue.sync([&] {
    for (const auto& proxy : proxies) proxy->stop();
  });
}

// A raw QUIC client that sends `bytes` on its stream (and keeps sending
// them while the connection lasts when `flood`), and reports how the
// server ended the connection.
std::string hostileClient(std::uint16_t port, std::vector<std::uint8_t> bytes, bool flood) {
  platform::SerialQueue queue("qel.room.test.hostile");
  auto ended = std::make_shared<std::promise<std::string>>();
  auto result = ended->get_future();
  std::shared_ptr<platform::quic::QuicEndpoint> endpoint;
  std::shared_ptr<platform::quic::QuicConnection> connection;
  // Held by pointer so that the function can call itself from the completion of its own send. It
  // thereby owns itself, a cycle that the cleanup at the end has to break.
  auto pump = std::make_shared<std::function<void(std::shared_ptr<platform::quic::QuicStream>)>>();
  queue.sync([&] {
    endpoint = *platform::quic::QuicEndpoint::bind(queue, *platform::quic::QuicAddress::parse("127.0.0.1", 0));
    platform::quic::QuicClientConfiguration config;
    config.alpn = wire::kAlpn;
    config.serverName = "127.0.0.1";
    config.transport.idleTimeout = 20s;
    connection = *endpoint->connect(config, *platform::quic::QuicAddress::parse("127.0.0.1", port));
    *pump = [bytes, flood, pump](std::shared_ptr<platform::quic::QuicStream> stream) {
      // The next send starts only when the previous one has completed, so a flood never queues
      // more than one copy of the bytes here. A failed send ends it.
      stream->send(bytes, false, [stream, flood, pump](auto sent) {
        if (sent && flood) (*pump)(stream);
      });
    };
    // The handler belongs to the connection, so it holds the connection weakly; a strong pointer
    // would keep the connection alive through its own handler.
    connection->setStateHandler([ended, pump, weak = std::weak_ptr(connection)](auto state, const auto& error) {
      if (state == platform::quic::QuicConnectionState::ready) {
        if (const auto c = weak.lock()) (*pump)(*c->openStream(true));
        return;
      }
      // Getting this far with any state but preparing means the connection is over.
      if (state == platform::quic::QuicConnectionState::preparing) return;
      // More than one closing state may be reported. A promise accepts one value, so the first
      // reason is kept and the exception from later ones is dropped.
      try {
        ended->set_value(error ? error->description() : "ended");
      } catch (const std::future_error&) {}
    });
  });
  const bool closed = result.wait_for(60s) == std::future_status::ready;
  // Clearing the function breaks its ownership of itself and must come before the queue goes away.
  // Cancelling and closing happen on the queue that the objects were created on.
  queue.sync([&] {
    *pump = nullptr;
    connection->cancel();
    endpoint->close();
  });
  return closed ? result.get() : "still open";
}

// A client that joins with `token` and then makes the admin call that
// speaks as the service, with the right secret; returns the server's
// answer to that call ("done" or the refusal's message).
std::string participantSpeaksAsTheService(std::uint16_t port, const std::string& token) {
  platform::SerialQueue queue("qel.room.test.participant");
  auto answered = std::make_shared<std::promise<std::string>>();
  auto result = answered->get_future();
  // Several events may try to answer, for example a refusal followed by the close; only the first
  // counts.
  const auto answer = [answered](std::string text) {
    try {
      answered->set_value(std::move(text));
    } catch (const std::future_error&) {}
  };
  std::shared_ptr<platform::room::RoomChannel> channel;
  queue.sync([&] {
    auto opened = platform::room::RoomChannel::open(
        queue, {"127.0.0.1", port, kRoom},
        {.ready = {},
         .record =
             [answer](wire::ServiceRecord record) {
               // Other successful answers, such as the one to the join, are passed over; only
               // request 2 decides the outcome.
               if (const auto* done = std::get_if<wire::DoneAnswer>(&record); done && done->requestId == 2) {
                 answer("done");
               } else if (const auto* error = std::get_if<wire::ErrorAnswer>(&record); error && error->requestId == 2) {
                 answer(error->message);
               } else if (const auto* refused = std::get_if<wire::ErrorAnswer>(&record)) {
                 answer("join refused: " + refused->message);
               }
             },
         .closed = [answer](std::string reason) { answer("closed: " + reason); }});
    if (!opened) return answer("not opened: " + opened.error());
    channel = *opened;
    // The join goes out first on the same channel, and the data call follows without waiting for
    // its answer.
    channel->send(wire::JoinCall{1, token, {false, 0}});
    const std::string text = "from a participant";
    channel->send(wire::ServerDataCall{2, kSecret, kRoom, "editorial/review",
                                       std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end())});
  });
  const bool answeredInTime = result.wait_for(60s) == std::future_status::ready;
  // The channel is closed and released on its own queue, before the queue is destroyed at the end
  // of the function.
  queue.sync([&] {
    if (channel) channel->close();
    channel.reset();
  });
  return answeredInTime ? result.get() : "no answer";
}

TEST_F(RoomProgramTest, AHostileClientIsClosedAndCostsBoundedMemoryWhileAGoodPairTalks) {
  auto a = connectClient(link, server.url(), "token-a");
  auto b = connectClient(link, server.url(), "token-b");
  // Takes the count first and waits for it to grow, so that an earlier message cannot pass for
  // this one. The comparison with the last entry then checks that the right text came through.
  const auto talk = [&](const std::string& text) {
    const auto before = b.dataCount();
    return a.publish(text, {"chat", true, {}}).has_value() &&
           test::eventually([&] { return b.dataCount() > before; }) && b.data.back() == "a chat " + text;
  };
  ASSERT_TRUE(talk("before"));
  // Measured after both good clients have joined and talked, so their own cost is already in the
  // baseline.
  const std::size_t memoryBefore = server.residentKiB();

  const std::vector<std::uint8_t> garbage = {0x00, 0x00, 0x00, 0x05, 0x7F, 1, 2, 3, 4};
  const std::vector<std::uint8_t> hugeLength = {0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  const std::vector<std::uint8_t> overUnjoinedLimit = {0x00, 0x01, 0x00, 0x00, 0x01};
  // Sixty-four records with request numbers 0 to 63, joined into one buffer, so each send of the
  // flood delivers many calls at once.
  std::vector<std::uint8_t> floodOfCalls;  // valid records, but nobody may publish before a join
  for (int i = 0; i < 64; ++i) {
    const auto record = wire::framed(wire::encode(wire::LeaveCall{static_cast<std::uint32_t>(i)}));
    floodOfCalls.insert(floodOfCalls.end(), record.begin(), record.end());
  }
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool flood;
    const char* reason;
  };
  const Case cases[] = {
      {"an unknown record type", garbage, false, "unknown record type"},
      {"a huge length", hugeLength, false, "over the limit"},
      {"a record over what an unjoined client may send", overUnjoinedLimit, false, "over the limit"},
      {"bytes that never end a record", std::vector<std::uint8_t>(4096, 0x00), true, "empty record"},
  };
  // Five rounds of four cases make twenty separate connections, so memory kept after each one
  // would add up before the final measurement. After every round the good pair must still get a
  // message through.
  for (int round = 0; round < 5; ++round) {
    for (const auto& c : cases) {
      const auto reason = hostileClient(server.port(), c.bytes, c.flood);
      EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    }
    ASSERT_TRUE(talk("round " + std::to_string(round)));
  }
  // Answers to a flood of calls before a join are bounded by the calls the
  // provisional window lets in; the client is closed when it keeps going.
  const auto flooded = hostileClient(server.port(), floodOfCalls, true);
  // Only the closing matters here, not its reason: anything but "still open" means the server
  // ended the connection within 60 seconds.
  EXPECT_NE(flooded, "still open");
  ASSERT_TRUE(talk("after the flood"));

  const std::size_t memoryAfter = server.residentKiB();
  // Allows the server to grow by up to 64 MiB, since both readings are in KiB.
  EXPECT_LT(memoryAfter, memoryBefore + 64 * 1024) << "KiB before " << memoryBefore << ", after " << memoryAfter;
  EXPECT_EQ(a.room->connectionState(), platform::room::ConnectionState::connected);
  EXPECT_EQ(b.room->connectionState(), platform::room::ConnectionState::connected);
}

TEST_F(RoomProgramTest, OnlyGrantsTheAdminCallRegisteredLetClientsIn) {
  // Set up by hand because connectClient would record the expected refusal as a test failure.
  auto stranger = Room::create(link);
  const auto refused = wait<void>([&](auto done) {
    stranger->connect(server.url(), "token-never-granted", {false, 0}, std::move(done));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), platform::room::RoomErrorCode::unknownToken);

  const auto wrongSecret = registerRoomGrant({"127.0.0.1", server.port()}, "not-the-secret-at-all", "token-c",
                                             {"elsewhere", "c", std::nullopt, {}, {}});
  ASSERT_FALSE(wrongSecret);
  // Even the error for a wrong secret must not reveal the right one.
  EXPECT_EQ(wrongSecret.error().find(kSecret), std::string::npos);

  ASSERT_TRUE(registerRoomGrant({"127.0.0.1", server.port()}, kSecret, "token-c",
                                {"elsewhere", "c", "Cee", {{"qel.role", "viewer"}}, {}}));
  // The rooms file lists only review, so this room is reachable through the grant just registered.
  // The URL is built here because server.url() names the review room.
  auto c = connectClient(link, "qel-room://127.0.0.1:" + std::to_string(server.port()) + "/elsewhere", "token-c");
  EXPECT_EQ(c.room->name(), "elsewhere");
  EXPECT_EQ(c.room->localParticipant()->attribute("qel.role"), "viewer");
  const auto log = server.process().err() + server.process().out();
  EXPECT_EQ(log.find(kSecret), std::string::npos) << "the secret stays out of the log";
}

// The service's word in a room reaches every participant with no sender;
// only the holder of the secret, on a connection that has not joined, may
// send it, and only into a room the server has.
TEST_F(RoomProgramTest, TheServiceSpeaksInARoomThroughTheAdminCallAndNobodyElseMay) {
  auto a = connectClient(link, server.url(), "token-a");
  auto b = connectClient(link, server.url(), "token-b");
  const std::string notice = R"({"version":1,"type":"review-updated"})";
  const auto sent = sendRoomData({"127.0.0.1", server.port()}, kSecret, kRoom, "editorial/review",
                                 std::vector<std::uint8_t>(notice.begin(), notice.end()));
  ASSERT_TRUE(sent) << sent.error();
  for (Client* client : {&a, &b}) {
    ASSERT_TRUE(test::eventually([&] { return client->dataCount() > 0; }));
    // Comparing the whole list shows that the notice came exactly once, and the recorder's
    // "service" stands where a participant's identity would.
    EXPECT_EQ(client->data, std::vector<std::string>{"service editorial/review " + notice});
  }

  struct Refusal {
    const char* what;
    std::string secret;
    std::string room;
    std::size_t payloadBytes;
    const char* error;
  };
  // Each entry differs from a valid call in one respect. The room elsewhere is unknown here
  // because this test's server is fresh and nobody registered a grant for it. The last payload is
  // one byte over the limit, the smallest that must be refused.
  const Refusal refusals[] = {
      {"a wrong secret", "not-the-secret-at-all", kRoom, 8, "refused the data message: admin call refused"},
      {"a room the server does not have", kSecret, "elsewhere", 8, "refused the data message: no such room"},
      {"a payload over the call's limit", kSecret, kRoom, wire::kMaxServerDataPayloadBytes + 1, "over the limit"},
  };
  for (const auto& refusal : refusals) {
    const auto refused = sendRoomData({"127.0.0.1", server.port()}, refusal.secret, refusal.room, "editorial/review",
                                      std::vector<std::uint8_t>(refusal.payloadBytes, 'x'));
    ASSERT_FALSE(refused) << refusal.what;
    EXPECT_NE(refused.error().find(refusal.error), std::string::npos) << refusal.what << ": " << refused.error();
    EXPECT_EQ(refused.error().find(kSecret), std::string::npos) << refusal.what;
  }
  // Joins with the right secret and a valid token, so what is left to refuse is the call coming
  // from a participant.
  EXPECT_EQ(participantSpeaksAsTheService(server.port(), "token-peer"), "admin call refused");

  // Nothing refused reached anybody: a's next message is the next thing b hears.
  ASSERT_TRUE(a.publish("after", {"chat", true, {}}));
  // The notice is already counted as one, so a count of two means something new came. The exact
  // list then proves that it was a's message and not a refused one.
  ASSERT_TRUE(test::eventually([&] { return b.dataCount() > 1; }));
  EXPECT_EQ(b.data, (std::vector<std::string>{"service editorial/review " + notice, "a chat after"}));
  const auto log = server.process().err() + server.process().out();
  EXPECT_EQ(log.find(kSecret), std::string::npos) << "the secret stays out of the log";
}

}  // namespace
}  // namespace qel::room_server::testing
