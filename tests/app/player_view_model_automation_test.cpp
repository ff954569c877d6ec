/*
 * Drives the player's automation against PlayerModelParts on the test rig's loop. Tests write the
 * published state directly, call the automation, and read back a snapshot, an action's result or
 * the state itself. Actions reach the automation by two roads: the fixture's act() spawns the
 * handler as a task and waits for it, while the service test goes through runCommand and a
 * callback that needs the loop to run. The switches and the directory are read when a model is
 * made, so a test that changes them must make a new one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/automation/player_automation.hpp"
#include "app/support/player_model_parts.hpp"
#include "app_test_support.hpp"
#include "core/qel_automation_request.hpp"
#include "core/qel_bench_config.hpp"
#include "core/qel_bench_selected_media.hpp"
#include "services/automation/qel_local_automation.hpp"
#include "core/session_diagnostics.hpp"
#include "platform/runtime/task.hpp"
#include "support/temporary_folder.hpp"

namespace qel::app::test {
namespace {

using namespace std::chrono_literals;
using AutomationJson = core::QELJSONValue;
using AutomationObject = core::QELJSONValue::Object;
using AutomationActionResult = std::expected<void, core::QELAutomationFailure>;
using AutomationFolder = platform::gpu::testing::TemporaryFolder;

// The member order matters: make() reads the rig, the directory path and the switches, and model
// is initialised by calling it, so all of these must stay declared above model.
class PlayerAutomationTest : public ::testing::Test {
 protected:
  ViewModelRig rig;
  AutomationFolder folder;
  // Only the path is prepared here. The folder itself is not created, so a test can show that
  // nothing made it or create it with its own permissions.
  std::string automationDirectory = (folder.path() / "automation").string();
  std::optional<core::QELAutomationSwitches> switches = core::QELAutomationSwitches{};
  std::shared_ptr<test::PlayerModelParts> model = make();

  // All models of a test share the rig's loop and injected defaults, but each has its own
  // published state, which a test has to fill in again after every make().
  std::shared_ptr<test::PlayerModelParts> make() {
    auto runtime = rig.runtime();
    runtime.automationSwitches = switches;
    runtime.automationDirectory = automationDirectory;
    return test::PlayerModelParts::create(std::move(runtime), "https://service.test", rig.injectedDefaults);
  }

  PlayerPublishedState& state() { return model->published(); }

  // Runs one action to its end and gives back the handler's own answer. The target is weak so that
  // a test can pass a model that has already gone; the handler is then started with an empty
  // pointer.
  AutomationActionResult act(const std::weak_ptr<test::PlayerModelParts>& target, std::string action,
                             AutomationObject arguments = {}) {
    // The automation lives as long as its view model, as the service's
    // handlers see it.
    std::weak_ptr<PlayerAutomation> automation;
    // The aliasing constructor shares ownership with the model but points at its automation. The
    // temporary owner ends with this statement, so the weak pointer keeps nothing alive and
    // expires together with the model.
    if (const auto owner = target.lock()) automation = std::shared_ptr<PlayerAutomation>(owner, &owner->automation());
    auto task = platform::spawn(*rig.loop, PlayerAutomation::handleAutomationAction(
                                               std::move(automation), std::move(action), std::move(arguments)));
    // The result is read after the join, once the task has ended. It has two layers: the outer one
    // holds an exception that escaped the task, which is rethrown to fail the test, and the inner
    // one holds the action's success or failure.
    task.join();
    auto outcome = task.result();
    if (!outcome) std::rethrow_exception(outcome.error());
    return *outcome;
  }
  AutomationActionResult act(std::string action, AutomationObject arguments = {}) {
    return act(model, std::move(action), std::move(arguments));
  }

  // What a failed "configure" must leave alone.
  struct Session {
    std::string roomKey, streamCode;
    double delay = 0;
    std::optional<std::string> error;
    bool operator==(const Session&) const = default;
  };
  Session session() {
    return {state().roomKey.value(), state().streamCode.value(), state().requestedAudioDelayMs.value(),
            state().errorMessage.value()};
  }
};

// A success becomes a marker text instead of an empty one, so an action that succeeds where a
// failure is expected shows up readably in the mismatch.
std::string automationFailureText(const AutomationActionResult& result) {
  return result ? "<success>" : result.error().message;
}

TEST_F(PlayerAutomationTest, WithoutASwitchThereIsNoServiceNoFolderAndNoLine) {
  ::testing::internal::CaptureStdout();
  model->automation().startLocalAutomationIfEnabled();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(model->automation().localAutomation());
  EXPECT_FALSE(std::filesystem::exists(automationDirectory));
}

TEST_F(PlayerAutomationTest, TheSwitchesStartTheServiceOnceWithThePlayersDeclaration) {
  for (const auto control : {false, true}) {
    // Both rounds turn the first switch on and vary only the second, which shows that the service
    // starts either way and that the second switch decides controlEnabled().
    switches = core::QELAutomationSwitches{true, control};
    model = make();
    model->automation().startLocalAutomationIfEnabled();
    const auto service = model->automation().localAutomation();
    ASSERT_TRUE(service);
    EXPECT_EQ(service->role(), "player");
    EXPECT_EQ(service->controlEnabled(), control);
    EXPECT_EQ(service->commandTimeLimit(), 30s);
    EXPECT_EQ(service->capabilities(), PlayerAutomation::automationCapabilities());
    EXPECT_EQ(service->lastConnectionState(), AutomationJson::string("disconnected"));
    model->automation().startLocalAutomationIfEnabled();
    EXPECT_EQ(model->automation().localAutomation(), service) << "created at most once";
  }
  // The declaration is compared as serialised text, so names, nesting and the order of the
  // configuration fields all count. The range of 0 to 500 agrees with the configure tests, where
  // 500 is taken and 750 and -0.5 are refused.
  EXPECT_EQ(AutomationJson::object(PlayerAutomation::automationCapabilities()).toJson().dump(),
            R"({"audioDelayRangeMs":[0,500],"configurationFields":["roomKey","streamCode","audioDelayMs"],)"
            R"("decoding":"negotiated from actual platform decoder capabilities"})");
}

TEST_F(PlayerAutomationTest, AFailedCreationPrintsOneLineAndLeavesNoService) {
  // The mode is set by a separate chmod, which unlike a creation mode is not cut down by the
  // umask. 0750 lets the group read and enter the folder, so it is not private and the service has
  // to refuse it.
  std::filesystem::create_directory(automationDirectory);
  ::chmod(automationDirectory.c_str(), 0750);
  switches = core::QELAutomationSwitches{true, true};
  model = make();
  ::testing::internal::CaptureStdout();
  model->automation().startLocalAutomationIfEnabled();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[QELAutomation] Local automation unavailable: Automation directory must be private and owned by this "
            "user\n");
  EXPECT_FALSE(model->automation().localAutomation());
}

TEST_F(PlayerAutomationTest, SnapshotOfAPlayerThatNeverReceivedAStream) {
  // The whole object is compared, so an added key fails as surely as a missing one. Values nobody
  // has reported yet are null rather than zero, while the queue counters start at a real 0 and
  // flags at false.
  const AutomationObject expected{
      {"connectionState", AutomationJson::string("disconnected")},
      {"active", AutomationJson::boolean(false)},
      {"starting", AutomationJson::boolean(false)},
      {"error", AutomationJson::null()},
      {"receivedMetadata", AutomationJson::object({{"codec", AutomationJson::null()},
                                                   {"resolution", AutomationJson::null()},
                                                   {"frameRate", AutomationJson::null()},
                                                   {"bitDepth", AutomationJson::null()},
                                                   {"chroma", AutomationJson::null()},
                                                   {"primaries", AutomationJson::null()},
                                                   {"transfer", AutomationJson::null()},
                                                   {"matrix", AutomationJson::null()},
                                                   {"range", AutomationJson::null()}})},
      {"observed", AutomationJson::null()},
      {"diagnostics", AutomationJson::null()},
      {"decodeQueue", AutomationJson::object({{"pendingFrames", AutomationJson::integer(0)},
                                              {"droppedFrames", AutomationJson::integer(0)},
                                              {"pressureRecoveries", AutomationJson::integer(0)},
                                              {"waitingForKeyframe", AutomationJson::boolean(false)}})},
      {"mediaSessionActivityHeld", AutomationJson::boolean(false)},
      {"diagnosticsAgeMs", AutomationJson::null()},
      {"audio", AutomationJson::object({{"channels", AutomationJson::null()},
                                        {"sampleRate", AutomationJson::null()},
                                        {"requestedDelayMs", AutomationJson::number(0)},
                                        {"measuredAVOffsetMs", AutomationJson::null()}})},
      {"output", AutomationJson::object({{"ndiEnabled", AutomationJson::boolean(false)},
                                         {"deckLinkEnabled", AutomationJson::boolean(false)},
                                         {"colourTarget", AutomationJson::string("Match Source")},
                                         {"hdrActive", AutomationJson::boolean(false)}})},
      {"unavailable", AutomationJson::array({AutomationJson::string("physical HDMI/SDI verification"),
                                             AutomationJson::string("measured end-to-end A/V offset"),
                                             AutomationJson::string("GPU utilisation"),
                                             AutomationJson::string("live latency percentiles")})},
  };
  EXPECT_EQ(model->automation().automationStatusSnapshot(), expected);
}

TEST_F(PlayerAutomationTest, SnapshotReadsTheCurrentState) {
  state().streamCodecName.set("H.264/AVC");
  state().streamResolution.set("640x360");
  state().streamBitDepth.set(10);
  state().streamAudioChannels.set(2);
  state().streamAudioSampleRate.set(48000);
  state().outputColorTarget.set(PlayerOutputColorTarget::rec2020HLG);
  state().isNDIOutputEnabled.set(true);
  state().isPlaying.set(true);
  state().errorMessage.set("late");
  model->audioRoad().setRequestedAudioDelay(120);
  model->mainState().diagnosticsDecodedFormat = AutomationJson::object({{"width", AutomationJson::integer(640)}});
  // Ages are measured against the rig loop's own wall clock. The exact comparison below needs that
  // clock to stand still between this reading and the snapshot, so the loop must not be run in
  // between.
  const auto now = rig.loop->clocks().wallNow();

  struct AgeCase {
    platform::WallClock::time_point reportAt;
    double expectedMs;
  };
  // A report 1.5 seconds old gives 1500 ms. A report stamped 2 seconds in the future would give
  // -2000, and the age is held at 0 instead of going negative.
  for (const auto& [reportAt, expectedMs] : std::vector<AgeCase>{{now - 1500ms, 1500}, {now + 2s, 0}}) {
    model->mainState().diagnosticReportAt = reportAt;
    const auto snapshot = model->automation().automationStatusSnapshot();
    EXPECT_EQ(snapshot.at("diagnosticsAgeMs"), AutomationJson::number(expectedMs));
    const auto& metadata = *snapshot.at("receivedMetadata").objectValue();
    EXPECT_EQ(metadata.at("codec"), AutomationJson::string("H.264/AVC"));
    EXPECT_EQ(metadata.at("resolution"), AutomationJson::string("640x360"));
    EXPECT_EQ(metadata.at("bitDepth"), AutomationJson::integer(10));
    EXPECT_EQ(metadata.at("chroma"), AutomationJson::null());
    const auto& audio = *snapshot.at("audio").objectValue();
    EXPECT_EQ(audio.at("channels"), AutomationJson::integer(2));
    EXPECT_EQ(audio.at("sampleRate"), AutomationJson::integer(48000));
    EXPECT_EQ(audio.at("requestedDelayMs"), AutomationJson::number(120));
    EXPECT_EQ(audio.at("measuredAVOffsetMs"), AutomationJson::null());
    const auto& output = *snapshot.at("output").objectValue();
    EXPECT_EQ(output.at("colourTarget"), AutomationJson::string("Rec.2020 HLG"));
    EXPECT_EQ(output.at("ndiEnabled"), AutomationJson::boolean(true));
    EXPECT_EQ(snapshot.at("active"), AutomationJson::boolean(true));
    EXPECT_EQ(snapshot.at("error"), AutomationJson::string("late"));
    EXPECT_EQ(snapshot.at("observed"), model->mainState().diagnosticsDecodedFormat);
  }
}

TEST_F(PlayerAutomationTest, ConnectionStateTexts) {
  const std::vector<std::pair<core::ConnectionState, std::string>> cases{
      {core::ConnectionState::disconnected(), "disconnected"},
      {core::ConnectionState::connecting(), "connecting"},
      {core::ConnectionState::connected(), "connected"},
      {core::ConnectionState::reconnecting(2), "reconnecting(attempt: 2)"},
      {core::ConnectionState::failed("Relay lost"), R"(failed(reason: "Relay lost"))"},
      {core::ConnectionState::failed("say \"no\"\nback\\slash\ttab\x01"),
       R"(failed(reason: "say \"no\"\nback\\slash\ttab\u{1}"))"},
      {core::ConnectionState::failed(""), R"(failed(reason: ""))"},
  };
  for (const auto& [connection, text] : cases) {
    state().connectionState.set(connection);
    EXPECT_EQ(model->automation().automationStatusSnapshot().at("connectionState"), AutomationJson::string(text))
        << text;
  }
}

TEST_F(PlayerAutomationTest, ConfigureValidatesEverythingBeforeChangingAnything) {
  struct Case {
    const char* name;
    core::ConnectionState connection;
    bool connecting;
    AutomationObject arguments;
    std::string failure;  // empty: succeeds
  };
  const auto text = [](const char* value) { return AutomationJson::string(value); };
  // The rows pin the order of the checks. Unknown names come first: the row with roomKey 3 also
  // has a wrong type, yet reports the unknown field. Rows that pair a good value with a bad one,
  // such as a new roomKey with a delay of 750, show that nothing is applied until everything is
  // checked. The last four refuse a session change while connected, failed, joining or
  // reconnecting, and the connected row drops its valid delay of 120 too.
  const std::vector<Case> cases{
      {"unknown key before any value is read",
       core::ConnectionState::disconnected(),
       false,
       {{"roomKey", AutomationJson::integer(3)}, {"volume", AutomationJson::integer(1)}},
       "Unknown configuration field"},
      {"unknown key alone",
       core::ConnectionState::disconnected(),
       false,
       {{"RoomKey", text("k")}},
       "Unknown configuration field"},
      {"delay above the range",
       core::ConnectionState::disconnected(),
       false,
       {{"roomKey", text("new")}, {"audioDelayMs", AutomationJson::integer(750)}},
       "Invalid audioDelayMs"},
      {"delay below the range",
       core::ConnectionState::disconnected(),
       false,
       {{"audioDelayMs", AutomationJson::number(-0.5)}},
       "Invalid audioDelayMs"},
      {"delay as text",
       core::ConnectionState::disconnected(),
       false,
       {{"audioDelayMs", text("120")}},
       "Invalid audioDelayMs"},
      {"room key as number",
       core::ConnectionState::disconnected(),
       false,
       {{"streamCode", text("new")}, {"roomKey", AutomationJson::integer(5)}},
       "Invalid roomKey"},
      {"stream code too long",
       core::ConnectionState::disconnected(),
       false,
       {{"streamCode", AutomationJson::string(std::string(4097, 'c'))}},
       "Invalid streamCode"},
      {"room key while connected",
       core::ConnectionState::connected(),
       false,
       {{"roomKey", text("new")}, {"audioDelayMs", AutomationJson::integer(120)}},
       "Disconnect before changing the session"},
      {"stream code while failed",
       core::ConnectionState::failed("x"),
       false,
       {{"streamCode", text("new")}},
       "Disconnect before changing the session"},
      {"room key while joining",
       core::ConnectionState::disconnected(),
       true,
       {{"roomKey", text("new")}},
       "Disconnect before changing the session"},
      {"room key while reconnecting",
       core::ConnectionState::reconnecting(1),
       false,
       {{"roomKey", text("new")}},
       "Disconnect before changing the session"},
  };
  for (const auto& c : cases) {
    model = make();
    state().roomKey.set("old-key");
    state().streamCode.set("old-code");
    // 40 differs from the starting delay of 0, so a reset to the default would be noticed as well
    // as a wrong new value.
    model->audioRoad().setRequestedAudioDelay(40);
    state().errorMessage.set("shown");
    state().connectionState.set(c.connection);
    state().isConnectingToStream.set(c.connecting);
    // Taken after all the presets, error text included, since a refused configure must leave the
    // shown error alone while a successful one clears it.
    const auto before = session();
    EXPECT_EQ(automationFailureText(act("configure", c.arguments)), c.failure) << c.name;
    EXPECT_EQ(session(), before) << c.name;
  }
}

TEST_F(PlayerAutomationTest, ConfigureSetsTheSessionWhileIdleAndTheDelayAtAnyTime) {
  state().roomKey.set("old-key");
  state().roomPassword.set("secret");
  state().errorMessage.set("Enter a stream code");
  ASSERT_TRUE(act("configure",
                  {{"roomKey", AutomationJson::string("new-key")}, {"streamCode", AutomationJson::string("code")}}));
  EXPECT_EQ(state().roomKey.value(), "new-key");
  EXPECT_EQ(state().streamCode.value(), "code");
  EXPECT_EQ(state().roomPassword.value(), "") << "a new room key clears its password";
  EXPECT_FALSE(state().errorMessage.value());

  // From here on the player is connected, where a new room key or stream code would be refused.
  // The delay is still accepted, and its success clears the shown error too.
  state().connectionState.set(core::ConnectionState::connected());
  state().isPlaying.set(true);
  state().errorMessage.set("Video decode failed");
  ASSERT_TRUE(act("configure", {{"audioDelayMs", AutomationJson::integer(120)}}));
  EXPECT_EQ(state().requestedAudioDelayMs.value(), 120);
  EXPECT_FALSE(state().errorMessage.value());
  EXPECT_EQ(state().roomKey.value(), "new-key");

  // The upper limit itself is allowed, and a floating number is taken as well as the integer
  // above.
  ASSERT_TRUE(act("configure", {{"audioDelayMs", AutomationJson::number(500)}}));
  EXPECT_EQ(state().requestedAudioDelayMs.value(), 500);
  // With no fields there is nothing to refuse, so an empty configure succeeds even while
  // connected.
  ASSERT_TRUE(act("configure", {}));
}

TEST_F(PlayerAutomationTest, StopDisconnectsAndEmptiesThePassword) {
  state().roomKey.set("key");
  state().streamCode.set("code");
  state().roomPassword.set("secret");
  state().connectionState.set(core::ConnectionState::failed("x"));
  // Unlike configure, stop does not reject argument names it does not know.
  ASSERT_TRUE(act("stop", {{"ignored", AutomationJson::integer(1)}}));
  EXPECT_EQ(state().roomPassword.value(), "");
  EXPECT_EQ(state().connectionState.value(), core::ConnectionState::disconnected());
  EXPECT_EQ(state().roomKey.value(), "key");
  EXPECT_EQ(state().streamCode.value(), "code");
}

TEST_F(PlayerAutomationTest, ActionTextsAreExactAndAGoneModelIsUnavailable) {
  // Matching is exact in case and spacing: stop with a trailing space is as unknown as the empty
  // text, and snapshot is not an action at all.
  for (const char* action : {"Stop", "START", "Configure", "stop ", "", "snapshot"})
    EXPECT_EQ(automationFailureText(act(action)), "Unsupported action") << action;
  std::weak_ptr<test::PlayerModelParts> gone;
  {
    // other has to be the last owner, so that the model ends with this block and gone can no
    // longer be locked. stop is a valid action, so the failure comes from the lost model.
    auto other = make();
    gone = other;
  }
  EXPECT_EQ(automationFailureText(act(gone, "stop")), "App unavailable");
}

TEST_F(PlayerAutomationTest, StartIsRefusedWhileThePlayerIsActive) {
  struct Case {
    const char* name;
    core::ConnectionState connection;
    std::optional<std::string> error;
    bool playing;
    bool connecting;
  };
  // The connection state or either flag is enough to refuse. The last row shows that a shown error
  // does not lift the refusal while the player is playing, although it does for a failed state in
  // the next test.
  const std::vector<Case> cases{
      {"connected without an error", core::ConnectionState::connected(), std::nullopt, false, false},
      {"reconnecting without an error", core::ConnectionState::reconnecting(1), std::nullopt, false, false},
      {"playing", core::ConnectionState::disconnected(), std::nullopt, true, false},
      {"joining", core::ConnectionState::disconnected(), std::nullopt, false, true},
      {"playing with an error shown", core::ConnectionState::connected(), "late", true, false},
  };
  for (const auto& c : cases) {
    model = make();
    state().roomKey.set("key");
    state().streamCode.set("code");
    state().connectionState.set(c.connection);
    state().errorMessage.set(c.error);
    state().isPlaying.set(c.playing);
    state().isConnectingToStream.set(c.connecting);
    EXPECT_EQ(automationFailureText(act("start")), "Player is already active") << c.name;
    EXPECT_EQ(state().errorMessage.value(), c.error) << c.name << ": no join ran";
  }
}

TEST_F(PlayerAutomationTest, StartRunsTheJoinAndReportsHowItEnded) {
  // While an error is shown a failed state does not block a new join; this
  // one ends at once for lack of a room key.
  state().connectionState.set(core::ConnectionState::failed("Relay lost"));
  state().errorMessage.set("Relay lost");
  EXPECT_EQ(automationFailureText(act("start")), "Enter a room key");

  model = make();
  // With a key present the join gets one check further, which shows that the key is tested before
  // the code.
  state().roomKey.set("key");
  EXPECT_EQ(automationFailureText(act("start")), "Enter a stream code");

  // A join refused without a message.
  model = make();
  state().roomKey.set("key");
  state().streamCode.set("code");
  // Another attempt is already recorded as active, so the join ends without leaving an error text.
  // start then has no message to pass on and falls back to a general one.
  model->session().setActiveConnectionAttempt(platform::Uuid::generate());
  EXPECT_EQ(automationFailureText(act("start")), "Player did not connect");
}

TEST_F(PlayerAutomationTest, TheServiceReachesThePlayerThroughItsHandlers) {
  switches = core::QELAutomationSwitches{true, true};
  model = make();
  model->automation().startLocalAutomationIfEnabled();
  const auto service = model->automation().localAutomation();
  ASSERT_TRUE(service);

  std::optional<services::QELLocalAutomation::JobOutcome> outcome;
  // Holds outcome by reference, so the callback must be delivered before outcome goes out of
  // scope; each command is therefore followed by a run of the loop.
  const auto remember = [&](services::QELLocalAutomation::JobOutcome ended) { outcome = ended; };
  ASSERT_TRUE(service->runCommand("configure", {{"roomKey", AutomationJson::string("room-4821")}}, remember));
  rig.loop->runUntilIdle();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, services::QELLocalAutomation::JobStatus::completed);
  EXPECT_EQ(state().roomKey.value(), "room-4821");

  // Failures come back as the job's text, the room key masked.
  state().errorMessage.set("room-4821 is closed");
  state().connectionState.set(core::ConnectionState::connected());
  // Cleared before each further command, so a callback that never comes is caught instead of the
  // previous outcome passing for the new one.
  outcome.reset();
  ASSERT_TRUE(service->runCommand("configure", {{"streamCode", AutomationJson::string("c")}}, remember));
  rig.loop->runUntilIdle();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error, "Disconnect before changing the session");
  EXPECT_EQ(service->sample().at("error"), AutomationJson::string("[redacted] is closed"));

  state().roomPassword.set("secret");
  outcome.reset();
  ASSERT_TRUE(service->runCommand("stop", {}, remember));
  rig.loop->runUntilIdle();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, services::QELLocalAutomation::JobStatus::completed);
  EXPECT_EQ(state().connectionState.value(), core::ConnectionState::disconnected());
  EXPECT_EQ(state().roomPassword.value(), "");
  EXPECT_EQ(service->lastConnectionState(), AutomationJson::string("disconnected"));
}

TEST(PlayerBenchMediaParseTest, VideoResolutionLabels) {
  using Size = std::optional<std::pair<std::int64_t, std::int64_t>>;
  // The label is split at x in either case, empty pieces are dropped and exactly two numbers must
  // remain: 1920x1080x still has two pieces, 1920x1080x2 has three. White space is allowed around
  // a number but not inside it. One sign is allowed, so +640x-360 gives 640 and -360. Numbers must
  // fit a signed 64-bit integer: 9223372036854775807 passes and one more is refused.
  const std::vector<std::pair<std::string, Size>> cases{
      {"1920x1080", std::pair{1920, 1080}},
      {" 1920 X 1080 ", std::pair{1920, 1080}},
      {"1920x1080x", std::pair{1920, 1080}},
      {"x1920x1080", std::pair{1920, 1080}},
      {"1920\nx\t1080", std::pair{1920, 1080}},
      {"+640x-360", std::pair{640, -360}},
      {"1920x", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"1920x1080x2", std::nullopt},
      {"1920 by 1080", std::nullopt},
      {"1920x10a80", std::nullopt},
      {"1920x 1 080", std::nullopt},
      {"+-1920x1080", std::nullopt},
      {"1920x 9223372036854775807", std::pair{1920, 9223372036854775807}},
      {"1920x9223372036854775808", std::nullopt},
      {"99999999999999999999x1080", std::nullopt},
  };
  for (const auto& [label, expected] : cases)
    EXPECT_EQ(PlayerAutomation::parseVideoResolution(label), expected) << "'" << label << "'";
}

TEST(PlayerBenchMediaParseTest, FrameRateLabels) {
  // The text fps is dropped at either end and in either case, and the trimmed rest must read as a
  // single number: fps30fps leaves 30, while 30 frames leaves text behind and fails. The doubles
  // are compared exactly, so parsing 59.94 must give the same value as the literal.
  const std::vector<std::pair<std::string, std::optional<double>>> cases{
      {"59.94fps", 59.94}, {"60fps", 60},
      {" 50 FPS ", 50},    {"fps", std::nullopt},
      {"", std::nullopt},  {"25", 25},
      {"fps30fps", 30},    {"30 frames", std::nullopt},
      {"+24fps", 24},      {"2,5fps", std::nullopt},
  };
  for (const auto& [label, expected] : cases)
    EXPECT_EQ(PlayerAutomation::parseTargetFrameRate(label), expected) << "'" << label << "'";
}

// A file that cannot be opened gives no lines rather than an error, so callers have to check the
// count before indexing.
std::vector<std::string> readAutomationTraceLines(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

TEST_F(PlayerAutomationTest, BenchConfigurationSetsTheSessionOverlayAndTrace) {
  state().roomKey.set("kept-key");
  state().roomPassword.set("kept-password");
  state().streamCode.set("kept-code");
  // Blank texts count as not given: white space alone must neither replace the key nor trigger the
  // password wipe that a new key brings.
  core::QELBenchConfig blank;
  blank.roomKey = " \n\t";
  blank.streamCode = "";
  blank.showDiagnostics = false;
  model->automation().applyBenchConfig(blank);
  EXPECT_EQ(state().roomKey.value(), "kept-key");
  EXPECT_EQ(state().roomPassword.value(), "kept-password");
  EXPECT_EQ(state().streamCode.value(), "kept-code");
  EXPECT_FALSE(state().showDiagnostics.value());
  EXPECT_FALSE(model->mainState().benchTraceSink) << "no trace path, no writer";

  core::QELBenchConfig config;
  // The outer white space is there to show trimming: the key arrives as bench-room and the code as
  // 4821.
  config.roomKey = "  bench-room\n";
  config.streamCode = " 4821 ";
  config.tracePath = (folder.path() / "player.jsonl").string();
  model->automation().applyBenchConfig(config);
  EXPECT_EQ(state().roomKey.value(), "bench-room");
  EXPECT_EQ(state().roomPassword.value(), "") << "a new room key clears its password";
  EXPECT_EQ(state().streamCode.value(), "4821");
  EXPECT_TRUE(state().showDiagnostics.value()) << "on unless the configuration says otherwise";
  ASSERT_TRUE(model->mainState().benchTraceSink);
  // The model still holds the sink here, so both lines must reach the file without waiting for the
  // writer to be closed.
  const auto lines = readAutomationTraceLines(*config.tracePath);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("role":"player")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("event":"configured","fields":{})"), std::string::npos) << lines[1];

  // A configuration without a trace replaces the writer with none.
  model->automation().applyBenchConfig(core::QELBenchConfig{});
  EXPECT_FALSE(model->mainState().benchTraceSink);
}

TEST_F(PlayerAutomationTest, BenchSelectedMediaDescribesTheReceivedStream) {
  core::QELBenchSelectedMedia expected;
  expected.bitrateKbps = 0;
  EXPECT_EQ(model->automation().benchSelectedMedia(), expected) << "only the bitrate is always present";

  state().streamCodecName.set("H.264/AVC");
  state().streamChroma.set("4:2:0");
  state().streamBitDepth.set(8);
  state().streamFPS.set("59.94fps");
  state().streamResolution.set("640x360");
  // Unlike the labels, the bitrate is not published state: it is read from the diagnostics, where
  // it stands at 0 before a stream arrives, and that 0 is reported as a value.
  model->diagnostics()->currentBitrateKbps.store(2500);
  expected.codecLabel = "H.264/AVC";
  expected.chromaLabel = "4:2:0";
  expected.bitDepth = 8;
  expected.targetFps = 59.94;
  expected.bitrateKbps = 2500;
  expected.encodedWidth = 640;
  expected.encodedHeight = 360;
  EXPECT_EQ(model->automation().benchSelectedMedia(), expected);
  // A label that does not parse yields no value at all: 640x has a single number, so the width is
  // dropped along with the height, and fps has none.
  state().streamResolution.set("640x");
  state().streamFPS.set("fps");
  const auto partial = model->automation().benchSelectedMedia();
  EXPECT_FALSE(partial.encodedWidth || partial.encodedHeight || partial.targetFps);
}

}  // namespace
}  // namespace qel::app::test
