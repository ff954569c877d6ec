// The in-memory form of a bench run's configuration file: which end it is
// for, the run's identifier, the room and stream to use and where the bench
// trace goes. Every field is optional and absent unless the file gives it.
//
// Here it holds the fields the trace needs; finding and reading the file
// arrives later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::core {

enum class QELBenchRole : std::uint8_t { streamer, player };

// "streamer", "player".
std::string_view toWire(QELBenchRole role);
// Exact, case-sensitive; nothing for any other text.
std::optional<QELBenchRole> benchRoleFromWire(std::string_view text);

struct QELBenchConfig {
  std::optional<QELBenchRole> role;       // "role": the end this file is for; absent means either
  std::optional<std::string> runId;       // "run_id": copied verbatim into every trace line
  std::optional<std::string> roomKey;     // "room_key": also a credential the trace redacts
  std::optional<std::string> streamCode;  // "stream_code": also a credential the trace redacts
  std::optional<std::string> tracePath;   // "trace_path": absent or blank means no trace
  std::optional<bool> showDiagnostics;    // "show_diagnostics": the player's statistics overlay; absent means on

  bool operator==(const QELBenchConfig&) const = default;
};

}  // namespace qel::core
