// Whether a capture's channel layout names speakers, and what each speaker
// is to the downmix: the rule that decides if a source is remixed by its
// labels or copied lane by lane.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media/audio_channel_labels.hpp"

namespace qel::audio {

// The labels a named tag stands for, one per channel; none for "discrete".
std::optional<std::vector<platform::AudioChannelLabel>> labelsForTag(platform::audio::AudioLayoutTag tag);

// True for the labels that name a speaker position a downmix can place.
bool isSpeakerLabel(platform::AudioChannelLabel label);

// The speaker labels of a layout, one per channel, when it is
// speaker-labelled for `channelCount` channels: the counts agree and are
// above 0; it is neither "unknown" nor "discrete in order"; its labels (a
// tag's after expansion) hold at least one label other than "unused", and
// every such label names a speaker. None otherwise.
std::optional<std::vector<platform::AudioChannelLabel>> speakerLabels(const platform::AudioChannelLabels& layout,
                                                                      std::int64_t channelCount);

// FFmpeg's channel identifier (an AVChannel value) for a label; none where
// FFmpeg has no matching speaker.
std::optional<int> ffmpegChannel(platform::AudioChannelLabel label);

}  // namespace qel::audio
