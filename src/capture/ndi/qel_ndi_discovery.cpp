/*
 * Keeps a finder of the NDI runtime open between start and stop and turns its records into lists
 * of sources. start creates the finder and a poll thread; the thread fetches the list after a
 * reported change and posts it to the main loop, where deliver passes it to the delegate. stop
 * clears the shared handle first and then settles through PollRun which side destroys the finder.
 * Both start and stop take the lifecycle lock before the finder's mutex.
 */
#include "capture/ndi/qel_ndi_discovery.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "capture/ndi_log.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::capture {

namespace {

constexpr std::uint32_t kFindWaitMs = 1000;
constexpr auto kStopWait = std::chrono::seconds(2);
// Linux keeps 15 bytes of a thread name; the full label is "QEL NDI Discovery".
constexpr const char* kPollThreadName = "QEL NDI Find";

}  // namespace

// The handle that isRunning, currentSources and the poll thread look at. Null means stopped; stop
// clears it before the finder is destroyed, so a reader holding the mutex never sees a destroyed
// finder.
struct QELNDIDiscovery::Finder {
  platform::OrderedMutex mutex{lock_rank::kNDIDiscoveryFinder, "NDI discovery finder"};
  platform::NDIFindInstance instance = nullptr;  // under mutex
};

// One start's poll thread and what it shares with the stop that ends it.
struct QELNDIDiscovery::PollRun {
  std::atomic<bool> shouldStop{false};
  platform::NDIFindInstance finder = nullptr;  // this run's finder, until it is destroyed
  const platform::NDIFunctionTable* table = nullptr;
  std::mutex exitMutex;
  std::condition_variable exited;
  bool ended = false;           // under exitMutex
  bool threadDestroys = false;  // under exitMutex: stop gave up waiting
};

std::shared_ptr<QELNDIDiscovery> QELNDIDiscovery::create(platform::RunLoop& mainLoop) {
  return create(mainLoop, &QELNDIManager::currentFunctionTable);
}

std::shared_ptr<QELNDIDiscovery> QELNDIDiscovery::create(platform::RunLoop& mainLoop, FunctionTableSource tables) {
  return std::make_shared<QELNDIDiscovery>(Token{}, mainLoop, std::move(tables));
}

QELNDIDiscovery::QELNDIDiscovery(Token, platform::RunLoop& mainLoop, FunctionTableSource tables)
    : mainLoop_(mainLoop), tables_(std::move(tables)), finder_(std::make_shared<Finder>()) {}

// The poll thread holds no strong reference, so it can't delay this call. stop joins or detaches
// it, as a std::thread destroyed while joinable ends the program.
QELNDIDiscovery::~QELNDIDiscovery() { stop(); }

const platform::NDIFunctionTable* QELNDIDiscovery::table() const {
  return platform::findCapable(tables_ ? tables_() : nullptr);
}

void QELNDIDiscovery::setDelegate(std::weak_ptr<QELNDIDiscoveryDelegate> delegate) {
  const std::lock_guard lock(delegateLock_);
  delegate_ = std::move(delegate);
}

std::weak_ptr<QELNDIDiscoveryDelegate> QELNDIDiscovery::delegate() const {
  const std::lock_guard lock(delegateLock_);
  return delegate_;
}

bool QELNDIDiscovery::isRunning() const {
  const std::lock_guard lock(finder_->mutex);
  return finder_->instance != nullptr;
}

void QELNDIDiscovery::start() {
  const std::lock_guard lifecycle(lifecycleLock_);
  const auto log = ndiInputLogger();
  const platform::NDIFunctionTable* functions = nullptr;
  platform::NDIFindInstance created = nullptr;
  {
    const std::lock_guard lock(finder_->mutex);
    // A second start while running changes nothing; a start that failed left null here, so it can
    // be tried again.
    if (finder_->instance != nullptr) return;
    functions = table();
    if (functions == nullptr) {
      log->info("[NDI Discovery] NDI runtime not loaded");
      return;
    }
    const platform::NDIFindCreateSettings settings{.showLocalSources = true, .groups = nullptr, .extraIps = nullptr};
    created = functions->findCreateV2(&settings);
    finder_->instance = created;
  }
  if (created == nullptr) {
    log->error("[NDI Discovery] Failed to create finder");
    return;
  }
  // A fresh run for each start: a thread detached by an earlier stop must go on seeing its own
  // shouldStop as true.
  run_ = std::make_shared<PollRun>();
  run_->finder = created;
  run_->table = functions;
  pollThread_ = std::thread(&QELNDIDiscovery::pollLoop, finder_, run_, weak_from_this(), &mainLoop_, functions);
  log->info("[NDI Discovery] Started");
}

void QELNDIDiscovery::pollLoop(std::shared_ptr<Finder> finder, std::shared_ptr<PollRun> run,
                               std::weak_ptr<QELNDIDiscovery> owner, platform::RunLoop* mainLoop,
                               const platform::NDIFunctionTable* table) {
  ::pthread_setname_np(::pthread_self(), kPollThreadName);
  const auto log = ndiInputLogger();
  const auto finderPresent = [&] {
    const std::lock_guard lock(finder->mutex);
    return finder->instance != nullptr;
  };
  if (finderPresent() && !run->shouldStop.load()) {
    do {
      if (!finderPresent()) break;
      // Outside the mutex: the wait can take a second. The run's finder
      // stays alive until this thread has left.
      const bool changed = table->findWaitForSources(run->finder, kFindWaitMs);
      // Tested before finder->instance is used: after a stop that gave up waiting and a new start,
      // that handle belongs to the newer run.
      if (run->shouldStop.load()) break;
      std::unique_lock lock(finder->mutex);
      if (finder->instance == nullptr) break;
      // In a do-while, continue jumps to the loop condition, so shouldStop is still tested.
      if (!changed) continue;
      auto sources = fetchSourcesLocked(*table, finder->instance);
      lock.unlock();
      log->info("[NDI Discovery] Found {} source(s)", sources.size());
      mainLoop->post([owner, sources = std::move(sources)] {
        if (const auto discovery = owner.lock()) discovery->deliver(sources);
      });
    } while (!run->shouldStop.load());
  }
  // The exit mutex makes exactly one side destroy the finder. If the runtime's wait returns 2.5 s
  // after stop began, stop has set threadDestroys at 2 s and this thread destroys it; if it
  // returns after 0.4 s, threadDestroys is false and stop destroys it after joining.
  const std::lock_guard exitLock(run->exitMutex);
  run->ended = true;
  if (run->threadDestroys && run->finder != nullptr) {
    table->findDestroy(run->finder);
    run->finder = nullptr;
  }
  run->exited.notify_all();
}

void QELNDIDiscovery::deliver(const std::vector<QELNDISource>& sources) const {
  // delegate() copies the pointer and lets go of its lock before the call, so the delegate may
  // call setDelegate from here.
  if (const auto target = delegate().lock()) target->ndiDiscoveryDidUpdateSources(sources);
}

std::vector<QELNDISource> QELNDIDiscovery::fetchSourcesLocked(const platform::NDIFunctionTable& table,
                                                              platform::NDIFindInstance finder) {
  std::vector<QELNDISource> sources;
  if (finder == nullptr) return sources;
  std::uint32_t count = 0;
  const platform::NDISourceRecord* records = table.findGetCurrentSources(finder, &count);
  if (records == nullptr) return sources;
  sources.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& record = records[i];
    std::optional<std::string> url;
    if (record.urlAddress != nullptr) url = record.urlAddress;
    sources.emplace_back(record.name != nullptr ? std::string(record.name) : std::string("Unknown"), std::move(url));
  }
  return sources;
}

std::vector<QELNDISource> QELNDIDiscovery::currentSources() const {
  const platform::NDIFunctionTable* functions = table();
  if (functions == nullptr) return {};
  // Holding the mutex through the fetch keeps stop from clearing the handle, and so from
  // destroying the finder, midway.
  const std::lock_guard lock(finder_->mutex);
  return fetchSourcesLocked(*functions, finder_->instance);
}

void QELNDIDiscovery::stop() {
  const std::lock_guard lifecycle(lifecycleLock_);
  {
    const std::lock_guard lock(finder_->mutex);
    if (finder_->instance == nullptr) return;
    // From here the poll thread and currentSources see no finder; run_ still holds the handle for
    // its destruction.
    finder_->instance = nullptr;
  }
  if (run_) {
    run_->shouldStop.store(true);
    std::unique_lock exitLock(run_->exitMutex);
    // The predicate also covers a thread that ended before this wait began, whose notification
    // nobody heard.
    if (run_->exited.wait_for(exitLock, kStopWait, [&] { return run_->ended; })) {
      exitLock.unlock();
      pollThread_.join();
      if (run_->finder != nullptr) run_->table->findDestroy(run_->finder);
      run_->finder = nullptr;
    } else {
      // Still inside the runtime: the thread destroys the finder as it leaves.
      run_->threadDestroys = true;
      exitLock.unlock();
      pollThread_.detach();
    }
    run_.reset();
  }
  ndiInputLogger()->info("[NDI Discovery] Stopped");
}

}  // namespace qel::capture
