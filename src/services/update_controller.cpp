#include "services/update_controller.hpp"

#include <exception>
#include <utility>

#include "platform/runtime/log.hpp"
#include "platform/runtime/task.hpp"

namespace qel::services {

std::shared_ptr<UpdateController> UpdateController::create(UpdateControllerOptions options) {
  const bool starting = options.startingUpdater;
  std::shared_ptr<UpdateController> controller(new UpdateController(std::move(options)));
  if (starting) controller->startUpdater();
  return controller;
}

UpdateController::UpdateController(UpdateControllerOptions options)
    : loop_(*options.loop),
      client_(std::move(options.transport), std::move(options.currentVersion)),
      feedURL_(std::move(options.feedURL)),
      delegate_(std::move(options.delegate)) {}

UpdateController::~UpdateController() {
  if (check_) check_->cancel();
}

void UpdateController::startUpdater() {
  loop_.post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || self->started_) return;
    self->started_ = true;
    self->setCanCheckForUpdates(!self->checking_);
  });
}

platform::Subscription UpdateController::observeCanCheckForUpdates(std::function<void(const bool&)> observer) {
  return canCheckChanges_.subscribe(std::move(observer));
}

void UpdateController::checkForUpdates() {
  loop_.post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->beginCheck();
  });
}

void UpdateController::setUserDriver(UserDriver driver) {
  const std::lock_guard lock(driverMutex_);
  userDriver_ = std::move(driver);
}

void UpdateController::setCanCheckForUpdates(bool value) {
  canCheckForUpdates_.store(value);
  canCheckChanges_.send(value);
}

void UpdateController::beginCheck() {
  if (!started_ || checking_) return;
  checking_ = true;
  setCanCheckForUpdates(false);
  auto allowedChannels = delegate_ ? delegate_->allowedChannels(*this) : std::set<std::string>{};
  auto feedURL = feedURL_ ? feedURL_() : std::string();
  check_ = std::make_unique<platform::Task<void>>(platform::spawn(
      loop_,
      [weak = weak_from_this(), client = client_, feedURL = std::move(feedURL),
       allowedChannels = std::move(allowedChannels)]() -> asio::awaitable<void> {
        UpdateCheckOutcome outcome;
        try {
          outcome = co_await client.check(feedURL, allowedChannels);
        } catch (const std::exception& error) {
          // Cancelled: the controller is going and reports nothing more.
          if (platform::isCancellation(std::current_exception())) throw;
          outcome =
              std::unexpected(UpdateCheckError{.kind = UpdateCheckError::Kind::unreachable, .detail = error.what()});
        }
        if (const auto self = weak.lock()) self->endCheck(outcome);
      }));
}

void UpdateController::endCheck(const UpdateCheckOutcome& outcome) {
  if (outcome) {
    platform::logger("qel.services.updates")->info("update check: {}", *outcome ? "a newer release" : "up to date");
  } else {
    platform::logger("qel.services.updates")->warn("update check failed: {}", outcome.error().description());
  }
  UserDriver driver;
  {
    const std::lock_guard lock(driverMutex_);
    driver = userDriver_;
  }
  if (driver) driver(outcome);
  checking_ = false;
  setCanCheckForUpdates(started_);
}

}  // namespace qel::services
