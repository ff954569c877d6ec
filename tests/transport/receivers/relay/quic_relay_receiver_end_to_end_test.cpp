// The relay receiver over real loopback QUIC: the relay publisher transport
// (core backend) -> local relay -> this receiver, each behind a proxy of its
// own that loses 2 % of the datagrams and reorders some. One table over the
// receiver's paths (v1 ordered stream as the player uses it, v2 on our QUIC
// stack, the native core through the bridge): frames chunked and protected
// with XOR parity arrive whole and in order, audio with redundancy is
// recovered, a gap brings a keyframe request back to the publisher, and a
// relay restart is found again with playback resuming. Besides: v2 -> v1
// fallback against a relay that refuses version 2.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/runtime/serial_queue.hpp"
#include "relay/local_relay.hpp"
#include "support/child_process.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/support/loopback_relay.hpp"
#include "transport/wire/audio_packet_send_history.hpp"
#include "transport/wire/video_fec_parity_builder.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPublisherToken = "rx-e2e-publisher";
constexpr const char* kViewerToken = "rx-e2e-viewer";
constexpr std::size_t kFrameBytes = 96 * 1024;
constexpr std::int64_t kChunkBytes = 16 * 1024;

using qel::test::eventually;  // bounded by a minute: a bound, not a timing

struct ReceiverCase {
  const char* name;
  QUICRelayReceiverBackend backend;
  bool relayV2;
  Environment environment;
  std::string carrier;
};

class ReceiverEndToEnd : public ::testing::TestWithParam<ReceiverCase> {
 protected:
  static void SetUpTestSuite() { relay_ = startRelay(std::nullopt); }
  static void TearDownTestSuite() { relay_.reset(); }

  // The cases count every frame, so the relay keeps every record: its live
  // queue drops what a viewer held off the CPU for more than half a second
  // has not taken (seen for up to 2.5 s on a loaded machine).
  static std::unique_ptr<relay::LocalRelay> startRelay(std::optional<std::uint8_t> refuseAbove) {
    auto started = testing::startLoopbackRelay(
        {{relay::RelayRole::publisher, kPublisherToken}, {relay::RelayRole::subscriber, kViewerToken}}, refuseAbove,
        testing::LoopbackQueue::keepEveryRecord);
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  static platform::quic::UdpFaults lossy() {
    platform::quic::UdpFaults faults;
    faults.lossRate = 0.02;
    faults.reorderRate = 0.02;
    faults.seed = 20261213 + proxies_++;
    return faults;
  }

  void TearDown() override {
    if (receiver_) receiver_->disconnect();
    receiver_.reset();
    if (publisher_) publisher_->disconnect();
    publisher_.reset();
  }

  void startReceiver(relay::LocalRelay& relay, const ReceiverCase& c, const std::string& room) {
    QUICRelayReceiverServices services;
    services.mainLoop = &main_;
    services.environment = c.environment;
    services.relayV2Switch = c.relayV2;
    receiver_ = std::make_unique<QUICRelayReceiver>(
        QUICRelayReceiverConfiguration{.backend = c.backend, .programmeFeedback = true}, std::move(services));
    subscriptions_.push_back(receiver_->videoFrameReceived().subscribe([this](const core::ReceivedVideoFrame& f) {
      const std::lock_guard lock(mutex_);
      frames_.push_back(f);
    }));
    subscriptions_.push_back(receiver_->audioFrameReceived().subscribe([this](const AudioFrame& f) {
      const std::lock_guard lock(mutex_);
      audio_.push_back(f);
    }));
    receiverPort_ = relay.addProxy(lossy()).value();
    receiver_->connect(relay::LocalRelay::receiverUrl(receiverPort_), kViewerToken, room);
  }

  void startPublisher(relay::LocalRelay& relay, const std::string& room) {
    QUICRelayTransportOptions options;
    options.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
    publisher_ = QUICRelayTransport::create(std::move(options));
    publisher_->setOnViewerKeyframeRequested([this](std::uint8_t) { ++keyframeRequests_; });
    publisher_->setOnReconnected([this] { ++publisherReconnected_; });
    publisherPort_ = relay.addProxy(lossy()).value();
    publisher_->connect(relay::LocalRelay::receiverUrl(publisherPort_), kPublisherToken, room);
  }

  bool bothConnected() {
    return eventually([&] {
      return receiver_->state() == QUICRelayReceiverState::connected &&
             publisher_->state() == QUICRelayState::connected;
    });
  }

  static Bytes frameBytes(std::uint32_t id) {
    Bytes frame(kFrameBytes);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(id * 31 + i / 997);
    return frame;
  }

  // The frame's chunks, then its XOR parity, each one relay record. False
  // when the publisher refused one (not connected).
  bool publishFrame(std::uint32_t id, bool key) {
    const Bytes frame = frameBytes(id);
    auto packets = VideoPacketizer::packetize(frame, id, key, 0, 1000ull * id, kChunkBytes).value();
    std::vector<Bytes> chunks;
    for (const auto packet : packets) chunks.emplace_back(packet.begin(), packet.end());
    std::vector<std::span<const std::uint8_t>> payloads;
    for (const auto& chunk : chunks) payloads.push_back(std::span(chunk).subspan(25));
    bool sent = true;
    for (const auto& chunk : chunks) sent = sendWhenReady(chunk) && sent;
    for (const auto& parity : VideoFECParityBuilder::xorPackets(id, payloads, 4)) sent = sendWhenReady(parity) && sent;
    return sent;
  }

  bool sendWhenReady(const Bytes& record) {
    if (!eventually([&] { return publisher_->pendingSends() < 32; })) return false;
    return publisher_->sendRawFrame(record);
  }

  std::vector<std::uint32_t> frameIds() {
    const std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (const auto& frame : frames_) ids.push_back(frame.frameId);
    return ids;
  }

  // Frames first..last (skipping `skip`) arrive whole and in order.
  void expectFrames(std::vector<std::uint32_t> expected) {
    ASSERT_TRUE(eventually([&] { return frameIds().size() >= expected.size(); }))
        << frameIds().size() << " of " << expected.size() << " frames; relay in " << counters().recordsIn << " out "
        << counters().recordsOut << " dropped " << counters().drops << "; receiver took " << receiver_->framesReceived()
        << " records, state " << platform::toWire(receiver_->state());
    const std::lock_guard lock(mutex_);
    ASSERT_EQ(frames_.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(frames_[i].frameId, expected[i]);
      EXPECT_EQ(*frames_[i].data, frameBytes(expected[i]));
    }
  }

  relay::RelayRoomCounters counters() const { return relay_->counters().room(room_); }

  std::string room_;
  static inline std::unique_ptr<relay::LocalRelay> relay_;
  static inline std::uint64_t proxies_ = 0;
  static inline int rooms_ = 0;
  platform::SerialQueue main_{"com.qel.test.main", "test-main"};
  std::unique_ptr<QUICRelayReceiver> receiver_;
  std::shared_ptr<QUICRelayTransport> publisher_;
  std::uint16_t receiverPort_ = 0;
  std::uint16_t publisherPort_ = 0;
  std::atomic<int> keyframeRequests_{0};
  std::atomic<int> publisherReconnected_{0};
  std::mutex mutex_;
  std::vector<core::ReceivedVideoFrame> frames_;  // guarded by mutex_
  std::vector<AudioFrame> audio_;                 // guarded by mutex_
  std::vector<platform::Subscription> subscriptions_;
};

TEST_P(ReceiverEndToEnd, FramesAudioKeyframeRequestsAndARelayRestart) {
  const ReceiverCase& c = GetParam();
  const std::string room = std::string("rx-") + c.name + "-" + std::to_string(rooms_++);
  room_ = room;
  startReceiver(*relay_, c, room);
  startPublisher(*relay_, room);
  ASSERT_TRUE(bothConnected());
  // A version-2 attempt that has not connected after 2 s falls back to
  // version 1, as it should; when a loaded machine held the process off the
  // CPU that long, the receiver dials again for the path this case is about.
  for (int attempt = 1; attempt < 3 && receiver_->transportCarrier() != c.carrier; ++attempt) {
    subscriptions_.clear();
    receiver_->disconnect();
    receiver_.reset();
    startReceiver(*relay_, c, room);
    ASSERT_TRUE(bothConnected());
  }
  EXPECT_EQ(receiver_->transportCarrier(), c.carrier);

  for (std::uint32_t id = 0; id < 6; ++id) ASSERT_TRUE(publishFrame(id, id == 0));
  AudioPacketSendHistory history;
  history.setFecEnabled(true);
  for (std::uint8_t i = 0; i < 20; ++i)
    ASSERT_TRUE(sendWhenReady(history.nextPacket(Bytes(40, i), i * 20'000u)->bytes));
  expectFrames({0, 1, 2, 3, 4, 5});
  // On the ordered stream nothing is lost (the last packet may wait for a
  // successor that never comes). A relay of version 2 sends audio as
  // datagrams, each carrying its predecessor again: two lost in a row lose
  // one packet for good, which 2 % loss each way does now and then.
  const std::size_t leastAudio = c.relayV2 ? 16 : 19;
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(mutex_);
    return audio_.size() >= leastAudio;
  }));
  {
    // What arrives is whole and in sending order.
    const std::lock_guard lock(mutex_);
    int previous = -1;
    for (const AudioFrame& frame : audio_) {
      ASSERT_EQ(frame.data.size(), 40u);
      const int sequence = frame.data[0];
      EXPECT_EQ(frame.data, Bytes(40, frame.data[0]));
      EXPECT_GT(sequence, previous);
      EXPECT_LT(sequence, 20);
      previous = sequence;
    }
  }

  // A frame that never comes: the receiver waits for a keyframe and asks the
  // publisher for one.
  ASSERT_TRUE(publishFrame(7, false));
  ASSERT_TRUE(eventually([&] { return keyframeRequests_ > 0; }));
  ASSERT_TRUE(publishFrame(8, true));
  expectFrames({0, 1, 2, 3, 4, 5, 8});

  // The relay goes away and comes back: the receiver reconnects by itself.
  ASSERT_TRUE(relay_->setProxyFaults(receiverPort_, {}));
  ASSERT_TRUE(relay_->setProxyFaults(publisherPort_, {}));
  relay_->stop();
  ASSERT_TRUE(relay_->restart().has_value());
  ASSERT_TRUE(eventually([&] { return publisherReconnected_ > 0 && receiver_->reconnectCount() > 0; }));
  ASSERT_TRUE(bothConnected());
  // Until the relay has both again, frames published go nowhere: publish
  // keyframes until one arrives.
  std::uint32_t id = 100;
  ASSERT_TRUE(eventually([&] {
    (void)publishFrame(id++, true);
    return frameIds().size() > 7;
  }));
}

INSTANTIATE_TEST_SUITE_P(Paths, ReceiverEndToEnd,
                         ::testing::Values(ReceiverCase{"v1", QUICRelayReceiverBackend::orderedStream, false,
                                                        Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}},
                                                        "quic_relay_v1_persistent_stream"},
                                           ReceiverCase{"v2", QUICRelayReceiverBackend::networkFramework, true,
                                                        Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}},
                                                        "quic_relay_v2_receiver"},
                                           ReceiverCase{"native", QUICRelayReceiverBackend::automatic, true,
                                                        Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "receiver"}},
                                                        std::string(kNativeReceiverCarrier)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiverEndToEndFallback, AVersionTwoReceiverFallsBackToVersionOne) {
  auto relay = testing::startLoopbackRelay({{relay::RelayRole::subscriber, kViewerToken}}, 1);
  ASSERT_TRUE(relay) << relay.error();
  platform::SerialQueue main{"com.qel.test.main", "test-main"};
  QUICRelayReceiverServices services;
  services.mainLoop = &main;
  services.environment = Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};
  services.relayV2Switch = true;
  QUICRelayReceiver receiver({.backend = QUICRelayReceiverBackend::networkFramework}, std::move(services));
  receiver.connect(relay::LocalRelay::receiverUrl((*relay)->port()), kViewerToken, "fallback-room");
  ASSERT_TRUE(eventually([&] { return receiver.state() == QUICRelayReceiverState::connected; }));
  EXPECT_EQ(receiver.activeProtocolVersion(), 1);
  EXPECT_EQ(receiver.latestFailure(), std::nullopt);  // cleared by the connection
  receiver.disconnect();
}

}  // namespace
}  // namespace qel::transport
