/*
 * These tests pin what a bench trace sink puts on disk and how its JSON sections are derived from
 * a diagnostic report. The sink tests create a sink on a path in a temporary folder, record
 * samples under hand-driven clocks, then read the file back as lines, raw bytes or parsed JSON. A
 * trace starts with one header line written at creation, and each recorded sample then adds a line
 * with its own sequence number. The section tests need no file: they build metrics straight from a
 * report and compare fields or JSON.
 */
#include "core/qel_bench_trace_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/diagnostic_report.hpp"
#include "core/qel_bench_trace_sections.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "support/temporary_folder.hpp"

namespace qel::core {
namespace {

using namespace std::chrono_literals;

// Keys in natural order at every level (preEncodeSenderDrops before
// preEncodeSendLoopDrops), "\/" for a solidus, whole reals without ".0".
constexpr const char* kGoldenDiagnosticLine =
    R"({"diagnosticReport":{"audioBytesSent":0,"audioFramesSent":0,"avgCaptureMs":0,"avgEncodeMs":0,)"
    R"("avgSendMs":0,"captureDrops":0,"captureErrors":0,"currentBitrateKbps":0,"decodeErrors":0,)"
    R"("encodeBytesTotal":0,"encodeDrops":0,"encodedVideoBitrateKbps":0,"encoderTargetBitrateKbps":0,)"
    R"("framesCaptured":0,"framesDecoded":0,"framesEncoded":0,"framesRendered":0,"gopDurationMs":0,)"
    R"("intervalBitrateMbps":1.5,"intervalFps":30,"keyframeIntervalFrames":0,"keyframesSent":0,)"
    R"("lateFrames":0,"packetLossPct":0,"peakEncodeMs":0,"peakFrameBytes":0,"preEncodeBackpressureDrops":0,)"
    R"("preEncodeFrameSlotDrops":0,"preEncodeSenderDrops":1,"preEncodeSendLoopDrops":2,"rttMs":18,)"
    R"("sessionDurationSeconds":2.5,"slotDrops":0,"transportBackpressureDrops":0,)"
    R"("transportLastVideoFrameIdSent":59,"transportMode":2,"transportPendingSends":4,"videoBytesSent":0,)"
    R"("videoFramesSent":60,"videoProtectionBitrateKbps":0,"videoRetransmitBitrateKbps":0,)"
    R"("wireOverheadPct":250},"elapsedMs":1250,"event":"diagnostic",)"
    R"("fields":{"transportCarrier":" quic\/stream "},"latency":{"ageMs":18,"ageP99Ms":18},)"
    R"("role":"streamer","runId":"a\/b","schemaVersion":1,"selected":{"codecLabel":"H.264\/AVC",)"
    R"("targetFps":29.97},"sequence":0,"streamer":{"avg_capture_ms":0,"avg_encode_ms":0,"avg_send_ms":0,)"
    R"("bitrate_kbps":0,"capture_drops":0,"capture_fps":30,"encode_drops":0,"encode_fps":30,)"
    R"("encoded_bitrate_kbps":0,"frames_captured":0,"frames_dropped":0,"frames_encoded":0,"frames_sent":60,)"
    R"("gop_duration_ms":0,"keyframe_interval_frames":0,"keyframes_sent":0,"last_video_frame_id_sent":59,)"
    R"("p95_encode_ms":0,"peak_frame_bytes":0,"pre_encode_backpressure_drops":0,)"
    R"("pre_encode_frame_slot_drops":0,"pre_encode_send_loop_drops":2,"pre_encode_sender_drops":1,)"
    R"("protection_bitrate_kbps":0,"retransmit_bitrate_kbps":0,"slot_drops":0,"target_bitrate_kbps":0,)"
    R"("transport_backpressure_drops":0,"transport_pending_sends":4,"wire_overhead_percent":2.5},)"
    R"("timestamp":"2024-01-01T00:00:01Z","transport":{"backpressure_drops":0,"bitrate_kbps":0,)"
    R"("mode":"quic_relay","p2p":false,"packet_loss_percent":0,"pending_sends":4,"rttMs":18,)"
    R"("transportCarrier":"quic\/stream"},"type":"qel-streaming-session-sample"})";

// Gives each test its own folder and clocks. The sinks are locals of the test bodies, so both
// members outlive them.
class QELBenchTraceSinkTest : public ::testing::Test {
 protected:
  // Fills in the run id and both secrets, so a test that wants no run id, or another one, changes
  // its copy afterwards.
  QELBenchConfig configAt(const std::string& relativePath) const {
    QELBenchConfig config;
    config.runId = "run-7";
    config.roomKey = "ROOMKEY123";
    config.streamCode = "code42";
    // The path is padded with blanks and a newline on purpose. The tests read back from the
    // unpadded path, so they pass only if the sink trims the setting.
    config.tracePath = "  " + (folder.path() / relativePath).string() + "\n";
    return config;
  }

  // Opens in binary mode so that no line-ending translation hides a stray byte. A missing file
  // gives an empty vector, which then fails the size checks rather than crashing.
  static std::vector<std::string> lines(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> result;
    for (std::string line; std::getline(file, line);) result.push_back(line);
    return result;
  }

  platform::gpu::testing::TemporaryFolder folder;
  // Starts at 2024-01-01T00:00:00Z, as the expected headers show. advance moves both the wall time
  // and the elapsed time, while stepWall moves the wall time alone.
  platform::ManualClocks clocks;
};

TEST_F(QELBenchTraceSinkTest, ABlankOrAbsentTracePathGivesNoSinkAndTouchesNothing) {
  QELBenchConfig config;
  EXPECT_EQ(QELBenchTraceSink::create(config, QELBenchRole::player, clocks), nullptr);
  config.tracePath = " \t\n";
  EXPECT_EQ(QELBenchTraceSink::create(config, QELBenchRole::player, clocks), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(QELBenchTraceSinkTest, CreationMakesTheFoldersAndReplacesAnEarlierTrace) {
  // Two old lines are put in place first, so a sink that appended would leave three lines and one
  // that replaces leaves just the header.
  folder.write("deep/er/trace.jsonl", "an earlier run\nwith two lines\n");
  const auto sink = QELBenchTraceSink::create(configAt("deep/er/trace.jsonl"), QELBenchRole::player, clocks);
  ASSERT_NE(sink, nullptr);
  // The sink is still alive at this point, so the header has to reach the file during create and
  // not when the sink is destroyed.
  const auto written = lines(folder.path() / "deep/er/trace.jsonl");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], R"({"exportedAt":"2024-01-01T00:00:00Z","role":"player","runId":"run-7","schemaVersion":1,)"
                        R"("type":"qel-streaming-session-trace"})");

  // Nothing has made the folder "new" yet, so here the sink has to create the parent folder
  // itself.
  const auto fresh = QELBenchTraceSink::create(configAt("new/trace.jsonl"), QELBenchRole::streamer, clocks);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(lines(folder.path() / "new/trace.jsonl").size(), 1u);
}

TEST_F(QELBenchTraceSinkTest, EventSamplesAreSortedNumberedAndRedacted) {
  auto config = configAt("trace.jsonl");
  // Without a run id the key is left out of the header and the samples, not written as null or as
  // an empty text. The expected lines below show this.
  config.runId.reset();
  const auto sink = QELBenchTraceSink::create(config, QELBenchRole::player, clocks);
  ASSERT_NE(sink, nullptr);

  sink->record("connect_started", {});
  // Elapsed time counts from the sink's creation, so this gives 1500 in the second sample. Wall
  // time goes to 00:00:01.5 and then back an hour, which prints as 23:00:01 of the day before,
  // with the fraction dropped.
  clocks.advance(1500ms);
  clocks.stepWall(-1h);  // a wall clock set back changes the timestamp, not the age
  // Two kinds of redaction meet here: a secret inside a value is replaced in place and the rest of
  // the text is kept, while a field whose name marks it as a secret vanishes completely.
  sink->record("connect_failed", {{"error", "room ROOMKEY123 at a/b refused code42"}, {"roomKey", "ROOMKEY123"}});

  const auto written = lines(folder.path() / "trace.jsonl");
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].find("runId"), std::string::npos);
  // The header takes no sequence number, so the first sample is 0. An empty field map is still
  // written as an empty object.
  EXPECT_EQ(written[1], R"({"elapsedMs":0,"event":"connect_started","fields":{},"role":"player","schemaVersion":1,)"
                        R"("sequence":0,"timestamp":"2024-01-01T00:00:00Z","type":"qel-streaming-session-sample"})");
  EXPECT_EQ(written[2],
            R"({"elapsedMs":1500,"event":"connect_failed","fields":{"error":"room [redacted] at a\/b refused )"
            R"([redacted]"},"role":"player","schemaVersion":1,"sequence":1,"timestamp":"2023-12-31T23:00:01Z",)"
            R"("type":"qel-streaming-session-sample"})");
}

TEST_F(QELBenchTraceSinkTest, ADeletedTraceIsNotRecreatedAndItsNumbersStayUsed) {
  const auto path = folder.path() / "trace.jsonl";
  const auto sink = QELBenchTraceSink::create(configAt("trace.jsonl"), QELBenchRole::player, clocks);
  ASSERT_NE(sink, nullptr);
  sink->record("first", {});
  // Removing the file while the sink is alive shows that a later record does not create it again.
  // A sample lost this way raises no error to the caller.
  std::filesystem::remove(path);
  sink->record("lost", {});
  EXPECT_FALSE(std::filesystem::exists(path));

  { std::ofstream recreated(path); }
  // The numbers run first 0, lost 1, after 2. The sample without a file still uses up its number,
  // so a reader can see the gap.
  sink->record("after", {});
  const auto written = lines(path);
  // One line means the header is not written again when the file comes back: it belongs to
  // creation alone.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find(R"("sequence":2)"), std::string::npos);
}

TEST_F(QELBenchTraceSinkTest, DiagnosticSamplesCarryTheReportAndTheReceiverTrace) {
  const auto sink = QELBenchTraceSink::create(configAt("diag.jsonl"), QELBenchRole::player, clocks);
  ASSERT_NE(sink, nullptr);
  DiagnosticReport report;
  report.framesDecoded = 12;
  // Sets one counter and leaves the rest at their defaults, so the 3 read back below can come from
  // this object alone.
  const QELBenchReceiverMetrics receiver{.keyframe_requests_sent = 3};
  sink->recordDiagnostic(report, std::nullopt, {{"framesReceived", "14"}}, receiver);
  const auto written = lines(folder.path() / "diag.jsonl");
  ASSERT_EQ(written.size(), 2u);
  // Parsed instead of compared as text, because this test is about which sections exist. The exact
  // bytes are pinned by the golden line test.
  const auto sample = platform::Json::parse(written[1]);
  EXPECT_EQ(sample["event"], "diagnostic");
  EXPECT_EQ(sample["fields"]["framesReceived"], "14");
  EXPECT_EQ(sample["diagnosticReport"]["framesDecoded"], 12);
  EXPECT_EQ(sample["receiver"]["keyframe_requests_sent"], 3);
  // The media argument was nullopt, so its section is missing, not null. The report is filed under
  // diagnosticReport, and the shorter key must not appear beside it.
  EXPECT_FALSE(sample.contains("selected"));
  EXPECT_FALSE(sample.contains("report"));
}

TEST_F(QELBenchTraceSinkTest, ADiagnosticLineIsWrittenByteForByte) {
  auto config = configAt("golden.jsonl");
  config.runId = "a/b";
  const auto sink = QELBenchTraceSink::create(config, QELBenchRole::streamer, clocks);
  ASSERT_NE(sink, nullptr);
  DiagnosticReport report;
  // The values set from here on are those that differ from zero in the golden line. A change to a
  // report default or to a derived section therefore shows up there as a changed byte.
  report.sessionDurationSeconds = 2.5;
  report.videoFramesSent = 60;
  report.preEncodeSenderDrops = 1;
  report.preEncodeSendLoopDrops = 2;
  // Appears twice in the golden line: as 250 in the raw report and as 2.5 in the streamer section,
  // which divides by 100.
  report.wireOverheadPct = 250;
  report.transportMode = 2;
  report.transportPendingSends = 4;
  report.transportBackpressureDrops = 0;
  report.transportLastVideoFrameIdSent = 59;
  report.rttMs = 18;
  report.intervalFps = 30;
  report.intervalBitrateMbps = 1.5;
  const QELBenchSelectedMedia selected{.codecLabel = "H.264/AVC", .targetFps = 29.97};
  // Gives elapsedMs 1250 and a timestamp of 00:00:01, since the timestamp carries whole seconds.
  clocks.advance(1250ms);
  // The carrier text has blanks at both ends. The fields section keeps them as given, while the
  // transport section carries the trimmed text, so the two copies in the golden line differ.
  sink->recordDiagnostic(report, selected, {{"transportCarrier", " quic/stream "}}, std::nullopt);

  const auto written = lines(folder.path() / "golden.jsonl");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], R"({"exportedAt":"2024-01-01T00:00:00Z","role":"streamer","runId":"a\/b","schemaVersion":1,)"
                        R"("type":"qel-streaming-session-trace"})");
  EXPECT_EQ(written[1], kGoldenDiagnosticLine);
}

TEST_F(QELBenchTraceSinkTest, EightThreadsWriteWholeLinesWithEveryNumberOnce) {
  const auto sink = QELBenchTraceSink::create(configAt("threads.jsonl"), QELBenchRole::player, clocks);
  ASSERT_NE(sink, nullptr);
  constexpr int kThreads = 8;
  constexpr int kSamples = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes, and then ends,
    // while the threads still run. The sink is shared by reference and has to stay alive until the
    // joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSamples; ++i) {
        // Mixes both recording calls so that they compete for the same file and the same counter:
        // 13 events and 12 diagnostics per thread.
        if (i % 2 == 0) {
          sink->record("tick", {{"thread", std::to_string(t)}, {"text", std::string(200, 'x')}});
        } else {
          sink->recordDiagnostic(DiagnosticReport{}, QELBenchSelectedMedia{}, {}, QELBenchReceiverMetrics{});
        }
      }
    });
  }
  // All threads must be joined before the file is read, or the line count would depend on timing.
  // Destroying a thread that is still joinable would also end the process.
  for (auto& thread : threads) thread.join();

  const auto written = lines(folder.path() / "threads.jsonl");
  // One header plus 8 * 25 samples makes 201 lines.
  ASSERT_EQ(written.size(), 1u + kThreads * kSamples);
  std::vector<std::int64_t> numbers;
  for (std::size_t i = 1; i < written.size(); ++i) {
    // Two writes mixed into each other would leave a line that does not parse, so this is the
    // check for whole lines. The loop starts at 1 to skip the header.
    const auto sample = platform::parseJson(written[i]);
    ASSERT_TRUE(sample.has_value()) << written[i];
    numbers.push_back(sample->at("sequence").get<std::int64_t>());
  }
  // The order of lines in the file is not tested. After sorting, position i must hold number i,
  // from 0 to 199; a number used twice or skipped would shift those after it.
  std::ranges::sort(numbers);
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<std::int64_t>(i));
}

TEST_F(QELBenchTraceSinkTest, CredentialsNeverReachTheFile) {
  auto config = configAt("secret.jsonl");
  // Puts a secret in the run id as well, because the header is a separate way into the file from
  // the samples.
  config.runId = "run ROOMKEY123";
  const auto sink = QELBenchTraceSink::create(config, QELBenchRole::player, clocks);
  ASSERT_NE(sink, nullptr);
  // Secrets are placed in the event name, in a field name and in a value, next to two fields that
  // have to go because of their names alone.
  sink->record("event code42", {{"code42", "ROOMKEY123/code42"}, {"room_key", "x"}, {"accessToken", "t"}});
  const QELBenchSelectedMedia selected{.codecLabel = "code42"};
  sink->recordDiagnostic(DiagnosticReport{}, selected, {{"transportCarrier", "ROOMKEY123"}}, std::nullopt);

  // Searches the raw bytes instead of parsed values, so keys, the header and each section are
  // covered at once.
  std::ifstream file(folder.path() / "secret.jsonl", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  const auto text = bytes.str();
  // The last two entries are field names, not secret values: those fields must leave no trace of
  // their names either.
  for (const char* secret : {"ROOMKEY123", "code42", "room_key", "accessToken"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // An empty file would pass the search above. These two checks prove that both samples were
  // written and that the text around a secret survives.
  EXPECT_NE(text.find(R"("event":"event [redacted]")"), std::string::npos);
  EXPECT_NE(text.find(R"("transportCarrier":"[redacted]")"), std::string::npos);
}

TEST(QELBenchTraceSectionsTest, TransportModeCarrierAndP2PFollowTheirSources) {
  // One row per rule. The name is printed on failure, code goes into the report, fields plays the
  // part of the sample's field map, and the rest is the expected result.
  struct Case {
    const char* name;
    std::uint8_t code;
    QELBenchTransportMetrics::Fields fields;
    const char* mode;
    const char* carrier;
    bool p2p;
  };
  // A non-blank mode text beats the report's code and is normalised: trimmed, lower-cased, with
  // hyphens and spaces made underscores, so " Quic-Relay " becomes quic_relay. p2p is true if
  // either source says so, hence the row with code 1 and a relay text. A blank first key is not
  // skipped in favour of the second key but hands the choice to the code. The carrier is trimmed
  // without being normalised and falls back to the mode.
  const std::vector<Case> cases{
      {"report code only", 2, {}, "quic_relay", "quic_relay", false},
      {"no code", 0, {}, "unknown", "unknown", false},
      {"field wins over the code", 2, {{"transportMode", " Quic-Relay "}}, "quic_relay", "quic_relay", false},
      {"p2p from the code alone", 1, {{"transportMode", " Quic-Relay "}}, "quic_relay", "quic_relay", true},
      {"spaces become underscores", 2, {{"transportMode", "QUIC P2P"}}, "quic_p2p", "quic_p2p", true},
      {"player spelling", 0, {{"transportMode", "quicRelay"}}, "quic_relay", "quic_relay", false},
      {"other texts pass normalised", 0, {{"transportMode", "Dis-connected"}}, "dis_connected", "dis_connected", false},
      {"a blank first key lets the code decide",
       1,
       {{"transportMode", " "}, {"transport_mode", "relay"}},
       "quic_p2p",
       "quic_p2p",
       true},
      {"tier key", 0, {{"transport_tier", "quic_relay_v3"}}, "quic_relay", "quic_relay", false},
      {"carrier trimmed, kept as given",
       2,
       {{"carrier", "  quic_direct_persistent_stream "}},
       "quic_relay",
       "quic_direct_persistent_stream",
       false},
      {"first carrier key wins", 2, {{"transportCarrier", "A"}, {"carrier", "B"}}, "quic_relay", "A", false},
      {"blank carrier falls back to the mode", 2, {{"transport_carrier", "\n"}}, "quic_relay", "quic_relay", false},
  };
  for (const auto& c : cases) {
    DiagnosticReport report;
    report.transportMode = c.code;
    const QELBenchTransportMetrics transport(report, c.fields);
    EXPECT_EQ(transport.mode, c.mode) << c.name;
    EXPECT_EQ(transport.transportCarrier, c.carrier) << c.name;
    EXPECT_EQ(transport.p2p, c.p2p) << c.name;
  }
  // Blank and absent text both give no value instead of "unknown", which lets the caller tell
  // "nothing given" from a mode and turn to the code.
  EXPECT_EQ(normalizedBenchTransportMode(std::nullopt), std::nullopt);
  EXPECT_EQ(normalizedBenchTransportMode(" \n"), std::nullopt);
  EXPECT_EQ(normalizedBenchTransportMode("P2P"), "quic_p2p");
}

TEST(QELBenchTraceSectionsTest, SectionsDeriveFromTheReport) {
  DiagnosticReport report;
  // The drop counters get different values from 1 to 5, so the sum below shows which of them were
  // added.
  report.intervalFps = 24;
  report.captureDrops = 1;
  report.encodeDrops = 2;
  report.slotDrops = 3;
  report.preEncodeBackpressureDrops = 4;
  report.preEncodeFrameSlotDrops = 5;
  report.wireOverheadPct = 250;
  report.packetLossPct = 3;
  report.rttMs = 40;
  report.lateFrames = 6;
  report.peakEncodeMs = 8.5;
  const auto streamer = QELBenchStreamerMetrics(report).toJson();
  // The report has a single interval rate, so capture and encode rates are both taken from it.
  EXPECT_EQ(streamer["capture_fps"], streamer["encode_fps"]);
  // 1 + 2 + 3 + 4 = 10, so the back-pressure drops are counted. The 5 frame slot drops are left
  // out; adding them would give 15.
  EXPECT_EQ(streamer["frames_dropped"], 10);  // the three pre-encode parts are not added in
  EXPECT_EQ(streamer["wire_overhead_percent"], 2.5);
  EXPECT_EQ(streamer["p95_encode_ms"], 8.5);
  // This report sets no transport counters, yet they are written as 0. The frame ids checked next
  // are left out instead, since 0 could be read as a real id.
  EXPECT_EQ(streamer["transport_pending_sends"], 0);
  EXPECT_EQ(streamer["transport_backpressure_drops"], 0);
  for (const char* absent : {"next_video_frame_id", "last_video_frame_id_sent", "last_keyframe_frame_id_sent"})
    EXPECT_FALSE(streamer.contains(absent)) << absent;
  // Guards against keys added or lost unnoticed. The golden line has 30 keys here because its
  // report also sets the last sent video frame id.
  EXPECT_EQ(streamer.size(), 29u);

  EXPECT_EQ(QELBenchPlayerMetrics(report).toJson(),
            platform::Json::parse(
                R"({"decode_fps":24.0,"render_fps":24.0,"decode_errors":0,"frames_dropped":6,"freeze_count":0})"));
  const auto transport = QELBenchTransportMetrics(report, {}).toJson();
  // The report's 3 is in hundredths of a percent, the same scale as the wire overhead, so it
  // becomes 0.03.
  EXPECT_EQ(transport["packet_loss_percent"], 0.03);
  EXPECT_EQ(transport["pending_sends"], 0);
  EXPECT_EQ(transport["backpressure_drops"], 0);
  // Both ages are the report's round-trip time of 40: there is no separate percentile behind
  // ageP99Ms.
  EXPECT_EQ(QELBenchLatencyMetrics(report).toJson(), platform::Json::parse(R"({"ageMs":40,"ageP99Ms":40})"));
}

TEST(QELBenchTraceSectionsTest, PublicSectionsCodeBothWays) {
  // Each member of the media section is optional, and an unset one writes no key.
  EXPECT_EQ(QELBenchSelectedMedia{}.toJson().dump(), "{}");
  const QELBenchSelectedMedia media{
      .codecLabel = "HEVC", .bitDepth = 10, .targetFps = 59.94, .encodedWidth = 3840, .dataRateLimitBytes = 1'000'000};
  // Comparing the whole object also shows that members left unset here come back unset and not as
  // zero.
  EXPECT_EQ(QELBenchSelectedMedia::fromJson(media.toJson()), media);
  // A number sent as text is refused, not converted, and one bad member fails the whole read.
  EXPECT_FALSE(QELBenchSelectedMedia::fromJson(platform::Json::parse(R"({"bitDepth":"10"})")).has_value());

  const QELBenchReceiverMetrics receiver{
      .partial_frames = 2, .waiting_for_keyframe = true, .fec_frames_recovered = 7, .pending_reordered_frames = 1};
  const auto json = receiver.toJson();
  EXPECT_EQ(json.size(), 12u);  // eleven required, one optional present
  EXPECT_EQ(QELBenchReceiverMetrics::fromJson(json), receiver);
  // Erasing one key at a time from a valid object isolates the rule: a missing optional key still
  // reads, a missing required one fails the whole read.
  auto withoutOptional = json;
  withoutOptional.erase("pending_reordered_frames");
  EXPECT_TRUE(QELBenchReceiverMetrics::fromJson(withoutOptional).has_value());
  auto withoutRequired = json;
  withoutRequired.erase("partial_frames");
  EXPECT_FALSE(QELBenchReceiverMetrics::fromJson(withoutRequired).has_value());
}

}  // namespace
}  // namespace qel::core
