/*
 * Checks the counters of a sending session and the reports built from them. The record methods
 * feed lifetime totals, an interval window and several peaks; makeDiagnosticReport and
 * makeSessionReport read the totals, while takeIntervalSnapshot reads the window and clears it.
 * Manual clocks move only when a test advances them, so durations and rates come out exact. The
 * later tests write session reports to a temporary folder and check file names, permissions, the
 * number of files kept and the errors returned.
 */
#include "core/session_diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostic_report.hpp"
#include "core/session_report_files.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "support/temporary_folder.hpp"

namespace qel::core {
namespace {

using namespace std::chrono_literals;

TEST(SessionDiagnosticsTest, AFreshReportHasZerosAndLeavesTheFrameIdsOut) {
  platform::ManualClocks clocks;
  SessionDiagnostics diagnostics(clocks);
  clocks.advance(3s);
  const auto report = makeDiagnosticReport(diagnostics, std::nullopt);
  EXPECT_DOUBLE_EQ(report.sessionDurationSeconds, 3.0);
  EXPECT_EQ(report.framesCaptured, 0u);
  // With no frames recorded the averages must be 0 and not NaN, which a division by zero frames
  // would give; a NaN would also make this sum compare unequal.
  EXPECT_EQ(report.avgCaptureMs + report.avgEncodeMs + report.avgSendMs, 0.0);
  EXPECT_EQ(report.intervalFps + report.intervalBitrateMbps, 0.0);
  const auto json = report.toJson();
  EXPECT_EQ(json.at("transportPendingSends"), 0);
  EXPECT_EQ(json.at("transportBackpressureDrops"), 0);
  for (const char* absent : {"transportNextVideoFrameId", "transportLastVideoFrameIdSent",
                             "transportLastKeyframeFrameIdSent", "receiverPath"})
    EXPECT_FALSE(json.contains(absent)) << absent;
  const auto withPath =
      makeDiagnosticReport(diagnostics, ReceiverPathMetrics{.route = ReceiverPathMetrics::Route::direct});
  EXPECT_TRUE(withPath.toJson().contains("receiverPath"));
}

TEST(SessionDiagnosticsTest, RecordsFeedTheTotalsTheIntervalAndThePeaks) {
  platform::ManualClocks clocks;
  SessionDiagnostics diagnostics(clocks);
  for (int frame = 0; frame < 60; ++frame) {
    diagnostics.recordCapture(500);
    // Frames 7 and 8 take 3000 and 1000 µs, which cancel out around 2000: the total stays at 120
    // 000 µs while the peak rises to 3000. Keyframes fall on frames 0 and 30, hence the two
    // expected below.
    diagnostics.recordEncode(frame == 7   ? 3000
                             : frame == 8 ? 1000
                                          : 2000,
                             frame == 0 ? 40'000 : 3'500, frame % 30 == 0);
    // 43 500 bytes plus 59 times 3 500 makes 250 000. That is 2 000 000 bits, or 1 Mbps over the
    // two seconds.
    diagnostics.recordSend(100, frame == 0 ? 43'500 : 3'500);  // 250 000 bytes in all
  }
  // These three events land in different counters: the slot drop shows in drops, the encode drop
  // in encodeDrops, and the capture error in neither.
  diagnostics.recordCaptureError();
  diagnostics.recordEncodeDrop();
  diagnostics.recordSlotDrop();
  clocks.advance(2s);

  const auto snapshot = diagnostics.takeIntervalSnapshot();
  EXPECT_DOUBLE_EQ(snapshot.fps, 30.0);
  EXPECT_DOUBLE_EQ(snapshot.bitrateMbps, 1.0);
  EXPECT_DOUBLE_EQ(snapshot.avgEncodeMs, 2.0);  // 120 000 µs over 60 frames
  EXPECT_DOUBLE_EQ(snapshot.avgCaptureMs, 0.5);
  EXPECT_DOUBLE_EQ(snapshot.avgSendMs, 0.1);
  EXPECT_DOUBLE_EQ(snapshot.peakEncodeMs, 3.0);
  EXPECT_EQ(snapshot.keyframes, 2u);
  EXPECT_EQ(snapshot.drops, 1u);
  EXPECT_EQ(snapshot.encodeDrops, 1u);
  EXPECT_DOUBLE_EQ(snapshot.intervalSeconds, 2.0);

  // The snapshot cleared the interval peak only: the quality sampler's and
  // the frame-size peak stay, and the report now shows 0 (kept as designed).
  EXPECT_EQ(diagnostics.peakEncodeUs.load(), 0u);
  EXPECT_EQ(diagnostics.qualityPeakEncodeUs.load(), 3000u);
  EXPECT_EQ(diagnostics.peakFrameBytes.load(), 40'000u);
  EXPECT_EQ(makeDiagnosticReport(diagnostics, std::nullopt).peakEncodeMs, 0.0);
  EXPECT_EQ(diagnostics.makeSessionReport().peakEncodeMs, 0.0);
  EXPECT_EQ(diagnostics.captureErrors.load(), 1u);

  // Nothing sent since: all zeros, and an interval under 1 ms counts as 1 ms.
  clocks.advance(500us);
  // Comparing with a snapshot that sets just intervalSeconds checks that the other fields went
  // back to their defaults, so counts from the first interval do not leak into the second.
  const auto empty = diagnostics.takeIntervalSnapshot();
  EXPECT_EQ(empty, IntervalSnapshot{.intervalSeconds = 0.001});
}

TEST(SessionDiagnosticsTest, PreEncodeDropsCountEachNamedStage) {
  struct Case {
    bool frameSlot, sendLoop, sender;
    std::uint64_t expectedSlot, expectedLoop, expectedSender;
  };
  for (const auto& c : std::vector<Case>{{false, false, false, 0, 0, 0},
                                         {true, false, false, 1, 0, 0},
                                         {false, true, true, 0, 1, 1},
                                         {true, true, true, 1, 1, 1}}) {
    platform::ManualClocks clocks;
    SessionDiagnostics diagnostics(clocks);
    // One call stands for one dropped frame. The overall and interval counters rise by one however
    // many stages are named, even none, so the stage counters need not add up to the total: the
    // last row names three stages for a single drop.
    diagnostics.recordPreEncodeDrop(c.frameSlot, c.sendLoop, c.sender);
    EXPECT_EQ(diagnostics.preEncodeBackpressureDrops.load(), 1u);
    EXPECT_EQ(diagnostics.intervalDrops.load(), 1u);
    EXPECT_EQ(diagnostics.preEncodeFrameSlotDrops.load(), c.expectedSlot);
    EXPECT_EQ(diagnostics.preEncodeSendLoopDrops.load(), c.expectedLoop);
    EXPECT_EQ(diagnostics.preEncodeSenderDrops.load(), c.expectedSender);
  }
}

// Both limits must be passed. Two drops with nothing sent are a large share but too few; three
// drops beside 100 sent are about 3 percent and count; three beside 200 are about 1.5 percent and
// do not.
TEST(SessionDiagnosticsTest, SignificantEncodeDropsNeedMoreThanTwoAndTwoPercent) {
  struct Case {
    double fps, seconds;
    std::uint64_t drops;
    bool significant;
  };
  for (const auto& c : std::vector<Case>{{0.0, 5.0, 2, false},
                                         {20.0, 5.0, 3, true},      // 3 beside 100 sent
                                         {40.0, 5.0, 3, false}}) {  // 3 beside 200 sent
    const IntervalSnapshot snapshot{.fps = c.fps, .encodeDrops = c.drops, .intervalSeconds = c.seconds};
    EXPECT_EQ(snapshot.hasSignificantEncodeDrops(), c.significant) << c.drops << " at " << c.fps;
  }
}

TEST(SessionDiagnosticsTest, SessionReportRoundsAndDividesByEncodedFrames) {
  platform::ManualClocks clocks;
  SessionDiagnostics diagnostics(clocks);
  // The counters are set directly, not through the record methods, to pick values that land on
  // rounding edges. Captured and encoded counts differ so that a wrong divisor shows: 10 000 µs
  // over 5 frames is 2 ms, over 10 it would be 1 ms.
  diagnostics.framesCaptured = 10;
  diagnostics.framesEncoded = 5;
  diagnostics.captureUsTotal = 10'000;
  diagnostics.encodeUsTotal = 12'345;
  diagnostics.encodeBytesTotal = 1'572'864;
  diagnostics.videoFramesSent = 100;
  diagnostics.videoBytesSent = 1'000'000;
  diagnostics.slotDrops = 2;
  diagnostics.preEncodeBackpressureDrops = 3;
  diagnostics.peakEncodeUs = 4'445;
  diagnostics.reconnectAttempts = 1;
  // Rates must divide by the exact 3.333 s and not by the reported 3.33. 100 frames then give
  // 30.003 fps, shown as 30.0, whereas the rounded duration would give 30.03.
  clocks.advance(3333ms);

  const auto report = diagnostics.makeSessionReport();
  EXPECT_DOUBLE_EQ(report.sessionDurationS, 3.33);
  EXPECT_EQ(report.totalFramesSent, 100u);
  // Two slot drops and three pre-encode drops add up to five.
  EXPECT_EQ(report.totalFramesDropped, 5u);
  EXPECT_DOUBLE_EQ(report.avgFps, 30.0);
  EXPECT_DOUBLE_EQ(report.avgCaptureMs, 2.0);   // by frames encoded, not captured
  EXPECT_DOUBLE_EQ(report.avgEncodeMs, 2.47);   // 2469 µs, half away from zero
  EXPECT_DOUBLE_EQ(report.peakEncodeMs, 4.45);  // 444.5 hundredths round up
  // Sizes and rates use different units: 1 572 864 bytes are 1.5 times 1 048 576, while the
  // bitrate below counts in millions, 8 000 000 bits over 3.333 s being about 2.4.
  EXPECT_DOUBLE_EQ(report.totalEncodedMb, 1.5);
  EXPECT_DOUBLE_EQ(report.avgBitrateMbps, 2.4);
  EXPECT_EQ(report.reconnectAttempts, 1u);
  EXPECT_EQ(makeDiagnosticReport(diagnostics, std::nullopt).avgCaptureMs, 2.0);
  EXPECT_EQ(SessionReport::fromJson(report.toJson()), report);

  // The average times fall back to 0 when nothing was encoded. The frame rate depends on frames
  // sent, so it stays above 0.
  diagnostics.framesEncoded = 0;
  const auto unencoded = diagnostics.makeSessionReport();
  EXPECT_EQ(unencoded.avgEncodeMs + unencoded.avgCaptureMs, 0.0);
  EXPECT_GT(unencoded.avgFps, 0.0);
}

TEST(SessionDiagnosticsTest, ResetKeepsTrackersReconnectsAndTheInterval) {
  platform::ManualClocks clocks;
  SessionDiagnostics diagnostics(clocks);
  diagnostics.recordEncode(700, 1'000, true);
  diagnostics.recordSend(50, 1'000);
  diagnostics.recordPreEncodeDrop(true, false, false);
  diagnostics.framesDecoded = 9;
  diagnostics.rttMs = 40;
  diagnostics.transportMode = 2;
  diagnostics.reconnectAttempts = 4;
  diagnostics.transportNextVideoFrameId = 17;
  const auto started = diagnostics.sessionStartTime();
  // The second that passes before the reset shows whether the interval start survives. One frame
  // over 1 s gives 1 fps at the end; a window restarted by the reset would be counted as 1 ms and
  // give 1000.
  clocks.advance(1s);

  diagnostics.reset();
  const auto report = makeDiagnosticReport(diagnostics, std::nullopt);
  EXPECT_EQ(report.framesEncoded + report.videoFramesSent + report.keyframesSent + report.framesDecoded, 0u);
  EXPECT_EQ(report.rttMs, 0u);
  EXPECT_EQ(report.transportMode, 0);
  EXPECT_EQ(report.peakEncodeMs, 0.0);
  EXPECT_EQ(diagnostics.qualityPeakEncodeUs.load(), 0u);
  EXPECT_EQ(diagnostics.reconnectAttempts.load(), 4u);
  EXPECT_EQ(report.transportNextVideoFrameId, 17u);
  EXPECT_EQ(diagnostics.sessionStartTime(), started);
  const auto snapshot = diagnostics.takeIntervalSnapshot();
  EXPECT_EQ(snapshot.keyframes, 1u);  // the interval survives a reset
  EXPECT_EQ(snapshot.drops, 1u);
  EXPECT_DOUBLE_EQ(snapshot.fps, 1.0);
}

TEST(SessionDiagnosticsTest, EightThreadsGiveExactTotalsAndPeaksThatNeverFall) {
  platform::ManualClocks clocks;
  SessionDiagnostics diagnostics(clocks);
  constexpr int kThreads = 8;
  constexpr std::uint64_t kFrames = 2'000;
  std::atomic<bool> done{false};
  std::atomic<bool> peakFell{false};
  // Samples the peak while the writers run. A value lower than the previous sample means one
  // thread overwrote a larger peak with a smaller one. Relaxed loads are enough, because
  // successive reads of one atomic by one thread cannot go back in its modification order.
  std::thread watcher([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      const auto peak = diagnostics.qualityPeakEncodeUs.load(std::memory_order_relaxed);
      if (peak < last) peakFell = true;
      last = peak;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes it while earlier threads are
    // already running.
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 1; i <= kFrames; ++i) {
        diagnostics.recordCapture(1);
        // No two calls record the same time, and the largest is 2000 * 8 + 7 = 16 007, the peak
        // expected below. Each thread marks 20 keyframes, 160 in all.
        diagnostics.recordEncode(i * kThreads + static_cast<std::uint64_t>(t), 10, i % 100 == 0);
        diagnostics.recordSend(2, 10);
        diagnostics.recordSlotDrop();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The watcher loops until this flag is set, so it must be set before the join. Setting it after
  // the writers have finished keeps the watcher sampling for their whole run.
  done = true;
  watcher.join();

  const std::uint64_t total = kThreads * kFrames;
  EXPECT_EQ(diagnostics.framesCaptured.load(), total);
  EXPECT_EQ(diagnostics.framesEncoded.load(), total);
  EXPECT_EQ(diagnostics.keyframesSent.load(), total / 100);
  EXPECT_EQ(diagnostics.videoFramesSent.load(), total);
  EXPECT_EQ(diagnostics.videoBytesSent.load(), total * 10);
  EXPECT_EQ(diagnostics.sendUsTotal.load(), total * 2);
  EXPECT_EQ(diagnostics.intervalDrops.load(), total);
  EXPECT_EQ(diagnostics.peakEncodeUs.load(), kFrames * kThreads + kThreads - 1);
  EXPECT_EQ(diagnostics.qualityPeakEncodeUs.load(), kFrames * kThreads + kThreads - 1);
  EXPECT_FALSE(peakFell.load());
}

// Gives each test its own folder and clocks. The clocks start at second 1704067200, which is where
// the file names expected below come from.
class SessionReportFileTest : public ::testing::Test {
 protected:
  // Reads the whole file as raw bytes. A file that cannot be opened gives an empty string and no
  // error.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  platform::gpu::testing::TemporaryFolder folder;
  platform::ManualClocks clocks;
};

TEST_F(SessionReportFileTest, WritesAPrivateFileNamedAfterTheSecond) {
  SessionDiagnostics diagnostics(clocks);
  diagnostics.videoFramesSent = 30;
  // The name takes whole seconds and drops the fraction: 1.5 s after the start gives 1704067201,
  // not 1704067202.
  clocks.advance(1500ms);
  const auto written = diagnostics.writeSessionReport(folder.path());
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, folder.path() / "qel-session-1704067201.json");
  struct stat info {};
  ASSERT_EQ(::stat(written->c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto json = platform::Json::parse(read(*written));
  EXPECT_EQ(SessionReport::fromJson(json), diagnostics.makeSessionReport());
  EXPECT_EQ(read(*written).find(' '), std::string::npos);  // compact
}

TEST_F(SessionReportFileTest, KeepsEveryReportOfOneSecondAndLeavesAPlantedLinkAlone) {
  SessionDiagnostics diagnostics(clocks);
  // The link occupies the first name for this second. Writing must neither follow it into the
  // victim nor replace it, so the reports move on to the suffixes -2 and -3.
  folder.write("victim.txt", "keep me");
  std::filesystem::create_symlink(folder.path() / "victim.txt", folder.path() / "qel-session-1704067200.json");

  const auto first = diagnostics.writeSessionReport(folder.path());
  // Changes the content, so that comparing the two files later shows the second report did not
  // overwrite the first.
  diagnostics.videoFramesSent = 1;
  const auto second = diagnostics.writeSessionReport(folder.path());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->filename(), "qel-session-1704067200-2.json");
  EXPECT_EQ(second->filename(), "qel-session-1704067200-3.json");
  EXPECT_EQ(read(folder.path() / "victim.txt"), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(folder.path() / "qel-session-1704067200.json"));
  EXPECT_NE(read(*first), read(*second));
  // Only the three names and the victim: no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 4);
}

// Every sending session leaves a report in a shared temporary folder: the
// folder keeps the newest, ordered by the seconds and counts in their names
// (not by text: 999 is older than 1000), and touches nothing else.
TEST_F(SessionReportFileTest, TheFolderKeepsTheNewestReportsAndNothingElseIsTouched) {
  // Writes seconds 990 to 1014, which is five reports more than the limit of 20. With 1000-2 and
  // the one written below there are 27, so the seven oldest, 990 to 996, must go.
  for (int second = 990; second < 990 + static_cast<int>(kKeptSessionReports) + 5; ++second) {
    folder.write("qel-session-" + std::to_string(second) + ".json", "{}");
  }
  folder.write("qel-session-1000-2.json", "{}");
  // None of these counts as a report name: one has an extra ending, one has no number, one carries
  // the count 1 although counts start at 2, and one is unrelated.
  for (const auto* other : {"qel-session-1.json.bak", "qel-session-x.json", "qel-session-5-1.json", "notes.txt"}) {
    folder.write(other, "keep");
  }
  // The link has a valid report name and an old second, yet it must neither be deleted nor take up
  // one of the kept places.
  std::filesystem::create_symlink(folder.path() / "notes.txt", folder.path() / "qel-session-3.json");

  SessionDiagnostics diagnostics(clocks);  // writes at second 1704067200, the newest
  // Writing also trims the folder; the test makes no separate call for it before listing the
  // names.
  const auto written = diagnostics.writeSessionReport(folder.path());
  ASSERT_TRUE(written.has_value()) << written.error().message();

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    names.insert(entry.path().filename().string());
  }
  // Starts with two reports and the five entries that must stay. The loop below then adds 18 more
  // reports, reaching the limit plus five.
  std::set<std::string> expected{written->filename().string(), "qel-session-1000-2.json", "qel-session-1.json.bak",
                                 "qel-session-x.json",         "qel-session-5-1.json",    "notes.txt",
                                 "qel-session-3.json"};
  // The newest reports besides the one just written and 1000-2: seconds
  // 1014 down to 997.
  for (int second = 1014; expected.size() < kKeptSessionReports + 5; --second) {
    expected.insert("qel-session-" + std::to_string(second) + ".json");
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(keepNewestSessionReports(folder.path()), 0u);  // already within bounds
}

TEST_F(SessionReportFileTest, AnUnwritableDirectoryReturnsTheError) {
  SessionDiagnostics diagnostics(clocks);
  folder.write("plain-file", "");
  // One path does not exist and the other is a regular file, which cannot hold entries. Either
  // error code is accepted for both.
  for (const auto& directory : {folder.path() / "missing", folder.path() / "plain-file"}) {
    const auto written = diagnostics.writeSessionReport(directory);
    ASSERT_FALSE(written.has_value()) << directory;
    EXPECT_TRUE(written.error() == std::errc::no_such_file_or_directory ||
                written.error() == std::errc::not_a_directory)
        << written.error().message();
  }
  if (::geteuid() != 0) {  // root writes through any mode
    const auto closed = folder.path() / "closed";
    std::filesystem::create_directory(closed);
    // Without the write bit the folder can still be listed and entered, but no file can be created
    // in it.
    std::filesystem::permissions(closed, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const auto written = diagnostics.writeSessionReport(closed);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), std::errc::permission_denied);
  }
}

}  // namespace
}  // namespace qel::core
