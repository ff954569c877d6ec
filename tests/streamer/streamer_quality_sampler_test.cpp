// The quality sampler on manual clocks, with the session's counters set by
// hand and the sender's reading scripted; then reading a real stream sender
// on the hybrid transport's scripted relay leg; the window's written form
// and the viewer-health document beside it.
#include "services/streamer/streamer_quality_sampler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/data/json_object_reader.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "transport/hybrid/hybrid_room_fixture.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::services {
namespace streamer_quality_sampler_test {

using namespace std::chrono_literals;
using Sampler = StreamerQualitySampler;

// Treats the sampler as a meter of differences: building one records where the counters stand, and
// a later sample() turns what changed since then into rates and becomes the next starting point.
// Tests therefore set the old counter values before the sampler is made, the new ones after it,
// and move the clock before they sample. The plain fixture writes the diagnostics' counters and
// the scripted reading directly, while the sender fixture feeds the same kind of sampler from a
// running stream sender through readerOf(). The last two tests need no fixture, because they call
// static functions on fixed dates and a small JSON object.
core::VideoEncoderConfig hevcConfig() {
  core::VideoEncoderConfig config;
  config.codec = core::VideoCodec::hevc;
  config.width = 1920;
  config.height = 1080;
  config.frameRate = 30;
  config.bitrate = 8'000'000;
  config.bitDepth = core::BitDepth::bit10;
  config.chromaSubsampling = core::ChromaSubsampling::yuv422;
  config.transferFunction = core::VTTransferFunction::pq;
  return config;
}

class StreamerQualitySamplerTest : public ::testing::Test {
 protected:
  // The reader returns the fixture's reading as it stands when the sampler asks, so a test can
  // change that member between samples. The frame rate and source rate passed here are the ones
  // the first window is compared against. The lambda holds a pointer to the fixture, so the
  // sampler must not outlive it.
  Sampler make(std::optional<double> sourceFps = std::nullopt) {
    return Sampler(
        diagnostics, [this] { return reading; }, config.frameRate, sourceFps);
  }
  // Passes the config member as it is now, so changing config.frameRate between two calls is how a
  // test produces a change of target rate. The viewer count is fixed at 3.
  std::optional<StreamerQualityWindow> sample(Sampler& sampler, std::optional<double> sourceFps = std::nullopt,
                                              std::optional<std::string> appVersion = std::nullopt) {
    return sampler.sample(config, sourceFps, 3, std::move(appVersion));
  }
  // Reduces a window to its metric names, so a test can show that a metric is absent without
  // listing values.
  static std::set<std::string> keysOf(const StreamerQualityWindow& window) {
    std::set<std::string> keys;
    for (const auto& [key, value] : window.metrics) keys.insert(key);
    return keys;
  }

  // Declared before the diagnostics, which are built from it: members are initialised in
  // declaration order.
  platform::ManualClocks clocks;
  std::shared_ptr<core::SessionDiagnostics> diagnostics = std::make_shared<core::SessionDiagnostics>(clocks);
  // Filled by a lambda that runs at once, because only the carrier needs a value; it reappears as
  // the signal's "transport".
  Sampler::SenderReading reading = [] {
    Sampler::SenderReading scripted;
    scripted.stats.transportCarrier = "quic-relay";
    return scripted;
  }();
  core::VideoEncoderConfig config = hevcConfig();
};

TEST_F(StreamerQualitySamplerTest, AWindowIsTheCountersChangePerSecond) {
  // A start value other than zero shows that differences are counted: the counter ends at 400, and
  // (400 - 100) / 10 s gives the expected 30 fps.
  diagnostics->framesCaptured = 100;
  diagnostics->qualityPeakEncodeUs = 50'000;  // before the session's first window: not this window's
  Sampler sampler = make(29.97);
  diagnostics->framesCaptured += 300;
  diagnostics->framesEncoded = 300;
  diagnostics->encodeDrops = 2;
  diagnostics->preEncodeBackpressureDrops = 4;
  // Encode times are kept in microseconds. 1,200,000 us over 300 encoded frames is 4,000 us,
  // written as encode_avg_ms 4.
  diagnostics->encodeUsTotal = 300 * 4'000;
  diagnostics->encodeBytesTotal = 1'250'000;
  diagnostics->qualityPeakEncodeUs = 9'000;
  // Byte counts become kilobits per second as bytes * 8 / milliseconds: 2,500,000 * 8 / 10,000 is
  // 2,000 for tx_kbps. By the same sum 125,000 retransmitted bytes give 100 and 250,000 protection
  // bytes give 200.
  reading.stats.bytesSent = 2'500'000;
  reading.stats.videoRetransmitBytesSent = 125'000;
  reading.stats.videoProtectionBytesSent = 250'000;
  reading.stats.videoNAKsReceived = 5;
  reading.relayReconnects = 1;
  clocks.advance(10s);

  const auto window = sample(sampler, 29.97);
  ASSERT_TRUE(window);
  const std::map<std::string, double> expected{
      {"window_ms", 10'000},     {"capture_fps", 30},    {"encoded_fps", 30},     {"encoder_drops", 2},
      {"backpressure_skips", 4}, {"encoded_kbps", 1000}, {"tx_kbps", 2000},       {"rtx_kbps", 100},
      {"protection_kbps", 200},  {"naks_received", 5},   {"relay_reconnects", 1}, {"encode_avg_ms", 4},
      {"encode_max_ms", 9},      {"target_fps", 30},     {"target_kbps", 8000},   {"viewers", 3},
      {"source_fps", 29.97}};
  // The whole map is compared, so a metric too many fails the test just as a wrong value does.
  EXPECT_EQ(window->metrics, expected);
  // The peak is handled differently from the counters: sampling clears it in the shared
  // diagnostics, whereas counters keep their value and are subtracted.
  EXPECT_EQ(diagnostics->qualityPeakEncodeUs.load(), 0U) << "each window's peak is its own";

  // The next window counts from here: nothing more happened.
  clocks.advance(5s);
  // framesCaptured still stands at 400, so a rate of 0 shows that the first sample became the new
  // starting point. Measured from the sampler's creation it would be 300 frames in 15 s, or 20
  // fps.
  const auto quiet = sample(sampler, 29.97);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->metrics.at("window_ms"), 5'000);
  EXPECT_EQ(quiet->metrics.at("capture_fps"), 0);
}

// A reset counter counts nothing; a window without an encoded frame has no
// encode times, and every other metric.
TEST_F(StreamerQualitySamplerTest, ACounterThatWentDownCountsNothing) {
  // High values are in place before the sampler is made, so each counter named in the loop at the
  // end has something to fall from.
  diagnostics->framesCaptured = 500;
  diagnostics->framesEncoded = 500;
  diagnostics->encodeUsTotal = 2'000'000;
  diagnostics->encodeBytesTotal = 9'000'000;
  reading.stats.bytesSent = 9'000'000;
  reading.relayReconnects = 4;
  Sampler sampler = make();
  diagnostics->reset();
  // Falls to 1,000 rather than 0, so the test also shows that the new value is not taken as the
  // change; that would give 0.8 kbps instead of 0.
  reading.stats.bytesSent = 1'000;
  reading.relayReconnects = 0;
  // A peak is present although no frame was encoded in the window. encode_max_ms must still be
  // left out, because its presence depends on encoded frames and not on the peak.
  diagnostics->qualityPeakEncodeUs = 7'000;
  clocks.advance(10s);

  const auto window = sample(sampler);
  ASSERT_TRUE(window);
  // Absent here are encode_avg_ms, which would divide by zero frames, encode_max_ms, and
  // source_fps, since no source rate was given.
  EXPECT_EQ(keysOf(*window),
            (std::set<std::string>{"window_ms", "capture_fps", "encoded_fps", "encoder_drops", "backpressure_skips",
                                   "encoded_kbps", "tx_kbps", "rtx_kbps", "protection_kbps", "naks_received",
                                   "relay_reconnects", "target_fps", "target_kbps", "viewers"}));
  for (const char* key : {"capture_fps", "encoded_fps", "encoded_kbps", "tx_kbps", "relay_reconnects"}) {
    EXPECT_EQ(window->metrics.at(key), 0) << key;
  }
}

TEST_F(StreamerQualitySamplerTest, OnlyAPositiveFiniteSourceRateIsWritten) {
  Sampler sampler = make();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // All six cases run on one sampler that was made without a source rate, so each window is also
  // compared with the one before it.
  for (const std::optional<double> rate : {std::optional<double>(), std::optional(0.0), std::optional(-25.0),
                                           std::optional(infinity), std::optional(-infinity), std::optional(nan)}) {
    clocks.advance(1s);
    const auto window = sample(sampler, rate);
    // NaN is unequal to itself, and infinity differs from no rate. Comparing the raw values would
    // therefore report a change of rates and drop the window, so unusable values have to be turned
    // into none before the comparison.
    ASSERT_TRUE(window) << "an unusable rate is the same as none: no change of rates";
    EXPECT_FALSE(window->metrics.contains("source_fps")) << (rate ? *rate : -1);
  }
}

// A window that spans a change of rates is dropped; the next one starts at
// the dropped sample.
TEST_F(StreamerQualitySamplerTest, ARateChangeDropsOneWindow) {
  struct Case {
    const char* name;
    double targetAfter;
    std::optional<double> sourceAfter;
  };
  // The first case changes the encoder's target and leaves the source absent; the second keeps the
  // target at 30 and lets a source rate appear. Either change alone is enough to drop the window.
  for (const Case& c : {Case{"encoder 30 to 25", 25, std::nullopt}, Case{"source absent to 29.97", 30, 29.97}}) {
    SCOPED_TRACE(c.name);
    // The first case leaves frameRate at 25, so it is put back before the next sampler is made.
    // The clock and the counters run on, which does no harm because a new sampler starts from
    // their current values.
    config = hevcConfig();
    Sampler sampler = make();
    clocks.advance(10s);
    config.frameRate = c.targetAfter;
    EXPECT_FALSE(sample(sampler, c.sourceAfter));
    // 50 frames in the 5 s after the dropped sample make 10 fps. Had the dropped sample not moved
    // the starting point, the window would be 15,000 ms long and the rate about 3.3.
    diagnostics->framesCaptured += 50;
    clocks.advance(5s);
    const auto window = sample(sampler, c.sourceAfter);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->metrics.at("window_ms"), 5'000);
    EXPECT_EQ(window->metrics.at("capture_fps"), 10);
    EXPECT_EQ(window->metrics.at("target_fps"), c.targetAfter);
  }
}

TEST_F(StreamerQualitySamplerTest, TwoSamplesInOneMillisecondSpanOneMillisecond) {
  Sampler sampler = make();
  diagnostics->framesCaptured = 1;
  // 300 us is less than a whole millisecond, so the length would come out as 0 and the rates would
  // divide by it. With the length held to at least 1 ms, one frame gives 1 / 0.001 s = 1,000 fps.
  clocks.advance(300us);
  const auto window = sample(sampler);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->metrics.at("window_ms"), 1);
  EXPECT_EQ(window->metrics.at("capture_fps"), 1000);
}

// The service reads the signal's keys in a fixed order; the client is this
// system, and the version only when there is one.
TEST_F(StreamerQualitySamplerTest, TheSignalIsWrittenInItsOrder) {
  Sampler sampler = make();
  struct Case {
    std::optional<std::string> appVersion;
    std::string signalText;
  };
  // The closing braces are left off so that a case can either add the version after bit_depth or
  // end the signal and the document there.
  const std::string common =
      R"("signal":{"codec":"hevc","width":1920,"height":1080,"fps":30.0,"chroma":"4:2:2","transfer":"smpte-st-2084",)"
      R"("transport":"quic-relay","client":"linux","bit_depth":10)";
  for (const Case& c : {Case{"1.4.2", common + R"(,"app_version":"1.4.2"}})"}, Case{std::nullopt, common + "}}"}}) {
    clocks.advance(10s);
    const auto window = sample(sampler, std::nullopt, c.appVersion);
    ASSERT_TRUE(window);
    const auto text = window->toJsonText();
    ASSERT_TRUE(text) << text.error();
    // The comparison is on text, because parsed objects would not show the order of the keys. It
    // covers the end of the document, which leaves the metrics before it free.
    ASSERT_TRUE(text->ends_with(c.signalText)) << *text;
    const auto parsed = platform::parseJson(*text);
    ASSERT_TRUE(parsed);
    // Parsing the text back must give the same values as toJson(), so the hand-ordered form and
    // the object cannot drift apart.
    EXPECT_EQ(*parsed, window->toJson().value());
  }
}

// A streaming sender with parity on, its relay leg up, on the fixture's
// virtual time; the session's diagnostics on the same clocks.
class StreamerQualitySamplerOnASenderTest : public transport::hybrid_fakes::HybridRoomFixture {
 protected:
  StreamerQualitySamplerOnASenderTest() {
    using namespace transport;
    // The Reed-Solomon mode with its 0.2 setting makes the sender produce parity, which the
    // protection counter needs in order to move.
    const auto config = *SenderConfig::make(TopicNamespace::stream, true, true, 5, VideoFECMode::reedSolomon(0.2F),
                                            0.5F, TimestampMode::absolute, ChunkSizePolicy::fixed(1025), false, true,
                                            false, 0, false, ViewerRoutingPolicy::replaceDirectTarget);
    auto transport = makeTransport("host");
    sender = HybridStreamSender::make(members.at("host").room, config, transport, loop);
    // The scripted leg is handed over through the orchestrator's own callback and then fetched
    // back from the transport, so the test works on the leg the transport really uses.
    transport->orchestrator()->onQUICRelayCreated(std::make_shared<hybrid_fakes::ScriptedRelayLeg>());
    relay = std::dynamic_pointer_cast<hybrid_fakes::ScriptedRelayLeg>(transport->currentRelayTransport());
    relay->setState(QUICRelayState::connected);
    transport->setMode(HybridTransportMode::quicRelay);
    sender->armForRemoteDesktop();
    const std::lock_guard lock(sender->state().lock);
    sender->state().isRemoteDesktop = false;
    sender->state().cachedTransportMode = HybridTransportMode::quicRelay;
  }
  // Stopping and shutting down may leave work on the loop, so it is drained after each stage. The
  // loop belongs to the base fixture and is still alive here, while the sender is released before
  // the last drain.
  ~StreamerQualitySamplerOnASenderTest() override {
    sender->stopStream();
    loop.runUntilIdle();
    sender->transport()->shutdown();
    sender.reset();
    loop.runUntilIdle();
  }

  // Runs the send to its end on the virtual clock. It returns void because a fatal assertion
  // requires that, and a failure leaves this helper but not the test that called it.
  void sendFrame(std::size_t bytes, bool keyframe) {
    const auto outcome = run(sender->sendVideoFrame(std::vector<std::uint8_t>(bytes, 0x5A), keyframe, 1000, 0));
    ASSERT_TRUE(outcome) << transport::hybrid_fakes::describeOutcome(outcome);
  }

  std::shared_ptr<core::SessionDiagnostics> diagnostics =
      std::make_shared<core::SessionDiagnostics>(loop.manualClocks());
  std::shared_ptr<transport::HybridStreamSender> sender;
  std::shared_ptr<transport::hybrid_fakes::ScriptedRelayLeg> relay;
};

// The window's transport counters are what the sender's own statistics and
// its transport's relay reconnects moved by, from the reading taken when the
// sampler was made; its carrier is the sender's.
TEST_F(StreamerQualitySamplerOnASenderTest, TheReadingFollowsTheSendersStatistics) {
  // Sent before the sampler exists, so its bytes belong to the starting reading and must not
  // appear in the window.
  sendFrame(30'000, true);
  const auto before = sender->transportStats();
  ASSERT_GT(before.bytesSent, 30'000U);
  Sampler sampler(diagnostics, Sampler::readerOf(sender), 30, std::nullopt);

  for (int frame = 0; frame < 3; ++frame) sendFrame(20'000, false);
  // A viewer asks for two chunks of the last frame again (binary request:
  // type, frame id, bitmap of chunks 0 and 1).
  const std::uint32_t last = sender->transportStats().nextVideoFrameId - 1;
  // The frame id is written high byte first. For id 3 the request is 7, 0, 0, 0, 3, 3, where the
  // final 3 is the bitmap with bits 0 and 1 set.
  const std::vector<std::uint8_t> request{
      7, std::uint8_t(last >> 24), std::uint8_t(last >> 16), std::uint8_t(last >> 8), std::uint8_t(last), 0x03};
  sender->processControlMessage(request, "viewer", {"viewer"});
  relay->fireReconnected();
  loop.runUntilIdle();
  loop.advance(2s);
  // Read after the loop has settled, and nothing runs between here and the sample, so both see the
  // same counters and the rates below can be compared exactly.
  const auto after = sender->transportStats();
  // These assertions make sure the counters really moved; with no change, the comparisons below
  // would hold as 0 equals 0.
  ASSERT_EQ(after.videoNAKsReceived, before.videoNAKsReceived + 1);
  ASSERT_GT(after.videoRetransmitBytesSent, before.videoRetransmitBytesSent);
  ASSERT_GT(after.videoProtectionBytesSent, before.videoProtectionBytesSent);
  ASSERT_EQ(sender->transport()->relayReconnects(), 1);

  core::VideoEncoderConfig config = hevcConfig();
  const auto window = sampler.sample(config, std::nullopt, 1, std::nullopt);
  ASSERT_TRUE(window);
  // The sends' own pacing moved the virtual clock too.
  const double ms = window->metrics.at("window_ms");
  EXPECT_GE(ms, 2'000);
  // Bytes * 8 / ms is already kilobits per second: 500,000 bytes in 2,000 ms are 2,000 kbps.
  const auto kbps = [ms](std::uint64_t later, std::uint64_t earlier) { return double(later - earlier) * 8 / ms; };
  EXPECT_EQ(window->metrics.at("tx_kbps"), kbps(after.bytesSent, before.bytesSent));
  EXPECT_EQ(window->metrics.at("rtx_kbps"), kbps(after.videoRetransmitBytesSent, before.videoRetransmitBytesSent));
  EXPECT_EQ(window->metrics.at("protection_kbps"),
            kbps(after.videoProtectionBytesSent, before.videoProtectionBytesSent));
  EXPECT_EQ(window->metrics.at("naks_received"), 1);
  EXPECT_EQ(window->metrics.at("relay_reconnects"), 1);
  EXPECT_EQ(window->signal.transport, after.transportCarrier);
  EXPECT_FALSE(window->signal.transport.empty());
}

TEST(StreamerQualitySampleDate, FollowsTheTenSecondGridOffsetByFive) {
  using namespace std::chrono;
  // Noon lies on a whole ten seconds, so an offset from it can be read directly as a place on the
  // grid, whose dates fall at :05, :15, :25 and so on.
  const auto noon = sys_days{2024y / January / 1} + 12h;
  struct Case {
    platform::WallClock::duration after;
    platform::WallClock::duration next;
  };
  // The result is strictly later than the date given: at exactly 5 s the next is 15 s, not 5 s
  // again. The last two cases cross a grid or minute boundary by one nanosecond: just before noon
  // leads to 12:00:05, and just before 11:59:55 leads to 11:59:55 itself.
  for (const Case& c : {Case{5s, 15s}, Case{4900ms, 5s}, Case{14s, 15s}, Case{-1ns, 5s}, Case{-5s - 1ns, -5s}}) {
    EXPECT_EQ(Sampler::nextSampleDate(noon + c.after), noon + c.next) << (c.after / 1ms) << " ms";
  }
}

TEST(StreamerViewerHealthDecoding, NeedsEveryMember) {
  const platform::Json full = {
      {"streamer_stage", "ok"}, {"viewers_reporting", 2}, {"viewers_struggling", 1}, {"worst_stage", "buffering"}};
  EXPECT_EQ(StreamerViewerHealth::fromJson(full), (StreamerViewerHealth{"ok", 2, 1, "buffering"}));
  // One member at a time is taken out of a fresh copy, so a failure can be put down to that key
  // alone.
  for (const char* key : {"streamer_stage", "viewers_reporting", "viewers_struggling", "worst_stage"}) {
    platform::Json missing = full;
    missing.erase(key);
    const auto decoded = StreamerViewerHealth::fromJson(missing);
    ASSERT_FALSE(decoded) << key;
    EXPECT_EQ(decoded.error().kind, platform::JsonError::Kind::keyNotFound) << key;
  }
}

}  // namespace streamer_quality_sampler_test
}  // namespace qel::services
