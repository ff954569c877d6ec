// Watching a relay publisher's state: a source registers observers and
// hands out an observation per observer, which removes it when cancelled
// or destroyed.
//
// Threads: addStateObserver() from any thread (it runs on the source's
// network loop, synchronously; inline when called there). Observers are
// called on that loop. cancel() from any thread, at most once in effect.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "transport/quic_relay_state.hpp"

namespace qel::transport {

class QUICRelayStateObservation {
 public:
  explicit QUICRelayStateObservation(std::function<void()> cancellation) : cancellation_(std::move(cancellation)) {}
  ~QUICRelayStateObservation() { cancel(); }
  QUICRelayStateObservation(const QUICRelayStateObservation&) = delete;
  QUICRelayStateObservation& operator=(const QUICRelayStateObservation&) = delete;

  // Runs the cancellation once; later calls do nothing.
  void cancel() {
    std::function<void()> taken;
    {
      const std::lock_guard lock(mutex_);
      taken = std::move(cancellation_);
      cancellation_ = nullptr;
    }
    if (taken) taken();
  }

 private:
  std::mutex mutex_;
  std::function<void()> cancellation_;  // guarded by mutex_; empty once run
};

class QUICRelayStateSource {
 public:
  virtual ~QUICRelayStateSource() = default;
  // Calls `observer` at once with the current state, then with every change
  // until the observation is cancelled.
  virtual std::unique_ptr<QUICRelayStateObservation> addStateObserver(std::function<void(QUICRelayState)> observer) = 0;
};

}  // namespace qel::transport
