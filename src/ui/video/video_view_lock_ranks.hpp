// The ranks of the on-screen view port's locks (platform::OrderedMutex),
// listed with the program's other locks in app/app_lock_ranks.hpp. The
// renderer takes them inside render() and present(), some while it holds
// its buffer lock (1390); nothing is called under them, so they sit between
// that lock and scope (1400).
#pragma once

namespace qel::ui {

inline constexpr int kOnScreenViewPortDrawables = 1392;
inline constexpr int kOnScreenPresentationLayer = 1394;

}  // namespace qel::ui
