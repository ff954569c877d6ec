#include "app/widgets/bridge/ui_state_bridge.hpp"

#include <QtCore/QMetaObject>
#include <mutex>

namespace qel::app {

struct UiStateBridge::Inbox {
  std::mutex mutex;
  // Guarded by mutex.
  UiStateBridge* owner = nullptr;
  std::shared_ptr<const PlayerUiState> newest;
  bool deliveryQueued = false;

  void put(std::shared_ptr<const PlayerUiState> state) {
    const std::lock_guard lock(mutex);
    if (owner == nullptr) return;
    newest = std::move(state);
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
  inbox_->newest.reset();
}

PlayerUiStatePublisher::Sink UiStateBridge::sink() {
  return [inbox = inbox_](std::shared_ptr<const PlayerUiState> state) { inbox->put(std::move(state)); };
}

void UiStateBridge::close() {
  {
    const std::lock_guard lock(inbox_->mutex);
    inbox_->owner = nullptr;
    inbox_->newest.reset();
  }
  latest_.reset();
}

void UiStateBridge::take() {
  std::shared_ptr<const PlayerUiState> newest;
  {
    const std::lock_guard lock(inbox_->mutex);
    inbox_->deliveryQueued = false;
    newest = std::move(inbox_->newest);
  }
  if (!newest) return;
  latest_ = std::move(newest);
  Q_EMIT changed();
}

}  // namespace qel::app
