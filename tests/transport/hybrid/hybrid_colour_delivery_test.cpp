// The host's colour delivery through the hybrid transport, with scripted
// children on virtual time: which legs a video chunk and a typed record
// reach, the verdicts, and how a failing required relay is counted and
// reported at most twice a second.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid_fakes.hpp"
#include "hybrid_room_fixture.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Dest = ColourMediaDestinations;
using Carrier = hybrid_fakes::ScriptedDirectLeg::Sent::Carrier;
using hybrid_fakes::ScriptedDirectLeg;
using hybrid_fakes::ScriptedRelayLeg;
using namespace std::chrono_literals;

// A one-chunk key frame: the 25-byte chunk header and four payload bytes.
Bytes colourChunk(std::uint32_t frameId) {
  // Header bytes not written below keep the filler 0x5C, as do the four payload bytes, giving 29
  // bytes in all. The byte counters are compared with this whole size.
  Bytes chunk(25 + 4, 0x5C);
  chunk[0] = 0x01;
  // The frame id is stored most significant byte first: id 7 becomes 0, 0, 0, 7.
  chunk[1] = std::uint8_t(frameId >> 24);
  chunk[2] = std::uint8_t(frameId >> 16);
  chunk[3] = std::uint8_t(frameId >> 8);
  chunk[4] = std::uint8_t(frameId);
  chunk[5] = chunk[6] = chunk[7] = 0;
  chunk[8] = 1;
  chunk[9] = 1;
  return chunk;
}

// down is an installed leg that is not connected; refusing is connected but turns sends away. The
// difference matters because a refusing leg still counts as available and is attempted, whereas a
// leg that is down is not.
enum class Leg { down, up, refusing };

class HybridColourDeliveryTest : public ::testing::Test {
 protected:
  HybridColourDeliveryTest() { make(); }

  // Replaces the transport with a fresh one. The old one goes first and the loop is drained, so
  // work it had queued cannot run later among the new one's.
  void make() {
    transport.reset();
    loop.runUntilIdle();
    transport =
        HybridP2PTransport::make(std::shared_ptr<platform::room::Room>(), HybridTransportConfig{},
                                 {.mainLoop = &loop,
                                  .factory = factory,
                                  .pathMonitorQueue = &loop,
                                  .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                                  .discovery = local.discovery()});
    transport->isInitiator = true;
    transport->onRelayFanoutDegraded = [this](const ColourRelayFanoutMetrics& metrics) { reports.push_back(metrics); };
    loop.runUntilIdle();
    // The legs and reports are cleared last, after both drains, so that nothing left from an
    // earlier row can be taken for a result of the next.
    direct.reset();
    relay.reset();
    reports.clear();
  }
  // Both children installed; a leg that is down is installed but not
  // connected, so a send that ignored the state would show.
  void legs(Leg directLeg, Leg relayLeg, bool fanout) {
    // Starting from a new transport puts the byte counters and fan-out metrics back to zero, which
    // the rows' absolute numbers rely on.
    make();
    direct = std::make_shared<ScriptedDirectLeg>(QUICDirectRole::server);
    direct->setState(directLeg == Leg::down ? QUICDirectState::waitingForPeer : QUICDirectState::connected);
    direct->acceptSends = directLeg != Leg::refusing;
    transport->installDirectTransport(direct);
    transport->orchestrator()->onQUICRelayCreated(std::make_shared<ScriptedRelayLeg>());
    // The relay is read back from the transport instead of keeping the object passed in, so the
    // tests script and inspect the leg that is really in use.
    relay = std::dynamic_pointer_cast<ScriptedRelayLeg>(transport->currentRelayTransport());
    relay->setState(relayLeg == Leg::down ? QUICRelayState::reconnecting : QUICRelayState::connected);
    relay->acceptSends = relayLeg != Leg::refusing;
    transport->setRelayFanoutRequired(fanout);
    // The mode plays no part in colour delivery.
    transport->setMode(HybridTransportMode::connecting);
  }

  // The discovery and the factory are built on this loop, so it is declared before them: it is
  // constructed first and destroyed after them and the transport.
  platform::ManualExecutor loop;
  hybrid_fakes::LocalDiscovery local{loop};
  std::shared_ptr<hybrid_fakes::ScriptedHybridFactory> factory =
      std::make_shared<hybrid_fakes::ScriptedHybridFactory>(&loop);
  std::shared_ptr<HybridP2PTransport> transport;
  std::shared_ptr<ScriptedDirectLeg> direct;
  std::shared_ptr<ScriptedRelayLeg> relay;
  std::vector<ColourRelayFanoutMetrics> reports;
};

// The relay is available when it is connected and either fan-out is on or the direct leg is down.
// A send attempts the overlap of requested and available legs, and never moves to a leg that was
// not requested.
TEST_F(HybridColourDeliveryTest, VideoChunksReachTheRequestedLegsThatAreUp) {
  const Dest none{};
  const Dest both = Dest::direct() | Dest::relay();
  // The result lists the legs attempted, whether direct and relay accepted, and whether the relay
  // was required. It is required when fan-out is on and the relay was requested, even if it is
  // down. In "nothing up" no leg is attempted, yet the last flag is true and one failure is
  // counted.
  struct Row {
    const char* name;
    Leg direct, relay;
    bool fanout;
    Dest requested;
    bool record;
    Dest available;
    ColourMediaDeliveryResult result;
    std::uint64_t failuresRecorded;
  };
  // The last row shows that refusal does not cause a fallback: direct is connected, so with
  // fan-out off the relay is not available, and the chunk reaches no leg although the relay is up.
  const std::vector<Row> rows{
      {"both up, fan-out off",
       Leg::up,
       Leg::up,
       false,
       both,
       true,
       Dest::direct(),
       {Dest::direct(), true, false, false},
       0},
      {"both up, fan-out on", Leg::up, Leg::up, true, both, true, both, {both, true, true, true}, 0},
      {"fan-out on, relay down",
       Leg::up,
       Leg::down,
       true,
       both,
       true,
       Dest::direct(),
       {Dest::direct(), true, false, true},
       1},
      {"direct down, relay up",
       Leg::down,
       Leg::up,
       false,
       both,
       true,
       Dest::relay(),
       {Dest::relay(), false, true, false},
       0},
      {"nothing up", Leg::down, Leg::down, true, both, true, none, {none, false, false, true}, 1},
      {"only the relay requested while down, fan-out on",
       Leg::up,
       Leg::down,
       true,
       Dest::relay(),
       true,
       Dest::direct(),
       {none, false, false, true},
       1},
      {"the same, unrecorded",
       Leg::up,
       Leg::down,
       true,
       Dest::relay(),
       false,
       Dest::direct(),
       {none, false, false, true},
       0},
      {"only the direct leg requested while down, relay up",
       Leg::down,
       Leg::up,
       true,
       Dest::direct(),
       true,
       Dest::relay(),
       {none, false, false, false},
       0},
      {"only the direct leg requested, fan-out on, both up",
       Leg::up,
       Leg::up,
       true,
       Dest::direct(),
       true,
       both,
       {Dest::direct(), true, false, false},
       0},
      {"direct refuses",
       Leg::refusing,
       Leg::up,
       false,
       both,
       true,
       Dest::direct(),
       {Dest::direct(), false, false, false},
       0},
  };
  const auto chunk = colourChunk(7);
  for (const auto& row : rows) {
    legs(row.direct, row.relay, row.fanout);
    EXPECT_EQ(transport->availableMediaDestinations(), row.available) << row.name;
    const auto result = transport->deliverColourVideoPacket(chunk, row.requested, row.record);
    EXPECT_EQ(result, row.result) << row.name;

    // What the legs saw is checked against the returned flags, so a result claiming an acceptance
    // that did not happen, or hiding one, fails here.
    EXPECT_EQ(direct->sent().size(), result.directAccepted ? 1u : 0u) << row.name;
    if (result.directAccepted && !direct->sent().empty())
      EXPECT_EQ(direct->sent()[0].carrier, Carrier::video) << row.name;
    EXPECT_EQ(relay->rawSent(), result.relayAccepted ? std::vector<Bytes>{chunk} : std::vector<Bytes>{}) << row.name;
    const auto counters = transport->byteCounters();
    // Counter 0 follows the direct leg and counter 2 the relay. Only accepted bytes count: 29 for
    // this chunk, and 0 when the leg refuses.
    EXPECT_EQ(counters[0], result.directAccepted ? chunk.size() : 0u) << row.name;
    EXPECT_EQ(counters[2], result.relayAccepted ? chunk.size() : 0u) << row.name;
    EXPECT_EQ(transport->relayFanoutMetrics().requiredSendFailures, row.failuresRecorded) << row.name;
  }
}

TEST_F(HybridColourDeliveryTest, DeliveryVerdictsOfTheRecordedSends) {
  struct Row {
    const char* name;
    Leg direct, relay;
    bool fanout;
    bool verdict;
  };
  // The verdict is true when the attempted legs accepted and a required relay was among them.
  // Direct acceptance alone is therefore enough with fan-out off, but not with it on and the relay
  // down. With no leg up the verdict is false even though nothing was required.
  const std::vector<Row> rows{
      {"direct only, accepted", Leg::up, Leg::down, false, true},
      {"required relay down", Leg::up, Leg::down, true, false},
      {"required relay refuses", Leg::up, Leg::refusing, true, false},
      {"both accept", Leg::up, Leg::up, true, true},
      {"relay alone", Leg::down, Leg::up, false, true},
      {"direct refuses", Leg::refusing, Leg::up, false, false},
      {"nothing up", Leg::down, Leg::down, false, false},
  };
  for (const auto& row : rows) {
    legs(row.direct, row.relay, row.fanout);
    EXPECT_EQ(transport->sendColourVideoPacket(colourChunk(1)), row.verdict) << row.name << " / video";
    // The legs are rebuilt between the two sends, so the typed packet is judged on a fresh
    // transport and not on what the video send left behind.
    legs(row.direct, row.relay, row.fanout);
    EXPECT_EQ(transport->sendColourTypedPacket(2, Bytes{'{', '}'}), row.verdict) << row.name << " / typed";
  }
}

TEST_F(HybridColourDeliveryTest, TypedRecordsCarryTheSubtypeAndCountPayloadPlusTwo) {
  legs(Leg::up, Leg::up, true);
  const Bytes payload{'{', '"', 'a', '"', ':', '1', '}'};
  // The expected record is 0x04, the subtype, then the payload unchanged. Seven payload bytes make
  // nine on each leg, the number both counters must show.
  Bytes record{0x04, 0x01};
  record.insert(record.end(), payload.begin(), payload.end());

  // The third argument states whether the relay is required, in place of the fan-out setting. With
  // false the relay is still sent to, since fan-out makes it available, but the result does not
  // mark it as required.
  const auto result = transport->deliverColourTypedPacket(1, payload, false);
  EXPECT_EQ(result, (ColourMediaDeliveryResult{Dest::direct() | Dest::relay(), true, true, false}));
  ASSERT_EQ(direct->sent().size(), 1u);
  EXPECT_EQ(direct->sent()[0].bytes, record);
  EXPECT_EQ(direct->sent()[0].carrier, Carrier::persistent);
  EXPECT_TRUE(direct->sent()[0].enforceBackpressure);
  EXPECT_EQ(relay->rawSent(), std::vector<Bytes>{record});
  EXPECT_EQ(transport->byteCounters()[0], payload.size() + 2);
  EXPECT_EQ(transport->byteCounters()[2], payload.size() + 2);

  // A relay that has gone away: the recorded form counts the failure, the
  // explicit and unrecorded forms count nothing.
  relay->setState(QUICRelayState::reconnecting);
  // Required and not delivered, yet the metrics stay at zero: this form leaves the recording to
  // its caller.
  EXPECT_EQ(transport->deliverColourTypedPacket(2, payload, true),
            (ColourMediaDeliveryResult{Dest::direct(), true, false, true}));
  EXPECT_EQ(transport->deliverColourTypedPacketUnrecorded(3, payload),
            (ColourMediaDeliveryResult{Dest::direct(), true, false, false}));
  EXPECT_EQ(transport->relayFanoutMetrics(), ColourRelayFanoutMetrics{});
  // Without the third argument the requirement comes from the fan-out setting and the outcome is
  // recorded, hence the first failure in the metrics.
  EXPECT_EQ(transport->deliverColourTypedPacket(2, payload),
            (ColourMediaDeliveryResult{Dest::direct(), true, false, true}));
  EXPECT_EQ(transport->relayFanoutMetrics(), (ColourRelayFanoutMetrics{1, 1, 1}));
  EXPECT_EQ(direct->sent().back().bytes[1], 2);
}

TEST_F(HybridColourDeliveryTest, FailingRequiredRelayIsReportedAtMostTwiceASecond) {
  legs(Leg::up, Leg::refusing, true);
  const auto chunk = colourChunk(3);

  // The metrics read as failures in total, reports made, and failures in a row. This first failure
  // makes them 1, 1, 1, but the callback waits for the main loop to run.
  transport->deliverColourVideoPacket(chunk);
  EXPECT_TRUE(reports.empty()) << "reported on the main loop, not the sender's thread";
  loop.runUntilIdle();
  EXPECT_EQ(reports, (std::vector<ColourRelayFanoutMetrics>{{1, 1, 1}}));

  // 200 ms after the first report is too soon for another. The failure is still counted, giving 2,
  // 1, 2: only the report is held back.
  loop.advance(200ms);
  transport->deliverColourVideoPacket(chunk);
  loop.runUntilIdle();
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(transport->relayFanoutMetrics(), (ColourRelayFanoutMetrics{2, 1, 2}));

  loop.advance(300ms);  // 0.5 s after the first report
  // Exactly half a second is enough. The new report carries the running totals, 3, 2, 3, so the
  // failure that was held back is included.
  transport->deliverColourVideoPacket(chunk);
  loop.runUntilIdle();
  EXPECT_EQ(reports, (std::vector<ColourRelayFanoutMetrics>{{1, 1, 1}, {3, 2, 3}}));

  // An accepted relay delivery clears only the consecutive count.
  relay->acceptSends = true;
  transport->deliverColourVideoPacket(chunk);
  EXPECT_EQ(transport->relayFanoutMetrics(), (ColourRelayFanoutMetrics{3, 2, 0}));

  // Fan-out off clears the consecutive count too; a reset clears all, and
  // the first failure after it reports at once.
  relay->acceptSends = false;
  // No time has passed since the second report, so this fourth failure is counted without another
  // one. Switching fan-out off then clears the run of one and leaves the totals.
  transport->deliverColourVideoPacket(chunk);
  transport->setRelayFanoutRequired(false);
  EXPECT_EQ(transport->relayFanoutMetrics(), (ColourRelayFanoutMetrics{4, 2, 0}));
  transport->setRelayFanoutRequired(true);
  transport->resetRelayFanoutMetrics();
  EXPECT_EQ(transport->relayFanoutMetrics(), ColourRelayFanoutMetrics{});
  // The loop has not advanced since the last report, so a report here shows that the reset also
  // forgot when that was.
  transport->deliverColourVideoPacket(chunk);
  loop.runUntilIdle();
  EXPECT_EQ(reports.back(), (ColourRelayFanoutMetrics{1, 1, 1}));

  // A result without the relay required is never counted; a transport gone
  // before the main loop runs reports nothing.
  transport->recordRelayFanoutDelivery({Dest::direct(), true, false, false});
  EXPECT_EQ(transport->relayFanoutMetrics(), (ColourRelayFanoutMetrics{1, 1, 1}));
  // A full second rules out the half-second limit as the cause of the silence. The failure below
  // is due a report, and only the loss of the transport before the loop runs can stop it.
  loop.advance(1s);
  const auto before = reports.size();
  transport->deliverColourVideoPacket(chunk);
  transport.reset();
  loop.runUntilIdle();
  EXPECT_EQ(reports.size(), before);
}

}  // namespace
}  // namespace qel::transport
