/*
 * Watches the system's network paths and reports a change once the new path has stayed the same
 * for the debounce interval. start and stop post to the queue; there a source feeds
 * handlePathUpdate, which compares signatures and arms a timer, and the timer ends in report,
 * which calls the callback. Queued work other than the final stop holds the shared part weakly, so
 * it lapses once the monitor is gone.
 */
#include "transport/p2p/network_path_monitor.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/serial_queue.hpp"
#include "transport/transport_loggers.hpp"
#include "transport/transport_queues.hpp"

namespace qel::transport {

namespace {

// The path state; touched only on the monitor's queue.
struct PathState {
  std::unique_ptr<platform::NetworkPathSource> monitor;
  std::uint64_t monitorGeneration = 0;  // tells a stopped source's late reports apart
  std::optional<platform::TimerHandle> debounceWorkItem;
  std::optional<std::string> lastSignature;
};

void cancelDebounce(PathState& state) {
  if (state.debounceWorkItem) state.debounceWorkItem->cancel();
  state.debounceWorkItem.reset();
}

// Leaves the state ready for another start: with monitor empty, the next start makes a fresh
// source, and the cleared signature makes its first path a new baseline. Raising the generation
// disowns reports the cancelled source may still deliver.
void stopState(PathState& state) {
  cancelDebounce(state);
  if (state.monitor) state.monitor->cancel();
  state.monitor.reset();
  ++state.monitorGeneration;
  state.lastSignature.reset();
}

}  // namespace

struct NetworkPathMonitor::Shared : std::enable_shared_from_this<Shared> {
  Shared(double debounceInterval, platform::RunLoop& queue, platform::NetworkPathSourceFactory sources)
      : debounceInterval(debounceInterval), queue(queue), sources(std::move(sources)) {}

  const double debounceInterval;
  platform::RunLoop& queue;
  const platform::NetworkPathSourceFactory sources;
  const std::shared_ptr<spdlog::logger> log = transportLogger(TransportLoggerOwner::networkPathMonitor);
  // Owned apart from Shared so that the destructor's final stop can keep it alive by itself.
  const std::shared_ptr<PathState> state = std::make_shared<PathState>();

  mutable std::mutex callbackLock;
  PathChangedCallback pathChangedCallback;  // guarded by callbackLock

  void start() {
    // A second start without a stop keeps the running source and its baseline.
    if (state->monitor) return;
    state->monitor = sources();
    if (!state->monitor) return;
    // Raised before the source starts, because its handler compares this number: the first start
    // gives 1, a stop 2, the next start 3, so a late report carrying 1 is dropped.
    const auto generation = ++state->monitorGeneration;
    state->lastSignature.reset();
    state->monitor->start(queue, [weak = weak_from_this(), generation](const platform::NetworkPath& path) {
      const auto self = weak.lock();
      if (self && self->state->monitorGeneration == generation) self->handlePathUpdate(path);
    });
  }

  void handlePathUpdate(const platform::NetworkPath& path) {
    auto newSignature = signature(path);
    if (!state->lastSignature) {
      // The first path is the baseline, never reported.
      state->lastSignature = std::move(newSignature);
      return;
    }
    // A repeated path leaves a pending notice running, so it does not lengthen the wait.
    if (newSignature == *state->lastSignature) return;
    // The signature advances even when no notice follows. Going from satisfied to unsatisfied and
    // back to the very same interfaces is two changes, and the second one schedules a notice.
    auto oldSignature = std::exchange(*state->lastSignature, newSignature);
    cancelDebounce(*state);

    if (path.status != platform::NetworkPathStatus::satisfied) {
      log->info("Network path unsatisfied ({}); holding reconnect until a usable path appears", newSignature);
      return;
    }
    state->debounceWorkItem = queue.after(
        platform::durationFromSeconds(debounceInterval),
        [weak = weak_from_this(), oldSignature = std::move(oldSignature), newSignature = std::move(newSignature)] {
          if (const auto self = weak.lock()) self->report(oldSignature, newSignature);
        });
  }

  void report(const std::string& oldSignature, const std::string& newSignature) {
    state->debounceWorkItem.reset();
    log->info("Network path changed: {} -> {}", oldSignature, newSignature);
    PathChangedCallback callback;
    {
      const std::lock_guard lock(callbackLock);
      // Copied so that the call happens outside the lock; a callback may then replace itself
      // through setPathChangedCallback without deadlock.
      callback = pathChangedCallback;
    }
    if (callback) callback(newSignature);
  }
};

// ownQueue_ must be built before shared_, which takes a reference to it; the declaration order in
// the class ensures this.
NetworkPathMonitor::NetworkPathMonitor(double debounceInterval)
    : ownQueue_(makeTransportQueue(TransportQueueRole::pathMonitor)),
      shared_(std::make_shared<Shared>(debounceInterval, *ownQueue_, platform::makeSystemNetworkPathSource)) {}

NetworkPathMonitor::NetworkPathMonitor(double debounceInterval, platform::RunLoop& queue,
                                       platform::NetworkPathSourceFactory sources)
    : shared_(std::make_shared<Shared>(debounceInterval, queue, std::move(sources))) {}

NetworkPathMonitor::~NetworkPathMonitor() {
  // The state outlives the monitor until this last stop has run.
  shared_->queue.post([state = shared_->state] { stopState(*state); });
}

NetworkPathMonitor::PathChangedCallback NetworkPathMonitor::pathChangedCallback() const {
  const std::lock_guard lock(shared_->callbackLock);
  return shared_->pathChangedCallback;
}

void NetworkPathMonitor::setPathChangedCallback(PathChangedCallback callback) {
  // The replaced callback is destroyed after the lock is released.
  const std::lock_guard lock(shared_->callbackLock);
  std::swap(shared_->pathChangedCallback, callback);
}

void NetworkPathMonitor::start() {
  shared_->queue.post([weak = std::weak_ptr<Shared>(shared_)] {
    if (const auto self = weak.lock()) self->start();
  });
}

void NetworkPathMonitor::stop() {
  shared_->queue.post([weak = std::weak_ptr<Shared>(shared_)] {
    if (const auto self = weak.lock()) stopState(*self->state);
  });
}

std::string NetworkPathMonitor::signature(const platform::NetworkPath& path) {
  std::vector<std::string> entries;
  entries.reserve(path.availableInterfaces.size());
  for (const auto& interface : path.availableInterfaces) {
    entries.push_back(interface.name + "/" + std::string(platform::textOf(interface.type)));
  }
  // Without the sort, the same interfaces listed in another order would count as a change.
  std::ranges::sort(entries);
  std::string text = std::string(platform::textOf(path.status)) + "|";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ",";
    text += entries[i];
  }
  return text;
}

}  // namespace qel::transport
