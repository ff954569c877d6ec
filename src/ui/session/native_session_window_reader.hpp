// A zero-size widget placed in the background of the session content that
// hands its top-level window and the latest geometry to the window state:
// on update and when it moves into a window it queues one attach pass per
// event-loop turn; destroyed, it detaches with the flag reset one turn
// later unless a window is attached again by then.
#pragma once

#include <QtWidgets/QWidget>

#include "ui/core/session/native_session_window_reader_pass.hpp"

namespace qel::ui {

struct NativeSessionWindowReader {
  class WindowView : public QWidget {
   public:
    explicit WindowView(QWidget* parent = nullptr);
    ~WindowView() override;

    void update(QELNativeWindowState& state, NativeVideoWindowGeometry geometry);

   protected:
    bool event(QEvent* event) override;

   private:
    NativeSessionWindowReaderPass pass_;
  };

  // The reader of `state` with `geometry`, in `parent`, framed at 0 × 0.
  static WindowView* make(QWidget* parent, QELNativeWindowState& state, NativeVideoWindowGeometry geometry);
};

}  // namespace qel::ui
