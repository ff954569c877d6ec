// The player's side of local automation: when the service is created, what
// the player declares, the status it reports and the actions a tool may run.
#include "app/automation/player_automation.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/automation/player_automation_host.hpp"
#include "app/base/main_loop_check.hpp"
#include "app/base/player_published_state.hpp"
#include "app/base/player_runtime.hpp"
#include "core/diagnostic_report.hpp"
#include "core/qel_automation_request.hpp"
#include "core/qel_automation_validation.hpp"
#include "services/automation/qel_local_automation.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/task.hpp"

namespace qel::app {
namespace {

using AutomationObject = core::QELJSONValue::Object;
using AutomationJson = core::QELJSONValue;
using AutomationActionResult = std::expected<void, core::QELAutomationFailure>;

// Given to the service as the limit for one command. Of the actions here only "start" suspends,
// while it waits for the join, so it is the one that can use this time up.
constexpr auto kAutomationCommandTimeLimit = std::chrono::seconds(30);
constexpr std::string_view kAutomationUnavailablePrefix = "[QELAutomation] Local automation unavailable: ";
// The three keys are shared by the declared capabilities, the set of keys "configure" accepts and
// the reads of its values, so a renamed key changes in all three at once.
constexpr std::string_view kAutomationRoomKey = "roomKey";
constexpr std::string_view kAutomationStreamCode = "streamCode";
constexpr std::string_view kAutomationAudioDelay = "audioDelayMs";
// The upper bound "configure" enforces. The capabilities declare the same range with a literal
// 500, so the two have to change together.
constexpr double kAutomationMaxAudioDelayMs = 500;

AutomationActionResult automationFailure(std::string_view message) {
  return std::unexpected(core::QELAutomationFailure{std::string(message)});
}

// A missing value becomes JSON null instead of a missing key, so the status object has the same
// keys whatever is known so far.
AutomationJson automationText(const std::optional<std::string>& text) {
  return text ? AutomationJson::string(*text) : AutomationJson::null();
}

AutomationJson automationInteger(const std::optional<std::int64_t>& value) {
  return value ? AutomationJson::integer(*value) : AutomationJson::null();
}

// A reason as a quoted literal: double quotes, backslashes and control
// characters escaped, so a reason can never end the text early.
std::string automationQuotedReason(std::string_view reason) {
  // One pass over the input bytes: the backslashes added here are not read again, so nothing is
  // escaped twice. The five characters say "hi" (with its quotes and a final newline) come out
  // with a backslash before each quote and the newline as backslash and n, all inside one outer
  // pair of quotes.
  std::string quoted = "\"";
  for (const char c : reason) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\0': quoted += "\\0"; break;
      default:
        // The cast matters where char is signed: bytes of 0x80 and up, as in UTF-8 text, would be
        // negative, count as below 0x20 and be escaped. With it they pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

// Only two kinds carry a detail: a third reconnection attempt reads "reconnecting(attempt: 3)",
// and a failure carries its reason quoted, so that a bracket or quote inside the reason cannot be
// taken for the end of the text.
std::string automationConnectionStateText(const core::ConnectionState& state) {
  using Kind = core::ConnectionState::Kind;
  switch (state.kind()) {
    case Kind::disconnected: return "disconnected";
    case Kind::connecting: return "connecting";
    case Kind::connected: return "connected";
    case Kind::reconnecting: return fmt::format("reconnecting(attempt: {})", state.attempt());
    case Kind::failed: return fmt::format("failed(reason: {})", automationQuotedReason(state.reason()));
  }
  // Reached only by a kind the switch does not list. Without a default label there, a compiler can
  // warn when a new kind is added.
  return "disconnected";
}

// Runs one command on the main loop as its own task; the service may cancel
// it (a deadline overrun or a "stop" arriving meanwhile).
services::QELLocalAutomation::CommandHandler makeAutomationCommandHandler(
    std::weak_ptr<PlayerAutomation> weakAutomation, platform::RunLoop& mainLoop) {
  // The handler holds the player's side weakly but the main loop by reference, so the loop must
  // outlive the handler and every copy of it.
  return [weakAutomation = std::move(weakAutomation), &mainLoop](std::string action, AutomationObject arguments,
                                                                 services::QELLocalAutomation::CommandReply reply) {
    // The lambda is mutable because it moves the action, the arguments and the reply out of its
    // own captures; it can therefore run only once.
    auto task = platform::spawn(mainLoop,
                                [weakAutomation, action = std::move(action), arguments = std::move(arguments),
                                 reply = std::move(reply)]() mutable -> asio::awaitable<void> {
                                  // The coroutine takes these by value, so they live in its frame
                                  // and stay valid while "start" is suspended.
                                  auto operation = PlayerAutomation::handleAutomationAction(
                                      weakAutomation, std::move(action), std::move(arguments));
                                  auto result = co_await std::move(operation);
                                  // Reached only when the await returns normally; an exception
                                  // leaving it skips this reply.
                                  reply(std::move(result));
                                });
    // What the caller gets back is the means to cancel: a function with its own copy of the task
    // handle.
    return std::function<void()>([task] { task.cancel(); });
  };
}

}  // namespace

PlayerAutomation::PlayerAutomation(Links links) : host_(links.host), runtime_(links.runtime) {}

// Has to come before startLocalAutomationIfEnabled, which copies this pointer into the handlers.
// With an empty one, snapshots would be empty and every command would be answered "App
// unavailable".
void PlayerAutomation::connect(std::weak_ptr<PlayerAutomation> self) { self_ = std::move(self); }

void PlayerAutomation::startLocalAutomationIfEnabled() {
  assertOnMainLoop(*runtime_.mainLoop, "PlayerAutomation");
  // Switches supplied by the runtime take precedence; the process's own are read only when there
  // are none.
  const auto switches =
      runtime_.automationSwitches ? *runtime_.automationSwitches : services::QELLocalAutomation::processSwitches();
  // Once a service exists, further calls do nothing. After a failed creation the member is still
  // empty, so a later call tries again.
  if (!switches.enabled || localAutomation_) return;

  // The service is owned by this object, so handlers holding it strongly would keep both alive in
  // a cycle. Each one locks the pointer when called and has an answer for a player that is gone.
  const std::weak_ptr<PlayerAutomation> weakSelf = self_;
  services::QELLocalAutomation::Options options;
  options.role = "player";
  options.controlEnabled = switches.controlEnabled;
  options.commandTimeLimit = kAutomationCommandTimeLimit;
  options.capabilities = automationCapabilities();
  options.directory = runtime_.automationDirectory;
  options.handlers.snapshot = [weakSelf] {
    auto self = weakSelf.lock();
    return self ? self->automationStatusSnapshot() : AutomationObject{};
  };
  // Two places in fixed order, room key and then stream code. A value that is not there leaves its
  // place empty and does not shorten the list.
  options.handlers.credentials = [weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return std::vector<std::optional<std::string>>{std::nullopt, std::nullopt};
    return std::vector<std::optional<std::string>>{self->host_.published().roomKey.value(),
                                                   self->host_.published().streamCode.value()};
  };
  options.handlers.stop = [weakSelf] {
    if (auto self = weakSelf.lock()) self->host_.disconnect();
  };
  options.handlers.command = makeAutomationCommandHandler(weakSelf, *runtime_.mainLoop);

  // The options are moved from here, so every handler has to be set before this call.
  auto service = services::QELLocalAutomation::create(*runtime_.mainLoop, std::move(options));
  if (!service) {
    // A failure is not passed on: the player carries on without automation. The flush puts the
    // line out at once even when stdout is a buffered pipe.
    std::fputs(fmt::format("{}{}\n", kAutomationUnavailablePrefix, service.error().description()).c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  localAutomation_ = std::move(*service);
}

core::QELJSONValue::Object PlayerAutomation::automationCapabilities() {
  return AutomationObject{
      {"decoding", AutomationJson::string("negotiated from actual platform decoder capabilities")},
      {"configurationFields", AutomationJson::array({AutomationJson::string(std::string(kAutomationRoomKey)),
                                                     AutomationJson::string(std::string(kAutomationStreamCode)),
                                                     AutomationJson::string(std::string(kAutomationAudioDelay))})},
      {"audioDelayRangeMs", AutomationJson::array({AutomationJson::integer(0), AutomationJson::integer(500)})},
  };
}

core::QELJSONValue::Object PlayerAutomation::automationStatusSnapshot() const {
  const auto& state = host_.published();

  AutomationObject metadata{
      {"codec", automationText(state.streamCodecName.value())},
      {"resolution", automationText(state.streamResolution.value())},
      {"frameRate", automationText(state.streamFPS.value())},
      {"bitDepth", automationInteger(state.streamBitDepth.value())},
      {"chroma", automationText(state.streamChroma.value())},
      {"primaries", automationText(state.streamColorPrimaries.value())},
      {"transfer", automationText(state.streamTransferFunction.value())},
      {"matrix", automationText(state.streamColorMatrix.value())},
      {"range", automationText(state.streamSignalRange.value())},
  };

  // Taken once, so the four figures below come from the same snapshot.
  const auto queue = host_.decodeQueueSnapshot();
  AutomationObject decodeQueue{
      {"pendingFrames", AutomationJson::integer(queue.pendingFrames)},
      {"droppedFrames", AutomationJson::integer(static_cast<std::int64_t>(queue.droppedFrames))},
      {"pressureRecoveries", AutomationJson::integer(static_cast<std::int64_t>(queue.pressureRecoveries))},
      {"waitingForKeyframe", AutomationJson::boolean(queue.waitingForKeyframe)},
  };

  AutomationJson diagnosticsAge = AutomationJson::null();
  if (const auto reportAt = host_.diagnosticReportAt()) {
    // Wall time can be set back between the report and this call, which would make the age
    // negative. A report from 250 ms ago gives 250; if the clock was set back 2 s since, the
    // difference is -1750 and 0 is reported.
    const std::chrono::duration<double, std::milli> age = runtime_.clocks->wallNow() - *reportAt;
    diagnosticsAge = AutomationJson::number(age.count() < 0 ? 0 : age.count());
  }

  // The delay is the one requested, not a measurement. The measured offset is null in every
  // snapshot, in line with its entry under "unavailable" below.
  AutomationObject audio{
      {"channels", automationInteger(state.streamAudioChannels.value())},
      {"sampleRate", automationInteger(state.streamAudioSampleRate.value())},
      {"requestedDelayMs", AutomationJson::number(state.requestedAudioDelayMs.value())},
      {"measuredAVOffsetMs", AutomationJson::null()},
  };
  AutomationObject output{
      {"ndiEnabled", AutomationJson::boolean(state.isNDIOutputEnabled.value())},
      {"deckLinkEnabled", AutomationJson::boolean(state.isDeckLinkOutputEnabled.value())},
      {"colourTarget", AutomationJson::string(std::string(rawValue(state.outputColorTarget.value())))},
      {"hdrActive", AutomationJson::boolean(state.isHDRActive.value())},
  };

  // The objects built above are moved in here and must not be read afterwards.
  return AutomationObject{
      {"connectionState", AutomationJson::string(automationConnectionStateText(state.connectionState.value()))},
      {"active", AutomationJson::boolean(state.isPlaying.value())},
      {"starting", AutomationJson::boolean(state.isConnectingToStream.value())},
      {"error", automationText(state.errorMessage.value())},
      {"receivedMetadata", AutomationJson::object(std::move(metadata))},
      {"observed", host_.observedDecodedFormat()},
      {"diagnostics", automationDiagnosticsValue()},
      {"decodeQueue", AutomationJson::object(std::move(decodeQueue))},
      {"mediaSessionActivityHeld", AutomationJson::boolean(host_.mediaSessionActivityHeld())},
      {"diagnosticsAgeMs", std::move(diagnosticsAge)},
      {"audio", AutomationJson::object(std::move(audio))},
      {"output", AutomationJson::object(std::move(output))},
      {"unavailable", AutomationJson::array({AutomationJson::string("physical HDMI/SDI verification"),
                                             AutomationJson::string("measured end-to-end A/V offset"),
                                             AutomationJson::string("GPU utilisation"),
                                             AutomationJson::string("live latency percentiles")})},
  };
}

core::QELJSONValue PlayerAutomation::automationDiagnosticsValue() const {
  const auto report = host_.published().diagnosticReport.value();
  // The report's own JSON text is parsed back into a value, so it nests as JSON and not as one
  // long string. Without a report the entry is null.
  return report ? core::QELJSONValue::fromEncodedJson(report->toJson()) : AutomationJson::null();
}

asio::awaitable<std::expected<void, core::QELAutomationFailure>> PlayerAutomation::handleAutomationAction(
    std::weak_ptr<PlayerAutomation> weakAutomation, std::string action, core::QELJSONValue::Object arguments) {
  // The strong pointer stays in the coroutine frame to the end, which keeps the player's side
  // alive during the join and the references taken from it usable afterwards.
  auto automation = weakAutomation.lock();
  if (!automation) co_return automationFailure("App unavailable");
  auto& host = automation->host_;
  auto& state = host.published();

  // Succeeds in whatever state the player is, so a repeated "stop" is no failure.
  if (action == "stop") {
    host.disconnect();
    co_return AutomationActionResult{};
  }

  if (action == "start") {
    // While an error is shown, a state other than disconnected does not
    // block a new start.
    if (state.connectionState.value() != core::ConnectionState::disconnected() && !state.errorMessage.value())
      co_return automationFailure("Player is already active");
    // This holds even while an error is shown: a failed player with an error passes the check
    // above, but is still refused if it is playing or connecting.
    if (state.isPlaying.value() || state.isConnectingToStream.value())
      co_return automationFailure("Player is already active");
    host.connect();
    // The join runs as its own task; "start" answers once it has ended.
    if (auto join = host.joinTask()) {
      // With no join task there is nothing to wait for, and the connection state below decides at
      // once.
      auto ended = join->joined();
      co_await std::move(ended);
    }
    // Other main-loop work ran during the join: read the outcome afresh.
    if (state.connectionState.value() == core::ConnectionState::connected()) co_return AutomationActionResult{};
    co_return automationFailure(state.errorMessage.value().value_or("Player did not connect"));
  }

  if (action == "configure") {
    using Validation = core::QELAutomationValidation;
    // An unknown key refuses the whole command, so a misspelt one is reported and not silently
    // ignored.
    const Validation::TextSet allowed{std::string(kAutomationRoomKey), std::string(kAutomationStreamCode),
                                      std::string(kAutomationAudioDelay)};
    if (auto known = Validation::requireKnownKeys(arguments, allowed); !known) co_return std::unexpected(known.error());
    // Every value is read before anything changes: a bad one changes nothing.
    auto roomKey = Validation::string(arguments, kAutomationRoomKey);
    // Two layers: an error means a bad value, while an empty optional inside a good result means
    // there is nothing to change. Hence the double dereference further down.
    if (!roomKey) co_return std::unexpected(roomKey.error());
    auto streamCode = Validation::string(arguments, kAutomationStreamCode);
    if (!streamCode) co_return std::unexpected(streamCode.error());
    auto audioDelay = Validation::number(arguments, kAutomationAudioDelay, 0, kAutomationMaxAudioDelayMs);
    if (!audioDelay) co_return std::unexpected(audioDelay.error());

    // The idle rule covers only the session fields. A command with just audioDelayMs of 120 skips
    // this block and is applied while the player is connected.
    if (*roomKey || *streamCode) {
      // Only a disconnected player with no join under way is idle; a failed
      // one is not.
      const bool idle =
          state.connectionState.value() == core::ConnectionState::disconnected() && !state.isConnectingToStream.value();
      // Refused before the first set, so a delay sent along with a room key is not applied either.
      if (!idle) co_return automationFailure("Disconnect before changing the session");
      if (*roomKey) state.roomKey.set(std::move(**roomKey));
      if (*streamCode) state.streamCode.set(std::move(**streamCode));
    }
    if (*audioDelay) host.setRequestedAudioDelay(**audioDelay);
    // Cleared after every accepted "configure", even one without fields. "start" reads this
    // message too: once it is gone, a state other than disconnected blocks a new start.
    state.errorMessage.set(std::nullopt);
    co_return AutomationActionResult{};
  }

  co_return automationFailure("Unsupported action");
}

}  // namespace qel::app
