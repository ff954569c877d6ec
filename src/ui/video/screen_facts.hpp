// What the video view reads of a screen: a stable display number, its
// refresh rate and its dynamic range, and the main screen's range as a
// value the GUI thread keeps current for readers on other threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "color/hdr_display_manager.hpp"
#include "platform/display/display_tick_source.hpp"
#include "platform/media/presentation_layer.hpp"

class QScreen;

namespace qel::ui {

// The 32-bit FNV-1a hash of the screen's name: X11 has no stable screen
// number, and the name (the output, such as "HDMI-1") is what stays while
// the screen is connected.
platform::DisplayId displayIdOfName(std::string_view screenName);
platform::DisplayId displayIdOf(const QScreen& screen);

// None when the screen reports no rate.
std::optional<double> refreshRateOf(const QScreen& screen);

// X11 reports no extended range: 1.0 now and 1.0 potential.
platform::ScreenDynamicRange dynamicRangeOf(const QScreen* screen);

// The main screen's range for HDRDisplayManager::MainScreen. The renderer's
// worker asks while the GUI thread may be waiting on that worker (a live
// resize draws synchronously), so it answers from this value and never
// waits on the GUI thread. Set by the GUI thread at every classification.
void setMainScreenDynamicRange(std::optional<platform::ScreenDynamicRange> range);
color::HDRDisplayManager::MainScreen mainScreenDynamicRangeProvider();

}  // namespace qel::ui
