// Local automation: how a tool running as the same user drives and observes
// the application. The application declares its role and capabilities and
// hands over four handlers (snapshot, credentials, stop, command); the
// service decides when to call them.
//
//   if (QELLocalAutomation::isEnabled()) {
//     auto service = QELLocalAutomation::create(mainLoop, std::move(options));
//     if (!service) print(service.error().message);
//   }
//
// This form holds the switches, the private per-user folder and the command
// jobs (one at a time, each under the time limit; an overrun or a "stop"
// arriving while a job runs cancels the job and calls the stop handler). The
// socket, the request protocol and the event ring sit behind the same
// interface and call runCommand and sample.
//
// Threads: create, runCommand, sample and release on the main loop; every
// handler is called there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/qel_automation_request.hpp"
#include "core/qel_automation_switches.hpp"
#include "core/qel_json_value.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::platform {
class RunLoop;
}

namespace qel::core {

class QELLocalAutomation : public std::enable_shared_from_this<QELLocalAutomation> {
 public:
  using Object = QELJSONValue::Object;
  using CommandResult = std::expected<void, QELAutomationFailure>;
  using CommandReply = std::function<void(CommandResult)>;
  // Starts `action` with its arguments and calls `reply` once, on the main
  // loop, when it has ended. Returns what cancels it (empty: nothing to
  // cancel); after a cancel the reply is ignored.
  using CommandHandler = std::function<std::function<void()>(std::string action, Object arguments, CommandReply reply)>;

  struct Handlers {
    std::function<Object()> snapshot;
    // The values every reply, event and snapshot must mask (absent entries
    // allowed), asked anew each time.
    std::function<std::vector<std::optional<std::string>>()> credentials;
    std::function<void()> stop;
    CommandHandler command;
  };

  struct Options {
    std::string role;
    bool controlEnabled = false;
    platform::Duration commandTimeLimit = std::chrono::seconds(30);
    Object capabilities;
    Handlers handlers;
    // The private folder; empty: "/tmp/qel-automation-" and the effective
    // user id.
    std::string directory;
  };

  enum class JobStatus : std::uint8_t { completed, failed, cancelled, timedOut };
  struct JobOutcome {
    JobStatus status = JobStatus::completed;
    std::optional<std::string> error;
    friend bool operator==(const JobOutcome&, const JobOutcome&) = default;
  };

  static constexpr std::string_view kControlDisabled = "Control disabled; launch with --qel-automation-control";
  static constexpr std::string_view kAnotherCommandRunning = "Another command is running";
  static constexpr std::string_view kDeadlineExceeded = "Command exceeded its deadline and was stopped";

  // The process's switches, read once: the command line that the program's
  // entry recorded (core/process_arguments.hpp; without it the environment
  // alone) and the environment.
  static QELAutomationSwitches processSwitches();
  static bool isEnabled() { return processSwitches().enabled; }
  static bool isControlEnabled() { return processSwitches().controlEnabled; }

  // The standard private folder of this user.
  static std::string standardDirectory();

  // Sets up the private folder (created with mode 0700 when missing; it must
  // then be a directory, not a link, owned by this user and closed to group
  // and others, and is never repaired) and takes the first sample. Fails
  // with "Cannot create automation directory" or "Automation directory must
  // be private and owned by this user".
  static std::expected<std::shared_ptr<QELLocalAutomation>, QELAutomationFailure> create(platform::RunLoop& mainLoop,
                                                                                         Options options);
  ~QELLocalAutomation();
  QELLocalAutomation(const QELLocalAutomation&) = delete;
  QELLocalAutomation& operator=(const QELLocalAutomation&) = delete;

  const std::string& role() const { return options_.role; }
  bool controlEnabled() const { return options_.controlEnabled; }
  platform::Duration commandTimeLimit() const { return options_.commandTimeLimit; }
  const Object& capabilities() const { return options_.capabilities; }
  const std::string& directory() const { return options_.directory; }

  // Accepts one command as a job, or refuses it: control switched off, or
  // another job running (a "stop" first cancels the running job, calls the
  // stop handler and ends that job as cancelled). `finished` is called once
  // when the job ends.
  CommandResult runCommand(std::string action, Object arguments, std::function<void(JobOutcome)> finished);
  bool hasRunningJob() const { return job_ != nullptr; }

  // Takes one sample: the snapshot handler's object with the current
  // credentials masked.
  Object sample();
  const Object& lastSnapshot() const { return lastSnapshot_; }
  // The sample's "connectionState", absent when it had none.
  const std::optional<QELJSONValue>& lastConnectionState() const { return lastConnectionState_; }
  std::uint64_t sampleCount() const { return sequence_; }

 private:
  struct Job;
  QELLocalAutomation(platform::RunLoop& mainLoop, Options options);
  void finishJob(const std::shared_ptr<Job>& job, JobOutcome outcome);

  platform::RunLoop& mainLoop_;
  Options options_;
  std::shared_ptr<Job> job_;
  Object lastSnapshot_;
  std::optional<QELJSONValue> lastConnectionState_;
  std::uint64_t sequence_ = 0;
};

}  // namespace qel::core
