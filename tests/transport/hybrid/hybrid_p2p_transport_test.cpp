// The hybrid transport with scripted children on virtual time: its
// construction and wiring, its statistics per mode, the direct path's
// activation, failures and records, the relay's callbacks and network
// path changes.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid_fakes.hpp"
#include "hybrid_room_fixture.hpp"
#include "support/log_capture.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Mode = HybridTransportMode;
using hybrid_fakes::ScriptedDirectLeg;
using hybrid_fakes::ScriptedHybridFactory;
using hybrid_fakes::ScriptedRelayLeg;
using Announced = std::pair<Mode, std::string>;

// Paths reported as the system would, through the monitor's current source.
class FakePathSources {
 public:
  // A path source driven by hand: it keeps the loop and handler passed to start and delivers
  // nothing until report is called. It holds a reference to the FakePathSources that made it, so
  // that object has to outlive it.
  class Source final : public platform::NetworkPathSource {
   public:
    explicit Source(FakePathSources& owner) : owner_(owner) {}
    // The entry is set to null in place rather than erased, which leaves the other entries where
    // they were. current() can therefore be used only while the source made last is still alive.
    ~Source() override { std::ranges::replace(owner_.made, this, nullptr); }
    void start(platform::RunLoop& loop, UpdateHandler handler) override {
      loop_ = &loop;
      handler_ = std::move(handler);
    }
    void cancel() override { handler_ = nullptr; }
    // Needs an earlier start, since loop_ is null before it. The handler is copied when report is
    // called, so a cancel that comes before the loop runs does not withdraw a delivery already
    // posted, while a report made after cancel posts an empty handler that the check inside the
    // task skips.
    void report(const platform::NetworkPath& path) {
      loop_->post([handler = handler_, path] {
        if (handler) handler(path);
      });
    }

   private:
    FakePathSources& owner_;
    platform::RunLoop* loop_ = nullptr;
    UpdateHandler handler_;
  };

  // The returned function captures this object and gives the caller ownership of each source it
  // makes, keeping just a raw pointer in made. It can run more than once, as a rebuilt transport
  // asks for a new source.
  platform::NetworkPathSourceFactory factory() {
    return [this] {
      auto source = std::make_unique<Source>(*this);
      made.push_back(source.get());
      return source;
    };
  }
  Source& current() { return *made.back(); }
  std::vector<Source*> made;
};

// Everything but the interface name is fixed, so two calls with different names differ in nothing
// else. That is how the debounce test produces a path change.
platform::NetworkPath wiredPath(std::string name) {
  return {platform::NetworkPathStatus::satisfied, {{std::move(name), platform::NetworkInterfaceType::wiredEthernet}}};
}

// What a host's server start logs when it has no room to advertise in.
constexpr const char* kServerStartWithoutRoom = "Failed to start QUIC P2P server: No target identity specified";

// The detail text is what tells one failure from another in the tests. It is set on every failure
// made here, which lets a handler dereference the optional field without a check.
QELTransportFailure directFailure(std::string detail) {
  return {.path = QELTransportPath::direct,
          .category = QELTransportFailureCategory::unknown,
          .message = "Direct failed",
          .technicalDetail = std::move(detail),
          .retryable = false};
}

class HybridP2PTransportTest : public ::testing::Test {
 protected:
  HybridP2PTransportTest() { make(HybridTransportConfig{}); }

  // Can be called again inside a test to start over with another configuration. The old transport
  // goes before the list is cleared, so nothing it announces on its way out is kept, and any flag,
  // mode or identity set on it is lost and has to be set after this call. The factory, the loop
  // and its virtual time carry over. The room is null, which is why a host's server start fails in
  // these tests.
  void make(HybridTransportConfig config) {
    transport.reset();
    announced.clear();
    transport = HybridP2PTransport::make(std::shared_ptr<platform::room::Room>(), std::move(config),
                                         {.mainLoop = &loop,
                                          .factory = factory,
                                          .pathMonitorQueue = &loop,
                                          .pathSources = sources.factory(),
                                          .discovery = local.discovery()});
    transport->onModeChange = [this](Mode mode, const std::string& reason) { announced.emplace_back(mode, reason); };
    loop.runUntilIdle();
  }

  // The role is taken from isInitiator at the moment of the call, so a test for the host sets that
  // flag first. A second call replaces the current leg, and the returned pointer keeps the earlier
  // one alive for tests that fire late callbacks on it.
  std::shared_ptr<ScriptedDirectLeg> installDirect(QUICDirectState state, std::uint32_t generation = 1) {
    auto leg = std::make_shared<ScriptedDirectLeg>(transport->isInitiator ? QUICDirectRole::server
                                                                           : QUICDirectRole::client);
    // Generation and state are set before the handlers are attached, so the starting state is not
    // delivered to the transport as a change.
    leg->generation = generation;
    leg->setState(state);
    transport->installDirectTransport(leg);
    transport->installDirectTransportHandlers(leg);
    return leg;
  }
  // A relay made by the orchestrator's fallback and adopted by the transport.
  std::shared_ptr<ScriptedRelayLeg> adoptRelay(QUICRelayState state) {
    // The leg goes in through the orchestrator's callback and is read back from the transport, so
    // the helper also relies on that wiring. The state is set after adoption, unlike in
    // installDirect.
    transport->orchestrator()->onQUICRelayCreated(std::make_shared<ScriptedRelayLeg>());
    auto relay = std::dynamic_pointer_cast<ScriptedRelayLeg>(transport->currentRelayTransport());
    relay->setState(state);
    return relay;
  }
  void run(asio::awaitable<void> work) {
    auto task = platform::spawn(loop, std::move(work));
    task.join();
  }

  FakePathSources sources;  // outlives the loop, which may hold the monitor's last stop
  // Declared before the discovery and the factory because both are built with the loop, and
  // members are constructed in declaration order.
  platform::ManualExecutor loop;
  hybrid_fakes::LocalDiscovery local{loop};
  std::shared_ptr<ScriptedHybridFactory> factory = std::make_shared<ScriptedHybridFactory>(&loop);
  std::shared_ptr<HybridP2PTransport> transport;
  std::vector<Announced> announced;
};

// --- configuration, state and construction ----------------------------------

TEST(HybridRawPendingSendsLimitTest, EnvironmentValuesAreReadClampedOrIgnored) {
  // An unset, blank or non-numeric value gives 48, and a number is clamped to the range 8 to 512:
  // 4 and -20 become 8, and 1000 becomes 512. Surrounding whitespace and a plus sign are accepted.
  // Text is taken whole or not at all, so 1e3 is not read as 1, and a number too large for 64 bits
  // gives 48 rather than the upper bound.
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases{
      {std::nullopt, 48}, {"", 48},   {" ", 48},  {"abc", 48},  {"1e3", 48},         {"4", 8},
      {"0", 8},           {"-20", 8}, {"9", 9},   {" 100\n", 100}, {"+64", 64},      {"1000", 512},
      {"99999999999999999999", 48},
  };
  for (const auto& [value, limit] : cases) {
    Environment environment;
    if (value) environment["QEL_QUIC_RAW_PENDING_SENDS"] = *value;
    EXPECT_EQ(rawPendingSendsLimitFrom(environment), limit) << value.value_or("(unset)");
  }
  // The process-wide limit may come from the environment the tests run in, so it is compared with
  // itself and not with a fixed number.
  EXPECT_EQ(HybridP2PTransport::processRawPendingSendsLimit(), HybridP2PTransport::processRawPendingSendsLimit());
}

TEST_F(HybridP2PTransportTest, StartsDisconnectedWithItsDefaults) {
  EXPECT_EQ(transport->mode(), Mode::disconnected);
  EXPECT_EQ(transport->signalingTopic(), "p2p-signaling");
  EXPECT_FALSE(transport->stats());
  EXPECT_FALSE(transport->hasRelayConfiguration());
  const auto& config = transport->qualityMonitor()->config();
  EXPECT_EQ(config.checkIntervalMs, 2000);
  EXPECT_EQ(config.degradeChecksThreshold, 3);
  EXPECT_EQ(config.warmupGraceSeconds, 8.0);
  EXPECT_EQ(transport->transportCarrier(), "disconnected");
  EXPECT_EQ(transport->transportEngine(), "disconnected");
}

// Both legs are attached for the whole test and hold different numbers, so a value read from the
// wrong leg shows up as a mismatch. The mode alone decides which leg is read.
TEST_F(HybridP2PTransportTest, PendingSendsLimitAndSaturationFollowTheMode) {
  const auto direct = installDirect(QUICDirectState::connected);
  direct->pending = 32;
  direct->limit = 32;
  direct->drops = 3;
  const auto relay = adoptRelay(QUICRelayState::connected);
  relay->pending = 7;
  relay->drops = 5;
  relay->bytesQueued = 4000;
  relay->highWater = 9000;
  relay->attempts = 2;
  // The relay rows expect this process limit because the relay does not bring one of its own,
  // while the direct leg does. The relay's 7 pending sends stay below it whatever the environment
  // says, since the limit is clamped to at least 8.
  const auto processLimit = HybridP2PTransport::processRawPendingSendsLimit();

  struct Row {
    Mode mode;
    std::int64_t pending;
    std::int64_t limit;
    bool saturated;
    std::uint64_t drops, bytes, highWater, attempts;
  };
  // The direct row has 32 pending of 32 allowed, so reaching the limit already counts as
  // saturated. Queued bytes, high water and connect attempts are relay figures and read 0 there.
  // The first two rows read 0 although both legs hold counts.
  for (const auto& row : {Row{Mode::disconnected, 0, processLimit, false, 0, 0, 0, 0},
                          Row{Mode::connecting, 0, processLimit, false, 0, 0, 0, 0},
                          Row{Mode::quicP2P, 32, 32, true, 3, 0, 0, 0},
                          Row{Mode::quicRelay, 7, processLimit, false, 5, 4000, 9000, 2}}) {
    // Setting the mode on the transport changes the state without calling onModeChange. The
    // orchestrator's setMode, used in other tests, announces as well.
    transport->setMode(row.mode);
    const auto label = hybridTransportModeText(row.mode);
    EXPECT_EQ(transport->rawPendingSends(), row.pending) << label;
    EXPECT_EQ(transport->rawPendingSendsLimit(), row.limit) << label;
    EXPECT_EQ(transport->isRawSendQueueSaturated(), row.saturated) << label;
    EXPECT_EQ(transport->rawBackpressureDrops(), row.drops) << label;
    EXPECT_EQ(transport->rawPendingSendBytes(), row.bytes) << label;
    EXPECT_EQ(transport->rawPendingSendHighWater(), row.highWater) << label;
    EXPECT_EQ(transport->rawRelayConnectAttempts(), row.attempts) << label;
  }
}

TEST_F(HybridP2PTransportTest, CarrierEngineAndFallbackReasonPerMode) {
  // With the mode set but no leg installed, the carrier falls back to the plain name of the mode.
  // The more exact names below need a leg to ask.
  transport->setMode(Mode::quicP2P);
  EXPECT_EQ(transport->transportCarrier(), "quic_direct");
  EXPECT_EQ(transport->rawPendingSends(), 0);
  const auto direct = installDirect(QUICDirectState::connected);
  EXPECT_EQ(transport->transportCarrier(), "quic_direct_persistent_stream");
  direct->carrier = QUICDirectMediaCarrier::creditStream;
  EXPECT_EQ(transport->transportCarrier(), "quic_direct_credit_stream");
  EXPECT_EQ(transport->transportEngine(), HybridTransportEngineLabels::direct);
  EXPECT_FALSE(transport->transportFallbackReason());

  // The same order for the relay: first the mode without a leg, where the engine reads as the
  // platform's and there is no fallback reason, then an adopted leg whose own engine and reason
  // take over.
  transport->setMode(Mode::quicRelay);
  EXPECT_EQ(transport->transportCarrier(), "quic_relay");
  EXPECT_EQ(transport->transportEngine(), QUICRelayEngineLabels::platform);
  EXPECT_FALSE(transport->transportFallbackReason());
  const auto relay = adoptRelay(QUICRelayState::connected);
  relay->engine = QUICRelayEngineLabels::nativeTransportCore;
  relay->reason = "core refused";
  EXPECT_EQ(transport->transportCarrier(), "quic_relay_v3_persistent_stream");
  EXPECT_EQ(transport->transportEngine(), QUICRelayEngineLabels::nativeTransportCore);
  EXPECT_EQ(transport->transportFallbackReason(), "core refused");

  const std::vector<std::string_view> labels{HybridTransportEngineLabels::direct, QUICRelayEngineLabels::platform,
                                             QUICRelayEngineLabels::nativeTransportCore,
                                             QUICRelayEngineLabels::relayPublisherLibrary};
  // Starting the inner loop at i + 1 compares each pair once, 6 pairs for the 4 labels, and never
  // a label with itself.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    for (std::size_t j = i + 1; j < labels.size(); ++j) EXPECT_NE(labels[i], labels[j]);
  }
}

// An identity has to change both when the transport object is replaced and when the same object
// connects again, or a new connection could pass for the old one.
TEST_F(HybridP2PTransportTest, LegIdentitiesChangeWithEveryTransportAndConnection) {
  const auto first = installDirect(QUICDirectState::connected, 7);
  // A leg that is reconnecting is not connected, so the relay's identity is absent until its state
  // changes further down.
  const auto relay = adoptRelay(QUICRelayState::reconnecting);
  const auto before = transport->connectedLegConnectionIDs();
  ASSERT_TRUE(before.direct);
  EXPECT_FALSE(before.relay);
  // The low 32 bits carry the leg's generation, here 7. The part above them tells transport
  // objects apart, which is why the replacement with generation 7 still gets another identity.
  EXPECT_EQ(*before.direct & 0xffff'ffffu, 7u);

  installDirect(QUICDirectState::connected, 7);  // a new object, the same generation
  const auto after = transport->connectedLegConnectionIDs();
  ASSERT_TRUE(after.direct);
  EXPECT_NE(*after.direct, *before.direct);

  relay->setState(QUICRelayState::connected);
  const auto relayID = transport->connectedLegConnectionIDs().relay;
  // Same relay object, new connection: the generation alone has to change the identity.
  relay->setConnectionGeneration(2);
  ASSERT_TRUE(relayID);
  EXPECT_NE(transport->connectedLegConnectionIDs().relay, relayID);
}

TEST_F(HybridP2PTransportTest, QualitySampleIsStoredBeforeOnStatsSeesIt) {
  std::optional<TransportStats> seenStored;
  // The callback ignores its argument and reads the stored value instead. A transport starts
  // without stats, so if the sample were stored after the callback, this would read nothing and
  // the assertion below would fail.
  transport->onStats = [this, &seenStored](const TransportStats&) { seenStored = transport->stats(); };
  transport->qualityMonitor()->checkQuality();
  ASSERT_TRUE(seenStored);
  EXPECT_EQ(seenStored->mode, Mode::disconnected);
}

TEST_F(HybridP2PTransportTest, ItsCollectorIsTheOneItsMonitorWritesFromBothPaths) {
  const auto collector = transport->diagnosticsCollector();
  ASSERT_TRUE(collector);
  EXPECT_EQ(transport->qualityMonitor()->diagnosticsCollector, collector);
  EXPECT_FALSE(collector->diagnostics().session->connectionTime());

  // The connection time is absent until the monitor starts and then equals the wall clock at that
  // moment. The clock is read here, before time advances, to have the value to compare with.
  transport->qualityMonitor()->start();
  const auto started = loop.clocks().wallNow();
  transport->addBytesSentP2P(1000);
  transport->addBytesSentRelay(3000);
  transport->addBytesReceivedRelay(1000);
  // Advancing by the monitor's own interval makes a periodic check fall due. The total is 1000
  // sent direct, 3000 sent by relay and 1000 received by relay, so 5000 shows that both paths and
  // both directions are summed.
  loop.advance(std::chrono::milliseconds(transport->qualityMonitor()->config().checkIntervalMs));
  EXPECT_EQ(collector->diagnostics().throughput->bytesTransferred, 5000u);
  EXPECT_EQ(collector->diagnostics().session->connectionTime(), started);
  transport->qualityMonitor()->stop();
}

// The monitor and orchestrator are held here beyond the life of the transport. Their getters and
// callbacks must then yield neutral values or do nothing, and must not reach into the destroyed
// object.
TEST_F(HybridP2PTransportTest, WiringIsNeutralOnceTheTransportIsGone) {
  const auto monitor = transport->qualityMonitor();
  const auto orchestrator = transport->orchestrator();
  transport->addBytesSentP2P(10);
  // A non-zero count first, so that the zeros read after the reset come from the missing transport
  // and not from a counter that was never used.
  EXPECT_EQ(monitor->getByteCounters()[0], 10u);
  transport.reset();
  EXPECT_EQ(monitor->getByteCounters(), QualityMonitor::ByteCounters{});
  EXPECT_EQ(monitor->getCurrentMode(), Mode::disconnected);
  EXPECT_FALSE(monitor->getQUICDirectState().connected);
  EXPECT_FALSE(monitor->getQUICDirectState().failedOrDisconnected);
  monitor->onStatsUpdated(TransportStats{});
  EXPECT_EQ(orchestrator->getQuicRelay(), nullptr);
  EXPECT_EQ(orchestrator->getQuicDirect(), nullptr);
  EXPECT_EQ(orchestrator->getRoomName(), std::nullopt);
  orchestrator->setMode(Mode::quicRelay, "x");
  orchestrator->onQUICRelayCreated(std::make_shared<ScriptedRelayLeg>());
  orchestrator->clearQuicRelay();
  orchestrator->clearQuicDirect();
  orchestrator->clearICEAgent();
  // Runs whatever the calls above may have posted, so a late announcement would also be caught.
  loop.runUntilIdle();
  EXPECT_TRUE(announced.empty());
}

TEST_F(HybridP2PTransportTest, MonitorAndOrchestratorGoWithTheTransport) {
  const std::weak_ptr<QualityMonitor> monitor = transport->qualityMonitor();
  const std::weak_ptr<TransportTierOrchestrator> orchestrator = transport->orchestrator();
  transport->qualityMonitor()->onQUICDegrade("x");  // its task keeps the orchestrator until it ran
  transport.reset();
  // The pending degrade task shares ownership of the orchestrator, so it outlives the transport
  // until the loop has run. Expiry is checked only after that, and would fail if the two children
  // or a callback kept each other alive.
  EXPECT_FALSE(orchestrator.expired());
  loop.runUntilIdle();
  EXPECT_TRUE(monitor.expired());
  EXPECT_TRUE(orchestrator.expired());
}

// The legs are held by the test, so their stop counts can still be read once the transport is
// gone. Each has to be stopped exactly once, whichever thread runs the destructor.
TEST_F(HybridP2PTransportTest, DestructionStopsTheChildrenOnWhicheverThreadDropsTheLast) {
  struct Case {
    const char* name;
    bool fromRelay;
  };
  for (const auto& c : {Case{"main loop", false}, Case{"direct queue", false}, Case{"relay queue", true}}) {
    make(HybridTransportConfig{});
    const auto direct = installDirect(QUICDirectState::connected);
    const auto relay = adoptRelay(QUICRelayState::connected);
    const std::string name = c.name;
    if (name == "main loop") {
      transport.reset();
    } else {
      // The child's callback holds the last reference while the owner lets
      // go on the main loop.
      transport->onDataReceived = [this](std::span<const std::uint8_t>) { transport.reset(); };
      transport->onVideoSendFailed = [this](const VideoSendFailure&, ColourMediaDestinations) { transport.reset(); };
      // The reset runs inside the leg's own callback on this thread, so the transport is destroyed
      // there when the callback lets go. Joining the thread before the checks is what makes
      // reading transport and the counts here free of a race.
      std::thread queue([&] {
        if (c.fromRelay) {
          relay->fireVideoSendFailed({});
        } else {
          // A first byte of 1 is dispatched to onDataReceived, the handler that drops the
          // transport.
          direct->deliver({1, 2, 3});
        }
      });
      queue.join();
    }
    EXPECT_EQ(transport, nullptr) << name;
    EXPECT_EQ(direct->stops, 1) << name;
    EXPECT_EQ(relay->disconnects, 1) << name;
    loop.runUntilIdle();
  }
}

// --- direct path activation, failures and network changes --------------------

TEST_F(HybridP2PTransportTest, OrchestratorModesPrimeOrResetTheMonitor) {
  // Has to be set before the mode changes: entering the direct mode hands this flag to the
  // monitor, and entering the relay mode clears both it and the monitor's copy.
  transport->quicDirectLANCandidate = true;
  transport->orchestrator()->setMode(Mode::quicP2P, "direct");
  EXPECT_EQ(transport->mode(), Mode::quicP2P);
  EXPECT_TRUE(transport->qualityMonitor()->isLANHost());
  // Virtual time moves only when the test advances it, so the moment can be compared for equality.
  EXPECT_EQ(transport->qualityMonitor()->p2pConnectedAt(), loop.clocks().monotonicNow());
  transport->orchestrator()->setMode(Mode::quicRelay, "relay");
  EXPECT_FALSE(transport->quicDirectLANCandidate);
  EXPECT_FALSE(transport->qualityMonitor()->isLANHost());
  EXPECT_EQ(announced, (std::vector<Announced>{{Mode::quicP2P, "direct"}, {Mode::quicRelay, "relay"}}));
}

// No mode is set here, so forwarding depends on the leg that failed and not on the active path.
// The direct leg is reported as 1 and the relay as 2.
TEST_F(HybridP2PTransportTest, VideoSendFailuresAreForwardedWithTheirLeg) {
  std::vector<std::uint8_t> legs;
  transport->onVideoSendFailed = [&](const VideoSendFailure& failure, ColourMediaDestinations leg) {
    EXPECT_EQ(failure.frameId, 9u);
    legs.push_back(leg.rawValue);
  };
  installDirect(QUICDirectState::connected)->fireVideoSendFailed({.frameId = 9});
  adoptRelay(QUICRelayState::connected)->fireVideoSendFailed({.frameId = 9});
  EXPECT_EQ(legs, (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(HybridP2PTransportTest, RelayReconnectionsCountOnlyWhileTheRelayCarriesMedia) {
  const auto relay = adoptRelay(QUICRelayState::connected);
  struct Row {
    Mode mode;
    bool fanout;
    std::int64_t count;
    std::size_t announcements;
  };
  // The count carries on from row to row. On the direct path without fanout nothing is counted,
  // with fanout the count rises to 1 silently, and in relay mode it rises to 2 and is announced as
  // well.
  for (const auto& row : {Row{Mode::quicP2P, false, 0, 0}, Row{Mode::quicP2P, true, 1, 0},
                          Row{Mode::quicRelay, false, 2, 1}}) {
    transport->setMode(row.mode);
    transport->setRelayFanoutRequiredFlag(row.fanout);
    relay->fireReconnected();
    loop.runUntilIdle();
    EXPECT_EQ(transport->relayReconnects(), row.count);
    EXPECT_EQ(announced.size(), row.announcements);
  }
  EXPECT_EQ(announced.back(), Announced(Mode::quicRelay, "QUIC relay reconnected"));

  // This reference keeps the old relay usable after another is adopted, so its late callback can
  // be fired. The count stays at 2.
  const auto replaced = relay;
  adoptRelay(QUICRelayState::connected);
  replaced->fireReconnected();  // no longer the current relay
  loop.runUntilIdle();
  EXPECT_EQ(transport->relayReconnects(), 2);
}

TEST_F(HybridP2PTransportTest, KeyframeRequestsOfTheCurrentRelayConnectionOnly) {
  std::vector<std::uint64_t> recoveries;
  std::vector<std::uint8_t> viewerRequests;
  transport->onRecoveryKeyframeRequired = [&](std::uint64_t uptime) { recoveries.push_back(uptime); };
  transport->onViewerKeyframeRequested = [&](std::uint8_t stream) { viewerRequests.push_back(stream); };
  const auto relay = adoptRelay(QUICRelayState::connected);

  // A recovery request is dropped unless the relay is the active mode. The loop runs before the
  // mode changes, so the request is judged under the direct mode.
  transport->setMode(Mode::quicP2P);
  relay->fireRecoveryKeyframeRequired();
  loop.runUntilIdle();
  EXPECT_TRUE(recoveries.empty());
  transport->setMode(Mode::quicRelay);
  const auto requestedAt = loop.clocks().monotonicNow().time_since_epoch().count();
  relay->fireRecoveryKeyframeRequired();
  loop.advance(1s);  // the uptime is the relay's moment, not the main loop's
  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_EQ(recoveries[0], std::uint64_t(requestedAt));

  transport->setMode(Mode::quicP2P);  // the mode is not consulted
  relay->fireViewerKeyframeRequested(4);
  loop.runUntilIdle();
  // The request is posted but not yet handled when the generation changes. It belongs to the
  // earlier connection by the time the main loop reaches it, so 5 is missing from the result and 4
  // is the only entry.
  relay->fireViewerKeyframeRequested(5);
  relay->setConnectionGeneration(1);  // a new connection before the main loop ran
  loop.runUntilIdle();
  EXPECT_EQ(viewerRequests, (std::vector<std::uint8_t>{4}));
}

TEST_F(HybridP2PTransportTest, SwitchWhileSuppressedStopsTheDirectPathSilently) {
  const auto direct = installDirect(QUICDirectState::connected);
  transport->setMode(Mode::quicRelay);
  // While this is set, a direct path that comes up is stopped and released, and the relay stays
  // the active mode without any announcement.
  transport->directSuppressedForSession = true;
  transport->switchToQUICP2P();
  EXPECT_EQ(direct->stops, 1);
  EXPECT_EQ(transport->currentDirectTransport(), nullptr);
  EXPECT_EQ(transport->mode(), Mode::quicRelay);
  EXPECT_TRUE(announced.empty());
}

TEST_F(HybridP2PTransportTest, SwitchAnnouncesTheDirectPathAndPrimesTheMonitor) {
  // The second pass starts with the direct mode already active and still expects the announcement,
  // so the switch is not skipped when the mode stays the same.
  for (const bool lanCandidate : {false, true}) {
    announced.clear();
    transport->quicDirectLANCandidate = lanCandidate;
    transport->switchToQUICP2P();
    EXPECT_EQ(transport->mode(), Mode::quicP2P);
    EXPECT_EQ(announced, (std::vector<Announced>{{Mode::quicP2P, "QUIC Direct connection established"}}));
    EXPECT_EQ(transport->qualityMonitor()->isLANHost(), lanCandidate);
    EXPECT_EQ(transport->qualityMonitor()->p2pConnectedAt(), loop.clocks().monotonicNow());
  }

  transport->isInitiator = true;  // the host installs its handlers on the current server
  const auto server = std::make_shared<ScriptedDirectLeg>(QUICDirectRole::server);
  // Only the leg is installed here, without the handler step that installDirect adds, so the
  // handlers found below were attached by the switch itself.
  transport->installDirectTransport(server);
  transport->switchToQUICP2P();
  EXPECT_TRUE(server->hasHandlers());
}

TEST_F(HybridP2PTransportTest, ViewerDropsOnlyTheActiveDirectPath) {
  struct Row {
    const char* name;
    bool host;
    Mode mode;
    QUICDirectState drop;
    bool lost;
  };
  // A drop ends the session only for a viewer whose active mode is the direct path. In the other
  // rows the mode and the leg stay as they were, and nothing is announced.
  for (const auto& row : {Row{"relay", false, Mode::quicRelay, QUICDirectState::disconnected, false},
                          Row{"connecting", false, Mode::connecting, QUICDirectState::failed, false},
                          Row{"host", true, Mode::quicP2P, QUICDirectState::disconnected, false},
                          Row{"viewer on the direct path", false, Mode::quicP2P, QUICDirectState::failed, true}}) {
    announced.clear();
    // Set before installDirect, which derives the leg's role from it.
    transport->isInitiator = row.host;
    transport->setMode(row.mode);
    const auto direct = installDirect(QUICDirectState::connected);
    direct->setState(row.drop);
    loop.runUntilIdle();
    if (row.lost) {
      EXPECT_EQ(transport->mode(), Mode::disconnected) << row.name;
      EXPECT_EQ(announced, (std::vector<Announced>{{Mode::disconnected, "QUIC Direct connection lost"}})) << row.name;
      EXPECT_EQ(transport->currentDirectTransport(), nullptr) << row.name;
    } else {
      EXPECT_EQ(transport->mode(), row.mode) << row.name;
      EXPECT_TRUE(announced.empty()) << row.name;
      EXPECT_EQ(transport->currentDirectTransport(), direct) << row.name;
    }
  }
}

TEST_F(HybridP2PTransportTest, FailuresOfTheCurrentTransportAreReportedAndRestartABoundHost) {
  std::vector<std::string> reported;
  transport->onDirectFailure = [&](const QELTransportFailure& failure) {
    reported.push_back(*failure.technicalDetail);
  };
  const auto replaced = installDirect(QUICDirectState::connected);
  const auto current = installDirect(QUICDirectState::connected);
  // The failing leg has already been replaced, so its failure must not be reported as if it came
  // from the current one.
  replaced->fail(directFailure("old"), false);
  EXPECT_TRUE(reported.empty());

  // Capturing starts after the replaced leg's failure, so the lines below belong to the two
  // failures that follow.
  const qel::test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  transport->isInitiator = true;
  current->fail(directFailure("unbound"), true);
  loop.runUntilIdle();
  EXPECT_FALSE(transport->directServerTask);  // no peer bound: only reported

  transport->targetIdentity = "viewer-1";
  current->fail(directFailure("bound"), true);
  loop.runUntilIdle();
  EXPECT_TRUE(transport->directServerTask);
  EXPECT_EQ(reported, (std::vector<std::string>{"unbound", "bound"}));
  const auto& lines = capture.messages();
  EXPECT_NE(std::ranges::find(lines, "QUIC Direct failure [unknown]: unbound"), lines.end());
  // The restarted server cannot advertise without a room; it says so once.
  EXPECT_EQ(factory->directs.size(), 1U);
  // Two failures but one start: the first had no peer bound. The factory's list counts just the
  // restarted server, because installDirect makes its legs without the factory.
  EXPECT_EQ(std::ranges::count(lines, kServerStartWithoutRoom), 1);
}

// A record starting with 6 goes to the control handler and then to the frame handler, one starting
// with 5 goes to the input handler, and the others tried here, 7 and 1, go to the data handler.
// The handlers receive the record with its first byte, hence control 100 and input 2.
TEST_F(HybridP2PTransportTest, RecordsAreDispatchedByTheirFirstByte) {
  std::vector<std::string> calls;
  transport->onDataReceived = [&](std::span<const std::uint8_t> r) { calls.push_back("data " + std::to_string(r[0])); };
  transport->onRemoteInputReceived = [&](std::span<const std::uint8_t> r) {
    calls.push_back("input " + std::to_string(r.size()));
  };
  transport->onRemoteControlReceived = [&](std::span<const std::uint8_t> r) {
    calls.push_back("control " + std::to_string(r.size()));
  };
  transport->onRemoteControlFrameReceived = [&](std::span<const std::uint8_t>, HybridRemoteSidebandCarrier carrier) {
    calls.push_back(carrier == HybridRemoteSidebandCarrier::quicDirect ? "frame direct" : "frame room");
  };
  const auto direct = installDirect(QUICDirectState::connected);
  std::vector<std::uint8_t> record(100, 0);
  record[0] = 6;
  direct->deliver(record);
  // The first byte is not counted as received data: 100 bytes add 99. The later records add 1, 0
  // and 2, which makes 102 in the end.
  EXPECT_EQ(transport->byteCounters()[1], 99u);
  direct->deliver({5, 1});
  direct->deliver({7});
  direct->deliver({1, 2, 3});
  EXPECT_EQ(calls, (std::vector<std::string>{"control 100", "frame direct", "input 2", "data 7", "data 1"}));
  EXPECT_EQ(transport->byteCounters()[1], 99u + 1 + 0 + 2);
}

// The path-change table: what each mode does with a change, on both sides.
TEST_F(HybridP2PTransportTest, NetworkPathChangeByMode) {
  struct Row {
    const char* name;
    Mode mode;
    bool host;
    bool bound;
    bool suppressed;
    bool knownEndpoint;
    // Stands for three effects that go together: the attempt generation rises by one, the direct
    // leg is stopped once, and the transport no longer holds it.
    bool resets;
    Mode after;
    std::vector<Announced> announcements;
    // Null requires that nothing is logged, and a text requires that line exactly once.
    const char* followUp;  // the line of what runs next, or null
  };
  // The viewer's race shows itself through its announcements alone.
  static constexpr const char* kViewerRace = "";
  // No relay is configured in any row, so losing the direct path is announced as disconnected. A
  // viewer that knows the endpoint then dials again, and the last announcement reports the
  // exhausted dial while mode() stays connecting. In relay mode a change is a reason to try the
  // direct path again, unless no peer is bound or the direct path is suppressed, and the mode
  // stays on the relay.
  const std::vector<Row> rows{
      {"disconnected", Mode::disconnected, false, true, false, false, false, Mode::disconnected, {}, nullptr},
      {"connecting viewer", Mode::connecting, false, true, false, false, true, Mode::connecting, {}, kViewerRace},
      {"connecting host", Mode::connecting, true, true, false, false, true, Mode::connecting, {},
       kServerStartWithoutRoom},
      {"direct viewer with endpoint", Mode::quicP2P, false, true, false, true, true, Mode::connecting,
       {{Mode::disconnected, "QUIC P2P failed and no relay configured"},
        {Mode::connecting, "Network path changed -- re-dialing QUIC P2P"},
        {Mode::disconnected, "QUIC Direct dial exhausted"}},
       kViewerRace},
      {"direct viewer without endpoint", Mode::quicP2P, false, true, false, false, true, Mode::disconnected,
       {{Mode::disconnected, "QUIC P2P failed and no relay configured"}}, kViewerRace},
      {"direct host", Mode::quicP2P, true, true, false, false, true, Mode::disconnected,
       {{Mode::disconnected, "QUIC P2P failed and no relay configured"}}, kServerStartWithoutRoom},
      {"relay unbound", Mode::quicRelay, false, false, false, false, false, Mode::quicRelay, {}, nullptr},
      {"relay suppressed", Mode::quicRelay, false, true, true, false, false, Mode::quicRelay, {}, nullptr},
      {"relay viewer", Mode::quicRelay, false, true, false, false, true, Mode::quicRelay, {}, kViewerRace},
  };
  // The host refuses every dial: the viewer's race ends exhausted.
  factory->prepareDirect = [](ScriptedDirectLeg& leg) {
    // Applies to the legs the factory makes, so to the dials that follow a path change, and not to
    // the leg from installDirect. The factory is kept when the transport is rebuilt, so setting it
    // once serves all rows.
    leg.connectError = QUICDirectError::connectionFailed("refused");
  };
  for (const auto& row : rows) {
    make(HybridTransportConfig{});
    transport->setMode(row.mode);
    transport->isInitiator = row.host;
    if (row.bound) transport->targetIdentity = "peer";
    transport->directSuppressedForSession = row.suppressed;
    if (row.knownEndpoint) transport->lastQUICEndpoint = QUICDirectEndpoint{.host = "192.0.2.1", .port = 4433};
    const auto direct = installDirect(QUICDirectState::connected);
    // Read after the leg is installed, so the difference measured below is due to the path change
    // alone.
    const auto generation = transport->directAttemptGeneration;
    const qel::test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));

    run(transport->handleNetworkPathChange("satisfied|eth1/wiredEthernet"));
    EXPECT_EQ(transport->mode(), row.after) << row.name;
    EXPECT_EQ(announced, row.announcements) << row.name;
    EXPECT_EQ(transport->directAttemptGeneration, generation + (row.resets ? 1 : 0)) << row.name;
    EXPECT_EQ(direct->stops, row.resets ? 1 : 0) << row.name;
    EXPECT_EQ(transport->currentDirectTransport() == nullptr, row.resets) << row.name;
    const auto& lines = capture.messages();
    // This compares pointers and not text, so a row has to use the constant itself for the branch
    // to be taken.
    if (row.followUp == kViewerRace) {
      // checked by the announcements
    } else if (row.followUp) {
      EXPECT_EQ(std::ranges::count(lines, std::string(row.followUp)), 1) << row.name;
    } else {
      EXPECT_TRUE(lines.empty()) << row.name;
    }
  }
}

// The same setup as the relay viewer row of the table, where the leg is stopped. With the direct
// path disabled the change leaves it untouched.
TEST_F(HybridP2PTransportTest, DisabledDirectPathIgnoresChangesOnTheRelay) {
  auto config = HybridTransportConfig{};
  config.disableQUICDirect = true;
  make(config);
  transport->setMode(Mode::quicRelay);
  transport->targetIdentity = "peer";
  const auto direct = installDirect(QUICDirectState::connected);
  run(transport->handleNetworkPathChange("x"));
  EXPECT_EQ(direct->stops, 0);
}

TEST_F(HybridP2PTransportTest, DirectHostFallsBackToItsRelayOnAPathChange) {
  auto config = HybridTransportConfig{};
  // With a relay configured, losing the direct path leads to connecting and then to the relay,
  // where the table's rows end up disconnected. The configuration goes into make, so the host
  // flag, identity and mode are set after it.
  config.relayURL = "https://relay.invalid";
  config.relayPublisherToken = "token";
  make(config);
  transport->isInitiator = true;
  transport->targetIdentity = "viewer";
  transport->setMode(Mode::quicP2P);
  installDirect(QUICDirectState::connected);
  run(transport->handleNetworkPathChange("x"));
  ASSERT_EQ(factory->relays.size(), 1u);
  // The fallback waits for its relay to connect. Only when this state has been set and the loop
  // has run is the relay mode announced.
  factory->relays[0]->setState(QUICRelayState::connected);
  loop.runUntilIdle();
  EXPECT_EQ(announced, (std::vector<Announced>{{Mode::connecting, "QUIC P2P failed: network path changed"},
                                              {Mode::quicRelay, "QUIC relay connected"}}));
  EXPECT_EQ(transport->mode(), Mode::quicRelay);
  EXPECT_EQ(transport->currentRelayTransport(), factory->relays[0]);
}

TEST_F(HybridP2PTransportTest, PathMonitorReportsReachTheTransportOnceAfterTheDebounce) {
  // Relay mode with a bound peer is a case where a change raises the attempt generation without
  // altering the mode, so the generation serves to count the changes that got through.
  transport->setMode(Mode::quicRelay);
  transport->targetIdentity = "peer";
  sources.current().report(wiredPath("eth0"));  // the baseline
  loop.runUntilIdle();
  const auto generation = transport->directAttemptGeneration;
  // Counted from this report, the second comes at 200 ms, nothing has happened at 600 ms, and one
  // change has arrived by 800 ms. The 5 seconds after that show that the first report does not
  // bring a second one.
  sources.current().report(wiredPath("eth1"));
  loop.advance(200ms);
  sources.current().report(wiredPath("eth2"));  // within the interval: one report
  loop.advance(400ms);
  EXPECT_EQ(transport->directAttemptGeneration, generation);
  loop.advance(200ms);
  EXPECT_EQ(transport->directAttemptGeneration, generation + 1);
  loop.advance(5s);
  EXPECT_EQ(transport->directAttemptGeneration, generation + 1);
}

TEST_F(HybridP2PTransportTest, QualityDegradeFallsBackThroughTheOrchestrator) {
  transport->setMode(Mode::quicP2P);
  const auto direct = installDirect(QUICDirectState::connected);
  // The degrade is handled in a task, so nothing has changed until the loop runs. Without a relay
  // the transport ends up disconnected, and the announcement carries the fallback's own reason and
  // not the text passed here.
  transport->qualityMonitor()->onQUICDegrade("QUIC transport instance lost");
  loop.runUntilIdle();
  EXPECT_EQ(direct->stops, 1);
  EXPECT_EQ(announced, (std::vector<Announced>{{Mode::disconnected, "QUIC P2P failed and no relay configured"}}));
}

}  // namespace
}  // namespace qel::transport
