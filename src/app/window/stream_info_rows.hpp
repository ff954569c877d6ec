// The "Stream info" panel's figures: eight labelled values of the latest
// statistics report, with their colours, or one line while no stream is
// active. Plain texts and colours; the panel only draws them.
//
// Threads: plain values, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/core/kit/text_modifiers.hpp"

namespace qel::core {
struct DiagnosticReport;
}

namespace qel::app {

inline constexpr std::string_view kNoActiveStreamText = "No active stream";
// What the Duration row shows for a duration no whole number of seconds holds.
inline constexpr std::string_view kUnknownDurationText = "--:--";

struct StreamInfoRow {
  std::string label;
  std::string value;
  // The angular look's colour and the legacy look's.
  ui::QELInspectorColorModifier color;
};

// "Bitrate", "RTT", "Decoded", "Rendered", "Decode errors", "Late frames",
// "Loss", "Duration", in that order.
std::array<StreamInfoRow, 8> streamInfoRows(const core::DiagnosticReport& report);

// Whole seconds, truncated: "mm:ss" below an hour, else "h:mm:ss" with as
// many hour digits as it takes; "--:--" for a duration that is not finite or
// lies beyond a signed 64-bit number of seconds.
std::string streamDurationText(double seconds);

// The placeholder's look and the value texts' legacy font.
ui::QELTextRoleModifier streamInfoPlaceholderRole();
ui::QELTextRoleModifier streamInfoValueRole();
const ui::SrgbColor& streamInfoPlaceholderColor();

}  // namespace qel::app
