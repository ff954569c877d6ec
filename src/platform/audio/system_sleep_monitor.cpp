#include "platform/audio/system_sleep_monitor.hpp"

#include <algorithm>

namespace qel::platform::audio {

struct SleepObserverList::Entry {
  SleepObserverList* list;
};

SystemSleepMonitor::Registration SleepObserverList::observe(Observer observer) {
  auto* entry = new Entry{this};
  {
    std::lock_guard lock(mutex_);
    observers_.emplace_back(entry, std::make_shared<Observer>(std::move(observer)));
  }
  return std::shared_ptr<void>(entry, [](void* raw) {
    auto* e = static_cast<Entry*>(raw);
    e->list->remove(e);
    delete e;
  });
}

void SleepObserverList::remove(Entry* entry) {
  std::shared_ptr<Observer> removed;
  {
    std::lock_guard lock(mutex_);
    const auto found =
        std::find_if(observers_.begin(), observers_.end(), [entry](const auto& item) { return item.first == entry; });
    if (found == observers_.end()) return;
    removed = std::move(found->second);
    observers_.erase(found);
  }
}

std::size_t SleepObserverList::observerCount() const {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

std::vector<std::shared_ptr<SystemSleepMonitor::Observer>> SleepObserverList::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Observer>> out;
  for (const auto& item : observers_) out.push_back(item.second);
  return out;
}

void SleepObserverList::notifySleep() {
  for (const auto& observer : snapshot()) {
    if (observer->willSleep) observer->willSleep();
  }
}

void SleepObserverList::notifyWake() {
  for (const auto& observer : snapshot()) {
    if (observer->didWake) observer->didWake();
  }
}

}  // namespace qel::platform::audio
