// What the stream sender does with viewers' control messages: who may send
// what, retransmission from the sent-chunk ring, the keyframe request
// spacing, the reports handed on and the answers to description requests,
// on scripted legs and virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "transport/hybrid/hybrid_room_fixture.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace hybrid_stream_sender_control_messages_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Viewers = std::unordered_set<std::string>;
using hybrid_fakes::ScriptedDirectLeg;
using hybrid_fakes::ScriptedRelayLeg;
using Nak = HybridStreamSender::VideoNAK;

const ColourMediaDestinations kDirect = ColourMediaDestinations::direct();
const ColourMediaDestinations kRelay = ColourMediaDestinations::relay();

// Varies just the switch for retransmission. The result is dereferenced unchecked, so the other
// values have to stay a combination that make() accepts.
SenderConfig configWith(bool disableARQ) {
  return *SenderConfig::make(TopicNamespace::stream, true, false, 5, VideoFECMode::reedSolomon(0.2F), 0.2F,
                             TimestampMode::absolute, ChunkSizePolicy::dynamic(), false, true, false, 0, disableARQ,
                             ViewerRoutingPolicy::replaceDirectTarget);
}

Bytes text(const std::string& json) { return {json.begin(), json.end()}; }

class ControlMessagesTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  // Shuts the transport down, releases the sender and then drains the loop, so that work still
  // queued runs while the fixture it may refer to exists. A test that has made no sender passes
  // through as well.
  ~ControlMessagesTest() override {
    if (sender) sender->transport()->shutdown();
    sender.reset();
    loop.runUntilIdle();
  }

  // A streaming sender on a connected relay leg (and a direct leg when asked).
  void make(bool direct = false, bool disableARQ = false) {
    auto transport = makeTransport("host");
    sender = HybridStreamSender::make(members.at("host").room, configWith(disableARQ), transport, loop);
    sender->onKeyframeRequested = [this] { ++keyframeRequests; };
    transport->orchestrator()->onQUICRelayCreated(std::make_shared<ScriptedRelayLeg>());
    relay = std::dynamic_pointer_cast<ScriptedRelayLeg>(transport->currentRelayTransport());
    relay->setState(QUICRelayState::connected);
    HybridTransportMode mode = HybridTransportMode::quicRelay;
    if (direct) {
      // With a direct leg, both legs are connected and the relay is still required, so a kept
      // chunk may name either of them.
      directLeg = std::make_shared<ScriptedDirectLeg>(QUICDirectRole::server);
      directLeg->setState(QUICDirectState::connected);
      transport->installDirectTransport(directLeg);
      transport->setRelayFanoutRequired(true);
      mode = HybridTransportMode::quicP2P;
    }
    transport->setMode(mode);
    // Marks the sender as streaming by hand; without this flag, requests for chunks are ignored.
    const std::lock_guard lock(sender->state().lock);
    sender->state().isStreaming = true;
    sender->state().cachedTransportMode = mode;
  }

  // Keeps a chunk as the video path does: sent now (less `age`) on `legs`
  // under their current connections; its bytes name frame, chunk and tag.
  void keep(std::uint32_t frameId, std::uint16_t chunk, std::uint8_t tag = 0, std::chrono::milliseconds age = 0ms,
            ColourMediaDestinations legs = ColourMediaDestinations::relay()) {
    // Read before the state lock is taken, so no call into the transport is made under it. The
    // stored ids tie a chunk to the connections that are live now, which matters once a leg is
    // replaced.
    const auto ids = sender->transport()->connectedLegConnectionIDs();
    // Virtual time in whole milliseconds. The age is subtracted as an unsigned number, so it must
    // not exceed the clock's reading or the result wraps round.
    const std::uint64_t nowMs = std::uint64_t(loop.clocks().monotonicNow().time_since_epoch() / 1ms);
    const std::lock_guard lock(sender->state().lock);
    sender->state().retransmitBuffer.store({frameId, chunk, Bytes{std::uint8_t(frameId), std::uint8_t(chunk), tag},
                                            nowMs - std::uint64_t(age.count()), legs,
                                            PerLegValues{ids.direct, ids.relay}});
  }
  // By default two viewers are present, which is enough for requests that concern the viewer's own
  // reception but too many for those reserved to a sole viewer.
  void message(const Bytes& bytes, std::optional<std::string> from = "viewer",
               const Viewers& present = {"viewer", "third"}) {
    sender->processControlMessage(bytes, from, present);
  }
  TransportStatsSnapshot stats() const { return sender->transportStats(); }

  std::shared_ptr<HybridStreamSender> sender;
  std::shared_ptr<ScriptedRelayLeg> relay;
  std::shared_ptr<ScriptedDirectLeg> directLeg;
  int keyframeRequests = 0;
};

// In the first case the duplicate 3 collapses, 1.9 is cut to 1, the string, -1 and 70000 are
// skipped, and the rest is sorted. A bad entry costs just itself, but a request left with no valid
// index gives nullopt. The frame id gets no such leniency: it must be a whole number within 32
// bits, so 12.0 passes and 12.5 does not.
TEST(VideoNAKParsing, FrameIdsAndChunkListsAreReadStrictly) {
  const struct {
    const char* json;
    std::optional<Nak> expected;
  } cases[] = {
      {R"({"type":"video-nak","frameId":5,"missing":[3,3,1.9,"x",-1,70000]})", Nak{5, {1, 3}}},
      {R"({"type":"video-nak","frameId":12.0,"chunks":[0]})", Nak{12, {0}}},
      {R"({"type":"video-nak","frameId":4294967295,"missingChunkIndices":[65535,-0.5]})", Nak{4294967295U, {0, 65535}}},
      {R"({"type":"video-nak","frameId":1,"missingChunkIndices":7,"missing":[2]})", Nak{1, {2}}},
      {R"({"type":"video-nak","frameId":12.5,"missing":[1]})", std::nullopt},
      {R"({"type":"video-nak","frameId":4294967296,"missing":[1]})", std::nullopt},
      {R"({"type":"video-nak","frameId":-1,"missing":[1]})", std::nullopt},
      {R"({"type":"video-nak","frameId":"1","missing":[1]})", std::nullopt},
      {R"({"type":"video-nak","frameId":true,"missing":[1]})", std::nullopt},
      {R"({"type":"video-nak","missing":[1]})", std::nullopt},
      {R"({"type":"video-nak","frameId":1,"missing":[-1,"2",null,1e9]})", std::nullopt},
      {R"({"type":"video-nak","frameId":1})", std::nullopt},
      {R"({"type":"keyframe-request","frameId":1,"missing":[1]})", std::nullopt},
  };
  // Three keys may hold the list. A value that is not an array is passed over, which is why the
  // case with 7 still finds its index under "missing".
  for (const auto& c : cases) {
    EXPECT_EQ(HybridStreamSender::parseVideoNAK(nlohmann::json::parse(c.json)), c.expected) << c.json;
  }
}

// A binary request is the byte 7, a big-endian frame id and a bitmap whose lowest bit stands for
// chunk 0. 0x05 has bits 0 and 2 set, so chunks 0 and 2 are sent again.
TEST_F(ControlMessagesTest, ABinaryRequestResendsTheNamedChunksUnchanged) {
  make();
  for (std::uint16_t chunk = 0; chunk < 4; ++chunk) keep(9, chunk);
  message({7, 0, 0, 0, 9, 0x00});
  EXPECT_EQ(stats().videoNAKsReceived, 0U) << "an empty bitmap asks for nothing";
  message({7, 0, 0, 0, 9, 0x05});
  EXPECT_EQ(relay->rawSent(), (std::vector<Bytes>{{9, 0, 0}, {9, 2, 0}}));
  const auto s = stats();
  EXPECT_EQ(s.videoNAKsReceived, 1U);
  EXPECT_EQ(s.videoNAKChunksRequested, 2U);
  EXPECT_EQ(s.videoRetransmitChunksSent, 2U);
  EXPECT_EQ(s.videoRetransmitBytesSent, 6U);
  // Resent chunks are counted twice over: in the retransmission figures and in the general packet
  // and byte totals, here 2 chunks of 3 bytes.
  EXPECT_EQ(s.videoPacketsSent, 2U);
  EXPECT_EQ(s.bytesSent, 6U);
  EXPECT_EQ(s.lastNAKFrameId, 9U);
  EXPECT_EQ(s.lastNAKMissingChunkCount, 2U);
}

// Each of the five requested chunks ends differently or is counted: 0 is sent, 1 has expired at
// exactly 500 ms, 2 is found but its connection is gone, and 3 and 4 were never kept.
TEST_F(ControlMessagesTest, RequestsCountMissedExpiredAndFoundChunks) {
  make(true);
  keep(3, 0, 0, 499ms);
  keep(3, 1, 0, 500ms);
  keep(3, 2, 0, 0ms, kDirect);
  // The direct connection is replaced: chunk 2 went out on the old one.
  auto replacement = std::make_shared<ScriptedDirectLeg>(QUICDirectRole::server);
  replacement->setState(QUICDirectState::connected);
  sender->transport()->installDirectTransport(replacement);
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridStreamSender));
  message(text(R"({"type":"video-nak","frameId":3,"missing":[0,1,2,3,4]})"));
  EXPECT_EQ(relay->rawSent(), std::vector<Bytes>{(Bytes{3, 0, 0})}) << "499 ms old is still in time";
  // A chunk goes back on the connection that first carried it, so the new direct leg gets nothing
  // even though it is connected.
  EXPECT_TRUE(replacement->sent().empty());
  const auto s = stats();
  EXPECT_EQ(s.videoRetransmitChunksExpired, 1U);
  EXPECT_EQ(s.videoRetransmitChunksCacheMissed, 2U) << "the replaced connection's chunk counts as found";
  EXPECT_EQ(s.videoRetransmitChunksSent, 1U);
  EXPECT_EQ(capture.messages().back(), "ARQ: retransmitted 1/5 chunks for frame 3");
}

// Both copies have the same frame and chunk number and differ in the tag byte; serving the older
// would mix data from two frames.
TEST_F(ControlMessagesTest, TheNewestCopyIsServedAtMostTwiceAndOnlyWhileStreaming) {
  make();
  keep(9, 0, 1);
  keep(9, 0, 2);  // the frame id came round again
  const Bytes request{7, 0, 0, 0, 9, 0x01};
  for (int i = 0; i < 3; ++i) message(request);
  EXPECT_EQ(relay->rawSent(), (std::vector<Bytes>{{9, 0, 2}, {9, 0, 2}}));
  auto s = stats();
  EXPECT_EQ(s.videoRetransmitChunksSent, 2U);
  // The third request is refused by the limit of two, which raises neither counter. Missed and
  // expired therefore do not add up to all unsent chunks.
  EXPECT_EQ(s.videoRetransmitChunksCacheMissed + s.videoRetransmitChunksExpired, 0U) << "the third was found";

  {
    const std::lock_guard lock(sender->state().lock);
    sender->state().isStreaming = false;
  }
  keep(10, 0);
  message({7, 0, 0, 0, 10, 0x01});
  // The count stays at the three requests from before, so the streaming check comes ahead of the
  // counting.
  EXPECT_EQ(stats().videoNAKsReceived, 3U) << "no stream runs: the ring's bytes are not served";
  EXPECT_EQ(relay->rawSent().size(), 2U);
}

// 10,000 bytes carry 80,000 set bits, of which the first 65,536 are usable and the other 14,464
// are ignored. Just the 40 kept chunks are sent; the remaining 65,496 count as missed.
TEST_F(ControlMessagesTest, AHostileBitmapCostsWhatTheFramesChunksCost) {
  make();
  for (std::uint16_t chunk = 0; chunk < 40; ++chunk) keep(5, chunk);
  Bytes request{7, 0, 0, 0, 5};
  request.resize(5 + 10'000, 0xFF);  // past the 8 KiB a chunk index can use
  message(request);
  const auto s = stats();
  EXPECT_EQ(s.videoNAKChunksRequested, 65'536U) << "bits past index 65,535 are ignored";
  EXPECT_EQ(s.videoRetransmitChunksSent, 40U);
  EXPECT_EQ(s.videoRetransmitChunksCacheMissed, 65'536U - 40U);
  // 65,536 is one more than 16 bits can hold, so this count needs a wider type than the chunk
  // index.
  EXPECT_EQ(s.lastNAKMissingChunkCount, 65'536U);
}

// With retransmission disabled, the binary and the JSON form are both dropped before any counter
// moves.
TEST_F(ControlMessagesTest, WithoutRetransmissionNoRequestChangesAnything) {
  make(false, true);
  keep(9, 0);
  message({7, 0, 0, 0, 9, 0x01});
  message(text(R"({"type":"video-nak","frameId":9,"missing":[0]})"));
  EXPECT_EQ(stats().videoNAKsReceived, 0U);
  EXPECT_TRUE(relay->rawSent().empty());
}

// There are two levels of permission. A request about the viewer's own reception needs an
// attributed sender who is among those present; one that changes the encoder also needs that
// sender to be the sole viewer, since it affects everybody watching. The recorder and streamer
// identities are refused even when present.
TEST_F(ControlMessagesTest, OnlyPresentViewersAndForTheEncoderOnlyASoleViewerAreHeard) {
  make();
  const struct {
    const char* type;
    std::optional<std::string> from;
    Viewers present;
    const char* warning;  // none: accepted
  } cases[] = {
      {"keyframe-request", "viewer", {"viewer", "third"}, nullptr},
      {"keyframe-request",
       "gone",
       {"viewer"},
       "Rejected ownReception control message from unauthorized sender gone (viewers=1)"},
      {"keyframe-request",
       std::nullopt,
       {"viewer"},
       "Rejected ownReception control message from unauthorized sender <unattributed> (viewers=1)"},
      {"keyframe-request",
       "qel-recorder",
       {"qel-recorder"},
       "Rejected ownReception control message from unauthorized sender qel-recorder (viewers=1)"},
      {"keyframe-request",
       "my-streamer",
       {"my-streamer"},
       "Rejected ownReception control message from unauthorized sender my-streamer (viewers=1)"},
      {"codec-request", "viewer", {"viewer"}, nullptr},
      {"codec-request",
       "viewer",
       {"viewer", "third"},
       "Rejected publisherEncoder control message from unauthorized sender viewer (viewers=2)"},
  };
  int codecRequests = 0;
  sender->onCodecRequest = [&codecRequests](auto&&...) { ++codecRequests; };
  for (const auto& c : cases) {
    // A new capture for each case, so the comparison below sees that case's lines alone.
    const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridStreamSender));
    const int keyframesBefore = keyframeRequests;
    const int codecBefore = codecRequests;
    // A keyframe request deferred in an earlier case must not be taken for an action of this one.
    sender->cancelPendingViewerKeyframeRequest();
    message(text(std::string(R"({"type":")") + c.type + "\"}"), c.from, c.present);
    // Either callback counts as having acted, so one check serves both kinds of message.
    const bool acted = keyframeRequests > keyframesBefore || codecRequests > codecBefore;
    EXPECT_EQ(acted, c.warning == nullptr) << c.type << " from " << c.from.value_or("-");
    if (c.warning) EXPECT_EQ(capture.messages(), std::vector<std::string>{c.warning});
  }
}

// The sender here is not a viewer, yet no rejection is logged: the type is checked before the
// permission, so unknown data cannot fill the log.
TEST_F(ControlMessagesTest, AnythingButAKnownControlMessageIsIgnoredWithoutALine) {
  make();
  sender->onQualityReport = [](auto&&...) { FAIL() << "no report expected"; };
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridStreamSender));
  for (const char* bytes : {"", "not json", "[1,2]", "{}", R"({"kind":"keyframe-request"})", R"({"type":7})",
                            R"({"type":"keyframe-requests"})", "\x07\x00\x00"}) {
    message(text(bytes), "stranger", {});
  }
  // Comes from a viewer who is present, so its silence is not a matter of permission.
  message(text(R"({"type":"recovery-event"})"));
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(keyframeRequests, 0);
}

// A field that is missing or has the wrong type falls back to its default, and the rest of the
// report is still used.
TEST_F(ControlMessagesTest, ReportsAreHandedOnWithTheirDefaults) {
  make();
  std::vector<std::tuple<double, double, double, int>> reports;
  sender->onQualityReport = [&reports](double j, double t, double l, int b) { reports.emplace_back(j, t, l, b); };
  message(text(
      R"({"type":"quality-report","jitterMs":2.5,"throughputMbps":40,"packetLossPercent":"1","bufferLevel":3.5})"));
  message(text(R"({"type":"quality-report","bufferLevel":12.0,"jitterMs":true})"));
  // The loss given as a string becomes 0, as does the jitter given as true. The buffer level must
  // be a whole number: 3.5 becomes 0, while 12.0 is read as 12.
  EXPECT_EQ(reports, (std::vector<std::tuple<double, double, double, int>>{{2.5, 40, 0, 0}, {0, 0, 0, 12}}));

  std::vector<platform::Json> capabilities;
  sender->onViewerCapabilities = [&capabilities](const platform::Json& c) { capabilities.push_back(c); };
  // The identity inside the message is overwritten with the one the message came from, so a viewer
  // cannot report capabilities in another's name.
  message(text(R"({"type":"codec-capabilities","hevc":true,"viewer_identity":"someone-else"})"));
  ASSERT_EQ(capabilities.size(), 1U);
  EXPECT_EQ(capabilities[0],
            nlohmann::json::parse(R"({"type":"codec-capabilities","hevc":true,"viewer_identity":"viewer"})"));

  std::vector<std::tuple<std::string, std::string, int, std::string>> codecRequests;
  sender->onCodecRequest = [&codecRequests](const std::string& c, const std::string& ch, int b, const std::string& r) {
    codecRequests.emplace_back(c, ch, b, r);
  };
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridStreamSender));
  // No chroma format or reason is given and 8.5 is no whole bit depth, so the defaults "420",
  // "unknown" and 10 are passed on. The single viewer in the list is needed for the request to be
  // accepted.
  message(text(R"({"type":"codec-request","codec":"av1","bitDepth":8.5})"), "viewer", {"viewer"});
  EXPECT_EQ(codecRequests,
            (std::vector<std::tuple<std::string, std::string, int, std::string>>{{"av1", "420", 10, "unknown"}}));
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Sole viewer viewer requested codec change: av1 420 10-bit (reason: unknown)"});
  EXPECT_EQ(keyframeRequests, 1);
}

// Requests arrive at 0, 10 and 20 ms. The first acts at once; the other two merge into one
// deferred request that is due at 500 ms.
TEST_F(ControlMessagesTest, ViewerKeyframeRequestsAreSpacedHalfASecond) {
  make();
  for (int i = 0; i < 3; ++i) {
    message(text(R"({"type":"refresh-request"})"));
    loop.advance(10ms);
    loop.runUntilIdle();
  }
  EXPECT_EQ(keyframeRequests, 1);
  // The clock stands at 30 ms after the loop, so this reaches 499 ms, one short of the deferred
  // request.
  loop.advance(469ms);
  loop.runUntilIdle();
  EXPECT_EQ(keyframeRequests, 1);
  loop.advance(1ms);
  loop.runUntilIdle();
  EXPECT_EQ(keyframeRequests, 2) << "one more, 0.5 s after the first";

  // The transport's notification is one more request, handled on the main loop.
  relay->fireViewerKeyframeRequested(0);
  loop.runUntilIdle();
  EXPECT_EQ(keyframeRequests, 2);
  sender->cancelPendingViewerKeyframeRequest();
  loop.advance(1s);
  loop.runUntilIdle();
  EXPECT_EQ(keyframeRequests, 2) << "a cancelled deferral never fires";
  relay->fireViewerKeyframeRequested(0);
  loop.runUntilIdle();
  EXPECT_EQ(keyframeRequests, 3);
}

// The second request comes one nanosecond short of half a second and is dropped, not deferred;
// force skips the spacing.
TEST_F(ControlMessagesTest, CleanStartKeyframesAreSpacedUnlessForced) {
  make();
  loop.advance(1s);
  sender->requestCleanStartKeyframe(false);
  loop.advance(499'999'999ns);
  sender->requestCleanStartKeyframe(false);
  EXPECT_EQ(keyframeRequests, 1);
  sender->requestCleanStartKeyframe(true);
  EXPECT_EQ(keyframeRequests, 2);
  loop.advance(500ms);
  // Half a second after the forced request and nearly a full one after the first, so it is allowed
  // whichever of the two the spacing is measured from.
  sender->requestCleanStartKeyframe(false);
  EXPECT_EQ(keyframeRequests, 3);
}

// Two limits apply together: one answer a second across all viewers, and five a minute for each
// viewer.
TEST_F(ControlMessagesTest, DescriptionRequestsAreAnsweredOnceASecondAndFiveTimesAMinute) {
  make();
  StreamMetadata metadata;
  metadata.name = "programme";
  {
    // There has to be a description to send before anyone asks for one.
    const std::lock_guard lock(sender->state().lock);
    sender->state().metadata = metadata;
  }
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridStreamSender));
  // Counts answers by their log line, which is compared as a whole, so a change to its wording
  // would make the count 0.
  const auto answers = [&capture] {
    return std::ranges::count(capture.messages(), std::string("Viewer requested stream metadata"));
  };
  const Bytes request = text(R"({"type":"metadata-request"})");
  message(request);
  // Another viewer within the same second gets no answer of its own.
  message(request, "third");
  loop.runUntilIdle();
  EXPECT_EQ(answers(), 1);
  EXPECT_FALSE(relay->rawSent().empty()) << "the description went out again";
  // Six more requests a second apart meet the spacing, but with the first answer already counted
  // just four of them are answered, and the last two run into the limit of five.
  for (int i = 0; i < 6; ++i) {
    loop.advance(1s);
    message(request);
    loop.runUntilIdle();
  }
  EXPECT_EQ(answers(), 5) << "five answers to one viewer within a minute";
}

}  // namespace hybrid_stream_sender_control_messages_test
}  // namespace qel::transport
