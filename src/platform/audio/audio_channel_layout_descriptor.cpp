#include "platform/audio/audio_channel_layout_descriptor.hpp"

#include <array>
#include <span>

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

namespace {

std::span<const AudioSpeaker> speakersOf(AudioLayoutTag tag) {
  using S = AudioSpeaker;
  static constexpr std::array mono{S::centre};
  static constexpr std::array stereo{S::left, S::right};
  static constexpr std::array mpeg30A{S::left, S::right, S::centre};
  static constexpr std::array itu22{S::left, S::right, S::leftSurround, S::rightSurround};
  static constexpr std::array mpeg50A{S::left, S::right, S::centre, S::leftSurround, S::rightSurround};
  static constexpr std::array mpeg51A{S::left, S::right, S::centre, S::lfe, S::leftSurround, S::rightSurround};
  static constexpr std::array mpeg61A{S::left,         S::right,         S::centre,        S::lfe,
                                      S::leftSurround, S::rightSurround, S::centreSurround};
  static constexpr std::array mpeg71C{S::left,         S::right,         S::centre,           S::lfe,
                                      S::leftSurround, S::rightSurround, S::rearLeftSurround, S::rearRightSurround};
  switch (tag) {
    case AudioLayoutTag::mono: return mono;
    case AudioLayoutTag::stereo: return stereo;
    case AudioLayoutTag::mpeg30A: return mpeg30A;
    case AudioLayoutTag::itu22: return itu22;
    case AudioLayoutTag::mpeg50A: return mpeg50A;
    case AudioLayoutTag::mpeg51A: return mpeg51A;
    case AudioLayoutTag::mpeg61A: return mpeg61A;
    case AudioLayoutTag::mpeg71C: return mpeg71C;
    case AudioLayoutTag::discrete: break;
  }
  return {};
}

}  // namespace

std::optional<AudioSpeaker> audioSpeaker(AudioLayoutTag tag, std::int64_t channel) {
  const auto speakers = speakersOf(tag);
  if (channel < 0 || static_cast<std::uint64_t>(channel) >= speakers.size()) return std::nullopt;
  return speakers[static_cast<std::size_t>(channel)];
}

StereoFoldDownGains stereoFoldDownGains(AudioSpeaker speaker) {
  constexpr float kMinus3dB = 0.70710678f;
  switch (speaker) {
    case AudioSpeaker::left: return {1, 0};
    case AudioSpeaker::right: return {0, 1};
    case AudioSpeaker::centre: return {kMinus3dB, kMinus3dB};
    case AudioSpeaker::lfe: return {0, 0};
    case AudioSpeaker::leftSurround:
    case AudioSpeaker::rearLeftSurround: return {kMinus3dB, 0};
    case AudioSpeaker::rightSurround:
    case AudioSpeaker::rearRightSurround: return {0, kMinus3dB};
    case AudioSpeaker::centreSurround: return {0.5f, 0.5f};
  }
  return {0, 0};
}

}  // namespace qel::platform::audio
