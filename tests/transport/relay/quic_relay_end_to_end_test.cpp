// The publisher transport against the local relay over real loopback QUIC,
// each client behind a proxy of its own that loses 2 % of the datagrams,
// read by the transport core's relay receiver. One table over the backends
// and the platform versions: each delivers a short stream intact, finds a
// restarted relay again and restarts for a refreshed token. Besides: a
// relay that only knows version 1 gets 3 -> 2 -> 1, and a viewer's keyframe
// request comes back through the core backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "qel_native_transport_core.h"
#include "relay/local_relay.hpp"
#include "support/child_process.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/support/loopback_relay.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRelayE2EPublisherToken = "e2e-publisher";
constexpr const char* kSecondPublisherToken = "e2e-publisher-2";
constexpr const char* kRelayE2EViewerToken = "e2e-viewer";
constexpr std::uint32_t kFrames = 40;

using qel::test::eventually;  // bounded by a minute: a bound, not a timing

std::uint32_t frameIdOf(const Bytes& record) {
  return (std::uint32_t{record[1]} << 24) | (std::uint32_t{record[2]} << 16) | (std::uint32_t{record[3]} << 8) |
         record[4];
}

// The transport core as a viewer: keeps every video record it hands on.
class CoreReceiver {
 public:
  CoreReceiver() {
    native_transport_core_set_state_callback(
        handle_,
        [](void* context, std::uint8_t state, std::uint8_t, const char*) {
          static_cast<CoreReceiver*>(context)->state_ = state;
        },
        this);
    native_transport_core_set_event_callback(
        handle_,
        [](void* context, std::uint8_t kind, const std::uint8_t* data, std::size_t length) {
          auto* self = static_cast<CoreReceiver*>(context);
          if (kind != NATIVE_TRANSPORT_CORE_EVENT_VIDEO) return;
          const std::lock_guard lock(self->mutex_);
          self->video_.emplace_back(data, data + length);
        },
        this);
  }
  ~CoreReceiver() { native_transport_core_destroy(handle_); }
  CoreReceiver(const CoreReceiver&) = delete;
  CoreReceiver& operator=(const CoreReceiver&) = delete;

  bool connect(std::uint16_t quicPort, const std::string& room) {
    const auto url = relay::LocalRelay::receiverUrl(quicPort);
    if (native_transport_core_connect_relay_receiver(handle_, url.c_str(), kRelayE2EViewerToken, room.c_str()) != 0) {
      return false;
    }
    return eventually([&] { return state_ == NATIVE_TRANSPORT_CORE_STATE_CONNECTED; });
  }
  bool sendControl(const Bytes& record) {
    return native_transport_core_send_control(handle_, record.data(), record.size());
  }
  std::vector<Bytes> received() {
    const std::lock_guard lock(mutex_);
    return video_;
  }

 private:
  native_transport_core_handle* handle_ = native_transport_core_create();
  std::atomic<int> state_{0};
  std::mutex mutex_;
  std::vector<Bytes> video_;  // guarded by mutex_
};

struct Backend {
  const char* name;
  std::map<std::string, std::string> settings;
  const char* carrier;
  const char* engine;
  // What a lost connection falls back to (the platform path steps down a
  // version; how far depends on how soon the relay is back).
  std::vector<std::string> carriersAfterLoss;
};

const Backend kCoreBackend{"core",
                           {},
                           "quic_relay_v3_native_core_persistent_stream",
                           "native_transport_core",
                           {"quic_relay_v3_native_core_persistent_stream"}};

class RelayPublisherEndToEnd : public ::testing::Test {
 protected:
  // One relay per suite: proxies and rooms keep the tests apart. The cases
  // count every record, so the relay keeps every one: with the live queue a
  // viewer whose process is held off the CPU for more than half a second
  // (seen for up to 2.5 s on a loaded machine) loses the oldest records by
  // design, however sound the path.
  static void startRelay(std::optional<std::uint8_t> refuseAboveVersion = std::nullopt) {
    auto started = testing::startLoopbackRelay({{relay::RelayRole::publisher, kRelayE2EPublisherToken},
                                                {relay::RelayRole::publisher, kSecondPublisherToken},
                                                {relay::RelayRole::subscriber, kRelayE2EViewerToken}},
                                               refuseAboveVersion, testing::LoopbackQueue::keepEveryRecord);
    ASSERT_TRUE(started) << started.error();
    relay_ = std::move(*started);
  }
  static void TearDownTestSuite() { relay_.reset(); }

  void TearDown() override {
    if (transport_) transport_->disconnect();
    transport_.reset();
  }

  static platform::quic::UdpFaults lossy() {
    platform::quic::UdpFaults faults;
    faults.lossRate = 0.02;
    faults.seed = 20261214 + proxies_++;
    return faults;
  }

  // A proxy for one client.
  static std::uint16_t lossyPort() {
    auto port = relay_->addProxy(lossy());
    EXPECT_TRUE(port) << port.error();
    return port.value_or(0);
  }

  static std::string roomFor(const std::string& name) { return "room-" + name + "-" + std::to_string(rooms_++); }

  void makeTransport(const Backend& backend) {
    QUICRelayTransportOptions options;
    options.environment = [settings = backend.settings] { return Environment(settings.begin(), settings.end()); };
    options.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
    transport_ = QUICRelayTransport::create(std::move(options));
    transport_->setOnReconnected([this] { ++reconnected_; });
  }

  // The transport is handed the receiver's URL: it adds one to the port.
  void connectTransport(const Backend& backend, const std::string& room) {
    makeTransport(backend);
    publisherPort_ = lossyPort();
    transport_->connect(relay::LocalRelay::receiverUrl(publisherPort_), kRelayE2EPublisherToken, room);
  }

  bool connected() {
    return eventually([&] { return transport_->state() == QUICRelayState::connected; });
  }

  // Short frames, each one record; the receiver must see every one, whole,
  // and in order unless one-shot streams carried them (they may overtake
  // one another).
  void publishAndCheck(CoreReceiver& receiver, std::uint32_t firstFrame) {
    const bool ordered = transport_->carrierLabel() != "quic_relay_v2_one_shot_stream";
    const std::size_t before = receiver.received().size();
    std::vector<Bytes> sent;
    for (std::uint32_t id = firstFrame; id < firstFrame + kFrames; ++id) {
      Bytes frame(6000 + id % 7 * 1000, static_cast<std::uint8_t>(id));
      ASSERT_TRUE(eventually([&] { return transport_->pendingSends() < 16; }));
      transport_->sendVideoFrame(frame, id % 10 == 0, 1000 * id, id);
      sent.push_back(std::move(frame));
    }
    ASSERT_TRUE(eventually([&] { return receiver.received().size() >= before + kFrames; }))
        << receiver.received().size() - before << " of " << kFrames << " frames arrived";
    std::vector<Bytes> got = receiver.received();
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
    for (const Bytes& record : got) ASSERT_GE(record.size(), 25u);
    if (!ordered) std::ranges::sort(got, {}, frameIdOf);
    std::vector<Bytes> payloads;
    for (const Bytes& record : got) payloads.emplace_back(record.begin() + 25, record.end());
    EXPECT_EQ(payloads, sent);
  }

  static inline std::unique_ptr<relay::LocalRelay> relay_;
  static inline std::uint64_t proxies_ = 0;
  static inline std::uint64_t rooms_ = 0;
  std::uint16_t publisherPort_ = 0;
  std::shared_ptr<QUICRelayTransport> transport_;
  std::atomic<int> reconnected_{0};
};

class RelayPublisherBackends : public RelayPublisherEndToEnd, public ::testing::WithParamInterface<Backend> {
 protected:
  static void SetUpTestSuite() { startRelay(); }
};

TEST_P(RelayPublisherBackends, DeliverAStreamIntactThroughALossyPath) {
  const Backend& backend = GetParam();
  const std::string room = roomFor(backend.name);
  CoreReceiver receiver;
  ASSERT_TRUE(receiver.connect(lossyPort(), room));
  connectTransport(backend, room);
  ASSERT_TRUE(connected());
  EXPECT_EQ(transport_->carrierLabel(), backend.carrier);
  EXPECT_EQ(transport_->transportEngine(), backend.engine);
  publishAndCheck(receiver, 0);
  // Version 1 warmed its path up with twenty padding records, which the
  // relay passes on to nobody.
  const std::uint64_t padding = std::string_view(backend.name) == "v1" ? 20 : 0;
  EXPECT_EQ(relay_->counters().room(room).recordsDiscarded, padding);
}

TEST_P(RelayPublisherBackends, FindARestartedRelayAndRestartForARefreshedToken) {
  const Backend& backend = GetParam();
  const std::string room = roomFor(backend.name);
  connectTransport(backend, room);
  ASSERT_TRUE(connected());

  // The relay's close must reach the transport: without it, a relay gone is
  // noticed only at the idle timeout.
  ASSERT_TRUE(relay_->setProxyFaults(publisherPort_, {}));
  relay_->stop();
  ASSERT_TRUE(relay_->restart().has_value());
  ASSERT_TRUE(relay_->setProxyFaults(publisherPort_, lossy()));
  ASSERT_TRUE(eventually([&] { return reconnected_ == 1; }));
  ASSERT_TRUE(connected());
  EXPECT_THAT(backend.carriersAfterLoss, ::testing::Contains(transport_->carrierLabel()));
  CoreReceiver receiver;
  ASSERT_TRUE(receiver.connect(lossyPort(), room));
  publishAndCheck(receiver, 0);

  // A new token starts a new session: the platform path is back on its
  // first version.
  transport_->updatePublisherToken(kSecondPublisherToken);
  ASSERT_TRUE(eventually([&] { return reconnected_ == 2; }));
  ASSERT_TRUE(connected());
  EXPECT_EQ(transport_->carrierLabel(), backend.carrier);
  publishAndCheck(receiver, 1000);
}

INSTANTIATE_TEST_SUITE_P(
    All, RelayPublisherBackends,
    ::testing::Values(
        kCoreBackend,
        Backend{"library",
                {{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}, {"QEL_NATIVE_RELAY_LIBRARY", "1"}},
                "quic_relay_v3_native_library_persistent_stream",
                "native_relay_publisher",
                {"quic_relay_v3_native_library_persistent_stream"}},
        Backend{"v1",
                {{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}},
                "quic_relay_v1_persistent_stream",
                "quic_relay_platform",
                {"quic_relay_v1_persistent_stream"}},
        Backend{"v2",
                {{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}, {"QEL_NATIVE_RELAY_V2", "1"}},
                "quic_relay_v2_one_shot_stream",
                "quic_relay_platform",
                {"quic_relay_v1_persistent_stream"}},
        Backend{"v3",
                {{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}, {"QEL_NATIVE_RELAY_V2", "1"}, {"QEL_NATIVE_RELAY_V3", "1"}},
                "quic_relay_v3_persistent_stream",
                "quic_relay_platform",
                {"quic_relay_v2_one_shot_stream", "quic_relay_v1_persistent_stream"}}),
    [](const auto& info) { return std::string(info.param.name); });

class RelayPublisherCoreEvents : public RelayPublisherEndToEnd {
 protected:
  static void SetUpTestSuite() { startRelay(); }
};

TEST_F(RelayPublisherCoreEvents, AViewersKeyframeRequestReachesThePublisher) {
  const std::string room = roomFor("keyframe");
  CoreReceiver receiver;
  ASSERT_TRUE(receiver.connect(lossyPort(), room));
  connectTransport(kCoreBackend, room);
  std::atomic<int> requested{-1};
  transport_->setOnViewerKeyframeRequested([&](std::uint8_t stream) { requested = stream; });
  ASSERT_TRUE(connected());
  // Reverse records may be lost on the way (datagrams): asked again until
  // heard.
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(receiver.sendControl(Bytes{0x06, 0x0A, 0x02}));
    return eventually([&] { return requested == 2; }, 500ms);
  }));
}

class RelayPublisherFallback : public RelayPublisherEndToEnd {
 protected:
  static void SetUpTestSuite() { startRelay(1); }
};

TEST_F(RelayPublisherFallback, ARelayThatOnlyKnowsVersionOneGetsThreeThenTwoThenOne) {
  connectTransport(
      Backend{"fallback",
              {{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}, {"QEL_NATIVE_RELAY_V2", "1"}, {"QEL_NATIVE_RELAY_V3", "1"}},
              "",
              "",
              {}},
      roomFor("fallback"));
  ASSERT_TRUE(connected());
  EXPECT_EQ(transport_->carrierLabel(), "quic_relay_v1_persistent_stream");
  EXPECT_EQ(relay_->counters().authRefused, 2u);
}

}  // namespace
}  // namespace qel::transport
