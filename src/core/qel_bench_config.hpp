// The in-memory form of a bench run's configuration file: which end it is
// for, the run's identifier, the room and stream to use, where the bench
// trace goes and the media the sending side should produce. Every field is
// optional and absent unless the file gives it; nothing is defaulted or
// validated beyond its JSON type.
//
//   if (auto config = QELBenchConfig::load(QELBenchRole::streamer)) ...
//
// The file is named by "--qel-bench-config <path>" on the command line that
// the program's entry recorded (core/process_arguments.hpp), else by
// QEL_BENCH_CONFIG. Its keys are snake_case only; camelCase forms and other
// unknown keys are ignored, null counts as absent, and one member of the
// wrong type rejects the whole file. The player's own entry loads none.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::core {

enum class QELBenchRole : std::uint8_t { streamer, player };

// "streamer", "player".
std::string_view toWire(QELBenchRole role);
// Exact, case-sensitive; nothing for any other text.
std::optional<QELBenchRole> benchRoleFromWire(std::string_view text);

inline constexpr std::string_view kBenchConfigSwitch = "--qel-bench-config";
inline constexpr std::string_view kBenchConfigVariable = "QEL_BENCH_CONFIG";

struct QELBenchConfig {
  // The media the sending side is asked for; the trace's selected section
  // reports what it actually used.
  struct Media {
    std::optional<std::string> codec;                    // "codec"
    std::optional<std::string> chroma;                   // "chroma"
    std::optional<std::int64_t> bitDepth;                // "bit_depth"
    std::optional<double> fps;                           // "fps"
    std::optional<std::int64_t> bitrateKbps;             // "bitrate_kbps"
    std::optional<std::int64_t> width;                   // "width"
    std::optional<std::int64_t> height;                  // "height"
    std::optional<std::string> sourcePath;               // "source_path"
    std::optional<double> keyframeIntervalSec;           // "keyframe_interval_sec"
    std::optional<std::string> rateControl;              // "rate_control"
    std::optional<std::string> behaviorMode;             // "behavior_mode"
    std::optional<std::string> gopStructure;             // "gop_structure"
    std::optional<std::int64_t> maxPendingFrames;        // "max_pending_frames"
    std::optional<double> dataRateLimitBurstMultiplier;  // "data_rate_limit_burst_multiplier"
    std::optional<double> dataRateLimitWindowSeconds;    // "data_rate_limit_window_seconds"

    static platform::JsonResult<Media> fromJson(const platform::Json& value, std::string_view path = {});
    bool operator==(const Media&) const = default;
  };

  std::optional<QELBenchRole> role;              // "role": the end this file is for; absent means either
  std::optional<std::string> runId;              // "run_id": copied verbatim into every trace line
  std::optional<std::string> roomKey;            // "room_key": also a credential the trace redacts
  std::optional<std::string> streamCode;         // "stream_code": also a credential the trace redacts
  std::optional<std::string> tracePath;          // "trace_path": absent or blank means no trace
  std::optional<std::string> source;             // "source": the sending side's capture source
  std::optional<Media> media;                    // "media"
  std::optional<bool> autoStart;                 // "auto_start"
  std::optional<std::int64_t> autoStartDelayMs;  // "auto_start_delay_ms"
  std::optional<bool> showDiagnostics;           // "show_diagnostics": the player's statistics overlay; absent means on
  std::optional<double> durationSec;             // "duration_sec"
  std::optional<bool> exitOnComplete;            // "exit_on_complete"

  static platform::JsonResult<QELBenchConfig> fromJson(const platform::Json& value, std::string_view path = {});

  // The configuration file's path: the argument after the first
  // "--qel-bench-config" when it is non-blank after trimming, else
  // QEL_BENCH_CONFIG when that is; otherwise none.
  static std::optional<std::string> configurationPath();
  // The same over given arguments (the program path first) and environment
  // (a variable's value, null when unset).
  static std::optional<std::string> configurationPath(std::span<const std::string> arguments,
                                                      const std::function<const char*(const char*)>& environment);

  // The configuration for `role`: none without a path or when the file is
  // written for the other role; none, with "[QELBench] Failed to load
  // config: <why>" on stderr, when the file cannot be read or decoded.
  static std::optional<QELBenchConfig> load(QELBenchRole role);
  static std::optional<QELBenchConfig> load(QELBenchRole role, const std::optional<std::string>& path);
  // The same, for a program that ends on a file it cannot use: the
  // failure's reason (after the same line on stderr) rather than none, so
  // it is told apart from no file and from the other end's.
  static std::expected<std::optional<QELBenchConfig>, std::string> loadChecked(QELBenchRole role);
  static std::expected<std::optional<QELBenchConfig>, std::string> loadChecked(
      QELBenchRole role, const std::optional<std::string>& path);

  bool operator==(const QELBenchConfig&) const = default;
};

}  // namespace qel::core
