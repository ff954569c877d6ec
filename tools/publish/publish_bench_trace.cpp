/*
 * Turns a run's events and statistics into records of one trace sink, and an encoder configuration
 * into the media section that goes with a diagnostic record. create() is the way in: it gives null
 * when there is no sink, so callers test the result before they report events. After that the
 * methods pass straight to the sink and keep no state of their own, so nothing here enforces the
 * order of events.
 */
#include "publish_bench_trace.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "core/codec_vocabulary.hpp"
#include "core/diagnostic_report.hpp"
#include "core/encoder_settings.hpp"
#include "core/qel_bench_trace_sink.hpp"
#include "core/video_encoder_config.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::publish {

std::shared_ptr<PublishBenchTrace> PublishBenchTrace::create(const core::QELBenchConfig& config,
                                                             const platform::Clocks& clocks) {
  auto sink = core::QELBenchTraceSink::create(config, core::QELBenchRole::streamer, clocks);
  if (!sink) return nullptr;
  // The constructor is private, so std::make_shared cannot reach it; a plain new in this member
  // can.
  return std::shared_ptr<PublishBenchTrace>(new PublishBenchTrace(std::move(sink)));
}

PublishBenchTrace::PublishBenchTrace(std::shared_ptr<core::QELBenchTraceSink> sink) : sink_(std::move(sink)) {}

void PublishBenchTrace::connectStarted() { sink_->record("connect_started", {}); }

void PublishBenchTrace::streamStarted() { sink_->record("stream_started", {}); }

void PublishBenchTrace::sourceLost(const std::string& reason) { sink_->record("source_lost", {{"reason", reason}}); }

void PublishBenchTrace::stopped(const std::optional<std::string>& error) {
  core::QELBenchTraceSink::Fields fields;
  // Whether this field is present tells a failed run from a normal end, so success writes no empty
  // error.
  if (error) fields.emplace("error", *error);
  sink_->record("stopped", fields);
}

void PublishBenchTrace::statistics(const core::DiagnosticReport& report, const core::QELBenchSelectedMedia& selected) {
  // The report's own transport code names the mode: no fields override it.
  sink_->recordDiagnostic(report, selected, {}, std::nullopt);
}

const std::filesystem::path& PublishBenchTrace::path() const { return sink_->path(); }

core::QELBenchSelectedMedia benchSelectedMedia(const core::VideoEncoderConfig& config) {
  core::QELBenchSelectedMedia media;
  media.codecLabel = std::string(platform::toWire(config.codec));
  media.chromaLabel = std::string(platform::toWire(config.chromaSubsampling));
  media.bitDepth = core::rawValue(config.bitDepth);
  media.targetFps = config.frameRate;
  media.bitrateKbps = config.bitrate / 1000;
  media.encodedWidth = config.width;
  media.encodedHeight = config.height;
  media.rateControl = std::string(platform::toWire(config.rateControl));
  media.behaviorMode = std::string(platform::toWire(config.behaviorMode));
  media.gopStructure =
      std::string(platform::toWire(config.allIntra ? core::GOPStructure::allIntra : core::GOPStructure::longGOP));
  media.keyframeIntervalFrames = config.keyframeInterval;
  // With no frame rate the field keeps its default instead of dividing by zero. The cast keeps
  // fractions: 15 frames at 30 a second give 0.5 s.
  if (config.frameRate > 0) media.keyframeIntervalSec = static_cast<double>(config.keyframeInterval) / config.frameRate;
  media.maxPendingFrames = config.maxPendingFrames;
  media.dataRateLimitBytes = config.dataRateLimitBytesPerWindow();
  media.dataRateLimitBurstMultiplier = config.effectiveDataRateLimitBurstMultiplier();
  media.dataRateLimitWindowSeconds = config.effectiveDataRateLimitWindowSeconds();
  return media;
}

}  // namespace qel::publish
