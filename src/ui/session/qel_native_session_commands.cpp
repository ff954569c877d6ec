#include "ui/session/qel_native_session_commands.hpp"

#include <QtGui/QAction>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <vector>

namespace qel::ui {
namespace {

// The command sets alive now, told when a target comes or goes.
std::vector<QELNativeSessionCommands*>& liveCommands() {
  static std::vector<QELNativeSessionCommands*> commands;
  return commands;
}

void refreshAllCommands() {
  // A copy: a refresh never adds or removes sets, but stays safe if one did.
  const auto commands = liveCommands();
  for (auto* command : commands) command->refresh();
}

// The target installed on `widget` itself (not on a descendant).
SessionControlsCommandTarget* ownTarget(QWidget& widget) {
  return widget.findChild<SessionControlsCommandTarget*>(QString(), Qt::FindDirectChildrenOnly);
}

}  // namespace

SessionControlsCommandTarget::SessionControlsCommandTarget(QWidget& owner, std::function<void()> action)
    : QObject(&owner), action_(std::move(action)) {
  subscription_ = requests_.subscribe([this] {
    if (action_) action_();
  });
}

SessionControlsCommandTarget::~SessionControlsCommandTarget() {
  subscription_ = {};
  // Deleted with its widget: the command may lose its window's channel.
  if (qApp != nullptr) QMetaObject::invokeMethod(qApp, &refreshAllCommands, Qt::QueuedConnection);
}

SessionControlsCommandTarget& sessionControlsCommandTarget(QWidget& widget, std::function<void()> action) {
  if (auto* target = ownTarget(widget)) {
    target->setAction(std::move(action));
    return *target;
  }
  auto* target = new SessionControlsCommandTarget(widget, std::move(action));
  refreshAllCommands();
  return *target;
}

SessionRequestChannel* FocusedValues::sessionAction(QWindow* window) {
  if (window == nullptr) return nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->windowHandle() != window) continue;
    if (auto* target = top->findChild<SessionControlsCommandTarget*>()) return &target->requests();
  }
  return nullptr;
}

SessionRequestChannel* FocusedValues::sessionAction() { return sessionAction(QGuiApplication::focusWindow()); }

QELNativeSessionCommands::QELNativeSessionCommands(QObject* parent)
    : QObject(parent), action_(new QAction(QString::fromUtf8("Session Controls\u2026"), this)) {
  action_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  action_->setShortcutContext(Qt::ApplicationShortcut);
  // Where an application's settings item stands (menus that move it honour this).
  action_->setMenuRole(QAction::PreferencesRole);
  connect(action_, &QAction::triggered, this, [] {
    if (auto* channel = FocusedValues::sessionAction()) channel->send();
  });
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &QELNativeSessionCommands::refresh);
  liveCommands().push_back(this);
  refresh();
}

QELNativeSessionCommands::~QELNativeSessionCommands() { std::erase(liveCommands(), this); }

void QELNativeSessionCommands::refresh() { action_->setEnabled(FocusedValues::sessionAction() != nullptr); }

}  // namespace qel::ui
