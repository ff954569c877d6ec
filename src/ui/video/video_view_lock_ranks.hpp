// The ranks of the on-screen view port's locks (platform::OrderedMutex),
// listed with the program's other locks in app/base/app_lock_ranks.hpp. The
// renderer takes them inside render() and present(), some while it holds
// its buffer lock (1390); nothing is called under them, so they sit between
// that lock and scope (1400).
#pragma once

namespace qel::ui {

inline constexpr int kOnScreenViewPortDrawables = 1392;
inline constexpr int kOnScreenPresentationLayer = 1394;
// A room video view's picture road: its own state (a leaf), then the hand-over
// of a converted picture, under which the view's inbox is taken.
inline constexpr int kRoomVideoFramePath = 1500;
inline constexpr int kRoomVideoDelivery = 1510;
inline constexpr int kRoomVideoInbox = 1520;

}  // namespace qel::ui
