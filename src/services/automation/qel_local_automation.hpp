// Local automation: how a tool running as the same user observes and drives
// the application. The application declares its role and capabilities and
// hands over four handlers (snapshot, credentials, stop, command); the
// service samples the state once a second, keeps a ring of change events,
// runs commands as jobs and answers one JSON request line per connection on
// its private socket (local_automation_socket.hpp).
//
//   if (QELLocalAutomation::isEnabled()) {
//     auto service = QELLocalAutomation::create(mainLoop, std::move(options));
//     if (!service) print(service.error().message);
//   }
//
// A tool reads "<folder>/<instanceID>.json", connects to its "socketPath",
// writes {"schemaVersion":1,"id":<uuid>,"instanceID":..,"method":..,
// "arguments":{..}} and a newline, and reads one reply line. Every reply,
// event and snapshot is redacted with the credentials of that moment and
// written with its members in natural order.
//
// Threads: create, handleRequest, runCommand, sample and release on the main
// loop; every handler is called there. The socket's threads only move bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostic_credential_redactor.hpp"
#include "core/qel_automation_request.hpp"
#include "core/qel_automation_switches.hpp"
#include "core/qel_json_value.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/timer_queue.hpp"
#include "services/automation/local_automation_socket.hpp"

namespace qel::platform {
class RunLoop;
}

namespace qel::services {

using core::QELAutomationFailure;
using core::QELAutomationSwitches;
using core::QELJSONValue;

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
    LocalAutomationLimits limits;
    platform::Duration sampleInterval = std::chrono::seconds(1);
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
  static constexpr std::size_t kEventCapacity = 128;
  static constexpr std::size_t kJobCapacity = 16;
  static constexpr std::size_t kReplayCapacity = 128;
  static constexpr std::size_t kRefreshEverySamples = 60;

  // The process's switches, read once: the command line that the program's
  // entry recorded (core/process_arguments.hpp; without it the environment
  // alone) and the environment.
  static QELAutomationSwitches processSwitches();
  static bool isEnabled() { return processSwitches().enabled; }
  static bool isControlEnabled() { return processSwitches().controlEnabled; }

  // The standard private folder of this user.
  static std::string standardDirectory();

  // Takes the first sample, opens the socket in the private folder (see
  // LocalAutomationSocket::create for its failures), removes viewer handoffs
  // of instances that no longer run, and starts the sampler.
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
  const std::string& instanceID() const { return instanceID_; }
  const Object& identity() const { return identity_; }
  const std::string& socketPath() const;
  const std::string& discoveryPath() const;

  // One request line in, one reply line out (without its newline).
  std::string handleRequest(std::string_view request);

  // Accepts one command as a job and returns its id, or refuses it: control
  // switched off, or another job running (a "stop" first cancels the
  // running job, calls the stop handler and ends that job as cancelled).
  // `finished` is called once when the job ends.
  std::expected<std::string, QELAutomationFailure> runCommand(std::string action, Object arguments,
                                                              std::function<void(JobOutcome)> finished);
  bool hasRunningJob() const { return job_ != nullptr; }

  // Writes a private launch file for a second viewer ("<instanceID>-viewer-
  // <uuid>.json", 0600, never over an existing file) and returns its path;
  // the file is removed when the service is released.
  std::expected<std::string, QELAutomationFailure> makeViewerHandoff(const std::string& roomKey,
                                                                     const std::string& streamCode);

  // Takes one sample: the snapshot handler's object with the current
  // credentials masked, plus "identity", "sequence", "sampledAtUnixMs" and
  // "jobs"; appends "state" and "format" events on change.
  Object sample();
  const Object& lastSnapshot() const { return published_; }
  // The sample's "connectionState", absent when it had none.
  const std::optional<QELJSONValue>& lastConnectionState() const { return lastState_; }
  std::uint64_t sampleCount() const { return static_cast<std::uint64_t>(sequence_); }
  const std::deque<Object>& events() const { return events_; }

 private:
  struct Job;
  struct StoredReply {
    std::string digest;
    std::string bytes;
  };
  QELLocalAutomation(platform::RunLoop& mainLoop, Options options);
  void buildIdentity();
  void scheduleSample();
  void sweepOrphanHandoffs();
  std::expected<std::shared_ptr<Job>, QELAutomationFailure> startJob(std::string action, Object arguments,
                                                                     std::function<void(JobOutcome)> finished);
  void finishJob(const std::shared_ptr<Job>& job, JobOutcome outcome);
  void appendEvent(std::string_view kind, Object payload);
  // Built anew for every document from the credentials of that moment.
  core::DiagnosticCredentialRedactor credentialRedactor() const;
  Object redactObject(Object object) const;
  std::string makeReply(const std::string& id, std::expected<QELJSONValue, std::string> result) const;
  std::expected<QELJSONValue, std::string> serve(const core::QELAutomationRequest& request);
  std::expected<QELJSONValue, std::string> serveEvents(const Object& arguments) const;
  std::string serveCommand(const core::QELAutomationRequest& request);
  double nowUnixMs() const;

  platform::RunLoop& mainLoop_;
  Options options_;
  std::string instanceID_;
  Object identity_;
  std::unique_ptr<LocalAutomationSocket> socket_;
  platform::TimerHandle sampler_;
  std::shared_ptr<Job> job_;
  std::vector<Object> jobs_;
  std::deque<Object> events_;
  std::int64_t sequence_ = 0;
  std::int64_t eventSequence_ = 0;
  Object published_;
  std::optional<QELJSONValue> lastState_;
  std::optional<QELJSONValue> lastError_;
  std::optional<QELJSONValue> lastFormat_;
  std::map<std::string, StoredReply, std::less<>> replies_;
  std::deque<std::string> replyOrder_;
  std::vector<std::string> privateHandoffs_;  // names inside the folder
};

}  // namespace qel::services
