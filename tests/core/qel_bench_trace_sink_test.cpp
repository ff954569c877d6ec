#include "core/qel_bench_trace_sink.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/diagnostic_report.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "support/temporary_folder.hpp"

namespace qel::core {
namespace {

using namespace std::chrono_literals;

class QELBenchTraceSinkTest : public ::testing::Test {
 protected:
  QELBenchConfig configAt(const std::string& relativePath) const {
    QELBenchConfig config;
    config.runId = "run-7";
    config.roomKey = "ROOMKEY123";
    config.streamCode = "code42";
    config.tracePath = "  " + (folder.path() / relativePath).string() + "\n";
    return config;
  }

  static std::vector<std::string> lines(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> result;
    for (std::string line; std::getline(file, line);) result.push_back(line);
    return result;
  }

  platform::gpu::testing::TemporaryFolder folder;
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
  folder.write("deep/er/trace.jsonl", "an earlier run\nwith two lines\n");
  const auto sink = QELBenchTraceSink::create(configAt("deep/er/trace.jsonl"), QELBenchRole::player, clocks);
  ASSERT_NE(sink, nullptr);
  const auto written = lines(folder.path() / "deep/er/trace.jsonl");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], R"({"exportedAt":"2024-01-01T00:00:00Z","role":"player","runId":"run-7","schemaVersion":1,)"
                        R"("type":"qel-streaming-session-trace"})");

  const auto fresh = QELBenchTraceSink::create(configAt("new/trace.jsonl"), QELBenchRole::streamer, clocks);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(lines(folder.path() / "new/trace.jsonl").size(), 1u);
}

TEST_F(QELBenchTraceSinkTest, EventSamplesAreSortedNumberedAndRedacted) {
  auto config = configAt("trace.jsonl");
  config.runId.reset();
  const auto sink = QELBenchTraceSink::create(config, QELBenchRole::player, clocks);
  ASSERT_NE(sink, nullptr);

  sink->record("connect_started", {});
  clocks.advance(1500ms);
  clocks.stepWall(-1h);  // a wall clock set back changes the timestamp, not the age
  sink->record("connect_failed", {{"error", "room ROOMKEY123 at a/b refused code42"}, {"roomKey", "ROOMKEY123"}});

  const auto written = lines(folder.path() / "trace.jsonl");
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].find("runId"), std::string::npos);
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
  std::filesystem::remove(path);
  sink->record("lost", {});
  EXPECT_FALSE(std::filesystem::exists(path));

  { std::ofstream recreated(path); }
  sink->record("after", {});
  const auto written = lines(path);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find(R"("sequence":2)"), std::string::npos);
}

TEST_F(QELBenchTraceSinkTest, DiagnosticSamplesCarryTheReportAndTheReceiverTrace) {
  const auto sink = QELBenchTraceSink::create(configAt("diag.jsonl"), QELBenchRole::player, clocks);
  ASSERT_NE(sink, nullptr);
  DiagnosticReport report;
  report.framesDecoded = 12;
  const auto receiver = platform::Json::parse(R"({"keyframeRequestsSent":3})");
  sink->recordDiagnostic(report, {{"framesReceived", "14"}}, nullptr, &receiver);
  const auto written = lines(folder.path() / "diag.jsonl");
  ASSERT_EQ(written.size(), 2u);
  const auto sample = platform::Json::parse(written[1]);
  EXPECT_EQ(sample["event"], "diagnostic");
  EXPECT_EQ(sample["fields"]["framesReceived"], "14");
  EXPECT_EQ(sample["report"]["framesDecoded"], 12);
  EXPECT_EQ(sample["receiver"]["keyframeRequestsSent"], 3);
  EXPECT_FALSE(sample.contains("selected"));
}

}  // namespace
}  // namespace qel::core
