// Where a file playback source is in its life, with the texts its observers
// and settings read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::capture {

enum class FilePlaybackState : std::uint8_t { idle, loading, paused, playing, finished };

std::string_view rawValue(FilePlaybackState state);
std::optional<FilePlaybackState> filePlaybackStateFromRawValue(std::string_view text);

}  // namespace qel::capture
