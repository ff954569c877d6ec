/*
 * Answers JSON requests from a local socket about the running application and, when control is on,
 * runs commands for it. The socket's handler posts each request to the main loop, where
 * handleRequest checks it and either reads stored state or starts a job. sample keeps that state
 * current: it stores the redacted snapshot that "snapshot" requests get and appends an event when
 * a watched member changes. Commands from the socket and from runCommand meet in startJob, which
 * fills the single slot job_; replies, deadlines and stops then end the job through finishJob.
 * create fixes the order: identity, first sample, socket, orphan sweep, timer.
 */
#include "services/automation/qel_local_automation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>

#include "automation_build_info.hpp"
#include "core/diagnostic_credential_redactor.hpp"
#include "core/process_arguments.hpp"
#include "core/qel_automation_validation.hpp"
#include "platform/data/json.hpp"
#include "platform/data/sha256.hpp"
#include "platform/data/sorted_json_writer.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::services {
namespace {

using Validation = core::QELAutomationValidation;

// Texts up to kConfigurationNeedsConfigure go to the client as the reply's "error" member; the
// kHandoff ones go to the caller of makeViewerHandoff.
constexpr std::string_view kRequestTooLarge = "Request too large";
constexpr std::string_view kMalformedRequest = "Malformed request";
constexpr std::string_view kInvalidSchemaOrId = "Invalid schema version or request ID";
constexpr std::string_view kStaleInstance = "Stale or incorrect app instance";
constexpr std::string_view kUnknownMethod = "Unknown method";
constexpr std::string_view kUnknownField = "Unknown configuration field";
constexpr std::string_view kReplyTooLarge = "Response exceeds size limit; reduce event page size";
constexpr std::string_view kReusedRequestID = "Request ID reused with different content";
constexpr std::string_view kMissingAction = "Missing action";
constexpr std::string_view kInvalidAction = "Invalid action";
constexpr std::string_view kConfigurationNeedsConfigure = "Configuration requires configure action";
constexpr std::string_view kHandoffNeedsRoom = "Viewer handoff requires control and an active room";
constexpr std::string_view kHandoffFolderUnavailable = "Private automation directory unavailable";
constexpr std::string_view kHandoffNotCreated = "Cannot create private viewer handoff";
// Both the default and the upper bound of the "limit" argument. A full ring of 128 events
// therefore takes at least 8 pages to read.
constexpr std::size_t kMaxEventPage = 16;
// The largest double below 2^63: every afterSequence a double can carry.
constexpr double kMaxAfterSequence = 9223372036854774784.0;

// The lock covers the first read as well as later copies, so threads that ask at the same time get
// the same switches.
struct ProcessSwitchRecord {
  std::mutex lock;
  std::optional<QELAutomationSwitches> switches;  // guarded by lock: read once
};

// A function-local static is built on first use, so the record is ready even for a caller that
// runs during static initialization.
ProcessSwitchRecord& processSwitchRecord() {
  static ProcessSwitchRecord record;
  return record;
}

std::unexpected<QELAutomationFailure> automationFailure(std::string_view text) {
  return std::unexpected(QELAutomationFailure{std::string(text)});
}

// Gives the final status words of job records and "command_finished" events; "running" and
// "accepted" are written directly where a job starts. The return after the switch covers a value
// outside the enum.
std::string_view jobStatusText(QELLocalAutomation::JobStatus status) {
  switch (status) {
    case QELLocalAutomation::JobStatus::completed: return "completed";
    case QELLocalAutomation::JobStatus::failed: return "failed";
    case QELLocalAutomation::JobStatus::cancelled: return "cancelled";
    case QELLocalAutomation::JobStatus::timedOut: return "timed_out";
  }
  return "failed";
}

// PRETTY_NAME of os-release: the system's own name for humans.
std::string operatingSystemText() {
  // The first file with a usable value wins. A file that cannot be opened makes getline fail at
  // once, so the loop moves on to the next path.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      constexpr std::string_view key = "PRETTY_NAME=";
      if (!line.starts_with(key)) continue;
      std::string value = line.substr(key.size());
      // Strips one matching pair of quotes: "Some Linux" in double quotes becomes Some Linux. The
      // size test keeps a lone quote character from counting as both ends of a pair. Escapes
      // inside the value stay as they are.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      if (!value.empty()) return value;
    }
  }
  return "Linux";
}

std::string versionOrDevelopment(std::string_view value) {
  return value.empty() ? std::string("development") : std::string(value);
}

// Returns a copy, and keeps an absent member (nullopt) apart from one that is present with the
// value null. The change tests in sample rely on that difference.
std::optional<QELJSONValue> memberOf(const QELJSONValue::Object& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  return found->second;
}

// Turns an absent member into JSON null, so an event carries the member either way.
QELJSONValue valueOrNull(const std::optional<QELJSONValue>& value) { return value ? *value : QELJSONValue::null(); }

QELJSONValue optionalText(const std::optional<std::string>& text) {
  return text ? QELJSONValue::string(*text) : QELJSONValue::null();
}

// Whether the instance behind "<id>.sock" still runs: a live listener takes
// (or queues) the connection, a dead socket file refuses it.
bool instanceIsRunning(const PrivateDirectory& folder, const std::string& instance) {
  const std::string socketName = instance + ".sock";
  if (!folder.inspect(socketName)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Without a descriptor nothing can be learned, so the instance counts as running and its handoff
  // files stay.
  if (fd < 0) return true;
  const std::string path = folder.pathOf(socketName);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short of the array, so the path is always
  // terminated.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  // Only a refusal or a vanished file proves the instance gone. Any other failure, such as EAGAIN
  // from a full queue on this non-blocking socket, counts as running. errno is read here because
  // close may overwrite it.
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       (errno == ECONNREFUSED || errno == ENOENT);
  ::close(fd);
  return !refused;
}

}  // namespace

// One command under way. `cancel` stays empty until the command handler has returned it, and both
// callbacks are taken out of the job before they are called, so neither runs twice. The deadline
// timer belongs to the job and is cancelled when the job ends.
struct QELLocalAutomation::Job {
  std::string id;
  std::function<void(JobOutcome)> finished;
  std::function<void()> cancel;
  platform::TimerHandle deadline;
};

QELAutomationSwitches QELLocalAutomation::processSwitches() {
  auto& record = processSwitchRecord();
  const std::lock_guard lock(record.lock);
  if (!record.switches) {
    record.switches =
        QELAutomationSwitches::read(core::processArguments(), [](const char* name) { return std::getenv(name); });
  }
  return *record.switches;
}

// Uses the effective user id, so processes of different users get different folders by default.
std::string QELLocalAutomation::standardDirectory() { return "/tmp/qel-automation-" + std::to_string(::geteuid()); }

std::expected<std::shared_ptr<QELLocalAutomation>, QELAutomationFailure> QELLocalAutomation::create(
    platform::RunLoop& mainLoop, Options options) {
  // Filled in before the options move into the service, because makeViewerHandoff later opens the
  // folder from the stored options_.directory.
  if (options.directory.empty()) options.directory = standardDirectory();
  // Copied out first: `options` is moved from on the next line, but the socket still needs the
  // limits.
  const auto limits = options.limits;
  // The constructor is private, so make_shared cannot reach it. The service must be held by a
  // shared_ptr before weak_from_this gives usable pointers to timers and jobs.
  std::shared_ptr<QELLocalAutomation> service(new QELLocalAutomation(mainLoop, std::move(options)));
  service->buildIdentity();
  // A snapshot exists before the first request.
  service->sample();
  // The handler holds the service weakly, so a queued request does not extend its life; once it is
  // gone the box gets an empty string. The loop is captured by reference and must outlive the
  // handler.
  const std::weak_ptr<QELLocalAutomation> weakService = service;
  auto handler = [weakService, &mainLoop](std::string request, std::shared_ptr<ReplyBox> box) {
    mainLoop.post([weakService, box = std::move(box), request = std::move(request)] {
      // A box the worker gave up on gets no work: its reply would be dropped.
      if (box->cancelled()) return;
      const auto self = weakService.lock();
      box->fulfil(self ? self->handleRequest(request) : std::string());
    });
  };
  auto socket = LocalAutomationSocket::create(service->options_.directory, service->identity_, std::move(handler),
                                              limits);
  // No sampling timer has been started yet, so a failure here simply releases the service.
  if (!socket) return std::unexpected(std::move(socket.error()));
  service->socket_ = std::move(*socket);
  service->sweepOrphanHandoffs();
  service->scheduleSample();
  return service;
}

// Each service draws a fresh id. A request that carries the id of an earlier instance is thus
// refused as stale by handleRequest.
QELLocalAutomation::QELLocalAutomation(platform::RunLoop& mainLoop, Options options)
    : mainLoop_(mainLoop), options_(std::move(options)), instanceID_(platform::Uuid::generate().lowercaseString()) {}

// A job still running is cancelled, but its `finished` callback is not called: weak pointers to
// the service have already expired, so a late reply does nothing. The handoff files are removed
// before socket_ is reset because the folder is reached through it.
QELLocalAutomation::~QELLocalAutomation() {
  sampler_.cancel();
  if (job_) {
    auto job = std::exchange(job_, nullptr);
    job->deadline.cancel();
    if (job->cancel) job->cancel();
  }
  if (socket_) {
    for (const auto& name : privateHandoffs_) socket_->directory().remove(name);
  }
  socket_.reset();
}

// Valid on any service that create returned: socket_ is set before the service is handed out.
const std::string& QELLocalAutomation::socketPath() const { return socket_->path(); }
const std::string& QELLocalAutomation::discoveryPath() const { return socket_->discoveryPath(); }

// Must run before the first sample and before the socket is created, since both take a copy of or
// a reference to identity_. The same object appears in snapshots and in the "capabilities" reply.
void QELLocalAutomation::buildIdentity() {
  identity_ = Object{
      {"schemaVersion", QELJSONValue::integer(1)},
      {"instanceID", QELJSONValue::string(instanceID_)},
      {"app", QELJSONValue::string(options_.role)},
      {"pid", QELJSONValue::integer(::getpid())},
      {"version", QELJSONValue::string(versionOrDevelopment(kAutomationBundleVersion))},
      {"build", QELJSONValue::string(versionOrDevelopment(kAutomationBundleBuild))},
      {"os", QELJSONValue::string(operatingSystemText())},
      {"controlEnabled", QELJSONValue::boolean(options_.controlEnabled)},
  };
}

// Arms a one-shot timer that arms the next one after its sample. The interval therefore counts
// from the end of one sample, and a slow snapshot handler cannot make samples pile up.
void QELLocalAutomation::scheduleSample() {
  const std::weak_ptr<QELLocalAutomation> weakSelf = weak_from_this();
  sampler_ = mainLoop_.after(options_.sampleInterval, [weakSelf] {
    const auto self = weakSelf.lock();
    if (!self) return;
    self->sample();
    self->scheduleSample();
  });
}

// Wall-clock time as fractional milliseconds. It can jump when the system clock is set, so order
// samples and events by their sequence numbers instead.
double QELLocalAutomation::nowUnixMs() const {
  const auto since = mainLoop_.clocks().wallNow().time_since_epoch();
  return std::chrono::duration<double, std::milli>(since).count();
}

core::DiagnosticCredentialRedactor QELLocalAutomation::credentialRedactor() const {
  return core::DiagnosticCredentialRedactor(
      options_.handlers.credentials ? options_.handlers.credentials() : std::vector<std::optional<std::string>>{});
}

// Returns an empty object when writing, redacting or parsing fails, or when the result is not an
// object. Callers add their own members afterwards, so a sample or event still has its sequence
// and time when its content is lost.
QELLocalAutomation::Object QELLocalAutomation::redactObject(Object object) const {
  const auto redactor = credentialRedactor();
  // Through JSON text and back: what cannot be redacted is dropped whole
  // rather than let out in the clear.
  const auto text = platform::dumpJson(QELJSONValue::object(std::move(object)).toJson());
  if (!text) return {};
  std::string redacted;
  try {
    redacted = redactor.redactJSON(*text);
  } catch (const core::JsonRedactionFailure&) {
    return {};
  }
  const auto parsed = platform::parseJson(redacted);
  if (!parsed) return {};
  auto value = QELJSONValue::fromJson(*parsed);
  const Object* members = value ? value->objectValue() : nullptr;
  return members ? *members : Object{};
}

QELLocalAutomation::Object QELLocalAutomation::sample() {
  ++sequence_;
  // Runs at samples 60, 120 and so on. Samples taken around commands count too, so the spacing is
  // not a fixed time. The null test matters for the first sample, which create takes before the
  // socket exists.
  if (socket_ && sequence_ % static_cast<std::int64_t>(kRefreshEverySamples) == 0) socket_->refreshDiscovery();
  Object state = redactObject(options_.handlers.snapshot ? options_.handlers.snapshot() : Object{});

  // The comparisons below work on redacted values: the events never see the raw text, and two
  // values that are masked to the same text count as unchanged.
  const auto connectionState = memberOf(state, "connectionState");
  const auto error = memberOf(state, "error");
  bool stateChanged = connectionState != lastState_;
  if (!stateChanged) stateChanged = error != lastError_;
  // State and error share one event, so a change in either reports both. On the first sample the
  // remembered values are absent, so a snapshot without these members adds no event.
  if (stateChanged) {
    lastState_ = connectionState;
    lastError_ = error;
    appendEvent("state", {{"connectionState", valueOrNull(lastState_)}, {"error", valueOrNull(lastError_)}});
  }
  if (const auto observed = memberOf(state, "observed"); observed != lastFormat_) {
    lastFormat_ = observed;
    appendEvent("format", {{"observed", valueOrNull(lastFormat_)}});
  }

  // Added after redaction, so these members survive a failed redaction and replace members of the
  // same name from the handler. makeReply redacts the whole document again before it leaves.
  state["identity"] = QELJSONValue::object(identity_);
  state["sequence"] = QELJSONValue::integer(sequence_);
  state["sampledAtUnixMs"] = QELJSONValue::number(nowUnixMs());
  QELJSONValue::Array jobs;
  for (const auto& record : jobs_) jobs.push_back(QELJSONValue::object(record));
  state["jobs"] = QELJSONValue::array(std::move(jobs));
  published_ = std::move(state);
  return published_;
}

void QELLocalAutomation::appendEvent(std::string_view kind, Object payload) {
  // Numbers start at 1, so a client that passes afterSequence 0 asks for everything still held.
  // The ring drops from the front: after 130 events it holds 3 to 130.
  ++eventSequence_;
  Object event = redactObject(std::move(payload));
  event["sequence"] = QELJSONValue::integer(eventSequence_);
  event["kind"] = QELJSONValue::string(std::string(kind));
  event["atUnixMs"] = QELJSONValue::number(nowUnixMs());
  events_.push_back(std::move(event));
  while (events_.size() > kEventCapacity) events_.pop_front();
}

// Builds the one envelope used for success and failure: the same members are present in both, with
// either "error" or "result" null. An unreadable request is answered with an empty id.
std::string QELLocalAutomation::makeReply(const std::string& id, std::expected<QELJSONValue, std::string> result) const {
  const auto envelope = [&](bool ok, QELJSONValue body, QELJSONValue error) {
    return Object{{"error", std::move(error)},        {"id", QELJSONValue::string(id)},
                  {"instanceID", QELJSONValue::string(instanceID_)}, {"ok", QELJSONValue::boolean(ok)},
                  {"result", std::move(body)},        {"schemaVersion", QELJSONValue::integer(1)}};
  };
  Object reply = result ? envelope(true, std::move(*result), QELJSONValue::null())
                        : envelope(false, QELJSONValue::null(), QELJSONValue::string(result.error()));
  // The redactor writes compactly with names in natural order: its output is
  // the reply itself, with no second parse and write.
  std::optional<std::string> bytes;
  if (const auto text = platform::dumpJson(QELJSONValue::object(std::move(reply)).toJson())) {
    try {
      bytes = credentialRedactor().redactJSON(*text);
    } catch (const core::JsonRedactionFailure&) {
      bytes = "{}";  // an envelope that cannot be redacted goes out empty
    }
  } else {
    bytes = "{}";
  }
  // Measured after redaction, because masking can change the length. A reply that is too long is
  // replaced by an error, never cut, so the client still receives whole JSON.
  if (bytes->size() <= options_.limits.maxReplyBytes) return std::move(*bytes);
  // The replacement quotes only our own id texts and a fixed message.
  auto oversize = envelope(false, QELJSONValue::null(), QELJSONValue::string(std::string(kReplyTooLarge)));
  return platform::writeSortedJson(QELJSONValue::object(std::move(oversize)).toJson(), platform::JsonKeyOrder::natural)
      .value_or(std::string());
}

// The checks run from cheap to specific: size before decoding, then schema and id, then the
// instance. From decoding on, errors carry the request's id so that the client can match them.
std::string QELLocalAutomation::handleRequest(std::string_view bytes) {
  if (bytes.size() > options_.limits.maxRequestBytes) return makeReply({}, std::unexpected(std::string(kRequestTooLarge)));
  const auto request = core::QELAutomationRequest::decode(bytes);
  if (!request) return makeReply({}, std::unexpected(std::string(kMalformedRequest)));
  if (request->schemaVersion != 1 || !platform::Uuid::parse(request->id))
    return makeReply(request->id, std::unexpected(std::string(kInvalidSchemaOrId)));
  if (request->instanceID != instanceID_) return makeReply(request->id, std::unexpected(std::string(kStaleInstance)));
  // Commands build their own reply because the finished bytes must be stored for replay; the other
  // methods only read state and can be answered afresh.
  if (request->method == "command") return serveCommand(*request);
  return makeReply(request->id, serve(*request));
}

std::expected<QELJSONValue, std::string> QELLocalAutomation::serve(const core::QELAutomationRequest& request) {
  if (request.method == "snapshot") {
    if (!request.arguments.empty()) return std::unexpected(std::string(kUnknownField));
    // Serves the last stored sample and does not call the snapshot handler, so frequent reads cost
    // the application nothing and may return the same sequence twice.
    return QELJSONValue::object(published_);
  }
  if (request.method == "capabilities") {
    if (!request.arguments.empty()) return std::unexpected(std::string(kUnknownField));
    QELJSONValue::Array commands;
    // With control off the list stays empty, which tells the client that only reading is possible.
    if (options_.controlEnabled)
      for (const char* name : {"configure", "start", "stop"}) commands.push_back(QELJSONValue::string(name));
    const Object limits{
        {"sampleIntervalMs", QELJSONValue::integer(1000)},
        {"eventCapacity", QELJSONValue::integer(static_cast<std::int64_t>(kEventCapacity))},
        {"commandTimeoutSeconds",
         QELJSONValue::number(std::chrono::duration<double>(options_.commandTimeLimit).count())},
        {"maxRequestBytes", QELJSONValue::integer(static_cast<std::int64_t>(options_.limits.maxRequestBytes))},
    };
    return QELJSONValue::object({{"identity", QELJSONValue::object(identity_)},
                                 {"capabilities", QELJSONValue::object(options_.capabilities)},
                                 {"commands", QELJSONValue::array(std::move(commands))},
                                 {"limits", QELJSONValue::object(limits)}});
  }
  if (request.method == "events") return serveEvents(request.arguments);
  return std::unexpected(std::string(kUnknownMethod));
}

std::expected<QELJSONValue, std::string> QELLocalAutomation::serveEvents(const Object& arguments) const {
  if (auto known = Validation::requireKnownKeys(arguments, {"afterSequence", "limit"}); !known)
    return std::unexpected(known.error().message);
  const auto after = Validation::number(arguments, "afterSequence", 0, kMaxAfterSequence);
  if (!after) return std::unexpected(after.error().message);
  const auto limit = Validation::number(arguments, "limit", 1, static_cast<double>(kMaxEventPage));
  if (!limit) return std::unexpected(limit.error().message);
  const double afterSequence = after->value_or(0);
  // Fractions are cut off: a limit of 2.7 gives 2 events. With the lower bound of 1 the page size
  // cannot become 0.
  const auto pageSize = static_cast<std::size_t>(std::trunc(limit->value_or(static_cast<double>(kMaxEventPage))));

  const auto sequenceOf = [](const Object& event) {
    const auto found = event.find("sequence");
    return found == event.end() ? 0.0 : found->second.doubleValue().value_or(0.0);
  };
  QELJSONValue::Array page;
  // The ring is ordered from oldest to newest, so the page holds the first events past the cursor.
  // With 3 to 130 held, afterSequence 10 and limit 2 return 11 and 12, and nextSequence is 12.
  for (const auto& event : events_) {
    if (page.size() == pageSize) break;
    if (sequenceOf(event) > afterSequence) page.push_back(QELJSONValue::object(event));
  }
  // An empty page returns the client's own cursor, so it can always pass nextSequence back. This
  // must be computed before the page is moved into the reply below.
  QELJSONValue next = page.empty() ? QELJSONValue::number(afterSequence)
                                   : valueOrNull(memberOf(*page.back().objectValue(), "sequence"));
  // Lets a client detect loss: a cursor of 0 with oldestSequence 3 means that events 1 and 2 have
  // left the ring.
  QELJSONValue oldest = events_.empty() ? QELJSONValue::integer(0) : valueOrNull(memberOf(events_.front(), "sequence"));
  return QELJSONValue::object({{"events", QELJSONValue::array(std::move(page))},
                               {"nextSequence", std::move(next)},
                               {"latestSequence", QELJSONValue::integer(eventSequence_)},
                               {"oldestSequence", std::move(oldest)}});
}

// Makes commands repeatable: a client that lost its reply can send the same request again without
// starting a second job. Only accepted commands are stored, so a refused one, for instance while
// another job runs, may be retried under the same id.
std::string QELLocalAutomation::serveCommand(const core::QELAutomationRequest& request) {
  const auto fail = [&](std::string_view text) { return makeReply(request.id, std::unexpected(std::string(text))); };
  if (!options_.controlEnabled) return fail(kControlDisabled);
  // The digest is taken from the decoded request written again in sorted order, so spacing and
  // member order in the client's text do not make a repeat look different.
  const std::string digest =
      platform::sha256Hex(platform::writeSortedJson(request.toJson(), platform::JsonKeyOrder::natural).value_or(""));
  if (const auto stored = replies_.find(request.id); stored != replies_.end()) {
    if (stored->second.digest == digest) return stored->second.bytes;
    return fail(kReusedRequestID);
  }
  const auto& arguments = request.arguments;
  if (!Validation::requireKnownKeys(arguments, {"action", "configuration"})) return fail(kUnknownField);
  if (!arguments.contains("action")) return fail(kMissingAction);
  const auto action = Validation::string(arguments, "action", {"configure", "start", "stop"});
  if (!action || !*action) return fail(kInvalidAction);
  Object configuration;
  if (const auto given = arguments.find("configuration"); given != arguments.end()) {
    // A configuration must be an object and is accepted with "configure" alone; "start" and "stop"
    // refuse even an empty one.
    if (given->second.objectValue() == nullptr || **action != "configure") return fail(kConfigurationNeedsConfigure);
    configuration = *given->second.objectValue();
  }
  // There is no `finished` callback here: the client follows the job by its id in the snapshot's
  // "jobs" and in the events.
  auto job = startJob(**action, std::move(configuration), nullptr);
  if (!job) return fail(job.error().message);

  // Says "accepted" even if the handler already replied and the job is over; the final status is
  // in the job record.
  auto reply = makeReply(request.id, QELJSONValue::object({{"jobID", QELJSONValue::string((*job)->id)},
                                                           {"status", QELJSONValue::string("accepted")}}));
  // The map and the queue must change together, since the queue decides which reply is dropped.
  // The 129th stored reply evicts the oldest, and that id would then start a new job if sent
  // again.
  replies_[request.id] = StoredReply{digest, reply};
  replyOrder_.push_back(request.id);
  if (replyOrder_.size() > kReplayCapacity) {
    replies_.erase(replyOrder_.front());
    replyOrder_.pop_front();
  }
  // The snapshot shows the command under way.
  sample();
  return reply;
}

std::expected<std::string, QELAutomationFailure> QELLocalAutomation::runCommand(
    std::string action, Object arguments, std::function<void(JobOutcome)> finished) {
  auto job = startJob(std::move(action), std::move(arguments), std::move(finished));
  if (!job) return std::unexpected(std::move(job.error()));
  // If the job ended inside startJob, finishJob has already sampled, so a new sample is needed
  // only while it still runs.
  if (job_ == *job) sample();
  return (*job)->id;
}

// The single way to start a job. The returned job may already be over when the handler replied at
// once.
std::expected<std::shared_ptr<QELLocalAutomation::Job>, QELAutomationFailure> QELLocalAutomation::startJob(
    std::string action, Object arguments, std::function<void(JobOutcome)> finished) {
  if (!options_.controlEnabled) return automationFailure(kControlDisabled);
  if (action == "stop" && job_) {
    // The local copy is needed: finishJob takes its argument by reference and resets job_, which
    // would clear the argument too if job_ itself were passed.
    auto running = job_;
    if (running->cancel) std::exchange(running->cancel, nullptr)();
    if (options_.handlers.stop) options_.handlers.stop();
    finishJob(running, {JobStatus::cancelled, std::nullopt});
  }
  // Tested after the stop branch on purpose: ending the old job runs its `finished` callback,
  // which may have started another command. A "stop" that gets past this becomes a job of its own.
  if (job_) return automationFailure(kAnotherCommandRunning);

  auto job = std::make_shared<Job>();
  job->id = platform::Uuid::generate().lowercaseString();
  job->finished = std::move(finished);
  // Set before the command handler runs, because finishJob ignores a job that is not in job_ and
  // an immediate reply would be lost.
  job_ = job;
  jobs_.push_back({{"id", QELJSONValue::string(job->id)},
                   {"action", QELJSONValue::string(action)},
                   {"status", QELJSONValue::string("running")}});
  // Drops the oldest records beyond 16. The running job was just appended at the end, so its
  // record is never the one removed.
  if (jobs_.size() > kJobCapacity) jobs_.erase(jobs_.begin(), jobs_.end() - kJobCapacity);
  appendEvent("command_started", {{"jobID", QELJSONValue::string(job->id)}, {"action", QELJSONValue::string(action)}});

  const std::weak_ptr<QELLocalAutomation> weakSelf = weak_from_this();
  // Weak, since the job owns the timer and its handler's callbacks: a strong pointer in them would
  // keep the job alive through itself.
  const std::weak_ptr<Job> weakJob = job;
  job->deadline = mainLoop_.after(options_.commandTimeLimit, [weakSelf, weakJob] {
    auto self = weakSelf.lock();
    auto overrun = weakJob.lock();
    // Does nothing when the job has ended or another has taken the slot. Otherwise it follows the
    // stop path: cancel, stop handler, then finishJob.
    if (!self || !overrun || self->job_ != overrun) return;
    if (overrun->cancel) std::exchange(overrun->cancel, nullptr)();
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
    // Without a command handler the job completes at once, yet still gets its id, record and both
    // events.
    finishJob(job, {JobStatus::completed, std::nullopt});
  }
  return job;
}

void QELLocalAutomation::finishJob(const std::shared_ptr<Job>& job, JobOutcome outcome) {
  // A late reply of a job that already ended is ignored.
  if (job_ != job) return;
  // Emptied first, so a reply triggered by the steps below is ignored and the sample and callback
  // see no running job.
  job_.reset();
  job->deadline.cancel();
  job->cancel = nullptr;
  const std::string status(jobStatusText(outcome.status));
  // The record keeps the text as redaction leaves it; so does the outcome.
  const auto message = redactObject({{"message", optionalText(outcome.error)}});
  for (auto& record : jobs_) {
    if (record.at("id").stringValue() != job->id) continue;
    record["status"] = QELJSONValue::string(status);
    // Without an error the record gets null. If redaction dropped the message, the member is
    // missing and the record's "error" is removed.
    if (const auto found = message.find("message"); found != message.end()) {
      record["error"] = found->second;
    } else {
      record.erase("error");
    }
  }
  if (outcome.error) {
    const auto found = message.find("message");
    // The caller gets the redacted text, or an empty string when redaction failed, so it still
    // learns that there was an error.
    outcome.error = found == message.end() ? std::string() : found->second.stringValue().value_or(std::string());
  }
  appendEvent("command_finished", {{"jobID", QELJSONValue::string(job->id)},
                                   {"status", QELJSONValue::string(status)},
                                   {"error", optionalText(outcome.error)}});
  sample();
  // Last, so the callback finds the record, event and snapshot up to date and may start the next
  // command itself.
  if (auto finished = std::exchange(job->finished, nullptr)) finished(std::move(outcome));
}

std::expected<std::string, QELAutomationFailure> QELLocalAutomation::makeViewerHandoff(const std::string& roomKey,
                                                                                       const std::string& streamCode) {
  if (!options_.controlEnabled || roomKey.empty() || streamCode.empty()) return automationFailure(kHandoffNeedsRoom);
  auto folder = PrivateDirectory::open(options_.directory, false);
  if (!folder || !socket_) return automationFailure(kHandoffFolderUnavailable);
  // The leading instance id tells a later sweepOrphanHandoffs whose file this is; a change to this
  // pattern must be made there too.
  const std::string name = instanceID_ + "-viewer-" + platform::Uuid::generate().lowercaseString() + ".json";
  const int fd = folder->createExclusive(name);
  if (fd < 0) return automationFailure(kHandoffNotCreated);
  const auto text = platform::dumpJson(QELJSONValue::object({{"role", QELJSONValue::string("player")},
                                                             {"room_key", QELJSONValue::string(roomKey)},
                                                             {"stream_code", QELJSONValue::string(streamCode)},
                                                             {"auto_start", QELJSONValue::boolean(false)}})
                                           .toJson());
  std::string_view remaining = text ? std::string_view(*text) : std::string_view();
  int error = text ? 0 : EINVAL;
  // write may take only part of the text, so the loop continues with the rest and repeats after an
  // interrupting signal. A return of 0 becomes EIO, which prevents an endless loop.
  while (error == 0 && !remaining.empty()) {
    const auto written = ::write(fd, remaining.data(), remaining.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) error = written < 0 ? errno : EIO;
    else remaining.remove_prefix(static_cast<std::size_t>(written));
  }
  // close can report a write failure too; an earlier error is kept because it is the cause.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    // An incomplete file is deleted, so a returned path stands for text that was written in full.
    folder->remove(name);
    return automationFailure(std::strerror(error));
  }
  privateHandoffs_.push_back(name);
  return folder->pathOf(name);
}

// A handoff holds the room key in the clear; one left by an instance that
// crashed would stay on disk for good.
void QELLocalAutomation::sweepOrphanHandoffs() {
  const auto& folder = socket_->directory();
  // Opens the folder anew through its descriptor, because closedir closes the descriptor it was
  // given and the folder's own must stay open.
  const int listing = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  // On failure fdopendir does not take over the descriptor, so it has to be closed here.
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  // Names are gathered first and files removed afterwards, so the folder is not changed by this
  // loop while it is being read.
  std::vector<std::pair<std::string, std::string>> handoffs;  // (name, instance)
  constexpr std::string_view marker = "-viewer-";
  constexpr std::size_t uuidLength = 36;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    // The expected length is 36 + 8 + 36 + 5 = 85 characters. Testing it first keeps the substr
    // calls within the name.
    if (name.size() != uuidLength + marker.size() + uuidLength + 5 || !name.ends_with(".json") ||
        name.substr(uuidLength, marker.size()) != marker)
      continue;
    const std::string instance(name.substr(0, uuidLength));
    if (!platform::Uuid::parse(instance) || !platform::Uuid::parse(name.substr(uuidLength + marker.size(), uuidLength)))
      continue;
    handoffs.emplace_back(std::string(name), instance);
  }
  ::closedir(entries);
  for (const auto& [name, instance] : handoffs) {
    // Keeps this instance's own files and those of any instance not proven gone.
    if (instance == instanceID_ || instanceIsRunning(folder, instance)) continue;
    folder.remove(name);
  }
}

}  // namespace qel::services
