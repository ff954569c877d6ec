// The test colour host on real loopback sockets with a local relay and two
// viewers: the first is the primary and reaches the host directly, so the
// second, a relay receiver, needs the host's relay fan-out. The direct
// viewer's hybrid transport gets every record byte for byte; the relay
// receiver reads the same programme, frames of several chunks put back
// together. Stopping the relay brings degraded reports (at most two a
// second, counts rising); once the relay is back and accepting, the run of
// failures ends.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/network/interface_address_source.hpp"
#include "platform/quic/udp_fault_proxy.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "support/test_colour_host.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/support/loopback_relay.hpp"

namespace qel::transport {
namespace hybrid_colour_host_end_to_end_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using qel::testing::TestColourHost;

constexpr const char* kPublisherToken = "colour-host-publisher";
constexpr const char* kViewerToken = "colour-host-viewer";

platform::InterfaceAddress interfaceAt(std::string address, int family) {
  return {.name = "lo",
          .up = true,
          .running = true,
          .loopback = false,
          .family = family,
          .address = std::move(address),
          .zone = {},
          .prefixLength = family == AF_INET ? 8 : 128};
}

// Real direct transports for the viewer, on one queue the test can wait on.
class ViewerDirectFactory final : public HybridTransportFactory {
 public:
  std::shared_ptr<HybridDirectLeg> makeDirectTransport(QUICDirectRole role, bool remoteDesktopMode) override {
    QUICDirectTransport::Options options;
    options.networkQueue = queue;
    options.environment = Environment{};
    auto transport = QUICDirectTransport::make(role, remoteDesktopMode, std::move(options));
    made.push_back(transport);
    return makeHybridDirectLeg(std::move(transport));
  }
  std::shared_ptr<HybridRelayLeg> makeRelayPublisher() override { return nullptr; }
  std::shared_ptr<platform::SerialQueue> queue = std::make_shared<platform::SerialQueue>("qel.test.viewer-direct");
  std::vector<std::shared_ptr<QUICDirectTransport>> made;  // the viewer's main loop
};

class NoGateway final : public platform::HttpTransport {
 public:
  asio::awaitable<platform::HttpOutcome> send(platform::HttpRequest) override {
    co_return std::unexpected(platform::HttpTransportError{.reason = "no gateway in this test"});
  }
};

class SteadyPath final : public platform::NetworkPathSource {
 public:
  void start(platform::RunLoop&, UpdateHandler) override {}
  void cancel() override {}
};

// What a receiver got, from its own threads.
template <class T>
class Collected {
 public:
  void add(T value) {
    const std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
  }
  std::vector<T> snapshot() const {
    const std::lock_guard lock(mutex_);
    return values_;
  }
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return values_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> values_;
};

// The primary viewer: a player in the room whose hybrid transport waits for
// the host and dials it.
class DirectViewer {
 public:
  DirectViewer(const std::shared_ptr<platform::room::LoopbackRoom>& service, const std::string& identity)
      : link_(service) {
    service->registerGrant(
        "token-" + identity,
        {.room = "session", .identity = identity, .name = {}, .attributes = {{"qel.role", "player"}}});
    std::promise<void> joined;
    main_.sync([&] {
      room_ = platform::room::Room::create(link_, &main_);
      room_->connect(platform::room::LoopbackRoom::kUrl, "token-" + identity, {},
                     [&joined](platform::room::RoomResult<void>) { joined.set_value(); });
    });
    joined.get_future().wait();
    main_.sync([&] {
      P2PNetworkSettings settings;
      settings.upnpEnabled = false;
      transport_ = HybridP2PTransport::make(room_, {},
                                            {.mainLoop = &main_,
                                             .factory = factory_,
                                             .pathMonitorQueue = &main_,
                                             .pathSources = [] { return std::make_unique<SteadyPath>(); },
                                             .discovery = HybridPathDiscovery{.interfaces = interfaces_,
                                                                              .iceQueue = &main_,
                                                                              .io = factory_->queue.get(),
                                                                              .http = &http_,
                                                                              .settings = settings,
                                                                              .queryReflexiveAddress = {}}});
      transport_->onDataReceived = [this](std::span<const std::uint8_t> record) {
        records.add(Bytes(record.begin(), record.end()));
      };
      transport_->waitForConnection("host");
      transport_->startReceiverDirectNegotiation();
    });
  }
  ~DirectViewer() {
    main_.sync([&] {
      transport_->shutdown();
      transport_.reset();
    });
    main_.sync([&] {
      for (const auto& made : factory_->made) made->stop();
    });
    factory_->queue->sync([] {});
    main_.sync([&] { room_->disconnect([](platform::room::RoomResult<void>) {}); });
  }

  bool isDirect() {
    return main_.sync([&] { return transport_->mode() == HybridTransportMode::quicP2P; });
  }

  Collected<Bytes> records;

 private:
  platform::SerialQueue main_{"qel.test.direct-viewer", "direct-viewer"};
  platform::room::LoopbackRoomLink link_;
  std::shared_ptr<platform::ListedInterfaceAddressSource> interfaces_ =
      std::make_shared<platform::ListedInterfaceAddressSource>(std::vector{interfaceAt("127.0.0.3", AF_INET)});
  std::shared_ptr<ViewerDirectFactory> factory_ = std::make_shared<ViewerDirectFactory>();
  NoGateway http_;
  std::shared_ptr<platform::room::Room> room_;
  std::shared_ptr<HybridP2PTransport> transport_;
};

// The second viewer: the relay receiver on the ordered stream.
class RelayViewer {
 public:
  explicit RelayViewer(relay::LocalRelay& relay) {
    QUICRelayReceiverServices services;
    services.mainLoop = &main_;
    services.environment = Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};
    services.relayV2Switch = false;
    receiver_ = std::make_unique<QUICRelayReceiver>(
        QUICRelayReceiverConfiguration{.backend = QUICRelayReceiverBackend::orderedStream}, std::move(services));
    subscriptions_.push_back(receiver_->rawFrameReceived().subscribe(
        [this](const core::SharedBytes& record) { raw.add(Bytes(record->begin(), record->end())); }));
    subscriptions_.push_back(receiver_->videoFrameReceived().subscribe(
        [this](const core::ReceivedVideoFrame& frame) { frames.add(frame); }));
    subscriptions_.push_back(
        receiver_->metadataReceived().subscribe([this](const StreamMetadata& value) { descriptions.add(value); }));
    subscriptions_.push_back(receiver_->colorMetadataReceived().subscribe(
        [this](const color::ColorMetadataMessage& value) { colours.add(value); }));
    subscriptions_.push_back(
        receiver_->timecodeReceived().subscribe([this](const color::TimecodeMessage& value) { timecodes.add(value); }));
    receiver_->connect(relay.receiverUrl(), kViewerToken, "session");
  }
  ~RelayViewer() { receiver_->disconnect(); }

  bool isConnected() const { return receiver_->state() == QUICRelayReceiverState::connected; }

  Collected<Bytes> raw;
  Collected<core::ReceivedVideoFrame> frames;
  Collected<StreamMetadata> descriptions;
  Collected<color::ColorMetadataMessage> colours;
  Collected<color::TimecodeMessage> timecodes;

 private:
  platform::SerialQueue main_{"qel.test.relay-viewer", "relay-viewer"};
  std::unique_ptr<QUICRelayReceiver> receiver_;
  std::vector<platform::Subscription> subscriptions_;
};

Bytes payloadOf(const Bytes& record) { return Bytes(record.begin() + 2, record.end()); }

TEST(HybridColourHostEndToEnd, BothViewersGetTheProgrammeAndARelayOutageIsReportedThenCleared) {
  auto relay = testing::startLoopbackRelay(
      {{relay::RelayRole::publisher, kPublisherToken}, {relay::RelayRole::subscriber, kViewerToken}});
  ASSERT_TRUE(relay) << relay.error();
  auto service = std::make_shared<platform::room::LoopbackRoom>();
  service->createRoom("session");

  TestColourHost host({.service = service,
                       .relayURL = (*relay)->receiverUrl(),
                       .relayToken = kPublisherToken,
                       .interfaces = {interfaceAt("127.0.0.2", AF_INET)},
                       .framesPerSecond = 25,
                       .frameBytes = 12'000,
                       .chunkPayloadBytes = 4'000});
  host.start();
  DirectViewer direct(service, "viewer-1");
  RelayViewer relayed(**relay);
  host.viewerJoined("viewer-1");
  host.viewerJoined("viewer-2");
  ASSERT_TRUE(TestColourHost::waitUntil(
      [&] { return host.isDirectPathUp() && host.isRelayUp() && direct.isDirect() && relayed.isConnected(); }));

  // Both legs take the programme; the relay receiver puts frames of several
  // chunks back together. A leg may refuse a record when its queue is full
  // (a loaded machine): what it took is what must arrive.
  host.startProgramme();
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return relayed.frames.size() >= 12 && relayed.timecodes.size() >= 12; }));
  const auto frames = relayed.frames.snapshot();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) EXPECT_GT(frames[i].frameId, frames[i - 1].frameId);
    EXPECT_EQ(*frames[i].data, host.frameBytes(frames[i].frameId));
    EXPECT_TRUE(TestColourHost::checkFrame(*frames[i].data));
  }
  // Read before the host's list: everything the relay brought is on it.
  const auto relayedRecords = relayed.raw.snapshot();
  const auto descriptions = relayed.descriptions.snapshot();
  const auto colours = relayed.colours.snapshot();
  const auto timecodes = relayed.timecodes.snapshot();
  std::set<Bytes> sentToRelay;
  std::map<std::uint8_t, std::vector<Bytes>> typedPayloads;
  std::size_t multiChunk = 0;
  for (const auto& item : host.sent()) {
    sentToRelay.insert(item.bytes);
    if (item.kind == TestColourHost::Kind::typedRecord) typedPayloads[item.bytes[1]].push_back(payloadOf(item.bytes));
    if (item.kind == TestColourHost::Kind::videoChunk && item.bytes[8] > 1) ++multiChunk;  // totalChunks, low byte
  }
  EXPECT_GT(multiChunk, 0U);
  for (const auto& record : relayedRecords) EXPECT_TRUE(sentToRelay.contains(record));
  const auto sentDescription = StreamMetadata::decode(std::span<const std::uint8_t>(typedPayloads[1].front())).value();
  for (const auto& received : descriptions) EXPECT_EQ(received.streamId, sentDescription.streamId);
  EXPECT_FALSE(descriptions.empty());
  ASSERT_FALSE(colours.empty());
  EXPECT_EQ(colours.front(), color::ColorMetadataMessage::decode(typedPayloads[2].front()).value());
  std::vector<color::TimecodeMessage> sentTimecodes;
  for (const auto& payload : typedPayloads[3]) sentTimecodes.push_back(color::TimecodeMessage::decode(payload).value());
  for (const auto& received : timecodes) {
    EXPECT_NE(std::ranges::find(sentTimecodes, received), sentTimecodes.end()) << received.displayText();
  }

  // The relay goes: required deliveries fail, reported at most twice a
  // second with the counts rising.
  const auto before = host.relayFanoutMetrics();
  const auto stopped = std::chrono::steady_clock::now();
  (*relay)->stop();
  const auto reportsSinceStop = [&] {
    auto reports = host.degradedReports();
    std::erase_if(reports, [&](const auto& report) {
      return report.metrics.requiredSendFailures <= before.requiredSendFailures;
    });
    return reports;
  };
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return reportsSinceStop().size() >= 3; }));
  const auto reports = reportsSinceStop();
  const auto window = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_LE(static_cast<double>(reports.size()), window / 0.5 + 1) << window;
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GT(reports[i].metrics.degradedEvents, reports[i - 1].metrics.degradedEvents);
    EXPECT_GT(reports[i].metrics.requiredSendFailures, reports[i - 1].metrics.requiredSendFailures);
  }
  EXPECT_GT(reports.back().metrics.consecutiveFailures, reports.front().metrics.consecutiveFailures);
  EXPECT_TRUE(host.isDirectPathUp());

  // Back and accepting: the run of failures ends.
  ASSERT_TRUE((*relay)->restart().has_value());
  ASSERT_TRUE(TestColourHost::waitUntil(
      [&] { return host.isRelayUp() && host.relayFanoutMetrics().consecutiveFailures == 0; }));
  EXPECT_GE(host.relayFanoutMetrics().requiredSendFailures, reports.back().metrics.requiredSendFailures);
  host.stopProgramme();

  // The direct viewer got every record its leg took, byte for byte: chunks
  // of every frame, parity, audio, extensions and typed records.
  std::vector<Bytes> sentDirect;
  std::set<TestColourHost::Kind> kinds;
  for (const auto& item : host.sent()) {
    if (!item.result.directAccepted) continue;
    sentDirect.push_back(item.bytes);
    kinds.insert(item.kind);
  }
  EXPECT_EQ(kinds.size(), 5U);
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return direct.records.size() >= sentDirect.size(); }))
      << direct.records.size() << " of " << sentDirect.size();
  auto got = direct.records.snapshot();
  std::ranges::sort(got);
  std::ranges::sort(sentDirect);
  EXPECT_EQ(got, sentDirect);
  host.stop();
}

// The host's direct server advertised at a proxy in front of it: the viewer
// dials the proxy, and the programme comes through it.
TEST(HybridColourHostEndToEnd, ADirectPathPointedAtAProxyCarriesTheProgrammeThroughIt) {
  auto service = std::make_shared<platform::room::LoopbackRoom>();
  service->createRoom("session");
  platform::SerialQueue proxies{"qel.test.colour-host-proxies"};
  std::vector<std::shared_ptr<platform::quic::UdpFaultProxy>> started;  // on `proxies`
  std::vector<TestColourHost::Address> servers;                         // on the host's main loop
  TestColourHost host({.service = service,
                       .interfaces = {interfaceAt("127.0.0.2", AF_INET)},
                       .framesPerSecond = 25,
                       .frameBytes = 12'000,
                       .chunkPayloadBytes = 4'000});
  host.setDirectAddress([&](const TestColourHost::Address& server) -> std::optional<TestColourHost::Address> {
    servers.push_back(server);
    return proxies.sync([&]() -> std::optional<TestColourHost::Address> {
      auto proxy =
          platform::quic::UdpFaultProxy::start(proxies, *platform::quic::QuicAddress::parse("127.0.0.4", 0),
                                               *platform::quic::QuicAddress::parse(server.host, server.port), {});
      if (!proxy) return std::nullopt;
      started.push_back(*proxy);
      return TestColourHost::Address{"127.0.0.4", (*proxy)->listenAddress().port()};
    });
  });
  host.start();
  DirectViewer direct(service, "viewer-1");
  host.viewerJoined("viewer-1");
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return host.isDirectPathUp() && direct.isDirect(); }));
  host.startProgramme();
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return direct.records.size() >= 40; }));
  host.stopProgramme();

  std::vector<Bytes> sentDirect;
  for (const auto& item : host.sent()) {
    if (item.result.directAccepted) sentDirect.push_back(item.bytes);
  }
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return direct.records.size() >= sentDirect.size(); }));
  auto got = direct.records.snapshot();
  std::ranges::sort(got);
  std::ranges::sort(sentDirect);
  EXPECT_EQ(got, sentDirect);
  host.stop();
  ASSERT_EQ(servers.size(), 1U);
  EXPECT_EQ(servers.front().host, "127.0.0.2");
  proxies.sync([&] {
    ASSERT_EQ(started.size(), 1U);
    EXPECT_GT(started.front()->counters().forwarded, sentDirect.size());
    for (const auto& proxy : started) proxy->stop();
    started.clear();
  });
}

}  // namespace hybrid_colour_host_end_to_end_test
}  // namespace qel::transport
