// What a capture backend says each channel of its audio is: the channel
// layout an AudioFormatDescription may carry.
//
// A layout takes one of four forms: a named tag of the audio engine layer
// (its "discrete" tag meaning channels in order with no speaker meaning),
// one label per channel, or "unknown". Whether a layout names speakers, and
// what a label means to a downmix, is decided by the code that converts
// audio, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/audio_channel_layout_descriptor.hpp"

namespace qel::platform {

// Per-channel labels. The speaker positions keep the numbering capture
// backends commonly use for them, so a backend can pass its numbers through.
enum class AudioChannelLabel : std::uint32_t {
  unused = 0,
  left = 1,
  right = 2,
  center = 3,
  lfeScreen = 4,
  leftSurround = 5,
  rightSurround = 6,
  leftCenter = 7,
  rightCenter = 8,
  centerSurround = 9,
  leftSurroundDirect = 10,
  rightSurroundDirect = 11,
  topCenterSurround = 12,
  verticalHeightLeft = 13,
  verticalHeightCenter = 14,
  verticalHeightRight = 15,
  topBackLeft = 16,
  topBackCenter = 17,
  topBackRight = 18,
  rearSurroundLeft = 33,
  rearSurroundRight = 34,
  leftWide = 35,
  rightWide = 36,
  lfe2 = 37,
  leftTotal = 38,
  rightTotal = 39,
  hearingImpaired = 40,
  narration = 41,
  mono = 42,
  dialogCentricMix = 43,
  centerSurroundDirect = 44,
  haptic = 45,
  leftTopFront = 49,
  centerTopFront = 50,
  rightTopFront = 51,
  leftTopMiddle = 52,
  centerTopMiddle = 53,
  rightTopMiddle = 54,
  leftTopRear = 55,
  centerTopRear = 56,
  rightTopRear = 57,
  leftSideSurround = 58,
  rightSideSurround = 59,
  leftBottom = 60,
  rightBottom = 61,
  centerBottom = 62,
  leftTopSurround = 63,
  rightTopSurround = 64,
  lfe3 = 65,
  leftBackSurround = 66,
  rightBackSurround = 67,
  useCoordinates = 100,
  ambisonicW = 200,
  ambisonicX = 201,
  ambisonicY = 202,
  ambisonicZ = 203,
  midSideMid = 204,
  midSideSide = 205,
  xyX = 206,
  xyY = 207,
  binauralLeft = 208,
  binauralRight = 209,
  headphonesLeft = 301,
  headphonesRight = 302,
  clickTrack = 304,
  foreignLanguage = 305,
  discrete = 400,
  unknown = 0xFFFFFFFF,
};

struct AudioChannelLabels {
  enum class Form : std::uint8_t { tagged, labelled, unknown };

  Form form = Form::unknown;
  // The engine layer's descriptor; for `tagged` only.
  audio::AudioChannelLayoutDescriptor descriptor{};
  // One per channel; for `labelled` only.
  std::vector<AudioChannelLabel> labels{};
  // For `unknown` only: how many channels the backend delivers.
  std::int64_t unknownChannelCount = 0;

  static AudioChannelLabels tagged(audio::AudioChannelLayoutDescriptor descriptor) {
    return {Form::tagged, descriptor, {}, 0};
  }
  // Channels in order without speaker meaning.
  static AudioChannelLabels discreteInOrder(std::int64_t channelCount) {
    return {Form::tagged, {audio::AudioLayoutTag::discrete, channelCount}, {}, 0};
  }
  static AudioChannelLabels withLabels(std::vector<AudioChannelLabel> labels) {
    return {Form::labelled, {}, std::move(labels), 0};
  }
  static AudioChannelLabels unknownLayout(std::int64_t channelCount) { return {Form::unknown, {}, {}, channelCount}; }

  std::int64_t channelCount() const {
    switch (form) {
      case Form::tagged: return descriptor.channelCount;
      case Form::labelled: return static_cast<std::int64_t>(labels.size());
      case Form::unknown: return unknownChannelCount;
    }
    return 0;
  }

  friend bool operator==(const AudioChannelLabels&, const AudioChannelLabels&) = default;
};

}  // namespace qel::platform
