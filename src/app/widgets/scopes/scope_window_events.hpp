// Tells the scope store whether the popped-out scopes can be seen, and ends
// the pop-out when their window closes.
//
// WindowView is an invisible child of the scopes window's content. When it
// moves into a window it forgets the window it watched before, restores the
// frame saved under "QELPlayerScopesWindow" in the standard store (a frame
// that lies on no screen is dropped for the default) and keeps it saved
// there from then on, reports the visibility once on the next turn of the
// event loop, and then watches the window: it counts as visible while shown,
// not minimised and exposed (QWindow::isExposed, X11's occlusion state), and
// every show, expose change, minimise and restore sends that value through
// setPopOutVisible. Closing the window with an owner set ends the pop-out
// without remembering it.
//
// X11 session managers restore only what a program asks them to, and this
// program asks for nothing: the window is reopened by the main window only.
//
// Threads: the GUI thread only; the store is reached through intents.
#pragma once

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>
#include <memory>
#include <optional>

#include "app/binding/player_intents.hpp"

class QWindow;

namespace qel::platform {
class KeyValueStore;
}

namespace qel::app {

inline constexpr const char* kScopesWindowFrameKey = "QELPlayerScopesWindow";

struct ScopeWindowEvents {
  class WindowView : public QWidget {
   public:
    ~WindowView() override;

    // The frame kept under the key: x, y, width and height of the window's
    // content in desktop pixels, as text. None when absent or unreadable.
    static std::optional<QRect> savedFrame(const platform::KeyValueStore& frames);

   protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

   private:
    friend struct ScopeWindowEvents;
    // Only through make().
    WindowView(PlayerIntents intents, std::shared_ptr<platform::KeyValueStore> frames, QWidget* parent);

    void movedToWindow();
    void forgetWindow();
    void updateVisibility();
    void saveFrame();

    PlayerIntents intents_;
    std::shared_ptr<platform::KeyValueStore> frames_;
    QPointer<QWidget> window_;
    QPointer<QWindow> handle_;
  };

  static WindowView* make(QWidget* parent, PlayerIntents intents, std::shared_ptr<platform::KeyValueStore> frames);
};

}  // namespace qel::app
