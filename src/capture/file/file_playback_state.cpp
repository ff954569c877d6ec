/*
 * Turns playback states into fixed texts and back through one table, so that both directions
 * agree.
 */
#include "capture/file/file_playback_state.hpp"

#include <array>
#include <utility>

namespace qel::capture {
namespace {

constexpr std::array<std::pair<FilePlaybackState, std::string_view>, 5> kRawValues{{
    {FilePlaybackState::idle, "idle"},
    {FilePlaybackState::loading, "loading"},
    {FilePlaybackState::paused, "paused"},
    {FilePlaybackState::playing, "playing"},
    {FilePlaybackState::finished, "finished"},
}};

}  // namespace

std::string_view rawValue(FilePlaybackState state) {
  for (const auto& [value, text] : kRawValues) {
    if (value == state) return text;
  }
  // Reached only by a value without a table row, such as an enumerator added later.
  return "idle";
}

std::optional<FilePlaybackState> filePlaybackStateFromRawValue(std::string_view text) {
  for (const auto& [value, raw] : kRawValues) {
    if (raw == text) return value;
  }
  // The match is exact: "Playing" or an empty text ends here.
  return std::nullopt;
}

}  // namespace qel::capture
