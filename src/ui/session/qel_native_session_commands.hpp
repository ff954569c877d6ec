// "Session Controls…" (Ctrl+,): the one session command, which reaches the
// session window in front and only that one.
//
// A window's content installs a SessionControlsCommandTarget with the action
// to run there. The target owns the window's request channel; FocusedValues
// looks the channel up from the focus window (QGuiApplication::focusWindow)
// under SessionActionKey. QELNativeSessionCommands' QAction is enabled
// exactly while the focus window holds a target, follows the focus window
// as it changes, and sends one empty request into that channel when
// triggered. Its shortcut is application-wide, so it works from any control
// of the window; the application places the action where an application's
// settings item stands (Command-comma elsewhere is Ctrl+, here).
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <functional>

#include "platform/runtime/subject.hpp"

class QAction;
class QWindow;
class QWidget;

namespace qel::ui {

using SessionRequestChannel = platform::Subject<void>;

// Owns a widget's request channel (created once per widget; later installs
// on the same widget keep it) and runs the action once for each request.
class SessionControlsCommandTarget : public QObject {
  Q_OBJECT

 public:
  SessionControlsCommandTarget(QWidget& owner, std::function<void()> action);
  ~SessionControlsCommandTarget() override;

  SessionRequestChannel& requests() { return requests_; }
  void setAction(std::function<void()> action) { action_ = std::move(action); }

 private:
  SessionRequestChannel requests_;
  std::function<void()> action_;
  platform::Subscription subscription_;
};

// Installs (or, on a widget that has one, re-points) the target of `widget`.
SessionControlsCommandTarget& sessionControlsCommandTarget(QWidget& widget, std::function<void()> action);

// The focused-scene value that connects windows and the command.
struct SessionActionKey {
  static constexpr const char* name = "sessionAction";
};

class FocusedValues {
 public:
  // The request channel of `window` if a widget in it holds a target.
  static SessionRequestChannel* sessionAction(QWindow* window);
  // The channel of the focus window, if any.
  static SessionRequestChannel* sessionAction();
};

class QELNativeSessionCommands : public QObject {
  Q_OBJECT

 public:
  explicit QELNativeSessionCommands(QObject* parent = nullptr);
  ~QELNativeSessionCommands() override;

  QAction& showSessionAction() const { return *action_; }
  // Re-reads the focus window's channel (targets and focus call it themselves).
  void refresh();

 private:
  QAction* action_;
};

}  // namespace qel::ui
