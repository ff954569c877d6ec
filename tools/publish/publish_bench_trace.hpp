// The streamer's side of a bench run: its trace of the run's events and,
// from the sending session's statistics, of diagnostic samples with the
// media the run encodes.
//
//   auto trace = PublishBenchTrace::create(*config);   // none: no trace asked for
//   trace->connectStarted();
//   ... trace->statistics(report, benchSelectedMedia(encoderConfig)); ...
//   trace->stopped(std::nullopt);
//
// The events, each with the fields named:
//   "connect_started"  the publisher starts to connect (room service, relay)
//   "stream_started"   the stream's first description is out, media follows
//   "source_lost"      reason: a source that ended by itself, and why
//   "stopped"          error: only when the run failed, its one line
// Samples are the session's own cadence: each statistics report it makes
// (every 5 s after the first 10 s of encoding) is one "diagnostic" line.
//
// Thread note: any method from any thread; the sink keeps lines whole.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/qel_bench_config.hpp"
#include "core/qel_bench_selected_media.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::core {
class QELBenchTraceSink;
struct DiagnosticReport;
struct VideoEncoderConfig;
}  // namespace qel::core

namespace qel::publish {

class PublishBenchTrace {
 public:
  // None when the configuration names no trace path, or when the trace
  // cannot be made (the sink said why on stderr). `clocks` outlives it.
  static std::shared_ptr<PublishBenchTrace> create(
      const core::QELBenchConfig& config, const platform::Clocks& clocks = platform::SystemClocks::instance());

  void connectStarted();
  void streamStarted();
  void sourceLost(const std::string& reason);
  void stopped(const std::optional<std::string>& error);
  // The session's statistics report, with the media it encodes now.
  void statistics(const core::DiagnosticReport& report, const core::QELBenchSelectedMedia& selected);

  const std::filesystem::path& path() const;

 private:
  explicit PublishBenchTrace(std::shared_ptr<core::QELBenchTraceSink> sink);

  const std::shared_ptr<core::QELBenchTraceSink> sink_;
};

// The media an encoder configuration makes, as the trace's selected
// section records it (codec, chroma and modes by their wire names).
core::QELBenchSelectedMedia benchSelectedMedia(const core::VideoEncoderConfig& config);

}  // namespace qel::publish
