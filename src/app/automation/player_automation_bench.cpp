// A bench harness's configuration of the player and the description of the
// media it receives, in the form the bench trace records.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/automation/player_automation.hpp"
#include "app/automation/player_automation_host.hpp"
#include "app/base/player_published_state.hpp"
#include "app/base/player_runtime.hpp"
#include "core/qel_bench_config.hpp"
#include "core/qel_bench_selected_media.hpp"
#include "core/qel_bench_trace_sink.hpp"
#include "core/session_diagnostics.hpp"
#include "core/whitespace_trim.hpp"

namespace qel::app {
namespace {

// Applies a bench configuration to the player's published state and reads that state back as a
// description of the received media. Configuration text is trimmed before it is published, and a
// trace writer is then created and installed through the host. In the other direction, the
// published resolution and frame rate labels go through the two public parsers, which lower the
// case, cut the text and hand the numbers to the strict helpers here. Text that does not parse
// gives an empty optional instead of an error.
std::string benchLowercased(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// from_chars takes a leading "-" but no "+": drops one "+", refusing a
// second sign after it.
bool benchDropPlusSign(std::string_view& text) {
  // A lone "+" passes this check as empty text; from_chars then fails on it, so the callers still
  // return nothing.
  if (text.empty() || text.front() != '+') return true;
  text.remove_prefix(1);
  return text.empty() || (text.front() != '-' && text.front() != '+');
}

// A decimal integer with an optional sign; nothing on anything else or on
// overflow.
std::optional<std::int64_t> benchParseInteger(std::string_view text) {
  if (!benchDropPlusSign(text)) return std::nullopt;
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed: "1080p" stops at the "p" and is refused, not read as 1080.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Follows the same rules as benchParseInteger. from_chars ignores the locale, so the decimal
// separator is a point on every system.
std::optional<double> benchParseDouble(std::string_view text) {
  if (!benchDropPlusSign(text)) return std::nullopt;
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Folds missing and blank text into one empty result, so a caller needs a single test before it
// overwrites a setting.
std::optional<std::string> benchTrimmedNonBlank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = core::trimmingWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

void PlayerAutomation::applyBenchConfig(const core::QELBenchConfig& config) {
  auto& state = host_.published();
  // A blank value leaves the current one (and, for the room key, its
  // password) alone.
  if (auto roomKey = benchTrimmedNonBlank(config.roomKey)) state.roomKey.set(std::move(*roomKey));
  if (auto streamCode = benchTrimmedNonBlank(config.streamCode)) state.streamCode.set(std::move(*streamCode));
  // Unlike the two texts above, a missing value does not keep the current setting: it turns the
  // overlay on.
  state.showDiagnostics.set(config.showDiagnostics.value_or(true));
  const auto sink = core::QELBenchTraceSink::create(config, core::QELBenchRole::player, *runtime_.clocks);
  // Installed even when null, which leaves the host with no writer to record into.
  host_.setBenchTraceSink(sink);
  if (sink) sink->record("configured", {});
}

core::QELBenchSelectedMedia PlayerAutomation::benchSelectedMedia() const {
  const auto& state = host_.published();
  core::QELBenchSelectedMedia media;
  media.codecLabel = state.streamCodecName.value();
  media.chromaLabel = state.streamChroma.value();
  media.bitDepth = state.streamBitDepth.value();
  if (const auto& fps = state.streamFPS.value()) media.targetFps = parseTargetFrameRate(*fps);
  // The shared pointer is held locally, so the counters outlive the read even if a pipeline start
  // replaces them.
  const auto counters = host_.diagnostics();
  media.bitrateKbps = counters ? static_cast<std::int64_t>(counters->currentBitrateKbps.load(std::memory_order_relaxed))
                               : std::int64_t{0};
  if (const auto& resolution = state.streamResolution.value()) {
    // Width and height are set together or not at all, so a half-parsed size never reaches the
    // trace.
    if (auto size = parseVideoResolution(*resolution)) {
      media.encodedWidth = size->first;
      media.encodedHeight = size->second;
    }
  }
  return media;
}

std::optional<std::pair<std::int64_t, std::int64_t>> PlayerAutomation::parseVideoResolution(std::string_view text) {
  // The pieces below are views into this string, so it must stay alive and unchanged until both
  // numbers are parsed.
  const auto lowered = benchLowercased(text);
  std::vector<std::string_view> pieces;
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const auto cut = rest.find('x');
    const auto piece = rest.substr(0, cut);
    if (!piece.empty()) pieces.push_back(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // "1920 X 1080" gives "1920 " and " 1080", which are trimmed below; "1920" alone or "1x2x3" is
  // refused here.
  if (pieces.size() != 2) return std::nullopt;
  const auto width = benchParseInteger(core::trimmingWhitespaceAndNewlines(pieces[0]));
  const auto height = benchParseInteger(core::trimmingWhitespaceAndNewlines(pieces[1]));
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

std::optional<double> PlayerAutomation::parseTargetFrameRate(std::string_view label) {
  auto lowered = benchLowercased(label);
  // Erasing moves the remaining text down to the found position, so the search resumes there.
  // "59.94 FPS" becomes "59.94 ", and the trim below removes the space that would otherwise make
  // the parse fail.
  for (auto found = lowered.find("fps"); found != std::string::npos; found = lowered.find("fps", found))
    lowered.erase(found, 3);
  return benchParseDouble(core::trimmingWhitespaceAndNewlines(lowered));
}

}  // namespace qel::app
