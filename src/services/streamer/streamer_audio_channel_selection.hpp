// The programme channel formats the streamer offers its user, and the
// encoding settings each implies.
#pragma once

#include <optional>
#include <string_view>

#include "core/audio_channel_layout.hpp"
#include "core/audio_encoding_settings.hpp"
#include "core/audio_format.hpp"

namespace qel::services {

enum class StreamerAudioChannelSelection { automatic, stereo, surround71, sixteenChannels };

// "Auto", "2ch", "8ch", "16ch".
std::string_view rawValue(StreamerAudioChannelSelection selection);
// Exact and case-sensitive.
std::optional<StreamerAudioChannelSelection> streamerAudioChannelSelectionFromRaw(std::string_view raw);
core::AudioChannelLayout channelLayout(StreamerAudioChannelSelection selection);
bool isMultichannel(StreamerAudioChannelSelection selection);
// Rate and bitrate from `base`; 16 channels are always Opus, 8 channels turn
// AAC (which carries at most six) into Opus; quality 0.8.
core::AudioEncodingSettings encodingSettings(StreamerAudioChannelSelection selection, core::AudioFormat format,
                                             const core::AudioEncodingSettings& base);

}  // namespace qel::services
