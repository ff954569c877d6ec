/*
 * Turns a QScreen into the plain values the video code works with, and keeps one shared value, the
 * main screen's range, behind a mutex. The setter replaces that value, and the callable from
 * mainScreenDynamicRangeProvider copies it out under the same lock, so a reader never touches a
 * QScreen.
 */
#include "ui/video/screen_facts.hpp"

#include <QtGui/QScreen>
#include <mutex>

namespace qel::ui {

namespace {

std::mutex mainScreenLock;
std::optional<platform::ScreenDynamicRange> mainScreenRange;  // guarded by mainScreenLock

}  // namespace

platform::DisplayId displayIdOfName(std::string_view screenName) {
  std::uint32_t hash = 2166136261u;
  for (const char c : screenName) {
    // Through uint8_t first: a signed char above 0x7F would sign-extend and disturb the upper 24
    // bits too.
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  return platform::DisplayId{hash};
}

platform::DisplayId displayIdOf(const QScreen& screen) {
  const QByteArray name = screen.name().toUtf8();
  return displayIdOfName(std::string_view(name.constData(), static_cast<std::size_t>(name.size())));
}

std::optional<double> refreshRateOf(const QScreen& screen) {
  const double rate = screen.refreshRate();
  // Written as a negation so that NaN is refused along with zero and negative rates.
  if (!(rate > 0)) return std::nullopt;
  return rate;
}

platform::ScreenDynamicRange dynamicRangeOf(const QScreen* /*screen*/) { return platform::ScreenDynamicRange{}; }

void setMainScreenDynamicRange(std::optional<platform::ScreenDynamicRange> range) {
  std::lock_guard lock(mainScreenLock);
  mainScreenRange = range;
}

color::HDRDisplayManager::MainScreen mainScreenDynamicRangeProvider() {
  return [] {
    std::lock_guard lock(mainScreenLock);
    return mainScreenRange;
  };
}

}  // namespace qel::ui
