#include "app/widgets/bridge/ui_state_bridge.hpp"

#include <QtCore/QMetaObject>
#include <mutex>
#include <vector>

namespace qel::app {

struct UiStateBridge::Inbox {
  std::mutex mutex;
  // Guarded by mutex.
  UiStateBridge* owner = nullptr;
  // The newest snapshot last; each earlier one is the last of its
  // connection state.
  std::vector<std::shared_ptr<const PlayerUiState>> held;
  bool deliveryQueued = false;

  void put(std::shared_ptr<const PlayerUiState> state) {
    const std::lock_guard lock(mutex);
    if (owner == nullptr) return;
    const bool sameConnection = !held.empty() && held.back()->connectionState == state->connectionState;
    if (sameConnection || held.size() >= kMaxHeldTransitions) {
      held.back() = std::move(state);
    } else {
      held.push_back(std::move(state));
    }
    if (deliveryQueued) return;
    deliveryQueued = true;
    // Under the lock: the bridge's destructor takes it too, so the owner is
    // alive while the event is posted, and Qt drops posted events of an
    // object that is destroyed.
    QMetaObject::invokeMethod(owner, &UiStateBridge::take, Qt::QueuedConnection);
  }
};

UiStateBridge::UiStateBridge(QObject* parent) : QObject(parent), inbox_(std::make_shared<Inbox>()) {
  inbox_->owner = this;
}

UiStateBridge::~UiStateBridge() {
  const std::lock_guard lock(inbox_->mutex);
  inbox_->owner = nullptr;
  inbox_->held.clear();
}

PlayerUiStateSink UiStateBridge::sink() {
  return [inbox = inbox_](std::shared_ptr<const PlayerUiState> state) { inbox->put(std::move(state)); };
}

void UiStateBridge::close() {
  {
    const std::lock_guard lock(inbox_->mutex);
    inbox_->owner = nullptr;
    inbox_->held.clear();
  }
  closed_ = true;
  latest_.reset();
}

void UiStateBridge::take() {
  std::vector<std::shared_ptr<const PlayerUiState>> taken;
  {
    const std::lock_guard lock(inbox_->mutex);
    inbox_->deliveryQueued = false;
    taken.swap(inbox_->held);
  }
  for (auto& state : taken) {
    // A handler may close the bridge (the program's ending).
    if (closed_) return;
    latest_ = std::move(state);
    Q_EMIT changed();
  }
}

}  // namespace qel::app
