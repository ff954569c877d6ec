// The program's updater: the standard controller the application keeps for
// its life. Started, it lets the viewer check for a newer release through
// the update feed (update_feed_client.hpp); each user-initiated check ends
// in exactly one outcome handed to the user driver, which shows it. It
// never downloads or runs anything, and it checks only when asked.
//
//   auto controller = UpdateController::create({.loop = &queue, .transport = http,
//                                               .currentVersion = "1.4.0", .feedURL = readFeedURL,
//                                               .delegate = channels});
//   controller->setUserDriver([](const UpdateCheckOutcome& outcome) { ... });
//   auto observation = controller->observeCanCheckForUpdates([](bool can) { ... });
//   controller->checkForUpdates();
//
// canCheckForUpdates is false until the updater has started on its loop,
// and false while a check runs. Every change of it is reported, with its
// new value, on the loop.
//
// Threads: the controller's own state lives on `loop`; every member may be
// called from any thread (work is posted there). The delegate, the feed URL
// reader, the user driver and the observers are called on the loop. The
// destructor cancels a check in flight; its outcome is then never reported.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subject.hpp"
#include "services/http_transport.hpp"
#include "services/update_feed_client.hpp"

namespace qel::platform {
template <class T>
class Task;
}  // namespace qel::platform

namespace qel::services {

class UpdateController;

// Asked, at the start of every check, which channels beside the default one
// the viewer may be offered.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  virtual std::set<std::string> allowedChannels(const UpdateController& updater) = 0;
};

struct UpdateControllerOptions {
  platform::RunLoop* loop = nullptr;  // outlives the controller
  std::shared_ptr<HttpTransport> transport;
  std::string currentVersion;
  std::function<std::string()> feedURL;  // read at every check
  std::shared_ptr<UpdaterDelegate> delegate;
  bool startingUpdater = true;  // start at once, as the application does
};

class UpdateController : public std::enable_shared_from_this<UpdateController> {
 public:
  using UserDriver = std::function<void(const UpdateCheckOutcome&)>;

  static std::shared_ptr<UpdateController> create(UpdateControllerOptions options);
  ~UpdateController();
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  // Lets checks start; reported as a change of canCheckForUpdates.
  void startUpdater();

  // As last reported.
  bool canCheckForUpdates() const { return canCheckForUpdates_.load(); }

  // Called on the loop with the new value at every change (not at once with
  // the current one: read canCheckForUpdates() for that, after subscribing).
  platform::Subscription observeCanCheckForUpdates(std::function<void(const bool&)> observer);

  // A user-initiated check. Ignored while checks cannot start.
  void checkForUpdates();

  // Where outcomes go; none set: they are only logged.
  void setUserDriver(UserDriver driver);

 private:
  explicit UpdateController(UpdateControllerOptions options);

  // Loop only.
  void setCanCheckForUpdates(bool value);
  void beginCheck();
  void endCheck(const UpdateCheckOutcome& outcome);

  platform::RunLoop& loop_;
  UpdateFeedClient client_;
  std::function<std::string()> feedURL_;
  std::shared_ptr<UpdaterDelegate> delegate_;
  std::atomic<bool> canCheckForUpdates_{false};
  platform::Subject<bool> canCheckChanges_;

  // Loop only.
  bool started_ = false;
  bool checking_ = false;
  // Kept out of this header (its asio signal names clash with the window
  // toolkit's keywords in the views that include it).
  std::unique_ptr<platform::Task<void>> check_;

  std::mutex driverMutex_;
  UserDriver userDriver_;  // guarded by driverMutex_
};

}  // namespace qel::services
