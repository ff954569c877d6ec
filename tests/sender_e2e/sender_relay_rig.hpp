// The stream sender on the relay-only set-up over real loopback QUIC: a
// host and a viewer in a loopback room, the sender's relay leg -> the local
// relay -> a relay receiver. The sender's relay leg may pass a record
// withholding step first (record_withholding.hpp); the viewer's room can
// send the sender control messages.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "relay/local_relay.hpp"
#include "sender_e2e/record_withholding.hpp"
#include "support/child_process.hpp"
#include "transport/hybrid/hybrid_transport_factory.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/support/loopback_relay.hpp"

namespace qel::transport::sender_e2e {

using Bytes = std::vector<std::uint8_t>;
using Mode = HybridTransportMode;
using qel::test::eventually;  // bounded by a minute: a bound, not a timing

inline constexpr const char* kPublisherToken = "sender-relay-publisher";
inline constexpr const char* kViewerToken = "sender-relay-viewer";
inline constexpr const char* kRoom = "sender-relay";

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

inline StreamMetadata description(AudioConfig audio = AudioConfig::none()) {
  return StreamMetadata{
      .streamId = "e2e",
      .name = "Sender to relay",
      .startTime = {},
      .video = VideoConfig(SMVideoCodec::h264, 320, 180, 50, 1, 8, ChromaSubsampling::yuv420, false, false, 4'000'000,
                           ColorConfig::rec709()),
      .audio = std::move(audio),
  };
}

class SenderRelayRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // These cases check what the sender sends: a loaded machine holding the
    // receiver back must not lose it in the relay.
    auto started = testing::startLoopbackRelay(
        {{relay::RelayRole::publisher, kPublisherToken}, {relay::RelayRole::subscriber, kViewerToken}}, std::nullopt,
        testing::LoopbackQueue::keepEveryRecord);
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
    subscriptions_.push_back(receiver_->audioFrameReceived().subscribe([this](const AudioFrame& frame) {
      const std::lock_guard lock(mutex_);
      audio_.push_back(frame.data);
    }));
    receiver_->connect(relay_->receiverUrl(), kViewerToken, kRoom);
  }

  // The sender's relay leg reaches the relay at `relayURL`, through
  // `withholding` when one is given.
  void makeSender(const std::string& relayURL, const SenderConfig& senderConfig = SenderConfig::colourSession(),
                  std::shared_ptr<RecordWithholding> withholding = nullptr) {
    HybridTransportConfig config;
    config.disableP2P = true;
    config.relayURL = relayURL;
    config.relayPublisherToken = kPublisherToken;
    config.quicRelayTimeoutSeconds = 60;  // a bound for a loaded machine, not a timing
    QUICRelayTransportOptions relayOptions;
    relayOptions.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
    auto factory = makeHybridTransportFactory(std::move(relayOptions));
    if (withholding) factory = withholdingFactory(std::move(factory), std::move(withholding));
    main_.sync([&] {
      auto transport = HybridP2PTransport::make(room_, config,
                                                {.mainLoop = &main_,
                                                 .factory = std::move(factory),
                                                 .pathMonitorQueue = &main_,
                                                 .pathSources = [] { return std::make_unique<SilentPathSource>(); },
                                                 .discovery = std::nullopt});
      sender_ = HybridStreamSender::make(room_, senderConfig, transport, main_);
    });
  }

  // Starts the stream, which connects the relay, and waits for the relay
  // leg, the receiver and the mode the sender sends under.
  bool streaming(const StreamMetadata& metadata = description()) {
    auto task = platform::spawn(main_, sender_->startStream(metadata));
    task.join();
    if (!task.result()) return false;
    return eventually([&] {
      const std::lock_guard lock(sender_->state().lock);
      return sender_->state().cachedTransportMode == Mode::quicRelay && sender_->transport()->isMediaPathConnected() &&
             receiver_->state() == QUICRelayReceiverState::connected;
    });
  }

  // Sends `text` to the sender on the control topic (an editorial
  // session's, say) as the viewer; from any thread, without waiting for it
  // to leave.
  void sendControl(std::string text, std::string topic = "qel/control") {
    asio::co_spawn(
        main_.executor(),
        [room = viewerRoom_, text = std::move(text), topic = std::move(topic)]() -> asio::awaitable<void> {
          auto publication = room->localParticipant()->publishData(
              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
              {.topic = topic, .reliable = true, .destinationIdentities = {}});
          co_await std::move(publication);
        },
        asio::detached);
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
  std::vector<Bytes> audio_;   // guarded by mutex_: the audio frames' payloads
};

}  // namespace qel::transport::sender_e2e
