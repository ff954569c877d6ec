/*
 * Runs at most one automation command at a time against a deadline and keeps a redacted snapshot
 * of the state its handlers report. runCommand() puts the job into job_; a reply, the deadline or
 * a "stop" then ends it through finishJob(), where only the first of them counts. Timer and reply
 * hold weak pointers, so they keep neither the service nor the job alive. No lock guards job_ or
 * the snapshot here, so commands, replies and the timer have to run on one thread.
 */
#include "core/qel_local_automation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/diagnostic_credential_redactor.hpp"
#include "core/process_arguments.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/timer_queue.hpp"

namespace qel::core {
namespace {

constexpr std::string_view kCannotCreateDirectory = "Cannot create automation directory";
constexpr std::string_view kDirectoryNotPrivate = "Automation directory must be private and owned by this user";

struct ProcessSwitchRecord {
  std::mutex lock;
  std::optional<QELAutomationSwitches> switches;  // guarded by lock: read once
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
ProcessSwitchRecord& processSwitchRecord() {
  static ProcessSwitchRecord record;
  return record;
}

// Compares the exact text: "true", "01", an empty value and an unset variable all count as off.
bool isExactlyOne(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

// The private folder must be ours alone; a link in its place is refused
// rather than followed, and a folder that is open to others is never
// re-moded behind the user's back.
std::expected<void, QELAutomationFailure> preparePrivateDirectory(const std::string& path) {
  // An existing folder is accepted at this point so that a later run can reuse it; the checks
  // below decide whether it is fit.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(QELAutomationFailure{std::string(kCannotCreateDirectory)});
  struct stat info {};
  // lstat() reports a symbolic link itself, so a link fails the directory test. The mask 077
  // covers group and others: 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0)
    return std::unexpected(QELAutomationFailure{std::string(kDirectoryNotPrivate)});
  return {};
}

}  // namespace

QELAutomationSwitches QELAutomationSwitches::read(std::span<const std::string> arguments,
                                                  const std::function<const char*(const char*)>& environment) {
  const auto hasArgument = [&](std::string_view wanted) {
    for (const auto& argument : arguments)
      if (argument == wanted) return true;
    return false;
  };
  const auto variableIsOne = [&](std::string_view name) {
    // The name is copied into a std::string because the lookup needs a terminated C string. An
    // empty lookup function makes every variable count as unset.
    return environment && isExactlyOne(environment(std::string(name).c_str()));
  };
  QELAutomationSwitches switches;
  switches.controlEnabled = hasArgument(kAutomationControlSwitch) || variableIsOne(kAutomationControlVariable);
  // Control implies enabled, but not the other way round: the plain switch alone leaves
  // controlEnabled false.
  switches.enabled =
      switches.controlEnabled || hasArgument(kAutomationSwitch) || variableIsOne(kAutomationEnabledVariable);
  return switches;
}

// State of one running command. finishJob() empties both callbacks, so finished is called at most
// once.
struct QELLocalAutomation::Job {
  std::function<void(JobOutcome)> finished;
  std::function<void()> cancel;
  platform::TimerHandle deadline;
};

QELAutomationSwitches QELLocalAutomation::processSwitches() {
  auto& record = processSwitchRecord();
  const std::lock_guard lock(record.lock);
  // Read on the first call only; later changes to the environment have no effect in this process.
  if (!record.switches) {
    record.switches =
        QELAutomationSwitches::read(processArguments(), [](const char* name) { return std::getenv(name); });
  }
  return *record.switches;
}

// The effective user id keeps the folders of different users apart and matches the owner check: id
// 1000 gives "/tmp/qel-automation-1000".
std::string QELLocalAutomation::standardDirectory() { return "/tmp/qel-automation-" + std::to_string(::geteuid()); }

std::expected<std::shared_ptr<QELLocalAutomation>, QELAutomationFailure> QELLocalAutomation::create(
    platform::RunLoop& mainLoop, Options options) {
  if (options.directory.empty()) options.directory = standardDirectory();
  if (auto prepared = preparePrivateDirectory(options.directory); !prepared)
    return std::unexpected(std::move(prepared.error()));
  // A shared_ptr has to own the service before runCommand() is called, otherwise weak_from_this()
  // is empty and the deadline and replies do nothing.
  std::shared_ptr<QELLocalAutomation> service(new QELLocalAutomation(mainLoop, std::move(options)));
  // A snapshot exists before the first request.
  service->sample();
  return service;
}

QELLocalAutomation::QELLocalAutomation(platform::RunLoop& mainLoop, Options options)
    : mainLoop_(mainLoop), options_(std::move(options)) {}

QELLocalAutomation::~QELLocalAutomation() {
  if (!job_) return;
  // The running work is cancelled, but finished is not called. A reply made during the cancel
  // finds the weak pointer to the service expired and is ignored.
  auto job = std::exchange(job_, nullptr);
  job->deadline.cancel();
  if (job->cancel) job->cancel();
}

QELLocalAutomation::CommandResult QELLocalAutomation::runCommand(std::string action, Object arguments,
                                                                 std::function<void(JobOutcome)> finished) {
  if (!options_.controlEnabled) return std::unexpected(QELAutomationFailure{std::string(kControlDisabled)});
  // A "stop" first ends the running job as cancelled, then carries on below as a command of its
  // own, with its own job and deadline.
  if (action == "stop" && job_) {
    auto running = job_;
    // The callback is moved out before it runs, so a reply from inside it, which makes finishJob()
    // clear job->cancel, does not destroy the function being executed.
    if (running->cancel) std::exchange(running->cancel, nullptr)();
    if (options_.handlers.stop) options_.handlers.stop();
    finishJob(running, {JobStatus::cancelled, std::nullopt});
  }
  if (job_) return std::unexpected(QELAutomationFailure{std::string(kAnotherCommandRunning)});

  auto job = std::make_shared<Job>();
  job->finished = std::move(finished);
  // Set before the handler is called: a handler that replies at once must find its job current, or
  // finishJob() would ignore the reply.
  job_ = job;
  const std::weak_ptr<QELLocalAutomation> weakSelf = weak_from_this();
  const std::weak_ptr<Job> weakJob = job;
  job->deadline = mainLoop_.after(options_.commandTimeLimit, [weakSelf, weakJob] {
    auto self = weakSelf.lock();
    auto overrun = weakJob.lock();
    // Comparing with job_ keeps the deadline of an earlier job from ending a later one.
    if (!self || !overrun || self->job_ != overrun) return;
    if (overrun->cancel) overrun->cancel();
    if (self->options_.handlers.stop) self->options_.handlers.stop();
    self->finishJob(overrun, {JobStatus::timedOut, std::string(kDeadlineExceeded)});
  });
  if (options_.handlers.command) {
    auto reply = [weakSelf, weakJob](CommandResult result) {
      auto self = weakSelf.lock();
      auto ended = weakJob.lock();
      if (!self || !ended) return;
      if (result) {
        self->finishJob(ended, {JobStatus::completed, std::nullopt});
      } else {
        self->finishJob(ended, {JobStatus::failed, std::move(result.error().message)});
      }
    };
    auto cancel = options_.handlers.command(std::move(action), std::move(arguments), std::move(reply));
    // The handler may have replied at once; the job is over then.
    if (job_ == job) job->cancel = std::move(cancel);
  } else {
    // Without a command handler there is nothing to wait for, so the command completes at once.
    finishJob(job, {JobStatus::completed, std::nullopt});
  }
  // The snapshot shows the command under way.
  if (job_ == job) sample();
  // Success means only that the command was accepted; how it ended is told through finished.
  return {};
}

void QELLocalAutomation::finishJob(const std::shared_ptr<Job>& job, JobOutcome outcome) {
  // A late reply of a job that already ended is ignored.
  if (job_ != job) return;
  // Cleared before the callbacks below, so they see no command running. The argument must not be a
  // reference to job_ itself, which this line empties.
  job_.reset();
  job->deadline.cancel();
  job->cancel = nullptr;
  if (outcome.error) {
    // Credentials are fetched when the error arrives, not when the job began, so values that
    // changed meanwhile are masked as well.
    const DiagnosticCredentialRedactor redactor(
        options_.handlers.credentials ? options_.handlers.credentials() : std::vector<std::optional<std::string>>{});
    outcome.error = redactor.maskText(*outcome.error);
  }
  sample();
  // Comes last, after the new snapshot, so the callback may start the next command with
  // runCommand().
  if (auto finished = std::exchange(job->finished, nullptr)) finished(std::move(outcome));
}

QELLocalAutomation::Object QELLocalAutomation::sample() {
  ++sequence_;
  Object state = options_.handlers.snapshot ? options_.handlers.snapshot() : Object{};
  const DiagnosticCredentialRedactor redactor(
      options_.handlers.credentials ? options_.handlers.credentials() : std::vector<std::optional<std::string>>{});
  // A snapshot that cannot be redacted is published empty rather than in
  // the clear.
  auto redacted = QELJSONValue::fromJson(redactor.redactValue(QELJSONValue::object(std::move(state)).toJson()));
  const Object* members = redacted ? redacted->objectValue() : nullptr;
  lastSnapshot_ = members ? *members : Object{};
  // Taken from the redacted copy, not from the raw state. A snapshot without this member clears
  // the previous value instead of keeping a stale one.
  if (auto found = lastSnapshot_.find("connectionState"); found != lastSnapshot_.end()) {
    lastConnectionState_ = found->second;
  } else {
    lastConnectionState_.reset();
  }
  return lastSnapshot_;
}

}  // namespace qel::core
