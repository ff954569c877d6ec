// Brings the view model's snapshots to the GUI thread.
//
// The publisher's sink (any thread, the view model's loop in the program)
// hands each snapshot to deliver(); the bridge keeps only the newest and
// queues at most one delivery to the GUI thread at a time, so a window that
// falls behind skips to the latest state instead of replaying every step.
// On the GUI thread `changed` fires and the window re-evaluates from
// latest().
//
// Connection states are the exception: the window acts on their changes (a
// refused password opens the inspector), and a join that fails on loopback
// goes from connecting back to disconnected between two deliveries. So the
// last snapshot of each connection state is kept, and `changed` fires once
// for each in order (at most kMaxHeldTransitions; past that the older ones
// merge).
//
// A sink may outlive the bridge: after the bridge has gone it drops what it
// is given.
//
// Threads: sink() and its deliveries from any thread; everything else on
// the GUI thread.
#pragma once

#include <QtCore/QObject>
#include <cstddef>
#include <memory>

#include "app/window/player_ui_state.hpp"

namespace qel::app {

class UiStateBridge final : public QObject {
  Q_OBJECT

 public:
  explicit UiStateBridge(QObject* parent = nullptr);
  ~UiStateBridge() override;

  PlayerUiStateSink sink();

  // The newest snapshot the GUI thread has taken; none before the first.
  const std::shared_ptr<const PlayerUiState>& latest() const { return latest_; }
  // Drops the snapshots held here, and any that come later, for the
  // program's ending: the renderer they name must be released on the view
  // model's loop, never here.
  void close();

 Q_SIGNALS:
  void changed();

 private:
  struct Inbox;
  void take();

  static constexpr std::size_t kMaxHeldTransitions = 16;

  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<const PlayerUiState> latest_;
  bool closed_ = false;
};

}  // namespace qel::app
