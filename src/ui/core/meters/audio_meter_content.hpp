// What the audio meter overlay shows: channel meters, loudness bars, or both.
// Stored in settings by its raw text.
#pragma once

#include <optional>
#include <string_view>

namespace qel::ui {

enum class AudioMeterContent { levels, loudness, both };

// Every case, in the order the meters pane offers them.
inline constexpr AudioMeterContent kAllAudioMeterContents[] = {AudioMeterContent::levels, AudioMeterContent::loudness,
                                                               AudioMeterContent::both};

constexpr std::string_view toWire(AudioMeterContent content) {
  switch (content) {
    case AudioMeterContent::levels: return "levels";
    case AudioMeterContent::loudness: return "loudness";
    case AudioMeterContent::both: return "both";
  }
  return "levels";
}

constexpr std::optional<AudioMeterContent> audioMeterContentFromWire(std::string_view text) {
  for (AudioMeterContent content : kAllAudioMeterContents)
    if (toWire(content) == text) return content;
  return std::nullopt;
}

}  // namespace qel::ui
