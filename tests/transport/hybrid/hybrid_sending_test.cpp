// What the hybrid transport sends, with scripted children on virtual time:
// the direct send rule, the path-selected sends per mode, remote control
// frames with their room fallback, reverse-channel records and the colour
// profile published to the room.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid_fakes.hpp"
#include "hybrid_room_fixture.hpp"
#include "support/log_capture.hpp"
#include "platform/data/wire_enum.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using Mode = HybridTransportMode;
using Bytes = std::vector<std::uint8_t>;
using Carrier = hybrid_fakes::ScriptedDirectLeg::Sent::Carrier;
using hybrid_fakes::ScriptedDirectLeg;
using hybrid_fakes::ScriptedRelayLeg;

// A video chunk: the 25-byte header (frame id, chunk 0 of 1, the key-frame
// flag) and a few bytes of payload.
Bytes videoChunk(std::uint32_t frameId, bool keyFrame) {
  // Bytes 10 to 24 of the header and the payload keep the 0xAB filler. The id is written high byte
  // first: 70'000 is 0x00011170, so bytes 1 to 4 become 00 01 11 70.
  Bytes chunk(25 + 4, 0xAB);
  chunk[0] = 0x01;
  chunk[1] = std::uint8_t(frameId >> 24);
  chunk[2] = std::uint8_t(frameId >> 16);
  chunk[3] = std::uint8_t(frameId >> 8);
  chunk[4] = std::uint8_t(frameId);
  // Two 16-bit fields, high byte first: chunk index 0 in bytes 5 and 6, chunk count 1 in bytes 7
  // and 8.
  chunk[5] = chunk[6] = 0;
  chunk[7] = 0;
  chunk[8] = 1;
  chunk[9] = keyFrame ? 1 : 0;
  return chunk;
}

// Turns a send's result into a value that compares directly with the error a row expects; success
// is the empty value.
std::optional<HybridTransportError> errorOf(const std::expected<void, HybridTransportError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Takes the bare exception pointer an onError callback receives, which must not be null. An
// exception of another type gives an empty value, so it cannot match an expected error.
std::optional<HybridTransportError> hybridErrorOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HybridTransportFailure& failure) {
    return failure.error;
  } catch (...) {
    return std::nullopt;
  }
}

// The transport here has no room, and its legs are scripted objects the test installs itself, so
// what a leg received or refused can be read straight from it.
class HybridSendingTest : public ::testing::Test {
 protected:
  HybridSendingTest() { make(); }

  // Also called in the middle of a test to start a row afresh. The old transport is released and
  // its queued work run before the new one exists, so no leg, mode or counter carries over.
  void make(bool host = false) {
    transport.reset();
    loop.runUntilIdle();
    transport =
        HybridP2PTransport::make(std::shared_ptr<platform::room::Room>(), HybridTransportConfig{},
                                 {.mainLoop = &loop,
                                  .factory = factory,
                                  .pathMonitorQueue = &loop,
                                  .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                                  .discovery = local.discovery()});
    // Set before any leg is installed, since installDirect() derives the leg's role from it.
    transport->isInitiator = host;
    loop.runUntilIdle();
  }
  std::shared_ptr<ScriptedDirectLeg> installDirect(QUICDirectState state) {
    auto leg =
        std::make_shared<ScriptedDirectLeg>(transport->isInitiator ? QUICDirectRole::server : QUICDirectRole::client);
    // The state is set before the installation, so the transport meets a leg that is already in
    // it. The leg returned is the one the transport holds, so a test can still change
    // `acceptSends` on it.
    leg->setState(state);
    transport->installDirectTransport(leg);
    return leg;
  }
  std::shared_ptr<ScriptedRelayLeg> adoptRelay(QUICRelayState state) {
    transport->orchestrator()->onQUICRelayCreated(std::make_shared<ScriptedRelayLeg>());
    // Read back from the transport, so what the test drives is the leg the transport really holds.
    // Its state is set after the adoption, unlike the direct leg's.
    auto relay = std::dynamic_pointer_cast<ScriptedRelayLeg>(transport->currentRelayTransport());
    relay->setState(state);
    return relay;
  }

  platform::ManualExecutor loop;
  hybrid_fakes::LocalDiscovery local{loop};
  std::shared_ptr<hybrid_fakes::ScriptedHybridFactory> factory =
      std::make_shared<hybrid_fakes::ScriptedHybridFactory>(&loop);
  std::shared_ptr<HybridP2PTransport> transport;
};

// --- the paths' state ------------------------------------------------------------

TEST_F(HybridSendingTest, PathQueriesFollowTheModeAndTheChildrensStates) {
  struct Row {
    // An empty value means that no such leg is installed, which is different from a leg in a
    // failed state.
    Mode mode;
    std::optional<QUICDirectState> direct;
    std::optional<QUICRelayState> relay;
    bool directActive, activeConnected, mediaConnected;
  };
  using D = QUICDirectState;
  using R = QUICRelayState;
  // The direct path is active in direct mode with a connected leg. The active path is the leg the
  // mode names, while the media path counts a connected leg of either kind in any mode. With relay
  // mode, a connected direct leg and a relay still connecting, the first two are false and the
  // third true.
  const std::vector<Row> rows{
      {Mode::disconnected, D::connected, R::connected, false, false, true},
      {Mode::connecting, std::nullopt, R::connected, false, false, true},
      {Mode::connecting, D::connected, std::nullopt, false, false, true},
      {Mode::quicP2P, D::connected, R::reconnecting, true, true, true},
      {Mode::quicP2P, D::waitingForPeer, R::connected, false, false, true},
      {Mode::quicP2P, std::nullopt, std::nullopt, false, false, false},
      {Mode::quicRelay, D::connected, R::connecting, false, false, true},
      {Mode::quicRelay, D::failed, R::connected, false, true, true},
      {Mode::quicRelay, std::nullopt, std::nullopt, false, false, false},
  };
  for (const auto& row : rows) {
    make();
    if (row.direct) installDirect(*row.direct);
    if (row.relay) adoptRelay(*row.relay);
    // Set last, so the queries see the row's mode whatever installing the legs may have done to
    // it.
    transport->setMode(row.mode);
    const auto label = std::string(hybridTransportModeText(row.mode)) + " direct " +
                       (row.direct ? std::string(platform::toWire(*row.direct)) : "none");
    EXPECT_EQ(transport->isDirectPathActive(), row.directActive) << label;
    EXPECT_EQ(transport->isActivePathConnected(), row.activeConnected) << label;
    EXPECT_EQ(transport->isMediaPathConnected(), row.mediaConnected) << label;
  }

  // The last row's transport has been given no statistics, so its candidate type is still unknown.
  EXPECT_EQ(transport->activeCandidateType(), CandidateType::unknown);
  transport->setStats(TransportStats{.mode = Mode::quicP2P, .candidateType = CandidateType::srflx});
  EXPECT_EQ(transport->activeCandidateType(), CandidateType::srflx);
}

// --- the direct send rule ----------------------------------------------------

TEST_F(HybridSendingTest, HostVideoChunksGoFrameAwareAndEverythingElsePersistentWithEnforcement) {
  struct Row {
    const char* name;
    bool host;
    Bytes packet;
    Carrier carrier;
  };
  // Three things together select the video carrier: the host's role, a first byte of 0x01 and a
  // header long enough to read. The last row has the right first byte but stops after nine bytes,
  // before the key-frame flag at index 9, so it goes out as an ordinary record.
  const std::vector<Row> rows{
      {"host video chunk", true, videoChunk(70'000, true), Carrier::video},
      {"viewer video chunk", false, videoChunk(70'000, true), Carrier::persistent},
      {"host typed record", true, Bytes{0x04, 0x02, '{', '}'}, Carrier::persistent},
      {"host chunk too short to peek", true, Bytes{0x01, 0, 0, 0, 1, 0, 0, 0, 1}, Carrier::persistent},
  };
  for (const auto& row : rows) {
    make(row.host);
    const auto direct = installDirect(QUICDirectState::connected);
    // The rule takes the leg itself and needs no mode, which is why none is set here.
    EXPECT_TRUE(HybridP2PTransport::sendOnDirectLeg(*direct, row.packet)) << row.name;
    const auto sent = direct->sent();
    ASSERT_EQ(sent.size(), 1u) << row.name;
    EXPECT_EQ(sent[0].bytes, row.packet) << row.name;
    EXPECT_EQ(sent[0].carrier, row.carrier) << row.name;
    if (row.carrier == Carrier::video) {
      // Read back from the header videoChunk() wrote: frame 70'000, chunk 0 of 1, key frame.
      EXPECT_EQ(sent[0].info, (QUICDirectVideoPacketSummary{70'000, 0, 1, true})) << row.name;
    } else {
      EXPECT_TRUE(sent[0].enforceBackpressure) << row.name;
    }
    // The leg's refusal must come back as the result on either carrier.
    direct->acceptSends = false;
    EXPECT_FALSE(HybridP2PTransport::sendOnDirectLeg(*direct, row.packet)) << row.name;
  }
}

// --- path-selected sends -------------------------------------------------------

TEST_F(HybridSendingTest, PathSelectedSendsInEveryMode) {
  enum class Leg { none, direct, relay };
  struct Row {
    const char* name;
    std::function<void()> setUp;
    bool packetSent;  // sendPacket and sendAudioPacket
    bool frameSent;   // sendVideoFrame
    // Set for direct mode without a connected leg. A leg that is connected but refuses a packet
    // asks for no fallback, and neither do the relay rows.
    bool fallback;    // asked by sendPacket and sendAudioPacket only
    Leg leg;
  };
  // Each row builds its state on a fresh transport, with the legs first and the mode last. When
  // both legs are up but the mode is still connecting, nothing is sent: the mode chooses the leg,
  // not the legs' states.
  const std::vector<Row> rows{
      {"disconnected", [this] { transport->setMode(Mode::disconnected); }, false, false, false, Leg::none},
      {"connecting, both legs up",
       [this] {
         installDirect(QUICDirectState::connected);
         adoptRelay(QUICRelayState::connected);
         transport->setMode(Mode::connecting);
       },
       false, false, false, Leg::none},
      {"direct, none", [this] { transport->setMode(Mode::quicP2P); }, false, false, true, Leg::none},
      {"direct, starting",
       [this] {
         installDirect(QUICDirectState::starting);
         transport->setMode(Mode::quicP2P);
       },
       false, false, true, Leg::none},
      {"direct, refusing",
       [this] {
         installDirect(QUICDirectState::connected)->acceptSends = false;
         transport->setMode(Mode::quicP2P);
       },
       false, false, false, Leg::none},
      {"direct, accepting",
       [this] {
         installDirect(QUICDirectState::connected);
         transport->setMode(Mode::quicP2P);
       },
       true, true, false, Leg::direct},
      {"relay, none", [this] { transport->setMode(Mode::quicRelay); }, false, false, false, Leg::none},
      {"relay, reconnecting",
       [this] {
         adoptRelay(QUICRelayState::reconnecting);
         transport->setMode(Mode::quicRelay);
       },
       false, false, false, Leg::none},
      // The relay's frame send has no verdict: the frame is handed over.
      {"relay, refusing",
       [this] {
         adoptRelay(QUICRelayState::connected)->acceptSends = false;
         transport->setMode(Mode::quicRelay);
       },
       false, true, false, Leg::relay},
      {"relay, accepting",
       [this] {
         adoptRelay(QUICRelayState::connected);
         transport->setMode(Mode::quicRelay);
       },
       true, true, false, Leg::relay},
  };
  // Its first byte is not 0x01, so it is never taken for a video chunk; its six bytes are the
  // amount the counters should show.
  const Bytes packet{0x02, 1, 2, 3, 4, 5};
  struct Operation {
    const char* name;
    std::function<std::expected<void, HybridTransportError>(HybridP2PTransport&)> send;
    const char* fallbackReason;  // null: never asks
  };
  const std::vector<Operation> operations{
      {"sendPacket", [&](HybridP2PTransport& t) { return t.sendPacket(packet); }, "QUIC unavailable during send"},
      {"sendAudioPacket", [&](HybridP2PTransport& t) { return t.sendAudioPacket(packet); },
       "QUIC unavailable during audio send"},
      {"sendVideoFrame", [&](HybridP2PTransport& t) { return t.sendVideoFrame(packet, true, 9); }, nullptr},
  };
  for (const auto& row : rows) {
    for (const auto& operation : operations) {
      const std::string label = std::string(row.name) + " / " + operation.name;
      make();
      row.setUp();
      // Begins after the row's set-up, so anything logged while installing legs or setting the
      // mode is left out.
      const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::transportTierOrchestrator));
      // The missing reason doubles as the mark of the frame operation, which has its own column of
      // expected results.
      const bool isFrame = operation.fallbackReason == nullptr;
      const bool sent = isFrame ? row.frameSent : row.packetSent;
      const auto result = operation.send(*transport);
      const auto expectedError = sent ? std::optional<HybridTransportError>{} : HybridTransportError::notConnected;
      EXPECT_EQ(errorOf(result), expectedError) << label;

      const auto counters = transport->byteCounters();
      // Entry 0 counts bytes sent on the direct leg and entry 2 bytes sent on the relay. An
      // accepted packet in direct mode gives 6 and 0; a refused one gives 0 and 0. A frame handed
      // to a refusing relay still counts 6 for the relay.
      const std::uint64_t expectedP2P = sent && row.leg == Leg::direct ? packet.size() : 0;
      const std::uint64_t expectedRelay = sent && row.leg == Leg::relay ? packet.size() : 0;
      EXPECT_EQ(counters[0], expectedP2P) << label;
      EXPECT_EQ(counters[2], expectedRelay) << label;

      std::vector<std::string> expectedLog;
      if (row.fallback && !isFrame)
        expectedLog.push_back(std::string("QUIC P2P fallback: ") + operation.fallbackReason);
      // The loop has not run since the send, so a fallback asked on this thread is logged within
      // the send itself.
      EXPECT_EQ(capture.messages(), expectedLog) << label;
    }
  }
}

TEST_F(HybridSendingTest, AFallbackAskedOffTheMainLoopRunsThereOncePerBurst) {
  const auto direct = installDirect(QUICDirectState::failed);
  transport->setMode(Mode::quicP2P);
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::transportTierOrchestrator));
  std::vector<std::optional<HybridTransportError>> refused;
  // The sends run on another thread and each gets its refusal at once. Joining before `refused` is
  // read keeps the two threads from touching it together.
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) refused.push_back(errorOf(transport->sendPacket(Bytes{2, 0})));
  });
  sender.join();
  EXPECT_EQ(refused, (std::vector<std::optional<HybridTransportError>>(3, HybridTransportError::notConnected)));
  // The refusals are already known, but the leg is neither stopped nor removed: that work waits
  // for the main loop.
  EXPECT_EQ(direct->stops, 0);
  EXPECT_EQ(transport->currentDirectTransport(), direct);

  loop.runUntilIdle();
  // Three requests were queued and one takes effect: a single stop and a single log line.
  EXPECT_EQ(direct->stops, 1);
  EXPECT_EQ(transport->currentDirectTransport(), nullptr);
  EXPECT_EQ(transport->mode(), Mode::disconnected);  // no relay configured
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"QUIC P2P fallback: QUIC unavailable during send"});
}

TEST_F(HybridSendingTest, RelayFramesAreNumberedAndTheNumberWraps) {
  const auto relay = adoptRelay(QUICRelayState::connected);
  transport->setMode(Mode::quicRelay);
  const Bytes frame(100, 7);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(transport->sendVideoFrame(frame, i == 0, 1000 + i));
  // Placed two below the wrap, so the next three frames are numbered 0xFFFFFFFE, 0xFFFFFFFF and 0,
  // which leaves the counter at 1.
  transport->frameIdCounter = 0xFFFF'FFFE;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(transport->sendVideoFrame(frame, false, 2000 + i));

  std::vector<std::uint32_t> ids;
  for (const auto& sent : relay->frames()) ids.push_back(sent.frameId);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2, 0xFFFF'FFFE, 0xFFFF'FFFF, 0}));
  EXPECT_EQ(transport->frameIdCounter, 1u);
  const auto first = relay->frames().front();
  EXPECT_EQ(first.data, frame);
  EXPECT_TRUE(first.isKeyFrame);
  EXPECT_EQ(first.timestamp, 1000u);
  // Six frames of 100 bytes each; the wrap of the number has no effect on the byte count.
  EXPECT_EQ(transport->byteCounters()[2], 600u);

  // The direct path numbers nothing: the chunk carries its own frame id.
  make(true);
  const auto direct = installDirect(QUICDirectState::connected);
  transport->setMode(Mode::quicP2P);
  ASSERT_TRUE(transport->sendVideoFrame(videoChunk(5, false), false, 0));
  EXPECT_EQ(transport->frameIdCounter, 0u);
  EXPECT_EQ(direct->sent().at(0).carrier, Carrier::video);
}

// Video is dropped inside the children only: the transport's own counters
// stay where they are whatever is sent or refused.
TEST_F(HybridSendingTest, BackpressureStatisticsAreLeftToTheChildren) {
  EXPECT_EQ(transport->videoBackpressureThreshold(), 1'048'576u);
  // The transport stores the threshold and gives it back. The chunks below are 8192 bytes, twice
  // this value, so a transport that applied the limit itself would have something to count.
  transport->setVideoBackpressureThreshold(4096);
  EXPECT_EQ(transport->videoBackpressureThreshold(), 4096u);

  installDirect(QUICDirectState::connected)->acceptSends = false;
  transport->setMode(Mode::quicP2P);
  const Bytes chunk(8192, 1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(transport->sendPacket(chunk));
  EXPECT_EQ(transport->videoBackpressureDrops(), 0u);
  EXPECT_EQ(transport->videoSendBackpressureTrips(), 0u);
  EXPECT_EQ(transport->peakVideoBufferedAmount(), 0u);
  // Resetting the peak must not reset the threshold, which is read once more at the end.
  transport->resetPeakVideoBufferedAmount();
  EXPECT_EQ(transport->peakVideoBufferedAmount(), 0u);
  EXPECT_EQ(transport->videoBackpressureThreshold(), 4096u);
}

// --- reverse-channel records -----------------------------------------------------

TEST_F(HybridSendingTest, ReverseKindsGoOnTheirStreamsAndOtherKindsAsOneRecord) {
  struct Row {
    // For kinds 5, 6 and 7 the stream's tag equals the kind. For a kind sent as one record the
    // tag, label and coalescible columns are not compared.
    std::uint8_t kind;
    Carrier carrier;
    std::uint8_t tag;
    const char* label;
    bool coalescible;
  };
  const Bytes data{0x10, 0x20};
  // Kinds 5, 6 and 7 have a stream each and carry the data unchanged. Kind 9 has none, so its
  // number is put in front of the data: 10 20 goes out as 09 10 20 on the persistent carrier.
  for (const auto& row :
       {Row{5, Carrier::reverse, 5, "Coalescible input", true}, Row{6, Carrier::reverse, 6, "Control", false},
        Row{7, Carrier::reverse, 7, "Input", false}, Row{9, Carrier::persistent, 0, "", false}}) {
    make();
    const auto direct = installDirect(QUICDirectState::connected);
    transport->setMode(Mode::quicP2P);
    int completions = 0;
    ASSERT_TRUE(transport->sendReverseRecord(row.kind, data, [&](QUICDirectReverseResult result) {
      EXPECT_TRUE(result.has_value());
      ++completions;
    })) << int(row.kind);
    const auto sent = direct->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].carrier, row.carrier) << int(row.kind);
    if (row.carrier == Carrier::reverse) {
      EXPECT_EQ(sent[0].bytes, data);
      EXPECT_EQ(sent[0].channelTag, row.tag);
      EXPECT_EQ(sent[0].label, row.label);
      EXPECT_EQ(sent[0].coalescible, row.coalescible);
      // The stream's own completion reports the outcome, later.
      EXPECT_EQ(completions, 0);
      ASSERT_EQ(direct->completions.size(), 1u);
      // The test plays the stream's part and reports success, which must reach the caller's
      // completion once.
      direct->completions[0](QUICDirectReverseResult{});
    } else {
      EXPECT_EQ(sent[0].bytes, (Bytes{9, 0x10, 0x20}));
      EXPECT_TRUE(sent[0].enforceBackpressure);
    }
    // For kind 9 nothing was completed by hand, so its completion must have run before
    // sendReverseRecord returned.
    EXPECT_EQ(completions, 1) << int(row.kind);
    // Records on the reverse channel are not added to the direct path's byte count.
    EXPECT_EQ(transport->byteCounters()[0], 0u);
  }

  // This goes to the transport of the last row, whose leg already holds the kind 9 record, so the
  // control record is the last one sent. It looks like kind 6 but carries no completion.
  ASSERT_TRUE(transport->sendRemoteControl(data));
  const auto control = transport->currentDirectTransport();
  const auto sent = std::dynamic_pointer_cast<ScriptedDirectLeg>(control)->sent().back();
  EXPECT_EQ(sent.channelTag, 6);
  EXPECT_EQ(sent.label, "Control");
  EXPECT_FALSE(sent.coalescible);
  EXPECT_FALSE(sent.hasCompletion);
}

// A false return is the whole report: the completion is not called as well, so a caller must deal
// with the refusal from the return value. The last row shows that this also holds when the leg is
// connected and refuses the record itself.
TEST_F(HybridSendingTest, ReverseSendsRefusedWithoutAConnectedDirectPathNeverComplete) {
  struct Row {
    const char* name;
    Mode mode;
    std::optional<QUICDirectState> direct;
    bool accepting;
  };
  for (const auto& row : {Row{"relay mode", Mode::quicRelay, QUICDirectState::connected, true},
                          Row{"connecting", Mode::connecting, QUICDirectState::connected, true},
                          Row{"no direct", Mode::quicP2P, std::nullopt, true},
                          Row{"direct waiting", Mode::quicP2P, QUICDirectState::waitingForPeer, true},
                          Row{"direct refusing", Mode::quicP2P, QUICDirectState::connected, false}}) {
    make();
    // A refusing leg is set up before the mode, so no send can come between the two.
    if (row.direct) installDirect(*row.direct)->acceptSends = row.accepting;
    transport->setMode(row.mode);
    // Kind 9 is included because it leaves by another carrier than the three stream kinds and must
    // follow the same rule.
    for (const std::uint8_t kind : {5, 6, 7, 9}) {
      bool completed = false;
      EXPECT_FALSE(transport->sendReverseRecord(kind, Bytes{1}, [&](QUICDirectReverseResult) { completed = true; }))
          << row.name << " " << int(kind);
      EXPECT_FALSE(completed) << row.name << " " << int(kind);
    }
    EXPECT_FALSE(transport->sendRemoteControl(Bytes{1})) << row.name;
  }
}

// --- remote control frames and the colour profile, in a room -------------------

class HybridRoomSendingTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  HybridRoomSendingTest() {
    host = makeTransport("host");
    host->isInitiator = true;
    // Errors are kept in order of arrival; one that is not the transport's own is stored as an
    // empty value, so it still shows up in a comparison.
    host->onError = [this](const std::exception_ptr& error) { errors.push_back(hybridErrorOf(error)); };
  }
  // The callback writes to `errors`, which is destroyed before the base destructor shuts the host
  // down. Without this line an error reported during that shutdown would reach a vector that is
  // gone.
  ~HybridRoomSendingTest() override { host->onError = nullptr; }
  // Runs the loop so that sends still queued arrive, then takes the messages. The explicit clear
  // is needed because a moved-from vector is not guaranteed to be empty.
  std::vector<hybrid_fakes::ReceivedSignal> receivedBy(const std::string& identity) {
    loop.runUntilIdle();
    auto received = std::move(members.at(identity).signals->received);
    members.at(identity).signals->received.clear();
    return received;
  }

  std::vector<std::optional<HybridTransportError>> errors;
};

TEST_F(HybridRoomSendingTest, ControlFramesTakeTheActivePathBeforeTheRoom) {
  const Bytes frame{0x06, 0x01, 0x02};
  const auto direct = std::make_shared<ScriptedDirectLeg>(QUICDirectRole::server);
  direct->setState(QUICDirectState::connected);
  host->installDirectTransport(direct);
  host->setMode(Mode::quicP2P);
  host->sendRemoteControlFrame(frame);
  // The loop has not run yet, so the frame reached the leg within the call.
  ASSERT_EQ(direct->sent().size(), 1u);
  EXPECT_EQ(direct->sent()[0].bytes, frame);

  // The direct leg stays installed and connected, so the change of mode alone has to move the next
  // frame to the relay.
  host->orchestrator()->onQUICRelayCreated(std::make_shared<ScriptedRelayLeg>());
  const auto relay = std::dynamic_pointer_cast<ScriptedRelayLeg>(host->currentRelayTransport());
  relay->setState(QUICRelayState::connected);
  host->setMode(Mode::quicRelay);
  host->sendRemoteControlFrame(frame);
  EXPECT_EQ(relay->rawSent(), std::vector<Bytes>{frame});

  EXPECT_TRUE(receivedBy("viewer").empty());
  // Control frames leave all the byte counters at zero on either leg.
  EXPECT_EQ(host->byteCounters(), QualityMonitor::ByteCounters{});
  EXPECT_TRUE(errors.empty());
}

// The room fallback reaches the bound peer alone: a third participant of
// the room never sees another viewer's control frames.
TEST_F(HybridRoomSendingTest, TheRoomFallbackReachesOnlyTheBoundPeer) {
  const Bytes frame{0x06, 0x07};
  struct Row {
    const char* name;
    std::function<void()> setUp;
  };
  // The rows run in order on one host. No direct leg is ever installed, so the second row has none
  // to use, and the third adds a relay that is connected but refuses the frame.
  const std::vector<Row> rows{
      {"connecting", [this] { host->setMode(Mode::connecting); }},
      {"direct mode without a connected leg", [this] { host->setMode(Mode::quicP2P); }},
      {"relay refusing",
       [this] {
         host->orchestrator()->onQUICRelayCreated(std::make_shared<ScriptedRelayLeg>());
         const auto relay = std::dynamic_pointer_cast<ScriptedRelayLeg>(host->currentRelayTransport());
         relay->setState(QUICRelayState::connected);
         relay->acceptSends = false;
         host->setMode(Mode::quicRelay);
       }},
  };
  // Names the bound peer, which the fallback uses as its one destination.
  host->targetIdentity = "viewer";
  for (const auto& row : rows) {
    row.setUp();
    host->sendRemoteControlFrame(frame);
    // Draining the loop inside receivedBy() is what lets the fallback go out, since the bound peer
    // is read there.
    const auto received = receivedBy("viewer");
    ASSERT_EQ(received.size(), 1u) << row.name;
    EXPECT_EQ(received[0].sender, "host");
    EXPECT_EQ(received[0].topic, "remote/control");
    EXPECT_EQ(received[0].payload, frame);
    EXPECT_TRUE(receivedBy("third").empty()) << row.name;
  }
  EXPECT_TRUE(errors.empty());
}

// Two cases with the same error but different timing: with a room and no bound peer it is reported
// after the loop has run, and without a room within the call.
TEST_F(HybridRoomSendingTest, AFallbackWithoutARoomOrABoundPeerReportsNotConnected) {
  host->setMode(Mode::connecting);
  host->sendRemoteControlFrame(Bytes{0x06});
  EXPECT_TRUE(errors.empty());  // the bound peer is read on the main loop
  loop.runUntilIdle();
  EXPECT_EQ(errors, (std::vector<std::optional<HybridTransportError>>{HybridTransportError::notConnected}));
  EXPECT_TRUE(receivedBy("viewer").empty());
  EXPECT_TRUE(receivedBy("third").empty());

  const auto roomless =
      HybridP2PTransport::make(std::shared_ptr<platform::room::Room>(), {},
                               {.mainLoop = &loop,
                                .factory = factory,
                                .pathMonitorQueue = &loop,
                                .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                                .discovery = discovery.discovery()});
  // A peer is named here, so the missing room is the sole reason for the error.
  roomless->targetIdentity = "viewer";
  roomless->setMode(Mode::connecting);
  std::vector<std::optional<HybridTransportError>> roomlessErrors;
  roomless->onError = [&](const std::exception_ptr& error) { roomlessErrors.push_back(hybridErrorOf(error)); };
  roomless->sendRemoteControlFrame(Bytes{0x06});
  // Checked without running the loop: the lack of a room is known at once.
  EXPECT_EQ(roomlessErrors, (std::vector<std::optional<HybridTransportError>>{HybridTransportError::notConnected}));
  roomless->shutdown();
}

// No peer is bound, and both other members receive the profile, unlike a control frame.
TEST_F(HybridRoomSendingTest, TheColourProfileGoesToEveryoneAsIndentedSortedJSON) {
  core::ColorProfile profile{.name = "HDR PQ/1000",
                             .primaries = "bt2020",
                             .transfer = "pq",
                             .matrix = "bt2020nc",
                             .range = "video",
                             .isHDR = true,
                             .maxCLL = 1000,
                             .maxFALL = 400};
  ASSERT_TRUE(run(host->sendColorProfile(profile)));
  // The bytes are compared exactly, so the two-space indent, the spaces around each colon and the
  // key order are all fixed. The slash in the name is written as an escaped one.
  const std::string expected =
      "{\n"
      "  \"isHDR\" : true,\n"
      "  \"matrix\" : \"bt2020nc\",\n"
      "  \"maxCLL\" : 1000,\n"
      "  \"maxFALL\" : 400,\n"
      "  \"name\" : \"HDR PQ\\/1000\",\n"
      "  \"primaries\" : \"bt2020\",\n"
      "  \"range\" : \"video\",\n"
      "  \"transfer\" : \"pq\"\n"
      "}";
  for (const auto* identity : {"viewer", "third"}) {
    const auto received = receivedBy(identity);
    ASSERT_EQ(received.size(), 1u) << identity;
    EXPECT_EQ(received[0].topic, "qel/color");
    EXPECT_EQ(std::string(received[0].payload.begin(), received[0].payload.end()), expected) << identity;
  }
}

TEST_F(HybridRoomSendingTest, AColourProfileThatCannotBeWrittenOrHasNoRoomIsRefused) {
  core::ColorProfile broken = core::ColorProfile::sdrRec709();
  // A lone 0xC3 opens a two-byte UTF-8 sequence that never ends, so the name cannot be written as
  // JSON text. The failure comes before anything is sent, and the viewer receives nothing.
  broken.name = "\xC3";
  const auto unwritable = run(host->sendColorProfile(broken));
  ASSERT_FALSE(unwritable);
  EXPECT_THROW(std::rethrow_exception(unwritable.error()), ColorProfileEncodingFailure);
  EXPECT_TRUE(receivedBy("viewer").empty());

  const auto roomless =
      HybridP2PTransport::make(std::shared_ptr<platform::room::Room>(), {},
                               {.mainLoop = &loop,
                                .factory = factory,
                                .pathMonitorQueue = &loop,
                                .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                                .discovery = discovery.discovery()});
  // The profile itself can be written this time, so the missing room is what the error reports.
  const auto outcome = run(roomless->sendColorProfile(core::ColorProfile::sdrRec709()));
  EXPECT_EQ(hybrid_fakes::hybridError(outcome), HybridTransportError::notConnected);
  roomless->shutdown();
}

}  // namespace
}  // namespace qel::transport
