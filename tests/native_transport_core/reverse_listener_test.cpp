// The publisher's reverse listener on virtual time: two QUIC connections
// joined in memory on a ManualExecutor, the "relay" side opening streams and
// sending datagrams to the listener's side.
#include "relay/reverse_listener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core_state/core_state.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/quic/quic_identity.hpp"
#include "platform/quic/quic_memory_pair.hpp"
#include "platform/runtime/task.hpp"

namespace qel::native::transport_core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using platform::quic::QuicConnectionState;

// Made once and shared, so the certificate the client trusts is the same one the server presents.
// A second selfSigned call would yield an identity that does not match the anchor.
const platform::quic::QuicIdentity& identity() {
  static const auto made = [] {
    platform::quic::QuicSelfSignedOptions options;
    options.dnsNames = {"localhost"};
    return platform::quic::QuicIdentity::selfSigned(options).value();
  }();
  return made;
}

class ReverseListenerTest : public ::testing::Test {
 protected:
  // The order matters: the inbox is installed before the handshake runs, and the event callback is
  // set before the listener starts, so nothing sent by a test can arrive before there is a place
  // for it.
  void SetUp() override {
    platform::quic::QuicClientConfiguration client;
    client.alpn = "qel-relay";
    client.serverName = "localhost";
    client.trust = platform::quic::QuicTrust::anchors(identity().certificatePem);
    platform::quic::QuicServerConfiguration server;
    server.alpn = "qel-relay";
    server.identity = identity();
    pair_ = platform::quic::QuicMemoryPair::create(loop_, client, server, [](auto) {}).value();
    inbox_ = QuicStreamInbox::install(pair_->client());
    // The server side may not exist until the client's first packets are processed, hence the null
    // check before its state is read.
    ASSERT_TRUE(loop_.driveUntil([&] {
      return pair_->client()->state() == QuicConnectionState::ready && pair_->server() &&
             pair_->server()->state() == QuicConnectionState::ready;
    }));
    // The lambda has no captures so that it can serve as a plain callback; the fixture comes back
    // through context. Data is copied into events_ during the call.
    core_->set_event_callback(
        [](void* context, std::uint8_t kind, const std::uint8_t* data, std::size_t length) {
          EXPECT_EQ(kind, 6);
          static_cast<ReverseListenerTest*>(context)->events_.emplace_back(data, data + length);
        },
        this);
    listener_ = std::make_unique<platform::Task<NativeError>>(platform::spawn(loop_, [this] {
      return run_reverse_listener(loop_, pair_->client(), inbox_, EventDeliverer(core_, 0), core_->stats());
    }));
    // Runs the listener up to its first waits, so that test bodies start with it already
    // accepting.
    loop_.runUntilIdle();
  }
  void TearDown() override {
    // The cancelled task still needs the loop to unwind, so the loop runs once more while the
    // connection, inbox and core it uses are alive.
    listener_->cancel();
    loop_.runUntilIdle();
  }

  // Opens a one-way stream from the relay side. With fin false the record stays incomplete, which
  // keeps the listener's read of it pending until a test sends the rest.
  std::shared_ptr<platform::quic::QuicStream> open(Bytes bytes, bool fin) {
    auto stream = pair_->server()->openStream(false).value();
    stream->send(bytes, fin, [](auto) {});
    return stream;
  }

  // Members are destroyed in reverse order: listener_ goes first and loop_ last, after everything
  // that was built on it.
  platform::ManualExecutor loop_;
  std::unique_ptr<platform::quic::QuicMemoryPair> pair_;
  std::shared_ptr<QuicStreamInbox> inbox_;
  std::shared_ptr<CoreState> core_ = std::make_shared<CoreState>();
  std::vector<Bytes> events_;
  std::unique_ptr<platform::Task<NativeError>> listener_;
};

TEST_F(ReverseListenerTest, SeventeenthStreamWaitsUntilOneOfSixteenFinishes) {
  std::vector<std::shared_ptr<platform::quic::QuicStream>> open16;
  // Sixteen unfinished records occupy all the concurrent reads. The handles are kept so that one
  // can be finished later.
  for (int i = 0; i < 16; ++i) open16.push_back(open({0x06}, false));
  open({0x06, 0x0A, 0x11}, true);
  // The seventeenth record is complete, yet it stays in the inbox as the one pending one-way
  // stream.
  ASSERT_TRUE(loop_.driveUntil([&] { return inbox_->pending(false) == 1; }));
  // One second is well inside the three-second read limit, so no slot is freed by a timeout and
  // the wait is really due to the cap.
  loop_.advance(1s);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(inbox_->pending(false), 1u);

  // Finishing stream 5 delivers 06 0A 05 and frees its slot. The waiting stream is read after
  // that, which fixes the order of the two events.
  open16[5]->send(Bytes{0x0A, 0x05}, true, [](auto) {});
  ASSERT_TRUE(loop_.driveUntil([&] { return events_.size() == 2; }));
  EXPECT_EQ(events_[0], (Bytes{0x06, 0x0A, 0x05}));
  EXPECT_EQ(events_[1], (Bytes{0x06, 0x0A, 0x11}));
  EXPECT_FALSE(listener_->isDone());
}

TEST_F(ReverseListenerTest, StreamsHaveThreeSecondsAndTheSessionGoesOnAfterADrop) {
  auto slow = open({0x06}, false);
  auto late = open({0x06}, false);
  // Both streams are opened at about time 0. The slow one completes between 2.9 s and 2.95 s and
  // is delivered; by 3.15 s the other has passed its limit, so its final bytes produce no event.
  loop_.advance(2900ms);
  slow->send(Bytes{0x0A, 0x01}, true, [](auto) {});
  loop_.advance(50ms);
  ASSERT_EQ(events_.size(), 1u);  // in time
  loop_.advance(200ms);           // past 3 s: the other read was dropped
  late->send(Bytes{0x0A, 0x02}, true, [](auto) {});
  loop_.advance(100ms);
  EXPECT_EQ(events_.size(), 1u);

  open({0x06, 0x0A, 0x03}, true);
  ASSERT_TRUE(loop_.driveUntil([&] { return events_.size() == 2; }));
  EXPECT_EQ(events_[1], (Bytes{0x06, 0x0A, 0x03}));
  // A read that times out is not counted in reverseFramesDropped; that counter is for malformed
  // records, as the next test shows.
  EXPECT_EQ(core_->stats()->reverseFramesDropped.load(), 0u);
}

TEST_F(ReverseListenerTest, MalformedRecordsAreCountedNotFatal) {
  // Three bad inputs give a count of 3: an empty stream, a stream starting with 0x01, and a
  // datagram starting with 0x05. None starts with 0x06, the first byte of the records that are
  // delivered.
  open({}, true);
  open({0x01, 0x02}, true);
  ASSERT_TRUE(pair_->server()->sendDatagram(Bytes{0x05}).has_value());
  ASSERT_TRUE(loop_.driveUntil([&] { return core_->stats()->reverseFramesDropped.load() == 3; }));
  // A valid datagram afterwards shows that the listener still runs, and that datagrams reach the
  // same event callback as streams.
  ASSERT_TRUE(pair_->server()->sendDatagram(Bytes{0x06, 0x0A, 0x00}).has_value());
  ASSERT_TRUE(loop_.driveUntil([&] { return events_.size() == 1; }));
  EXPECT_EQ(events_[0], (Bytes{0x06, 0x0A, 0x00}));
  EXPECT_FALSE(listener_->isDone());
}

TEST_F(ReverseListenerTest, EndsWhenTheConnectionCloses) {
  pair_->server()->close(0, "bye");
  ASSERT_TRUE(loop_.driveUntil([&] { return listener_->isDone(); }));
  // The listener waits on datagrams and on new streams at once, and either wait may be the first
  // to see the close, so both error texts are accepted.
  const auto& ended = listener_->result();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->text == "publisher reverse datagram failed" ||
              ended->text == "accept publisher reverse stream failed")
      << ended->text;
}

}  // namespace
}  // namespace qel::native::transport_core
