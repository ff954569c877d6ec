// The session counters' and the credential redactor's costs, each against a
// floor measured in the same run:
//   - one frame's records (recordCapture, recordEncode, recordSend) against
//     the same number of relaxed fetch_add on a counter block of the
//     thread's own: what the records cost beyond the atomic additions they
//     must make; beside it the same with four threads recording at once,
//     each the records of one stage (capture, encode, send, audio), as a
//     sending session runs them;
//   - redacting a 12 KB player snapshot with two credentials (parse, walk,
//     natural-order write) against one nlohmann parse and dump of it.
//
// Ends with:
//   ratio diagnostics-record: <records ns ÷ fetch_add ns> (goal <= 1.5)
//   ratio redact-snapshot: <redactJSON µs ÷ parse-and-dump µs> (goal <= 4)
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/diagnostic_credential_redactor.hpp"
#include "core/session_diagnostics.hpp"

namespace {

using qel::core::DiagnosticCredentialRedactor;
using qel::core::SessionDiagnostics;

// recordCapture makes 3 additions, recordEncode 4 for a frame that is not a
// keyframe, recordSend 6.
constexpr int kAdditionsPerFrame = 13;

SessionDiagnostics& sharedDiagnostics() {
  static SessionDiagnostics diagnostics;
  return diagnostics;
}

void BM_FrameRecords(benchmark::State& state) {
  auto& diagnostics = sharedDiagnostics();
  std::uint64_t frame = 0;
  for (auto _ : state) {
    ++frame;
    diagnostics.recordCapture(1'200);
    diagnostics.recordEncode(2'000 + (frame & 7), 40'000, false);
    diagnostics.recordSend(300, 40'000);
  }
}
BENCHMARK(BM_FrameRecords)->UseRealTime();

void BM_PrivateFetchAdd(benchmark::State& state) {
  alignas(64) std::array<std::atomic<std::uint64_t>, kAdditionsPerFrame> block{};
  for (auto _ : state) {
    for (auto& counter : block) counter.fetch_add(1, std::memory_order_relaxed);
  }
  benchmark::DoNotOptimize(block[0].load(std::memory_order_relaxed));
}
BENCHMARK(BM_PrivateFetchAdd)->UseRealTime();

// Four stages on four threads, one stage each, as the sending side runs them.
void BM_StageRecordsFourThreads(benchmark::State& state) {
  auto& diagnostics = sharedDiagnostics();
  const int stage = state.thread_index();
  for (auto _ : state) {
    switch (stage) {
      case 0: diagnostics.recordCapture(1'200); break;
      case 1: diagnostics.recordEncode(2'000, 40'000, false); break;
      case 2: diagnostics.recordSend(300, 40'000); break;
      default: diagnostics.audioFramesSent.fetch_add(1, std::memory_order_relaxed); break;
    }
  }
}
BENCHMARK(BM_StageRecordsFourThreads)->Threads(4)->UseRealTime();

// A player's automation snapshot of about 12 KB, with the room key and the
// stream code both as members (removed) and inside texts (masked).
const std::string& snapshot() {
  static const std::string text = [] {
    nlohmann::json object{{"connectionState", "connected"},
                          {"error", nullptr},
                          {"roomKey", "studio-7"},
                          {"streamCode", "4711"},
                          {"active", true},
                          {"starting", false},
                          {"title", "Review of studio-7, stream 4711"},
                          {"observed",
                           {{"codec", "H.264/AVC"},
                            {"resolution", "1920x1080"},
                            {"frameRate", "59.94fps"},
                            {"bitDepth", 10},
                            {"chroma", "4:2:2"},
                            {"primaries", "bt2020"},
                            {"transfer", "smpte-st-2084"},
                            {"matrix", "bt2020-ncl"},
                            {"range", "video"}}}};
    nlohmann::json history = nlohmann::json::array();
    for (int second = 0; history.dump().size() < 11'650; ++second) {
      history.push_back({{"second", second},
                         {"framesDecoded", 60 * second},
                         {"bitrateKbps", 18'000.5 + second},
                         {"transportMode", "quicRelay"},
                         {"note", second % 10 == 0 ? "reconnected to studio-7" : "steady"}});
    }
    object["history"] = std::move(history);
    return object.dump();
  }();
  return text;
}

void BM_RedactSnapshot(benchmark::State& state) {
  const DiagnosticCredentialRedactor redactor({"studio-7", "4711"});
  for (auto _ : state) {
    auto redacted = redactor.redactJSON(snapshot());
    benchmark::DoNotOptimize(redacted);
  }
}
BENCHMARK(BM_RedactSnapshot)->UseRealTime();

void BM_ParseAndDumpSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    auto text = nlohmann::json::parse(snapshot()).dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ParseAndDumpSnapshot)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    const auto records = reporter.seconds("BM_FrameRecords");
    const auto additions = reporter.seconds("BM_PrivateFetchAdd");
    const auto fourThreads = reporter.seconds("BM_StageRecordsFourThreads");
    const auto redact = reporter.seconds("BM_RedactSnapshot");
    const auto parse = reporter.seconds("BM_ParseAndDumpSnapshot");
    std::printf("snapshot: %zu bytes\n", snapshot().size());
    if (fourThreads) std::printf("four threads recording at once: %.1f ns per record\n", *fourThreads * 1e9);
    qel::bench::printRatio("diagnostics-record",
                           records && additions ? std::optional(*records / *additions) : std::nullopt, 2, "<= 1.5");
    qel::bench::printRatio("redact-snapshot", redact && parse ? std::optional(*redact / *parse) : std::nullopt, 2,
                           "<= 4");
  });
}
