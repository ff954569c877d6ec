// The port a display's refresh drives: one tick per refresh, on the source's
// own thread, with the host time at which the coming refresh is presented.
//
// A source is made for one display or for all active displays (then it
// follows whichever display it is told to, starting with the main one). It
// reports the display's nominal refresh period, can be moved to another
// display, and calls one installed output callback per refresh between
// start() and stop().
//
// Backends: the video window's frame swaps drive the real one; tests use
// FakeDisplayTickSource (fake_display_tick_source.hpp) on a ManualExecutor.
//
// Threads: every member may be called from any thread except that stop()
// must not be called from inside the source's own output callback: like a
// hardware display link, stop() returns only after a running callback has
// returned, so a stop from the callback's own thread would wait on itself.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/runtime/clocks.hpp"

namespace qel::platform {

// One display of the machine, as the windowing system numbers it.
struct DisplayId {
  std::uint32_t value = 0;
  friend constexpr auto operator<=>(const DisplayId&, const DisplayId&) = default;
};

// The time between two refreshes: value / scale seconds, unless the display
// cannot say (indefinite; also when value is 0).
struct RefreshPeriod {
  std::int64_t value = 0;
  std::int32_t scale = 0;
  bool indefinite = true;
  friend constexpr bool operator==(const RefreshPeriod&, const RefreshPeriod&) = default;
};

enum class DisplayTickError : std::uint8_t {
  noSuchDisplay,   // the display asked for does not exist (any more)
  unavailable,     // the windowing system offers no refresh ticks here
  startFailed,     // the source could not be started
  stopFailed,      // the source could not be stopped
  retargetFailed,  // the source refused to move to the display asked for
};

std::string_view description(DisplayTickError error);

class DisplayTickSource {
 public:
  // `presentationHostTime`: the monotonic host time at which the coming
  // refresh is presented; empty when the source cannot tell for this tick.
  using Output = std::function<void(std::optional<MonotonicClock::time_point> presentationHostTime)>;

  virtual ~DisplayTickSource() = default;

  virtual RefreshPeriod nominalRefreshPeriod() const = 0;

  // The display the source currently follows.
  virtual std::optional<DisplayId> currentDisplay() const = 0;
  virtual std::expected<void, DisplayTickError> setCurrentDisplay(DisplayId display) = 0;

  // Installs (or, with an empty function, removes) the one output callback.
  // Takes effect from the next tick.
  virtual std::expected<void, DisplayTickError> setOutput(Output output) = 0;

  virtual std::expected<void, DisplayTickError> start() = 0;
  // After it returns no callback is running and none starts until the next
  // start(). Must not be called from inside the output callback (see above).
  virtual std::expected<void, DisplayTickError> stop() = 0;
  virtual bool isRunning() const = 0;
};

// Makes sources: for one display, or (no display given) for all active ones.
class DisplayTickSourceFactory {
 public:
  virtual ~DisplayTickSourceFactory() = default;
  virtual std::expected<std::shared_ptr<DisplayTickSource>, DisplayTickError> create(
      std::optional<DisplayId> display) = 0;
};

// A machine without refresh ticks (headless, or before the video window
// exists): every creation fails with `unavailable`, so a display link falls
// back to its timer.
class UnavailableDisplayTickSourceFactory final : public DisplayTickSourceFactory {
 public:
  std::expected<std::shared_ptr<DisplayTickSource>, DisplayTickError> create(std::optional<DisplayId> display) override;
};

}  // namespace qel::platform
