// Finds the NDI sources on the local network through the runtime's finder
// and tells its delegate, on the main loop, every time the list changes.
//
// A poll thread waits on the runtime (up to 1 s a call) and builds the list.
// stop() ends that thread before the finder goes: it waits up to 2 s, and a
// thread that is still inside the runtime's wait after that destroys the
// finder itself when it leaves, so the finder never dies under the wait.
//
// Threads: start, stop, currentSources and isRunning from any thread; the
// delegate is called on the main loop, in the order the changes were found.
// The main loop must outlive the discovery.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "capture/base/capture_lock_ranks.hpp"
#include "capture/ndi/qel_ndi_source.hpp"
#include "platform/ndi/ndi_function_table.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::platform {
class RunLoop;
}

namespace qel::capture {

class QELNDIDiscoveryDelegate {
 public:
  virtual ~QELNDIDiscoveryDelegate() = default;
  virtual void ndiDiscoveryDidUpdateSources(const std::vector<QELNDISource>& sources) = 0;
};

class QELNDIDiscovery : public std::enable_shared_from_this<QELNDIDiscovery> {
 public:
  // Where every operation fetches the runtime's table; null means no runtime.
  using FunctionTableSource = std::function<const platform::NDIFunctionTable*()>;

  // The shared runtime manager's table.
  static std::shared_ptr<QELNDIDiscovery> create(platform::RunLoop& mainLoop);
  static std::shared_ptr<QELNDIDiscovery> create(platform::RunLoop& mainLoop, FunctionTableSource tables);

  ~QELNDIDiscovery();
  QELNDIDiscovery(const QELNDIDiscovery&) = delete;
  QELNDIDiscovery& operator=(const QELNDIDiscovery&) = delete;

  void start();
  void stop();
  bool isRunning() const;
  std::vector<QELNDISource> currentSources() const;

  void setDelegate(std::weak_ptr<QELNDIDiscoveryDelegate> delegate);
  std::weak_ptr<QELNDIDiscoveryDelegate> delegate() const;

 private:
  struct Token {};
  struct Finder;
  struct PollRun;

 public:
  QELNDIDiscovery(Token, platform::RunLoop& mainLoop, FunctionTableSource tables);

 private:
  // The runtime's list as sources; the caller holds the finder's mutex.
  static std::vector<QELNDISource> fetchSourcesLocked(const platform::NDIFunctionTable& table,
                                                      platform::NDIFindInstance finder);
  static void pollLoop(std::shared_ptr<Finder> finder, std::shared_ptr<PollRun> run,
                       std::weak_ptr<QELNDIDiscovery> owner, platform::RunLoop* mainLoop,
                       const platform::NDIFunctionTable* table);
  void deliver(const std::vector<QELNDISource>& sources) const;
  const platform::NDIFunctionTable* table() const;

  platform::RunLoop& mainLoop_;
  FunctionTableSource tables_;
  // Shared with the poll thread, which may outlive this object when a stop
  // gave up waiting for it.
  std::shared_ptr<Finder> finder_;
  mutable platform::OrderedMutex lifecycleLock_{lock_rank::kNDIDiscoveryLifecycle, "NDI discovery lifecycle"};
  std::shared_ptr<PollRun> run_;  // under lifecycleLock_
  std::thread pollThread_;        // under lifecycleLock_
  mutable platform::OrderedMutex delegateLock_{lock_rank::kNDIBridgeDelegate, "NDI discovery delegate"};
  std::weak_ptr<QELNDIDiscoveryDelegate> delegate_;
};

}  // namespace qel::capture
