// The reader's half that needs no widget: it hands the hosting window and
// the latest geometry to a window state, at most once per event-loop turn.
// An update or a move into another window queues one pass unless one is
// queued; the pass runs on the next turn and attaches the window the view
// is in then (none once it has left it) with the geometry of that moment.
// Dismantling takes the state out and detaches it with the flag reset
// deferred one turn, so a reader re-created at once re-attaches the same
// window without the flags flickering.
//
// Threads: the GUI thread only (the thread of its UiTimers).
#pragma once

#include <functional>
#include <memory>

#include "ui/core/session/qel_native_window_state.hpp"

namespace qel::ui {

class NativeSessionWindowReaderPass {
 public:
  using WindowLookup = std::function<std::shared_ptr<SessionWindowPort>()>;

  NativeSessionWindowReaderPass(UiTimers& timers, WindowLookup currentWindow);
  NativeSessionWindowReaderPass(const NativeSessionWindowReaderPass&) = delete;
  NativeSessionWindowReaderPass& operator=(const NativeSessionWindowReaderPass&) = delete;

  void update(QELNativeWindowState& state, NativeVideoWindowGeometry geometry);
  void movedToWindow();
  void dismantle();

  bool scheduled() const { return scheduled_; }
  const NativeVideoWindowGeometry& geometry() const { return geometry_; }

 private:
  void schedule();
  void run();

  UiTimers& timers_;
  WindowLookup currentWindow_;
  std::weak_ptr<QELNativeWindowState*> state_;
  NativeVideoWindowGeometry geometry_;
  bool scheduled_ = false;
  // The queued pass holds this weakly: a view gone by then is left alone.
  std::shared_ptr<NativeSessionWindowReaderPass*> self_;
};

}  // namespace qel::ui
