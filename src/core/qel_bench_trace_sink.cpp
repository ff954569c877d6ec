/*
 * Writes a trace as a file of JSON lines. create() prepares the path, starts an empty file and
 * writes a header through the same appendLine() that later carries the samples. record() and
 * recordDiagnostic() both pass through recordSample(), which fills the common members and lets a
 * callback add the rest before the line is redacted and appended. One mutex guards both the
 * sequence counter and the append, and is taken separately for each. The file is opened anew for
 * every line, so no descriptor is held between calls.
 */
#include "core/qel_bench_trace_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/diagnostic_credential_redactor.hpp"
#include "core/diagnostic_report.hpp"
#include "core/qel_bench_trace_sections.hpp"
#include "platform/data/sorted_json_writer.hpp"
#include "core/whitespace_trim.hpp"
#include "platform/data/iso8601.hpp"

namespace qel::core {

namespace {

// Written into the header and into each sample alike, so a change here marks both kinds of line.
constexpr int benchTraceSchemaVersion = 1;

void reportBenchSinkFailure(std::string_view reason) {
  // A string_view need not end in a NUL, so the length is passed along, as the int that "%.*s"
  // requires.
  std::fprintf(stderr, "[QELBench] Failed to create trace sink: %.*s\n", static_cast<int>(reason.size()),
               reason.data());
}

// The wall clock to whole seconds, as the trace's timestamps show it.
std::string benchTimestamp(platform::WallClock::time_point now) {
  // The cast drops the fraction instead of rounding: 12:00:07.900 shows as 12:00:07.
  return platform::formatIso8601(std::chrono::time_point_cast<std::chrono::seconds>(now));
}

}  // namespace

std::shared_ptr<QELBenchTraceSink> QELBenchTraceSink::create(const QELBenchConfig& config, QELBenchRole role,
                                                             const platform::Clocks& clocks) {
  if (!config.tracePath) return nullptr;
  const auto trimmed = trimmingWhitespaceAndNewlines(*config.tracePath);
  if (trimmed.empty()) return nullptr;
  const std::filesystem::path path(std::string{trimmed});

  std::error_code error;
  // A bare file name such as "trace.jsonl" has an empty parent path and leaves no directory to
  // create.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, error);
    if (error) {
      reportBenchSinkFailure(error.message());
      return nullptr;
    }
  }
  // A trace never continues an earlier file.
  std::filesystem::remove(path, error);
  // Removing a file that does not exist sets no error, so this catches real failures only, such as
  // a non-empty directory at the path.
  if (error) {
    reportBenchSinkFailure(error.message());
    return nullptr;
  }
  // The outcome shows when the header is appended: without a file it fails.
  if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); fd >= 0) ::close(fd);

  // The constructor is private, which rules out make_shared. Room key and stream code go to the
  // redactor here, before the header is written, so that line is redacted too.
  std::shared_ptr<QELBenchTraceSink> sink(
      new QELBenchTraceSink(role, config.runId, path, {config.roomKey, config.streamCode}, clocks));
  auto header = platform::Json::object();
  header["type"] = "qel-streaming-session-trace";
  header["schemaVersion"] = benchTraceSchemaVersion;
  header["role"] = std::string(toWire(role));
  if (sink->runId_) header["runId"] = *sink->runId_;
  header["exportedAt"] = benchTimestamp(sink->startedAt_);
  if (!sink->appendLine(header)) {
    reportBenchSinkFailure("the header line could not be written");
    return nullptr;
  }
  return sink;
}

QELBenchTraceSink::QELBenchTraceSink(QELBenchRole role, std::optional<std::string> runId, std::filesystem::path path,
                                     std::vector<std::optional<std::string>> credentials,
                                     const platform::Clocks& clocks)
    : role_(role),
      runId_(std::move(runId)),
      path_(std::move(path)),
      redactor_(std::make_unique<DiagnosticCredentialRedactor>(credentials)),
      clocks_(clocks),
      startedAt_(clocks.wallNow()),
      startedAtMonotonic_(clocks.monotonicNow()) {}

// Defined here because the header only forward-declares the redactor, and unique_ptr needs the
// complete type to delete it.
QELBenchTraceSink::~QELBenchTraceSink() = default;

void QELBenchTraceSink::record(const std::string& event, const Fields& fields) {
  recordSample(event, fields, [](platform::Json&) {});
}

void QELBenchTraceSink::recordDiagnostic(const DiagnosticReport& report,
                                         const std::optional<QELBenchSelectedMedia>& selected, const Fields& fields,
                                         const std::optional<QELBenchReceiverMetrics>& receiver) {
  // Capturing by reference holds because recordSample() runs the callback before it returns. The
  // fields are used twice: copied under "fields" and read again for the transport section.
  recordSample("diagnostic", fields, [&](platform::Json& sample) {
    sample["diagnosticReport"] = report.toJson();
    if (role_ == QELBenchRole::streamer) sample["streamer"] = QELBenchStreamerMetrics(report).toJson();
    if (role_ == QELBenchRole::player) sample["player"] = QELBenchPlayerMetrics(report).toJson();
    sample["transport"] = QELBenchTransportMetrics(report, fields).toJson();
    sample["latency"] = QELBenchLatencyMetrics(report).toJson();
    if (selected) sample["selected"] = selected->toJson();
    if (receiver) sample["receiver"] = receiver->toJson();
  });
}

template <class Extend>
void QELBenchTraceSink::recordSample(const std::string& event, const Fields& fields, Extend&& extend) {
  std::int64_t sequence = 0;
  {
    // The scope ends before appendLine() locks the same mutex; std::mutex is not recursive, so
    // holding it until then would deadlock.
    const std::lock_guard lock(lock_);
    sequence = sequence_++;
  }
  const auto now = clocks_.wallNow();
  auto sample = platform::Json::object();
  sample["type"] = "qel-streaming-session-sample";
  sample["schemaVersion"] = benchTraceSchemaVersion;
  sample["sequence"] = sequence;
  sample["timestamp"] = benchTimestamp(now);
  sample["elapsedMs"] = elapsedMilliseconds();
  sample["role"] = std::string(toWire(role_));
  if (runId_) sample["runId"] = *runId_;
  sample["event"] = event;
  // Caller fields get an object of their own, so a field named "event" or "sequence" cannot
  // replace the sample's member of that name.
  auto fieldObject = platform::Json::object();
  for (const auto& [name, text] : fields) fieldObject[name] = text;
  sample["fields"] = std::move(fieldObject);
  extend(sample);
  // A lost line is not reported: its sequence number stays used, so the gap
  // shows in the file.
  appendLine(sample);
}

std::int64_t QELBenchTraceSink::elapsedMilliseconds() const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clocks_.monotonicNow() - startedAtMonotonic_).count();
  // Whole milliseconds, cut toward zero: 1.9 ms gives 1. A negative difference is reported as 0.
  return elapsed < 0 ? 0 : elapsed;
}

bool QELBenchTraceSink::appendLine(const platform::Json& record) {
  // Redaction works on the whole record, so a credential a producer put
  // into any text, member names included, never reaches the file.
  auto line = platform::writeSortedJson(redactor_->redactValue(record), platform::JsonKeyOrder::natural);
  if (!line) return false;
  *line += '\n';
  // Held over the whole loop, since one line may take several writes and another thread's line
  // must not land between them.
  const std::lock_guard lock(lock_);
  // No O_CREAT: a trace deleted while the sink lives is not recreated.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t written = 0;
  // write() may accept only part of the data: if 600 of 1000 bytes are taken, the next call starts
  // at offset 600 with 400 left.
  while (written < line->size()) {
    const auto result = ::write(fd, line->data() + written, line->size() - written);
    // An interrupted call wrote nothing and is repeated from the same offset; other errors, and a
    // result of zero, end the loop.
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) break;
    written += static_cast<std::size_t>(result);
  }
  ::close(fd);  // an error while closing loses nothing already written
  return written == line->size();
}

}  // namespace qel::core
