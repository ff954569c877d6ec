// System sleep and wake: a port with two backends, logind's PrepareForSleep
// signal over D-Bus (LogindSleepMonitor) and a fake that tests drive.
//
// Observers run on the monitor's own thread (the fake: the caller's); they
// should only post work elsewhere, holding their owner weakly: dropping the
// returned registration removes the observer, but a call that had already
// begun on the monitor's thread may still finish.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qel::platform::audio {

class SystemSleepMonitor {
 public:
  struct Observer {
    std::function<void()> willSleep;
    std::function<void()> didWake;
  };
  // Removes its observer when destroyed.
  using Registration = std::shared_ptr<void>;

  virtual ~SystemSleepMonitor() = default;
  virtual Registration observe(Observer observer) = 0;
};

// Keeps observers and calls them; both backends build on it.
class SleepObserverList : public SystemSleepMonitor {
 public:
  Registration observe(Observer observer) override;
  std::size_t observerCount() const;

 protected:
  void notifySleep();
  void notifyWake();

 private:
  struct Entry;
  void remove(Entry* entry);
  std::vector<std::shared_ptr<Observer>> snapshot() const;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::pair<Entry*, std::shared_ptr<Observer>>> observers_;
};

class FakeSystemSleepMonitor final : public SleepObserverList {
 public:
  void simulateSleep() { notifySleep(); }
  void simulateWake() { notifyWake(); }
};

// logind's org.freedesktop.login1.Manager PrepareForSleep(true/false) on the
// system bus, watched from a GLib main loop on its own thread. Where no
// system bus or logind exists it logs once at info level and never calls.
class LogindSleepMonitor final : public SleepObserverList {
 public:
  LogindSleepMonitor();
  ~LogindSleepMonitor() override;
  bool connected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::platform::audio
