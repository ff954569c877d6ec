#include "audio/speaker_labelled_layout.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace qel::audio {

using platform::AudioChannelLabel;
using platform::AudioChannelLabels;
using platform::audio::AudioLayoutTag;

std::optional<std::vector<AudioChannelLabel>> labelsForTag(AudioLayoutTag tag) {
  using L = AudioChannelLabel;
  switch (tag) {
    case AudioLayoutTag::mono: return std::vector{L::mono};
    case AudioLayoutTag::stereo: return std::vector{L::left, L::right};
    case AudioLayoutTag::mpeg30A: return std::vector{L::left, L::right, L::center};
    case AudioLayoutTag::itu22: return std::vector{L::left, L::right, L::leftSurround, L::rightSurround};
    case AudioLayoutTag::mpeg50A: return std::vector{L::left, L::right, L::center, L::leftSurround, L::rightSurround};
    case AudioLayoutTag::mpeg51A:
      return std::vector{L::left, L::right, L::center, L::lfeScreen, L::leftSurround, L::rightSurround};
    case AudioLayoutTag::mpeg61A:
      return std::vector{L::left,         L::right,         L::center,        L::lfeScreen,
                         L::leftSurround, L::rightSurround, L::centerSurround};
    case AudioLayoutTag::mpeg71C:
      return std::vector{L::left,         L::right,         L::center,           L::lfeScreen,
                         L::leftSurround, L::rightSurround, L::rearSurroundLeft, L::rearSurroundRight};
    case AudioLayoutTag::discrete: return std::nullopt;
  }
  return std::nullopt;
}

bool isSpeakerLabel(AudioChannelLabel label) {
  const auto value = static_cast<std::uint32_t>(label);
  return (value >= 1 && value <= 18) || (value >= 33 && value <= 39) || value == 42 || value == 44 ||
         (value >= 49 && value <= 66) || value == 100 || value == 208 || value == 209 || value == 301 || value == 302;
}

std::optional<std::vector<AudioChannelLabel>> speakerLabels(const AudioChannelLabels& layout,
                                                            std::int64_t channelCount) {
  if (channelCount <= 0 || layout.channelCount() != channelCount) return std::nullopt;
  std::optional<std::vector<AudioChannelLabel>> labels;
  switch (layout.form) {
    case AudioChannelLabels::Form::unknown: return std::nullopt;
    case AudioChannelLabels::Form::tagged: labels = labelsForTag(layout.descriptor.tag); break;
    case AudioChannelLabels::Form::labelled: labels = layout.labels; break;
  }
  if (!labels || static_cast<std::int64_t>(labels->size()) != channelCount) return std::nullopt;
  bool anyUsed = false;
  for (const AudioChannelLabel label : *labels) {
    if (label == AudioChannelLabel::unused) continue;
    if (!isSpeakerLabel(label)) return std::nullopt;
    anyUsed = true;
  }
  if (!anyUsed) return std::nullopt;
  return labels;
}

std::optional<int> ffmpegChannel(AudioChannelLabel label) {
  using L = AudioChannelLabel;
  switch (label) {
    case L::left:
    case L::binauralLeft:
    case L::headphonesLeft: return AV_CHAN_FRONT_LEFT;
    case L::right:
    case L::binauralRight:
    case L::headphonesRight: return AV_CHAN_FRONT_RIGHT;
    case L::center:
    case L::mono: return AV_CHAN_FRONT_CENTER;
    case L::lfeScreen: return AV_CHAN_LOW_FREQUENCY;
    case L::leftSurround:
    case L::leftSideSurround: return AV_CHAN_SIDE_LEFT;
    case L::rightSurround:
    case L::rightSideSurround: return AV_CHAN_SIDE_RIGHT;
    case L::leftCenter: return AV_CHAN_FRONT_LEFT_OF_CENTER;
    case L::rightCenter: return AV_CHAN_FRONT_RIGHT_OF_CENTER;
    case L::centerSurround:
    case L::centerSurroundDirect: return AV_CHAN_BACK_CENTER;
    case L::leftSurroundDirect: return AV_CHAN_SURROUND_DIRECT_LEFT;
    case L::rightSurroundDirect: return AV_CHAN_SURROUND_DIRECT_RIGHT;
    case L::topCenterSurround:
    case L::centerTopMiddle: return AV_CHAN_TOP_CENTER;
    case L::verticalHeightLeft:
    case L::leftTopFront: return AV_CHAN_TOP_FRONT_LEFT;
    case L::verticalHeightCenter:
    case L::centerTopFront: return AV_CHAN_TOP_FRONT_CENTER;
    case L::verticalHeightRight:
    case L::rightTopFront: return AV_CHAN_TOP_FRONT_RIGHT;
    case L::topBackLeft:
    case L::leftTopRear: return AV_CHAN_TOP_BACK_LEFT;
    case L::topBackCenter:
    case L::centerTopRear: return AV_CHAN_TOP_BACK_CENTER;
    case L::topBackRight:
    case L::rightTopRear: return AV_CHAN_TOP_BACK_RIGHT;
    case L::rearSurroundLeft:
    case L::leftBackSurround: return AV_CHAN_BACK_LEFT;
    case L::rearSurroundRight:
    case L::rightBackSurround: return AV_CHAN_BACK_RIGHT;
    case L::leftWide: return AV_CHAN_WIDE_LEFT;
    case L::rightWide: return AV_CHAN_WIDE_RIGHT;
    case L::lfe2:
    case L::lfe3: return AV_CHAN_LOW_FREQUENCY_2;
    case L::leftTotal: return AV_CHAN_STEREO_LEFT;
    case L::rightTotal: return AV_CHAN_STEREO_RIGHT;
    case L::leftTopMiddle:
    case L::leftTopSurround: return AV_CHAN_TOP_SIDE_LEFT;
    case L::rightTopMiddle:
    case L::rightTopSurround: return AV_CHAN_TOP_SIDE_RIGHT;
    case L::leftBottom: return AV_CHAN_BOTTOM_FRONT_LEFT;
    case L::rightBottom: return AV_CHAN_BOTTOM_FRONT_RIGHT;
    case L::centerBottom: return AV_CHAN_BOTTOM_FRONT_CENTER;
    default: return std::nullopt;
  }
}

}  // namespace qel::audio
