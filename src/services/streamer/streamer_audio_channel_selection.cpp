/*
 * Maps the user's channel choice to its text and back, and to the layout and codec of the encoder
 * settings. Both text directions read one table, so they cannot disagree.
 */
#include "services/streamer/streamer_audio_channel_selection.hpp"

#include <array>
#include <utility>

namespace qel::services {
namespace {

using Selection = StreamerAudioChannelSelection;

// A new selection needs a row here and a larger array size; without a row, rawValue returns an
// empty text for it.
constexpr std::array<std::pair<Selection, std::string_view>, 4> kRawValues{{
    {Selection::automatic, "Auto"},
    {Selection::stereo, "2ch"},
    {Selection::surround71, "8ch"},
    {Selection::sixteenChannels, "16ch"},
}};

}  // namespace

std::string_view rawValue(Selection selection) {
  for (const auto& [candidate, raw] : kRawValues) {
    if (candidate == selection) return raw;
  }
  return {};
}

std::optional<Selection> streamerAudioChannelSelectionFromRaw(std::string_view raw) {
  for (const auto& [selection, candidate] : kRawValues) {
    if (candidate == raw) return selection;
  }
  return std::nullopt;
}

core::AudioChannelLayout channelLayout(Selection selection) {
  // No source is consulted, so automatic resolves to stereo.
  switch (selection) {
    case Selection::surround71: return core::AudioChannelLayout::surround71;
    case Selection::sixteenChannels: return core::AudioChannelLayout::surround151;
    case Selection::automatic:
    case Selection::stereo: break;
  }
  return core::AudioChannelLayout::stereo;
}

bool isMultichannel(Selection selection) {
  return selection == Selection::surround71 || selection == Selection::sixteenChannels;
}

core::AudioEncodingSettings encodingSettings(Selection selection, core::AudioFormat format,
                                             const core::AudioEncodingSettings& base) {
  // Starts from default settings, not from a copy of `base`: only its sample rate and bitrate are
  // carried over.
  core::AudioEncodingSettings settings;
  settings.format = format;
  // Sixteen channels override any requested format, while eight replace only AAC. Stereo with AAC
  // stays AAC.
  if (selection == Selection::sixteenChannels) settings.format = core::AudioFormat::opus;
  if (selection == Selection::surround71 && format == core::AudioFormat::aac) settings.format = core::AudioFormat::opus;
  settings.channelLayout = channelLayout(selection);
  settings.sampleRate = base.sampleRate;
  settings.bitrate = base.bitrate;
  settings.quality = 0.8;
  return settings;
}

}  // namespace qel::services
