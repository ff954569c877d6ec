// The hybrid transport set up for the relay alone (direct paths disabled, a
// relay URL and publisher token) over real loopback QUIC: the hybrid
// transport's relay leg -> local relay -> a relay receiver. The relay comes
// up in mode quicRelay, carries video chunks and typed records byte for
// byte, is replaced under a new identity on a restart, and its loss and
// return show in the media path's state and the mode reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "relay/local_relay.hpp"
#include "support/child_process.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/support/loopback_relay.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace qel::transport {
namespace hybrid_relay_only_test {

using Bytes = std::vector<std::uint8_t>;
using Mode = HybridTransportMode;
using qel::test::eventually;  // bounded by a minute: a bound, not a timing

// Media handed to the hybrid transport travels over its relay leg to a local relay and on to a
// receiver, whose callbacks collect raw records and rebuilt frames. SetUp starts the relay first,
// because the receiver and the transport both need its URL, and joins the room before the
// transport is made with it. The relay leg is not connected until a test calls relayUp().
// Connections and deliveries finish in the background, so tests poll for their effects, and the
// collected results share one mutex.
constexpr const char* kPublisherToken = "hybrid-relay-publisher";
// Differs from the publisher's token because the relay is started with one token for each role:
// the transport presents the first, the receiver this one.
constexpr const char* kViewerToken = "hybrid-relay-viewer";
constexpr const char* kRoom = "relay-only";

// Never calls the update handler, so the transport sees no change of network path and a test's
// reconnects have no cause but the test itself.
class SilentPathSource final : public platform::NetworkPathSource {
 public:
  void start(platform::RunLoop&, UpdateHandler) override {}
  void cancel() override {}
};

class HybridRelayOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::startLoopbackRelay(
        {{relay::RelayRole::publisher, kPublisherToken}, {relay::RelayRole::subscriber, kViewerToken}});
    ASSERT_TRUE(started) << started.error();
    relay_ = std::move(*started);
    joinRoom();
    startReceiver();
    makeTransport();
  }

  // The transport goes first, on its main loop, while the relay, the receiver and the room still
  // exist. The receiver is disconnected before its subscriptions are dropped, and the room is
  // released on the main loop last. The null checks cover a SetUp that ended before everything was
  // made.
  void TearDown() override {
    if (transport_) {
      main_.sync([this] {
        transport_->shutdown();
        transport_.reset();
      });
    }
    if (receiver_) receiver_->disconnect();
    receiver_.reset();
    subscriptions_.clear();
    if (room_) main_.sync([this] { room_.reset(); });
  }

  // The grant ties the token to the identity "host" and has to be registered before connect()
  // presents that token. The result arrives through a callback, so the flag is atomic and the test
  // thread polls it.
  void joinRoom() {
    service_->createRoom(kRoom);
    service_->registerGrant("token-host", {.room = kRoom, .identity = "host"});
    room_ = platform::room::Room::create(link_, &main_);
    std::atomic<bool> joined{false};
    room_->connect(platform::room::LoopbackRoom::kUrl, "token-host", {},
                   [&joined](platform::room::RoomResult<void> result) { joined = result.has_value(); });
    ASSERT_TRUE(eventually([&] { return joined.load(); }));
  }

  void startReceiver() {
    QUICRelayReceiverServices services;
    services.mainLoop = &main_;
    // The setting is passed in explicitly, so the receiver's choice of engine here does not hang
    // on the environment the test is run in.
    services.environment = Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};
    services.relayV2Switch = false;
    receiver_ = std::make_unique<QUICRelayReceiver>(
        QUICRelayReceiverConfiguration{.backend = QUICRelayReceiverBackend::orderedStream}, std::move(services));
    // Both subscriptions are made before connect(), so that no early record or frame can be
    // missed. The bytes are copied under the mutex because the test thread reads them while the
    // receiver may still be adding more.
    subscriptions_.push_back(receiver_->rawFrameReceived().subscribe([this](const core::SharedBytes& record) {
      const std::lock_guard lock(mutex_);
      records_.push_back(*record);
    }));
    subscriptions_.push_back(receiver_->videoFrameReceived().subscribe([this](const core::ReceivedVideoFrame& frame) {
      const std::lock_guard lock(mutex_);
      frames_.push_back(*frame.data);
    }));
    receiver_->connect(relay_->receiverUrl(), kViewerToken, kRoom);
  }

  void makeTransport() {
    HybridTransportConfig config;
    config.disableP2P = true;
    config.relayURL = relay_->receiverUrl();
    config.relayPublisherToken = kPublisherToken;
    config.quicRelayTimeoutSeconds = 60;  // a bound for a loaded machine, not a timing
    QUICRelayTransportOptions relayOptions;
    // The relay transport gets a null path source, whereas the hybrid transport below gets one
    // that stays silent.
    relayOptions.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
    // Creation and the setting of the mode callback happen in one block on the main loop, so
    // nothing else queued there can run between them and no mode report is lost.
    main_.sync([&] {
      transport_ = HybridP2PTransport::make(room_, config,
                                            {.mainLoop = &main_,
                                             .factory = makeHybridTransportFactory(std::move(relayOptions)),
                                             .pathMonitorQueue = &main_,
                                             .pathSources = [] { return std::make_unique<SilentPathSource>(); },
                                             .discovery = std::nullopt});
      transport_->onModeChange = [this](Mode mode, const std::string& reason) {
        const std::lock_guard lock(mutex_);
        modes_.emplace_back(mode, reason);
      };
    });
  }

  // Connects the relay leg and waits until it and the receiver are up.
  bool relayUp() {
    // This call starts the connection and returns before it is up. The receiver connects
    // independently, so its state is awaited as well; otherwise packets could be sent while there
    // is nobody to receive them.
    main_.sync([this] { transport_->connectRelayWithP2PDisabled(); });
    return eventually([&] {
      return transport_->mode() == Mode::quicRelay && transport_->isMediaPathConnected() &&
             receiver_->state() == QUICRelayReceiverState::connected;
    });
  }

  // Searches all reports since the transport was made, not just the latest, and needs both mode
  // and reason to match. The reason is what tells a first connection from a reconnection.
  bool announced(Mode mode, const std::string& reason) {
    const std::lock_guard lock(mutex_);
    return std::ranges::find(modes_, std::pair{mode, reason}) != modes_.end();
  }

  std::vector<Bytes> records() {
    const std::lock_guard lock(mutex_);
    return records_;
  }

  // Declared first and so destroyed last, after the main queue, the receiver and the transport
  // that use it.
  std::unique_ptr<relay::LocalRelay> relay_;
  platform::SerialQueue main_{"com.qel.test.main", "test-main"};
  std::shared_ptr<platform::room::LoopbackRoom> service_ = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link_{service_};
  std::shared_ptr<platform::room::Room> room_;
  std::unique_ptr<QUICRelayReceiver> receiver_;
  std::vector<platform::Subscription> subscriptions_;
  std::shared_ptr<HybridP2PTransport> transport_;
  std::mutex mutex_;
  std::vector<std::pair<Mode, std::string>> modes_;  // guarded by mutex_
  std::vector<Bytes> records_;                       // guarded by mutex_
  std::vector<Bytes> frames_;                        // guarded by mutex_
};

TEST_F(HybridRelayOnlyTest, TheRelayComesUpAndCarriesChunksAndTypedRecordsByteForByte) {
  ASSERT_TRUE(relayUp());
  // The mode is stored just before it is announced on the main loop.
  EXPECT_TRUE(eventually([&] { return announced(Mode::quicRelay, "QUIC relay connected"); }));
  EXPECT_EQ(transport_->availableMediaDestinations(), ColourMediaDestinations::relay());
  EXPECT_TRUE(transport_->connectedLegConnectionIDs().relay);
  EXPECT_FALSE(transport_->connectedLegConnectionIDs().direct);

  Bytes frame(100 * 1024);
  // Multiplying by 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern. Byte 0
  // is 0 and byte 256 is (1792 + 1) mod 256 = 1, so misplaced pieces of the frame show up in the
  // comparison.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::vector<Bytes> sent;
  const auto chunks = VideoPacketizer::packetize(frame, 1, true, 0, 1000, 16 * 1024).value();
  for (const auto packet : chunks) {
    sent.emplace_back(packet.begin(), packet.end());
    const auto result = transport_->deliverColourVideoPacket(sent.back(), ColourMediaDestinations::relay(), false);
    EXPECT_EQ(result.packed(), 0x02u | 1u << 16);  // relay requested and accepted, not required
  }
  const Bytes metadata{'{', '"', 'a', '"', ':', '1', '}'};
  const auto typed = transport_->deliverColourTypedPacket(2, metadata, false);
  EXPECT_EQ(typed.packed(), 0x02u | 1u << 16);
  // The expected record is two leading bytes, 0x04 and the type 2 passed above, followed by the
  // metadata unchanged: 2 + 7 = 9 bytes.
  Bytes typedRecord{0x04, 2};
  typedRecord.insert(typedRecord.end(), metadata.begin(), metadata.end());
  sent.push_back(typedRecord);

  ASSERT_TRUE(eventually([&] { return records().size() >= sent.size(); })) << records().size();
  auto received = records();
  // Both lists are sorted because the order of arrival is not part of this test. Lost, altered or
  // duplicated records still make them differ.
  std::ranges::sort(received);
  std::ranges::sort(sent);
  EXPECT_EQ(received, sent);
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(mutex_);
    return !frames_.empty();
  }));
  // Held until the test ends, and the mutex is not recursive: calling records() or announced()
  // after this line would deadlock.
  const std::lock_guard lock(mutex_);
  EXPECT_EQ(frames_.front(), frame);
}

TEST_F(HybridRelayOnlyTest, ARestartReplacesTheRelayUnderANewIdentityAndCountsAReconnect) {
  ASSERT_TRUE(relayUp());
  const auto before = transport_->connectedLegConnectionIDs().relay;
  ASSERT_TRUE(before);

  // The coroutine runs on the main queue while the test thread blocks in join(). Waiting on the
  // main queue itself would keep the coroutine from ever running.
  auto task = platform::spawn(main_, transport_->reconnectQUICRelay());
  task.join();
  const auto restarted = task.result();
  ASSERT_TRUE(restarted.has_value());
  EXPECT_TRUE(*restarted);
  // The first connection in relayUp() does not count, so one restart gives exactly 1.
  EXPECT_EQ(transport_->relayReconnects(), 1);
  const auto after = transport_->connectedLegConnectionIDs().relay;
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(transport_->mode(), Mode::quicRelay);
}

TEST_F(HybridRelayOnlyTest, AStoppedRelayIsNoMediaPathAndItsReturnIsAnnounced) {
  ASSERT_TRUE(relayUp());
  relay_->stop();
  ASSERT_TRUE(eventually([&] { return !transport_->isMediaPathConnected(); }));
  EXPECT_TRUE(transport_->availableMediaDestinations().isEmpty());
  EXPECT_FALSE(transport_->connectedLegConnectionIDs().relay);

  ASSERT_TRUE(relay_->restart().has_value());
  // The test does not ask for a reconnect; the transport has to notice the returned relay by
  // itself. The checks that follow do not wait, so the media path and the count must be up to date
  // by the time the report is made.
  ASSERT_TRUE(eventually([&] { return announced(Mode::quicRelay, "QUIC relay reconnected"); }));
  EXPECT_TRUE(transport_->isMediaPathConnected());
  EXPECT_EQ(transport_->relayReconnects(), 1);
}

}  // namespace hybrid_relay_only_test
}  // namespace qel::transport
