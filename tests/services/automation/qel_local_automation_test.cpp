/*
 * Exercises the C++ side of local automation without JSON requests: how the switches are read,
 * which folders are accepted, and how a job runs from runCommand to its outcome. A job ends
 * through its reply, a stop, the deadline or the release of the service, and the tests follow each
 * of these ways with counters for the cancel and stop handlers. The manual loop supplies the time,
 * so a deadline passes when a test advances it.
 */
#include "services/automation/qel_local_automation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/manual_executor.hpp"
#include "support/temporary_folder.hpp"

namespace qel::services {
namespace {

using namespace std::chrono_literals;
using AutomationFolder = platform::gpu::testing::TemporaryFolder;
using AutomationJobStatus = QELLocalAutomation::JobStatus;
using AutomationJobOutcome = QELLocalAutomation::JobOutcome;

TEST(QELAutomationSwitchesTest, CommandLineFlagsAndEnvironmentValuesOfExactlyOne) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    QELAutomationSwitches expected;
  };
  // A flag counts when the whole argument matches, and a variable when its value is exactly 1.
  // Control brings automation with it in both forms, so the pair {false, true} is never expected.
  const std::vector<Case> cases{
      {"nothing", {"qel_play"}, {}, {false, false}},
      {"automation flag", {"qel_play", "--qel-automation"}, {}, {true, false}},
      {"control flag implies automation", {"qel_play", "--qel-automation-control"}, {}, {true, true}},
      {"flag compared whole", {"qel_play", "--qel-automation=1", "--qel-automation-controls"}, {}, {false, false}},
      {"flag compared case-sensitively", {"qel_play", "--QEL-automation"}, {}, {false, false}},
      {"enabled variable 1", {}, {{"QEL_AUTOMATION_ENABLED", "1"}}, {true, false}},
      {"enabled variable true", {}, {{"QEL_AUTOMATION_ENABLED", "true"}}, {false, false}},
      {"enabled variable 1 with space", {}, {{"QEL_AUTOMATION_ENABLED", "1 "}}, {false, false}},
      {"control variable 1", {}, {{"QEL_AUTOMATION_CONTROL", "1"}}, {true, true}},
      {"control variable 0", {}, {{"QEL_AUTOMATION_CONTROL", "0"}}, {false, false}},
      {"control variable empty", {}, {{"QEL_AUTOMATION_CONTROL", ""}}, {false, false}},
      {"flag and control variable", {"--qel-automation"}, {{"QEL_AUTOMATION_CONTROL", "1"}}, {true, true}},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, so the cases do not depend on the machine. A null
    // pointer means unset, which is different from the empty value tested above.
    const auto switches = QELAutomationSwitches::read(c.arguments, [&](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(switches, c.expected) << c.name;
  }
}

// Holds everything the handlers touch, so counters and recorded commands can still be read after
// the service was released.
class QELLocalAutomationTest : public ::testing::Test {
 protected:
  platform::ManualExecutor loop;
  AutomationFolder folder;
  std::string directory = (folder.path() / "automation").string();
  int stops = 0;
  std::vector<std::pair<std::string, QELJSONValue::Object>> commands;
  // A single slot that the next command overwrites. A test that wants to answer an older job must
  // copy the callback first.
  QELLocalAutomation::CommandReply pendingReply;
  int cancels = 0;
  std::string roomKey = "room-secret";

  QELLocalAutomation::Options options(bool control = true) {
    QELLocalAutomation::Options options;
    options.role = "player";
    options.controlEnabled = control;
    // Set explicitly, since the deadline tests count on exactly 30 seconds.
    options.commandTimeLimit = 30s;
    options.directory = directory;
    options.handlers.snapshot = [this] {
      // The room key is part of the error on purpose: each sample then contains something that has
      // to be masked.
      return QELJSONValue::Object{{"connectionState", QELJSONValue::string("connected")},
                                  {"error", QELJSONValue::string("bad key " + roomKey)}};
    };
    // The empty entry stands for a credential that is not in use; masking has to skip it and still
    // cover the key.
    options.handlers.credentials = [this] { return std::vector<std::optional<std::string>>{roomKey, std::nullopt}; };
    options.handlers.stop = [this] { ++stops; };
    // Commands stay running until the test replies.
    options.handlers.command = [this](std::string action, QELJSONValue::Object arguments,
                                      QELLocalAutomation::CommandReply reply) {
      commands.emplace_back(std::move(action), std::move(arguments));
      pendingReply = std::move(reply);
      return std::function<void()>([this] { ++cancels; });
    };
    return options;
  }

  // Uses EXPECT because ASSERT cannot leave a function that returns a value. A failure gives null,
  // which the tests check before going on.
  std::shared_ptr<QELLocalAutomation> make(bool control = true) {
    auto service = QELLocalAutomation::create(loop, options(control));
    EXPECT_TRUE(service.has_value()) << (service ? "" : service.error().message);
    return service ? *service : nullptr;
  }
};

TEST_F(QELLocalAutomationTest, CreatesAPrivateFolderAndSamplesOnce) {
  auto service = make();
  ASSERT_TRUE(service);
  struct stat info {};
  ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(service->role(), "player");
  // Creation itself takes the first sample, so the snapshot can be read without advancing the
  // loop.
  EXPECT_EQ(service->sampleCount(), 1u);
  EXPECT_EQ(service->lastConnectionState(), QELJSONValue::string("connected"));
  // The room key in use never leaves in the clear.
  EXPECT_EQ(service->lastSnapshot().at("error"), QELJSONValue::string("bad key [redacted]"));
}

TEST_F(QELLocalAutomationTest, RefusesAFolderThatIsNotPrivateOrIsALink) {
  const std::string notPrivate = "Automation directory must be private and owned by this user";
  // The mode is set in a separate step afterwards, because the one given at creation depends on
  // the process's umask.
  std::filesystem::create_directory(directory);
  ::chmod(directory.c_str(), 0755);
  // The service has to refuse the folder and leave it alone; tightening the mode would change
  // something the user set up.
  auto open = QELLocalAutomation::create(loop, options());
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message, notPrivate);
  struct stat info {};
  ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u) << "an existing folder is never re-moded";

  const auto target = (folder.path() / "target").string();
  // The target is private and would be accepted under its own path, so the refusal below can be
  // due to the link alone.
  std::filesystem::create_directory(target);
  ::chmod(target.c_str(), 0700);
  // options() reads this member on each call, so assigning it is enough to point the next create
  // at another path.
  directory = (folder.path() / "link").string();
  std::filesystem::create_directory_symlink(target, directory);
  auto link = QELLocalAutomation::create(loop, options());
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message, notPrivate);

  // Just the last folder of the path is created. A missing parent gives a different error from a
  // folder that is not private.
  directory = (folder.path() / "missing" / "automation").string();
  auto missingParent = QELLocalAutomation::create(loop, options());
  ASSERT_FALSE(missingParent.has_value());
  EXPECT_EQ(missingParent.error().message, "Cannot create automation directory");
}

TEST_F(QELLocalAutomationTest, CommandsNeedTheControlSwitch) {
  auto service = make(false);
  ASSERT_TRUE(service);
  // The refusal is the return value. The outcome callback belongs to accepted jobs, so calling it
  // here fails the test.
  const auto accepted = service->runCommand("start", {}, [](AutomationJobOutcome) { FAIL() << "no job runs"; });
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().message, "Control disabled; launch with --qel-automation-control");
  EXPECT_TRUE(commands.empty());
}

TEST_F(QELLocalAutomationTest, OneJobAtATimeAndItsReplyEndsIt) {
  auto service = make();
  std::optional<AutomationJobOutcome> first;
  ASSERT_TRUE(service->runCommand("configure", {{"audioDelayMs", QELJSONValue::integer(5)}},
                                  [&](AutomationJobOutcome outcome) { first = outcome; }));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].second.at("audioDelayMs"), QELJSONValue::integer(5));
  EXPECT_TRUE(service->hasRunningJob());

  // A start does not displace the running job, unlike the stop in the next test; it is turned away
  // and the first job goes on.
  const auto second = service->runCommand("start", {}, [](AutomationJobOutcome) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Another command is running");

  // A failure text is masked like every other text that leaves.
  pendingReply(std::unexpected(QELAutomationFailure{"no room room-secret"}));
  // The outcome arrives during the reply call itself, with no need to run the loop.
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (AutomationJobOutcome{AutomationJobStatus::failed, "no room [redacted]"}));
  EXPECT_FALSE(service->hasRunningJob());
  // The deadline of an ended job never fires.
  loop.advance(31s);
  // The 31 seconds passed the 30-second limit of the ended job; a timer left behind would have
  // called the stop handler.
  EXPECT_EQ(stops, 0);
}

TEST_F(QELLocalAutomationTest, StopWhileAJobRunsCancelsItCallsStopAndRunsTheStop) {
  auto service = make();
  std::optional<AutomationJobOutcome> start;
  ASSERT_TRUE(service->runCommand("start", {}, [&](AutomationJobOutcome outcome) { start = outcome; }));
  // Copied now, because the stop command below replaces pendingReply with its own callback.
  auto startReply = pendingReply;
  std::optional<AutomationJobOutcome> stop;
  ASSERT_TRUE(service->runCommand("stop", {}, [&](AutomationJobOutcome outcome) { stop = outcome; }));
  // By the time runCommand returns, the old job has been cancelled, its outcome delivered and the
  // stop handed to the command handler.
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(start, (AutomationJobOutcome{AutomationJobStatus::cancelled, std::nullopt}));
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].first, "stop");
  // The cancelled job's late reply changes nothing.
  startReply(std::expected<void, QELAutomationFailure>{});
  // A reply is tied to the job it was given for, so the late answer to the start must not complete
  // the stop that is now running.
  EXPECT_FALSE(stop);
  pendingReply(std::expected<void, QELAutomationFailure>{});
  EXPECT_EQ(stop, (AutomationJobOutcome{AutomationJobStatus::completed, std::nullopt}));
}

TEST_F(QELLocalAutomationTest, AnOverrunCancelsTheJobAndCallsStop) {
  auto service = make();
  std::optional<AutomationJobOutcome> outcome;
  ASSERT_TRUE(service->runCommand("start", {}, [&](AutomationJobOutcome ended) { outcome = ended; }));
  // One second short of the limit: nothing may have happened yet.
  loop.advance(29s);
  EXPECT_FALSE(outcome);
  EXPECT_EQ(stops, 0);
  loop.advance(1s);
  // A timeout does both: it cancels the job and calls the stop handler, since the command may
  // already have had effects.
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(outcome,
            (AutomationJobOutcome{AutomationJobStatus::timedOut, "Command exceeded its deadline and was stopped"}));
  EXPECT_FALSE(service->hasRunningJob());
  // The next command is accepted again.
  EXPECT_TRUE(service->runCommand("stop", {}, [](AutomationJobOutcome) {}));
}

// Releasing the service cancels the job but does not call the stop handler.
TEST_F(QELLocalAutomationTest, ReleaseCancelsTheRunningJob) {
  auto service = make();
  ASSERT_TRUE(service->runCommand("start", {}, [](AutomationJobOutcome) {}));
  service.reset();
  EXPECT_EQ(cancels, 1);
  // Goes past the deadline after the service is gone, so a timer that outlived it would show up as
  // a stop.
  loop.advance(31s);
  EXPECT_EQ(stops, 0);
}

}  // namespace
}  // namespace qel::services
