#include "platform/audio/audio_channel_layout_descriptor.hpp"

namespace qel::platform::audio {

std::string_view toString(AudioLayoutTag tag) {
  switch (tag) {
    case AudioLayoutTag::mono: return "mono";
    case AudioLayoutTag::stereo: return "stereo";
    case AudioLayoutTag::mpeg30A: return "MPEG 3.0 A";
    case AudioLayoutTag::itu22: return "ITU 2.2";
    case AudioLayoutTag::mpeg50A: return "MPEG 5.0 A";
    case AudioLayoutTag::mpeg51A: return "MPEG 5.1 A";
    case AudioLayoutTag::mpeg61A: return "MPEG 6.1 A";
    case AudioLayoutTag::mpeg71C: return "MPEG 7.1 C";
    case AudioLayoutTag::discrete: return "discrete";
  }
  return "discrete";
}

std::optional<AudioChannelLayoutDescriptor> AudioChannelLayoutDescriptor::fromTag(AudioLayoutTag tag) {
  switch (tag) {
    case AudioLayoutTag::mono: return AudioChannelLayoutDescriptor{tag, 1};
    case AudioLayoutTag::stereo: return AudioChannelLayoutDescriptor{tag, 2};
    case AudioLayoutTag::mpeg30A: return AudioChannelLayoutDescriptor{tag, 3};
    case AudioLayoutTag::itu22: return AudioChannelLayoutDescriptor{tag, 4};
    case AudioLayoutTag::mpeg50A: return AudioChannelLayoutDescriptor{tag, 5};
    case AudioLayoutTag::mpeg51A: return AudioChannelLayoutDescriptor{tag, 6};
    case AudioLayoutTag::mpeg61A: return AudioChannelLayoutDescriptor{tag, 7};
    case AudioLayoutTag::mpeg71C: return AudioChannelLayoutDescriptor{tag, 8};
    case AudioLayoutTag::discrete: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<AudioChannelLayoutDescriptor> AudioChannelLayoutDescriptor::discreteInOrder(std::int64_t channelCount) {
  if (channelCount < 1) return std::nullopt;
  return AudioChannelLayoutDescriptor{AudioLayoutTag::discrete, channelCount};
}

std::optional<AudioLayoutTag> audioChannelLayoutTag(std::int64_t channelCount) {
  switch (channelCount) {
    case 1: return AudioLayoutTag::mono;
    case 2: return AudioLayoutTag::stereo;
    case 3: return AudioLayoutTag::mpeg30A;
    case 4: return AudioLayoutTag::itu22;
    case 5: return AudioLayoutTag::mpeg50A;
    case 6: return AudioLayoutTag::mpeg51A;
    case 7: return AudioLayoutTag::mpeg61A;
    case 8: return AudioLayoutTag::mpeg71C;
    default: return std::nullopt;
  }
}

}  // namespace qel::platform::audio
