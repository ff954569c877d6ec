// Internal to the AAC coders: AAC speakers as libavcodec names them. Only
// .cpp files include this (it includes FFmpeg).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "codecs/aac_channel_map.hpp"

namespace qel::codecs {

inline AVChannel libavChannelOf(AacSpeaker speaker) {
  switch (speaker) {
    case AacSpeaker::left: return AV_CHAN_FRONT_LEFT;
    case AacSpeaker::right: return AV_CHAN_FRONT_RIGHT;
    case AacSpeaker::centre: return AV_CHAN_FRONT_CENTER;
    case AacSpeaker::lfe: return AV_CHAN_LOW_FREQUENCY;
    case AacSpeaker::leftSurround: return AV_CHAN_BACK_LEFT;
    case AacSpeaker::rightSurround: return AV_CHAN_BACK_RIGHT;
    case AacSpeaker::centreSurround: return AV_CHAN_BACK_CENTER;
    case AacSpeaker::leftCentre: return AV_CHAN_FRONT_LEFT_OF_CENTER;
    case AacSpeaker::rightCentre: return AV_CHAN_FRONT_RIGHT_OF_CENTER;
  }
  return AV_CHAN_NONE;
}

// The native libavcodec layout whose planes carry `speakers` in order.
inline AVChannelLayout libavLayoutOf(std::span<const AacSpeaker> speakers) {
  std::uint64_t mask = 0;
  for (const auto speaker : speakers) mask |= std::uint64_t{1} << libavChannelOf(speaker);
  AVChannelLayout layout{};
  av_channel_layout_from_mask(&layout, mask);
  return layout;
}

// The plane of a decoded frame that carries `speaker`: found by name (the
// surround pair may be named as side channels), else by its place in
// `speakers` when the frame's layout names no channels; −1 when absent.
inline int libavPlaneOf(const AVChannelLayout& layout, AacSpeaker speaker, std::span<const AacSpeaker> speakers) {
  int plane = av_channel_layout_index_from_channel(&layout, libavChannelOf(speaker));
  if (plane < 0 && speaker == AacSpeaker::leftSurround) {
    plane = av_channel_layout_index_from_channel(&layout, AV_CHAN_SIDE_LEFT);
  }
  if (plane < 0 && speaker == AacSpeaker::rightSurround) {
    plane = av_channel_layout_index_from_channel(&layout, AV_CHAN_SIDE_RIGHT);
  }
  if (plane < 0 && layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    const auto at = std::ranges::find(speakers, speaker);
    if (at != speakers.end()) plane = static_cast<int>(at - speakers.begin());
  }
  return plane < layout.nb_channels ? plane : -1;
}

}  // namespace qel::codecs
