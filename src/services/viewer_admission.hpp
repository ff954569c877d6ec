// Viewer admission: the viewer connect request repeated with a growing,
// jittered backoff while the service rate-limits the viewer, waits for the
// streamer, or has no live session yet. It ends with the room description,
// with any other refusal or error unchanged, or with a cancellation.
//
// At most one admission runs: a new admit() cancels the running one (whose
// caller receives what it ends with, as a rule CancellationError), and
// cancel() ends it. While isActive() is false the loop pauses before its next
// request. There is no limit on attempts or total waiting time.
//
// Threads: create it on the main loop and call everything from coroutines on
// that loop; the admission runs there as a task of its own. No lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/runtime/published.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/task.hpp"
#include "services/connection_service.hpp"
#include "services/viewer_admission_backoff.hpp"

namespace qel::services {

class ViewerAdmission : public std::enable_shared_from_this<ViewerAdmission> {
 public:
  // Sleeps the given seconds; throws asio's operation_aborted when cancelled.
  using Sleeper = std::function<asio::awaitable<void>(double seconds)>;
  // A jitter in [0, 1] for each backoff wait.
  using JitterSource = std::function<double()>;
  // The stream code to send, asked before every connect: (role, refresh).
  using StreamCodeSource = std::function<asio::awaitable<ServiceResult<std::string>>(std::string role, bool refresh)>;

  struct Arguments {
    std::shared_ptr<ConnectionService> connectionService;
    std::string roomKey;
    std::string role;
    std::optional<std::string> streamCode;
    std::optional<std::string> password;
    std::optional<std::string> clientInstanceID;
    StreamCodeSource streamCodeSource;  // may be empty
    std::function<void()> onWaiting;    // may be empty; called before every backoff wait
  };

  // The default sleeper waits on `mainLoop`'s clock; the default jitter is
  // an integer drawn uniformly from 0 to 2^53 inclusive, divided by 2^53.
  static std::shared_ptr<ViewerAdmission> create(platform::RunLoop& mainLoop);
  ViewerAdmission(const ViewerAdmission&) = delete;
  ViewerAdmission& operator=(const ViewerAdmission&) = delete;

  platform::Published<bool>& isActive() { return isActive_; }
  void setSleep(Sleeper sleep) { sleep_ = std::move(sleep); }
  void setJitterSource(JitterSource jitter) { jitter_ = std::move(jitter); }

  asio::awaitable<ServiceResult<RoomInfo>> admit(Arguments arguments);
  void cancel();
  bool isAdmitting() const { return task_.has_value(); }

  static double systemJitter();

 private:
  explicit ViewerAdmission(platform::RunLoop& mainLoop);

  asio::awaitable<ServiceResult<RoomInfo>> run(Arguments arguments);
  asio::awaitable<void> waitUntilActive();
  // Calls back, draws the jitter and sleeps; false when cancelled.
  asio::awaitable<bool> backoffWait(ViewerAdmissionBackoff& backoff, bool hasRoomKey, double hint,
                                    const Arguments& arguments);

  platform::RunLoop& mainLoop_;
  platform::Published<bool> isActive_{true};
  Sleeper sleep_;
  JitterSource jitter_;
  std::optional<platform::Task<ServiceResult<RoomInfo>>> task_;
  std::uint64_t taskNumber_ = 0;  // which admission task_ holds
};

}  // namespace qel::services
