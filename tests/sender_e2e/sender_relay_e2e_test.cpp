// The stream sender on the relay-only set-up over real loopback QUIC: the
// sender -> the local relay -> a relay receiver. Frames with Reed-Solomon
// parity arrive byte for byte and in order; the stream description and the
// colour metadata arrive as typed records and on the room's topics; timecode
// records arrive; a viewer's keyframe request through the relay reaches the
// encoder's callback, and its description requests are answered at most
// once a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "relay/local_relay.hpp"
#include "support/child_process.hpp"
#include "transport/hybrid/hybrid_transport_factory.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/support/loopback_relay.hpp"

namespace qel::transport {
namespace sender_relay_e2e_test {

using Bytes = std::vector<std::uint8_t>;
using Mode = HybridTransportMode;
using qel::test::eventually;  // bounded by a minute: a bound, not a timing

constexpr const char* kPublisherToken = "sender-relay-publisher";
constexpr const char* kViewerToken = "sender-relay-viewer";
constexpr const char* kRoom = "sender-relay";

class SilentPathSource final : public platform::NetworkPathSource {
 public:
  void start(platform::RunLoop&, UpdateHandler) override {}
  void cancel() override {}
};

class TopicRecorder final : public platform::room::RoomDelegate {
 public:
  void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>&,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    const std::lock_guard lock(mutex);
    received.emplace_back(topic, Bytes(payload.begin(), payload.end()));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Bytes>> received;
};

StreamMetadata description() {
  return StreamMetadata{
      .streamId = "e2e",
      .name = "Sender to relay",
      .startTime = {},
      .video = VideoConfig(SMVideoCodec::h264, 320, 180, 50, 1, 8, ChromaSubsampling::yuv420, false, false, 4'000'000,
                           ColorConfig::rec709()),
      .audio = AudioConfig::none(),
  };
}

class SenderRelayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::startLoopbackRelay(
        {{relay::RelayRole::publisher, kPublisherToken}, {relay::RelayRole::subscriber, kViewerToken}});
    ASSERT_TRUE(started) << started.error();
    relay_ = std::move(*started);
    service_->createRoom(kRoom);
    room_ = join("host");
    viewerRoom_ = join("viewer");
    viewerRoom_->addDelegate(topics_);
    startReceiver();
  }

  void TearDown() override {
    if (sender_) {
      main_.sync([this] {
        sender_->stopStream();
        sender_->transport()->shutdown();
        sender_.reset();
      });
    }
    if (receiver_) receiver_->disconnect();
    receiver_.reset();
    subscriptions_.clear();
    main_.sync([this] {
      room_.reset();
      viewerRoom_.reset();
    });
  }

  std::shared_ptr<platform::room::Room> join(const std::string& identity) {
    service_->registerGrant("token-" + identity,
                            {.room = kRoom, .identity = identity, .name = {}, .attributes = {}, .permissions = {}});
    auto room = platform::room::Room::create(link_, &main_);
    std::atomic<bool> joined{false};
    room->connect(platform::room::LoopbackRoom::kUrl, "token-" + identity, {},
                  [&joined](platform::room::RoomResult<void> result) { joined = result.has_value(); });
    EXPECT_TRUE(eventually([&] { return joined.load(); }));
    return room;
  }

  void startReceiver() {
    QUICRelayReceiverServices services;
    services.mainLoop = &main_;
    services.environment = Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};
    services.relayV2Switch = false;
    receiver_ = std::make_unique<QUICRelayReceiver>(
        QUICRelayReceiverConfiguration{.backend = QUICRelayReceiverBackend::orderedStream}, std::move(services));
    subscriptions_.push_back(receiver_->rawFrameReceived().subscribe([this](const core::SharedBytes& record) {
      const std::lock_guard lock(mutex_);
      if (!record->empty() && (*record)[0] == 0x04) typed_.push_back(*record);
    }));
    subscriptions_.push_back(receiver_->videoFrameReceived().subscribe([this](const core::ReceivedVideoFrame& frame) {
      const std::lock_guard lock(mutex_);
      frames_.push_back(*frame.data);
    }));
    receiver_->connect(relay_->receiverUrl(), kViewerToken, kRoom);
  }

  // The sender's relay leg reaches the relay at `relayURL`.
  void makeSender(const std::string& relayURL) {
    HybridTransportConfig config;
    config.disableP2P = true;
    config.relayURL = relayURL;
    config.relayPublisherToken = kPublisherToken;
    config.quicRelayTimeoutSeconds = 60;  // a bound for a loaded machine, not a timing
    QUICRelayTransportOptions relayOptions;
    relayOptions.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
    main_.sync([&] {
      auto transport = HybridP2PTransport::make(room_, config,
                                                {.mainLoop = &main_,
                                                 .factory = makeHybridTransportFactory(std::move(relayOptions)),
                                                 .pathMonitorQueue = &main_,
                                                 .pathSources = [] { return std::make_unique<SilentPathSource>(); },
                                                 .discovery = std::nullopt});
      sender_ = HybridStreamSender::make(room_, SenderConfig::colourSession(), transport, main_);
    });
  }

  // Starts the stream, which connects the relay, and waits for the relay
  // leg, the receiver and the mode the sender sends under.
  bool streaming() {
    auto task = platform::spawn(main_, sender_->startStream(description()));
    task.join();
    if (!task.result()) return false;
    return eventually([&] {
      const std::lock_guard lock(sender_->state().lock);
      return sender_->state().cachedTransportMode == Mode::quicRelay && sender_->transport()->isMediaPathConnected() &&
             receiver_->state() == QUICRelayReceiverState::connected;
    });
  }

  std::vector<Bytes> typedRecords(std::uint8_t subtype) {
    const std::lock_guard lock(mutex_);
    std::vector<Bytes> found;
    for (const auto& record : typed_) {
      if (record.size() >= 2 && record[1] == subtype) found.emplace_back(record.begin() + 2, record.end());
    }
    return found;
  }
  std::vector<Bytes> roomMessages(const std::string& topic) {
    const std::lock_guard lock(topics_->mutex);
    std::vector<Bytes> found;
    for (const auto& [name, payload] : topics_->received) {
      if (name == topic) found.push_back(payload);
    }
    return found;
  }

  std::unique_ptr<relay::LocalRelay> relay_;
  platform::SerialQueue main_{"com.qel.test.main", "test-main"};
  std::shared_ptr<platform::room::LoopbackRoom> service_ = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link_{service_};
  std::shared_ptr<platform::room::Room> room_;
  std::shared_ptr<platform::room::Room> viewerRoom_;
  std::shared_ptr<TopicRecorder> topics_ = std::make_shared<TopicRecorder>();
  std::unique_ptr<QUICRelayReceiver> receiver_;
  std::vector<platform::Subscription> subscriptions_;
  std::shared_ptr<HybridStreamSender> sender_;
  std::mutex mutex_;
  std::vector<Bytes> typed_;   // guarded by mutex_
  std::vector<Bytes> frames_;  // guarded by mutex_

  void streamAndCheck() {
    ASSERT_TRUE(streaming());
    // The description went out before the relay was up; a late joiner's
    // re-send carries it to the receiver.
    platform::spawn(main_, sender_->resendMetadataForLateJoiner()).join();
    // Random frames of 320×180 pictures: 4:2:0 8-bit (two chunks, whose one
    // parity symbol does not fit the colour preset's 20 % budget) and, every
    // third frame, 4:4:4 16-bit (eight chunks, which get Reed-Solomon parity).
    std::mt19937 random(7);
    std::vector<Bytes> sent(300);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      sent[i].resize(i % 3 == 0 ? 320 * 180 * 6 : 320 * 180 * 3 / 2);
      for (auto& byte : sent[i]) byte = std::uint8_t(random());
    }
    const Bytes colour{'c', 'o', 'l', 'o', 'u', 'r'};
    const Bytes timecode{0x10, 0x20, 0x30};
    auto task = platform::spawn(main_, [&]() -> asio::awaitable<void> {
      co_await sender_->sendColorMetadata(colour);
      for (std::size_t i = 0; i < sent.size(); ++i) {
        co_await sender_->sendVideoFrame(sent[i], i == 0, i * 20'000, 0);
        if (i % 50 == 0) sender_->sendTimecodePacket(timecode);
        // At the stream's 50 frames/s, as an encoder hands them in.
        co_await platform::sleepFor(main_, std::chrono::milliseconds(20));
      }
    });
    task.join();
    ASSERT_TRUE(task.result());

    ASSERT_TRUE(eventually([&] {
      const std::lock_guard lock(mutex_);
      return frames_.size() >= sent.size();
    })) << frames_.size()
        << " frames, " << sender_->transportStats().droppedFrameCount << " dropped, "
        << sender_->transportStats().rawBackpressureDrops << " packets dropped under backpressure";
    {
      const std::lock_guard lock(mutex_);
      EXPECT_TRUE(frames_ == sent) << "in order, byte for byte";
    }
    const auto stats = sender_->transportStats();
    EXPECT_EQ(stats.droppedFrameCount, 0U);
    EXPECT_EQ(stats.videoFramesSent, 300U);
    EXPECT_GT(stats.videoProtectionBytesSent, 0U);

    const auto metadata = typedRecords(1);
    ASSERT_FALSE(metadata.empty());
    const auto decoded = StreamMetadata::decode(metadata.front());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->name, "Sender to relay");
    EXPECT_EQ(typedRecords(2), std::vector<Bytes>{colour});
    EXPECT_EQ(typedRecords(3), std::vector<Bytes>(6, timecode));
    ASSERT_TRUE(
        eventually([&] { return !roomMessages("qel/metadata").empty() && !roomMessages("qel/color").empty(); }));
    EXPECT_EQ(roomMessages("qel/metadata").front(), metadata.front());
    EXPECT_EQ(roomMessages("qel/color"), std::vector<Bytes>{colour});
  }
};

TEST_F(SenderRelayE2ETest, FramesWithParityAndTheSideChannelArriveThroughTheRelay) {
  makeSender(relay_->receiverUrl());
  streamAndCheck();
}

TEST_F(SenderRelayE2ETest, AViewersKeyframeRequestThroughTheRelayReachesTheEncoder) {
  makeSender(relay_->receiverUrl());
  std::atomic<int> requests{0};
  main_.sync([&] { sender_->onKeyframeRequested = [&requests] { ++requests; }; });
  ASSERT_TRUE(streaming());
  // The viewers registered at the start asked for their clean start; the
  // relay's reverse record is one request more.
  const int before = requests.load();
  receiver_->requestKeyframe("e2e");
  EXPECT_TRUE(eventually([&] { return requests.load() > before; }));
}

TEST_F(SenderRelayE2ETest, DescriptionRequestsAreAnsweredAtMostOnceASecond) {
  makeSender(relay_->receiverUrl());
  ASSERT_TRUE(streaming());
  const auto ask = [this](int times) {
    const std::string text = R"({"type":"metadata-request"})";
    auto task = platform::spawn(main_, [&]() -> asio::awaitable<void> {
      const auto local = viewerRoom_->localParticipant();
      for (int i = 0; i < times; ++i) {
        auto publication =
            local->publishData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                               {.topic = "qel/control", .reliable = true, .destinationIdentities = {}});
        co_await std::move(publication);
      }
    });
    task.join();
    return task.result().has_value();
  };
  // Each answer carries the description to the receiver as a typed record;
  // what the start sent has had time to arrive.
  platform::spawn(main_, platform::sleepFor(main_, std::chrono::milliseconds(200))).join();
  const auto base = typedRecords(1).size();
  const auto answered = [this, base] { return typedRecords(1).size() - base; };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ask(3));
  ASSERT_TRUE(eventually([&] { return answered() >= 1; }));
  // Three requests within a second (the test's own clock says so: on a
  // stalled machine the check has nothing to say) make one answer.
  platform::spawn(main_, platform::sleepFor(main_, std::chrono::milliseconds(300))).join();
  if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900)) {
    EXPECT_EQ(answered(), 1U);
  }
  platform::spawn(main_, platform::sleepFor(main_, std::chrono::milliseconds(1100))).join();
  const auto before = answered();
  ASSERT_TRUE(ask(1));
  EXPECT_TRUE(eventually([&] { return answered() > before; })) << "a second on, the next request is answered";
}

TEST_F(SenderRelayE2ETest, TheSameArrivesThroughALossyReorderingPath) {
  const auto port = relay_->addProxy({.lossRate = 0.02, .reorderRate = 0.02, .seed = 5});
  ASSERT_TRUE(port) << port.error();
  makeSender(relay::LocalRelay::receiverUrl(*port));
  streamAndCheck();
}

}  // namespace sender_relay_e2e_test
}  // namespace qel::transport
