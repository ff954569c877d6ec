// The scopes' verdict on whether the sample levels agree with the signalled
// range (computed by VideoScopeMath::rangeHint, debounced by
// VideoScopeRangeHintFilter, shown in the readout).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/data/wire_enum.hpp"

namespace qel::color {

enum class VideoScopeRangeHint : std::uint8_t {
  consistent,               // nothing contradicts the signalled range
  signalledFullLooksVideo,  // tagged full range, levels sit at video levels
  signalledVideoLooksFull,  // tagged video range, levels spread over the full range
  unknown,                  // too few samples to judge
};

constexpr bool isMismatch(VideoScopeRangeHint hint) {
  return hint == VideoScopeRangeHint::signalledFullLooksVideo || hint == VideoScopeRangeHint::signalledVideoLooksFull;
}

}  // namespace qel::color

namespace qel::platform {
template <>
struct WireNames<color::VideoScopeRangeHint> {
  static constexpr std::array<std::string_view, 4> texts{"consistent", "signalledFullLooksVideo",
                                                         "signalledVideoLooksFull", "unknown"};
};
}  // namespace qel::platform
