// The one clock that repaints every meter widget of the process.
//
// Meter values arrive at the statistics cadence and each widget would
// otherwise repaint at every change of its owner's state. Instead a widget
// whose inputs changed marks itself dirty here, and each tick of the clock
// (the screen's refresh, at most 60 Hz) asks every dirty visible widget to
// repaint once. The clock runs only while a registered widget is visible.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QObject>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/runtime/clocks.hpp"
#include "ui/core/ui_timers.hpp"

class QWidget;

namespace qel::ui {

class MeterRepaintClock : public QObject {
 public:
  MeterRepaintClock(UiTimers& timers, platform::Duration period);
  ~MeterRepaintClock() override;

  // The clock meter widgets use when they are made: the one installed, else
  // the program's, on Qt's timers at the primary screen's refresh.
  static MeterRepaintClock& shared();
  // Tests put a clock on manual timers in place of the program's (nullptr
  // goes back to it). Widgets keep the clock they were made with.
  static void installShared(MeterRepaintClock* clock);
  // One refresh of a screen at `refreshHz`, no faster than 60 Hz.
  static platform::Duration periodForRefreshRate(double refreshHz);

  void add(QWidget& widget);
  void remove(QWidget& widget);
  // Repaints `widget` at the next tick (if it is visible then).
  void markDirty(QWidget& widget);

  bool running() const { return timer_.has_value(); }
  platform::Duration period() const { return period_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool anyVisible() const;
  void start();
  void tick();

  UiTimers& timers_;
  platform::Duration period_;
  std::optional<UiTimerId> timer_;
  std::vector<QWidget*> widgets_;
  std::unordered_set<QWidget*> dirty_;
};

}  // namespace qel::ui
