/*
 * Hands JSON command requests straight to handleRequest and checks the replies, the job list, the
 * event log and the handoff files on disk. The command handler records what it was given and parks
 * the reply callback, so a job runs until a test answers it, replaces it with a stop or lets its
 * time run out. start() builds the service, command() sends a request and replies[n] ends the job
 * that commands[n] began. Time moves through loop.advance, so the thirty-second limit costs no
 * real waiting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/data/json.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "services/automation/local_automation_socket.hpp"
#include "services/automation/qel_local_automation.hpp"
#include "support/temporary_folder.hpp"

namespace qel::services {
namespace {

using namespace std::chrono_literals;
using Json = platform::Json;
using Object = QELJSONValue::Object;

class QELLocalAutomationCommandTest : public ::testing::Test {
 protected:
  platform::ManualExecutor loop;
  platform::gpu::testing::TemporaryFolder scratch;
  // Built from scratch, so it must be declared after it. The folder itself does not exist yet;
  // creating the service makes it.
  std::string directory = (scratch.path() / "automation").string();
  std::string roomKey = "room-secret-key";
  int stops = 0;
  int cancels = 0;
  // Filled in step with replies: commands[i] is answered by replies[i], also after that job was
  // cancelled.
  std::vector<std::pair<std::string, Object>> commands;
  std::vector<QELLocalAutomation::CommandReply> replies;
  // Declared last so that it is destroyed first: the handlers capture the fixture, and releasing a
  // service with a running job still calls back into cancels.
  std::shared_ptr<QELLocalAutomation> service;

  // An ASSERT leaves just this helper, not the calling test, so after a failed create the service
  // pointer is still null.
  void start(bool control = true) {
    QELLocalAutomation::Options options;
    options.role = "player";
    options.controlEnabled = control;
    options.directory = directory;
    options.handlers.snapshot = [] { return Object{{"connectionState", QELJSONValue::string("idle")}}; };
    options.handlers.credentials = [this] { return std::vector<std::optional<std::string>>{roomKey}; };
    options.handlers.stop = [this] { ++stops; };
    // Commands run until the test answers them.
    options.handlers.command = [this](std::string action, Object configuration,
                                      QELLocalAutomation::CommandReply reply) {
      commands.emplace_back(std::move(action), std::move(configuration));
      replies.push_back(std::move(reply));
      // The returned function is the job's cancel hook. It counts calls and leaves the parked
      // reply usable, which lets a test send a late answer.
      return std::function<void()>([this] { ++cancels; });
    };
    auto created = QELLocalAutomation::create(loop, std::move(options));
    ASSERT_TRUE(created.has_value()) << (created ? "" : created.error().message);
    service = *created;
  }

  // The caller supplies the ID, so two calls with equal arguments produce the same request, which
  // is what the replay tests need.
  std::string commandText(const Json& arguments, const std::string& id) const {
    return platform::dumpJson(Json{{"schemaVersion", 1},
                                   {"id", id},
                                   {"instanceID", service->instanceID()},
                                   {"method", "command"},
                                   {"arguments", arguments}})
        .value();
  }

  // The default ID is generated anew on each call. With a fixed one, the second command would be
  // answered from the replay store or refused as a reused ID.
  Json command(const Json& arguments, const std::string& id = platform::Uuid::generate().lowercaseString()) {
    return *platform::parseJson(service->handleRequest(commandText(arguments, id)));
  }

  // Oldest job first, so back() is the newest. The list is read from the snapshot again on each
  // call and already shows a job that was just started or ended.
  Json jobs() const { return QELJSONValue::object(service->lastSnapshot()).toJson()["jobs"]; }
};

TEST_F(QELLocalAutomationCommandTest, WithoutControlEveryCommandIsRefused) {
  start(false);
  EXPECT_EQ(command({{"action", "stop"}})["error"], "Control disabled; launch with --qel-automation-control");
  EXPECT_TRUE(commands.empty());
}

// The refused cases share one service, which works because none of them starts a job; the empty
// commands list after the loop proves it.
TEST_F(QELLocalAutomationCommandTest, ArgumentChecksInOrder) {
  start();
  struct Case {
    const char* name;
    Json arguments;
    const char* error;
  };
  const std::vector<Case> cases{
      {"other member", {{"action", "start"}, {"extra", 1}}, "Unknown configuration field"},
      {"missing action", Json::object(), "Missing action"},
      {"action not text", {{"action", 1}}, "Invalid action"},
      {"action unknown", {{"action", "restart"}}, "Invalid action"},
      {"action too long", {{"action", std::string(4097, 's')}}, "Invalid action"},
      {"configuration with start", {{"action", "start"}, {"configuration", Json::object()}},
       "Configuration requires configure action"},
      {"configuration not an object", {{"action", "configure"}, {"configuration", 1}},
       "Configuration requires configure action"},
  };
  for (const auto& c : cases) EXPECT_EQ(command(c.arguments)["error"], c.error) << c.name;
  EXPECT_TRUE(commands.empty());

  // This job is left unanswered on purpose: it is still running when the start below is sent, and
  // that is why the start is refused.
  const auto accepted = command({{"action", "configure"}});
  EXPECT_EQ(accepted["ok"], true);
  EXPECT_EQ(accepted["result"]["status"], "accepted");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(commands[0].second.empty()) << "configure without a configuration passes {}";
  EXPECT_EQ(command({{"action", "start"}})["error"], "Another command is running");
}

// A client that lost a reply can send the same request again without running the command twice.
TEST_F(QELLocalAutomationCommandTest, ARepeatedRequestReplaysItsReplyAndStartsOneJob) {
  start();
  const auto id = platform::Uuid::generate().lowercaseString();
  const Json arguments{{"action", "configure"}, {"configuration", {{"audioDelayMs", 20}}}};
  const auto first = service->handleRequest(commandText(arguments, id));
  // Both counts are taken after the first request, so its own sample and events are already
  // included and any increase comes from a replay.
  const auto samples = service->sampleCount();
  const auto eventCount = service->events().size();
  // The first job is still running, so a fresh examination would answer "Another command is
  // running". An equal reply shows that the stored one came back.
  EXPECT_EQ(service->handleRequest(commandText(arguments, id)), first);
  // Other white space and member order: the same request.
  const std::string reordered = "{ \"arguments\" : {\"configuration\":{\"audioDelayMs\":20}, \"action\":\"configure\"},"
                                "\n \"method\":\"command\", \"instanceID\":\"" +
                                service->instanceID() + "\", \"id\":\"" + id + "\", \"schemaVersion\":1 }";
  // The bytes differ from the first request at the outer level and inside arguments, so the match
  // must be made on parsed content rather than on text.
  EXPECT_EQ(service->handleRequest(reordered), first);
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_EQ(service->sampleCount(), samples) << "a replay takes no sample";
  EXPECT_EQ(service->events().size(), eventCount) << "and appends no event";

  // A stop is accepted even while a job runs, so this refusal can come just from the ID check.
  const auto changed = *platform::parseJson(service->handleRequest(commandText({{"action", "stop"}}, id)));
  EXPECT_EQ(changed["error"], "Request ID reused with different content");
  // A failed request is never stored: the same id is judged afresh.
  const auto failedID = platform::Uuid::generate().lowercaseString();
  EXPECT_EQ(command({{"action", "start"}}, failedID)["error"], "Another command is running");
  // A default CommandResult means success and ends the configure job, so the refused start can now
  // be accepted under its old ID.
  replies[0](QELLocalAutomation::CommandResult{});
  EXPECT_EQ(command({{"action", "start"}}, failedID)["ok"], true);
}

TEST_F(QELLocalAutomationCommandTest, StopCancelsTheRunningJobAndRunsAsItsOwnJob) {
  start();
  const auto started = command({{"action", "start"}});
  const auto startID = started["result"]["jobID"].get<std::string>();
  EXPECT_EQ(jobs().back()["status"], "running");
  const auto stopped = command({{"action", "stop"}});
  EXPECT_EQ(stopped["ok"], true);
  EXPECT_EQ(cancels, 1);
  // Counts the separate stop handler, which is called for the interrupted job. The stop command
  // also reaches the command handler as a job of its own, answered through replies[1].
  EXPECT_EQ(stops, 1);
  ASSERT_EQ(jobs().size(), 2u);
  // The whole entry is compared: a cancelled job keeps its place and carries an explicit null
  // error.
  EXPECT_EQ(jobs()[0], (Json{{"id", startID}, {"action", "start"}, {"status", "cancelled"}, {"error", nullptr}}));
  EXPECT_EQ(jobs()[1]["status"], "running");
  // The cancelled job's late failure changes nothing; the stop job's
  // failure text is masked.
  replies[0](std::unexpected(QELAutomationFailure{"late"}));
  replies[1](std::unexpected(QELAutomationFailure{"cannot leave " + roomKey}));
  EXPECT_EQ(jobs()[0]["status"], "cancelled");
  EXPECT_EQ(jobs()[1]["status"], "failed");
  EXPECT_EQ(jobs()[1]["error"], "cannot leave [redacted]");
  std::vector<std::string> kinds;
  for (const auto& event : service->events()) kinds.push_back(*event.at("kind").stringValue());
  // The first state event comes from the sample taken on creation. The cancelled start is finished
  // before the stop is started, and the late failure adds no sixth event.
  EXPECT_EQ(kinds, (std::vector<std::string>{"state", "command_started", "command_finished", "command_started",
                                             "command_finished"}));
  EXPECT_EQ(*service->events().back().at("error").stringValue(), "cannot leave [redacted]");
}

// The fixture sets no commandTimeLimit, so this pins the default: still running at 29 seconds,
// stopped at 30.
TEST_F(QELLocalAutomationCommandTest, AHungCommandTimesOutAndStopIsCalledOnce) {
  start();
  command({{"action", "start"}});
  loop.advance(29s);
  EXPECT_EQ(jobs().back()["status"], "running");
  loop.advance(1s);
  EXPECT_EQ(jobs().back()["status"], "timed_out");
  EXPECT_EQ(jobs().back()["error"], "Command exceeded its deadline and was stopped");
  EXPECT_EQ(stops, 1);
  // The handler never replies, so this minute would expose a deadline that fires again for a job
  // already ended.
  loop.advance(60s);
  EXPECT_EQ(stops, 1);
}

TEST_F(QELLocalAutomationCommandTest, JobsKeep16AndTheReplayStoreKeeps128) {
  start();
  const auto firstID = platform::Uuid::generate().lowercaseString();
  const auto first = service->handleRequest(commandText({{"action", "stop"}}, firstID));
  // With the request above, this makes 129 accepted stops. A store of 128 then holds numbers 2 to
  // 129, and the first ID is forgotten.
  for (int i = 1; i < 129; ++i) {
    // Ends the previous job first, so that each stop meets an idle service and cancels nothing.
    replies.back()(QELLocalAutomation::CommandResult{});
    command({{"action", "stop"}});
    // At i = 16 the seventeenth job has started, one more than the list holds, so the oldest entry
    // must have gone.
    if (i == 16) {
      ASSERT_EQ(jobs().size(), 16u);
      EXPECT_NE(jobs()[0]["id"], (*platform::parseJson(first))["result"]["jobID"]) << "17 jobs keep the 16 newest";
    }
  }
  replies.back()(QELLocalAutomation::CommandResult{});
  // The 129th accepted request evicted the first: it is examined afresh.
  const auto again = service->handleRequest(commandText({{"action", "stop"}}, firstID));
  EXPECT_NE(again, first);
  EXPECT_EQ((*platform::parseJson(again))["ok"], true);
  // 1 + 128 + 1 handler calls; a replay of the first request would have left 129.
  EXPECT_EQ(commands.size(), 130u);
}

TEST_F(QELLocalAutomationCommandTest, ViewerHandoffsArePrivateNeverOverwrittenAndRemoved) {
  start();
  EXPECT_EQ(service->makeViewerHandoff("", "code").error().message,
            "Viewer handoff requires control and an active room");
  const auto first = service->makeViewerHandoff(roomKey, "code-1");
  // The same key and code as before: the file name must differ even when the content does not.
  const auto second = service->makeViewerHandoff(roomKey, "code-1");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(std::filesystem::path(*first).parent_path(), directory);
  EXPECT_TRUE(std::filesystem::path(*first).filename().string().starts_with(service->instanceID() + "-viewer-"));
  struct stat info {};
  // lstat does not follow links, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat(first->c_str(), &info), 0);
  // The body holds the room key unmasked, unlike a snapshot, so other users must not be able to
  // read it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream file(*first);
  const auto body = platform::parseJson(std::string((std::istreambuf_iterator<char>(file)), {}));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (Json{{"role", "player"}, {"room_key", roomKey}, {"stream_code", "code-1"}, {"auto_start", false}}));
  // Drops the fixture's reference; the release has to delete both handoffs.
  service.reset();
  EXPECT_FALSE(std::filesystem::exists(*first));
  EXPECT_FALSE(std::filesystem::exists(*second));
}

TEST_F(QELLocalAutomationCommandTest, HandoffsOfInstancesThatNoLongerRunAreSwept) {
  // The folder is made by hand because the leftovers must be there before the service is. Mode
  // 0700 matters, since create refuses a folder that others can open.
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  // A live instance's handoff stays; a dead one's (socket refusing, or
  // gone) is removed; other names are not touched.
  const auto live = platform::Uuid::generate().lowercaseString();
  // A real listening socket marks this instance as alive. It must stay in scope until the end, or
  // its handoff would count as abandoned.
  auto liveSocket = LocalAutomationSocket::create(directory, {{"instanceID", QELJSONValue::string(live)}},
                                                  [](std::string, std::shared_ptr<ReplyBox> box) { box->fulfil(""); });
  ASSERT_TRUE(liveSocket);
  const auto viewer = [](const std::string& instance) {
    return instance + "-viewer-" + platform::Uuid::generate().lowercaseString() + ".json";
  };
  const auto deadSocket = platform::Uuid::generate().lowercaseString();
  std::ofstream(directory + "/" + deadSocket + ".sock") << "";  // a stale file where its socket was
  const auto gone = platform::Uuid::generate().lowercaseString();
  const std::vector<std::string> kept{viewer(live), "notes.json"};
  const std::vector<std::string> swept{viewer(deadSocket), viewer(gone)};
  for (const auto& name : kept) std::ofstream(directory + "/" + name) << "{}";
  for (const auto& name : swept) std::ofstream(directory + "/" + name) << "{}";
  // The sweep runs during creation, so the files have to be written before this call.
  start();
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(directory + "/" + name)) << name;
  for (const auto& name : swept) EXPECT_FALSE(std::filesystem::exists(directory + "/" + name)) << name;
}

}  // namespace
}  // namespace qel::services
