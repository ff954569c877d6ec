/*
 * Finds, reads and decodes a bench run's JSON configuration and hands it over only when it suits
 * the asking role. The path comes from the arguments or the environment, then the loading
 * overloads all end in the two-argument loadChecked, which reads, parses, decodes and compares the
 * role in that order. The load forms drop the failure reason that the loadChecked forms return.
 * Nothing is cached, so each load goes through the file again.
 */
#include "core/qel_bench_config.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/process_arguments.hpp"
#include "core/whitespace_trim.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/text_file.hpp"

namespace qel::core {

namespace {

// Far beyond any configuration; a bound so a wrong path (a disk image, a
// device) cannot make us read without end.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// The trimmed text is what comes back, so " run.json " yields "run.json".
std::optional<std::string> nonBlank(std::string_view text) {
  const auto trimmed = trimmingWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Fails in two ways: a value that is not a string passes on the reader's own error, while a string
// naming no role becomes a data error that quotes it. "Player" fails because the match is
// case-sensitive.
platform::JsonResult<QELBenchRole> readRole(const platform::Json& value, std::string_view path) {
  auto text = platform::readJsonString(value, path);
  if (!text) return std::unexpected(text.error());
  if (auto role = benchRoleFromWire(*text)) return *role;
  return std::unexpected(
      platform::JsonError::dataCorrupted(path, "Cannot initialize QELBenchRole from invalid String value " + *text));
}

void reportLoadFailure(std::string_view reason) {
  // A string_view need not end in a null, so the precision bounds how much is printed.
  std::fprintf(stderr, "[QELBench] Failed to load config: %.*s\n", static_cast<int>(reason.size()), reason.data());
}

}  // namespace

std::string_view toWire(QELBenchRole role) {
  switch (role) {
    case QELBenchRole::streamer: return "streamer";
    case QELBenchRole::player: return "player";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "";
}

std::optional<QELBenchRole> benchRoleFromWire(std::string_view text) {
  if (text == "streamer") return QELBenchRole::streamer;
  if (text == "player") return QELBenchRole::player;
  return std::nullopt;
}

platform::JsonResult<QELBenchConfig::Media> QELBenchConfig::Media::fromJson(const platform::Json& value,
                                                                            std::string_view path) {
  using platform::jsonDouble;
  using platform::jsonInteger;
  using platform::jsonString;
  Media media;
  // The results of the single reads are not looked at here, so a member of the wrong type shows up
  // only in what finish returns. Each key must be paired with the reader that fits its field's
  // type.
  platform::JsonObjectReader reader(value, path);
  reader.optional("codec", jsonString, media.codec);
  reader.optional("chroma", jsonString, media.chroma);
  reader.optional("bit_depth", jsonInteger<std::int64_t>, media.bitDepth);
  reader.optional("fps", jsonDouble, media.fps);
  reader.optional("bitrate_kbps", jsonInteger<std::int64_t>, media.bitrateKbps);
  reader.optional("width", jsonInteger<std::int64_t>, media.width);
  reader.optional("height", jsonInteger<std::int64_t>, media.height);
  reader.optional("source_path", jsonString, media.sourcePath);
  reader.optional("keyframe_interval_sec", jsonDouble, media.keyframeIntervalSec);
  reader.optional("rate_control", jsonString, media.rateControl);
  reader.optional("behavior_mode", jsonString, media.behaviorMode);
  reader.optional("gop_structure", jsonString, media.gopStructure);
  reader.optional("max_pending_frames", jsonInteger<std::int64_t>, media.maxPendingFrames);
  reader.optional("data_rate_limit_burst_multiplier", jsonDouble, media.dataRateLimitBurstMultiplier);
  reader.optional("data_rate_limit_window_seconds", jsonDouble, media.dataRateLimitWindowSeconds);
  return reader.finish(std::move(media));
}

platform::JsonResult<QELBenchConfig> QELBenchConfig::fromJson(const platform::Json& value, std::string_view path) {
  using platform::jsonBool;
  using platform::jsonDouble;
  using platform::jsonInteger;
  using platform::jsonString;
  QELBenchConfig config;
  platform::JsonObjectReader reader(value, path);
  reader.optional("role", readRole, config.role);
  reader.optional("run_id", jsonString, config.runId);
  reader.optional("room_key", jsonString, config.roomKey);
  reader.optional("stream_code", jsonString, config.streamCode);
  reader.optional("trace_path", jsonString, config.tracePath);
  reader.optional("source", jsonString, config.source);
  // The path is handed on so that an error inside the nested object can be placed. A bad member in
  // there fails the whole configuration, not just the media.
  reader.optional(
      "media", [](const platform::Json& v, std::string_view p) { return Media::fromJson(v, p); }, config.media);
  reader.optional("auto_start", jsonBool, config.autoStart);
  reader.optional("auto_start_delay_ms", jsonInteger<std::int64_t>, config.autoStartDelayMs);
  reader.optional("show_diagnostics", jsonBool, config.showDiagnostics);
  reader.optional("duration_sec", jsonDouble, config.durationSec);
  reader.optional("exit_on_complete", jsonBool, config.exitOnComplete);
  return reader.finish(std::move(config));
}

std::optional<std::string> QELBenchConfig::configurationPath() {
  return configurationPath(processArguments(), [](const char* name) { return std::getenv(name); });
}

std::optional<std::string> QELBenchConfig::configurationPath(
    std::span<const std::string> arguments, const std::function<const char*(const char*)>& environment) {
  // Only the first occurrence of the switch counts; a blank value after it
  // falls back to the environment, not to a later occurrence.
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    if (arguments[index] != kBenchConfigSwitch) continue;
    // A switch that is the last argument has no value and is treated like a blank one. With
    // "--qel-bench-config", " ", "--qel-bench-config", "b.json" the blank stops the search, and
    // b.json is never considered.
    if (index + 1 < arguments.size()) {
      if (auto path = nonBlank(arguments[index + 1])) return path;
    }
    break;
  }
  const char* variable = environment ? environment(std::string(kBenchConfigVariable).c_str()) : nullptr;
  if (variable == nullptr) return std::nullopt;
  // The result owns its text, so it stays valid if the environment changes later.
  return nonBlank(variable);
}

std::optional<QELBenchConfig> QELBenchConfig::load(QELBenchRole role) { return load(role, configurationPath()); }

std::optional<QELBenchConfig> QELBenchConfig::load(QELBenchRole role, const std::optional<std::string>& path) {
  // A failure becomes none here, but loadChecked has already written its reason to stderr.
  return loadChecked(role, path).value_or(std::nullopt);
}

std::expected<std::optional<QELBenchConfig>, std::string> QELBenchConfig::loadChecked(QELBenchRole role) {
  return loadChecked(role, configurationPath());
}

std::expected<std::optional<QELBenchConfig>, std::string> QELBenchConfig::loadChecked(
    QELBenchRole role, const std::optional<std::string>& path) {
  // Having no path is a normal outcome, so nothing is reported.
  if (!path) return std::nullopt;
  // The reason is printed before it is moved into the result; the other way round the line could
  // come out empty.
  const auto refuse = [](std::string reason) {
    reportLoadFailure(reason);
    return std::unexpected(std::move(reason));
  };
  const auto text = platform::readUtf8TextFile(*path, kMaxConfigBytes);
  if (!text) return refuse(text.error().description());
  const auto json = platform::parseJson(*text);
  if (!json) return refuse(json.error().description());
  auto config = fromJson(*json);
  if (!config) return refuse(config.error().description());
  // The role is compared after decoding, so a malformed file meant for the other end is still a
  // failure, not none. A file without a role suits both ends.
  if (config->role && *config->role != role) return std::nullopt;
  return std::optional(std::move(*config));
}

}  // namespace qel::core
