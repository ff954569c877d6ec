// The bench trace of one end of a stream: a JSON-lines file whose first
// line is a header and every further line one recorded event, each object
// compact with its keys in ascending order.
//
//   auto sink = QELBenchTraceSink::create(config, QELBenchRole::player);
//   if (sink) sink->record("connect_started", {{"attempt", "1"}});
//
// Exists only when the configuration names a trace path. The room key and
// stream code of the configuration never reach the file: credential members
// are dropped and every occurrence of either value in a line, member names
// included, is replaced before it is written. Diagnostic samples carry the
// diagnostics report under "diagnosticReport" and the metric sections
// derived from it (core/qel_bench_trace_sections.hpp).
//
// Keys at every level in natural order, "\/" for a solidus, raw UTF-8, real
// numbers in their shortest form ("30", not "30.0"): the writer of
// platform/data/sorted_json_writer.hpp.
//
// Threads: record() from any thread. The sample's number is drawn under the
// lock, the line built outside it, and the append made under it again: lines
// never interleave, but two samples recorded at once may reach the file in
// the opposite order of their numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/qel_bench_config.hpp"
#include "core/qel_bench_receiver_metrics.hpp"
#include "core/qel_bench_selected_media.hpp"
#include "platform/data/json.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::core {

class DiagnosticCredentialRedactor;
struct DiagnosticReport;

class QELBenchTraceSink {
 public:
  using Fields = std::map<std::string, std::string>;

  // Null when the trace path is absent or blank after trimming, or when the
  // file cannot be created; otherwise a sink whose header line is written.
  // A new sink for the same path starts a new file. `clocks` outlives the
  // sink.
  static std::shared_ptr<QELBenchTraceSink> create(const QELBenchConfig& config, QELBenchRole role,
                                                   const platform::Clocks& clocks = platform::SystemClocks::instance());

  ~QELBenchTraceSink();
  QELBenchTraceSink(const QELBenchTraceSink&) = delete;
  QELBenchTraceSink& operator=(const QELBenchTraceSink&) = delete;

  // Appends one event sample. Never fails visibly: a line that cannot be
  // written is dropped, its sequence number staying used (a gap shows it).
  void record(const std::string& event, const Fields& fields);
  // Appends one sample with the event "diagnostic": the fields, the report,
  // the sections derived from it (streamer or player by role, transport,
  // latency) and, when given, the selected media and the receiver's
  // counters.
  void recordDiagnostic(const DiagnosticReport& report, const std::optional<QELBenchSelectedMedia>& selected,
                        const Fields& fields, const std::optional<QELBenchReceiverMetrics>& receiver);

  const std::filesystem::path& path() const { return path_; }

 private:
  QELBenchTraceSink(QELBenchRole role, std::optional<std::string> runId, std::filesystem::path path,
                    std::vector<std::optional<std::string>> credentials, const platform::Clocks& clocks);

  // Redacts, writes sorted and compact, appends with a line feed to the
  // file that must already exist; false when the line could not be written.
  bool appendLine(const platform::Json& record);
  // One sample line; `extend` adds members before it is written.
  template <class Extend>
  void recordSample(const std::string& event, const Fields& fields, Extend&& extend);
  std::int64_t elapsedMilliseconds() const;

  const QELBenchRole role_;
  const std::optional<std::string> runId_;
  const std::filesystem::path path_;
  const std::unique_ptr<const DiagnosticCredentialRedactor> redactor_;
  const platform::Clocks& clocks_;
  const platform::WallClock::time_point startedAt_;
  // The age of a sample is measured on the monotonic clock: a wall clock
  // stepped back or forward neither stalls nor inflates it.
  const platform::MonotonicClock::time_point startedAtMonotonic_;

  std::mutex lock_;
  std::int64_t sequence_ = 0;  // guarded by lock_
};

}  // namespace qel::core
